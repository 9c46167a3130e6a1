// Region allocator: hands out consecutive stretches of large blocks and is emptied as a whole.
//
// A block is one heap allocation of exactly `blockSize` bytes whose first pointer-sized word links to
// the next block of the chain; the usable bytes follow at once. Blocks survive `Clear`, so once the
// first frames have grown the pool, a frame makes no heap request. Allocations carry no header and are
// byte-exact; `AllocAligned` and `New` round the free pointer first for records that need alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define QEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEX_ASAN 1
#endif
#endif

#ifdef QEX_ASAN
#include <sanitizer/asan_interface.h>
#define QEX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QEX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QEX_POISON(p, n) ((void)(p), (void)(n))
#define QEX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

class CQEXMem
{
  public:
    CQEXMem() = default;
    virtual ~CQEXMem();

    CQEXMem(const CQEXMem&) = delete;
    CQEXMem& operator=(const CQEXMem&) = delete;
    CQEXMem(CQEXMem&& other) noexcept;
    CQEXMem& operator=(CQEXMem&& other) noexcept;

    // Records the block size and obtains the first block. Called on a pool that holds no block.
    void Create(int blockSize);

    // `size` bytes valid until the next Clear or Free; constant time unless the block is used up.
    void* Alloc(int size)
    {
        pLastAlloc = pFree;
        pFree += size;
        if (reinterpret_cast<std::uintptr_t>(pFree) < reinterpret_cast<std::uintptr_t>(pBlockEnd))
        {
            QEX_UNPOISON(pLastAlloc, static_cast<std::size_t>(size));
            return pLastAlloc;
        }
        return AllocNextBlock(size);
    }

    // Like Alloc, after rounding the free pointer up to `align` (at most the alignment of a pointer,
    // which is what the first usable byte of every block has).
    void* AllocAligned(int size, int align = alignof(void*))
    {
        std::uintptr_t p = reinterpret_cast<std::uintptr_t>(pFree);
        pFree += (-p) & static_cast<std::uintptr_t>(align - 1);
        return Alloc(size);
    }

    // Room for `n` default-constructed records of a trivially destructible type.
    template <class T> T* New(std::size_t n = 1)
    {
        static_assert(std::is_trivially_destructible_v<T>, "pool records are never destroyed");
        static_assert(alignof(T) <= alignof(void*), "blocks only guarantee pointer alignment");
        T* p = static_cast<T*>(AllocAligned(CheckedSize(n * sizeof(T)), alignof(T)));
        for (std::size_t i = 0; i < n; ++i)
            ::new (static_cast<void*>(p + i)) T();
        return p;
    }

    // Like New, but leaves the records uninitialised (for arrays that are written before being read).
    template <class T> T* NewUninitialised(std::size_t n)
    {
        static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_default_constructible_v<T>);
        static_assert(alignof(T) <= alignof(void*));
        return static_cast<T*>(AllocAligned(CheckedSize(n * sizeof(T)), alignof(T)));
    }

    // Makes the first block current again; every earlier allocation becomes invalid. No heap call.
    // The part of the blocks that the frames have filled goes onto huge pages once it has grown by
    // one (qexpages.h): fewer address-translation misses in the pointer walks over the records,
    // without making the untouched rest of a block resident.
    void Clear();

    // Returns every block to the heap; the pool holds no block afterwards.
    void Free();

    // Blocks in the chain (linear in their number); for tests and reports.
    int BlockCount() const;

    // Bytes handed out since the last Clear, the unused tails of earlier blocks included (linear in
    // the number of blocks); for tests and reports.
    std::size_t BytesUsed() const;

    // Blocks obtained from the heap by all pools since the program started.
    static long HeapRequests();

    char* pFree = nullptr;       // next free byte of the current block
    char* pBlockEnd = nullptr;   // one past the last byte of the current block
    void** pCurrent = nullptr;   // block from which allocations are now taken
    void** pFirst = nullptr;     // head of the chain; null while the pool holds no block
    int blockSize = 0;           // bytes of every block, link word included
    char* pLastAlloc = nullptr;  // start of the most recent allocation
    void** pPrevious = nullptr;  // block that was current before the pool last moved on
    std::size_t nHugeFilled = 0; // bytes in use when the filled part was last put on huge pages

  private:
    void* AllocNextBlock(int size);
    // Huge pages behind the filled part of every block, when the bytes in use have grown by a huge
    // page since the last time.
    void AdviseFilledBlocks();
    void ObtainBlock(int size);
    // The byte count of one request as an int; a request that no block can hold ends the program
    // with a message. Inline: every record allocation passes here.
    int CheckedSize(std::size_t bytes) const
    {
        if (bytes > static_cast<std::size_t>(blockSize) - sizeof(void*))
            RequestTooLarge(bytes);
        return static_cast<int>(bytes);
    }
    [[noreturn]] void RequestTooLarge(std::size_t bytes) const;
};
