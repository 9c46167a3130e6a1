#include "mem/qexmem.h"

#include "mem/qexpages.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace
{
// Counted by the pools of every thread (each library detector owns its own pools).
std::atomic<long> g_nHeapRequests{0};

[[noreturn]] void PoolFailure(int blockSize, long long request, const char* what)
{
    std::fprintf(stderr, "Segmira: memory pool with blocks of %d bytes %s (request of %lld bytes)\n", blockSize,
                 what, request);
    std::exit(1);
}
} // namespace

CQEXMem::~CQEXMem() { Free(); }

CQEXMem::CQEXMem(CQEXMem&& other) noexcept { *this = std::move(other); }

CQEXMem& CQEXMem::operator=(CQEXMem&& other) noexcept
{
    if (this != &other)
    {
        Free();
        pFree = std::exchange(other.pFree, nullptr);
        pBlockEnd = std::exchange(other.pBlockEnd, nullptr);
        pCurrent = std::exchange(other.pCurrent, nullptr);
        pFirst = std::exchange(other.pFirst, nullptr);
        blockSize = std::exchange(other.blockSize, 0);
        nHugeFilled = std::exchange(other.nHugeFilled, 0);
        pLastAlloc = std::exchange(other.pLastAlloc, nullptr);
        pPrevious = std::exchange(other.pPrevious, nullptr);
    }
    return *this;
}

void CQEXMem::Create(int size)
{
    blockSize = size;
    nHugeFilled = 0;
    pFirst = nullptr;
    ObtainBlock(0);
}

void CQEXMem::ObtainBlock(int request)
{
    if (blockSize <= static_cast<int>(sizeof(void*)))
        PoolFailure(blockSize, request, "is too small to hold any record");
    if (pFirst)
        pPrevious = pCurrent;
    void** pBlock = static_cast<void**>(std::malloc(static_cast<std::size_t>(blockSize)));
    if (!pBlock)
        PoolFailure(blockSize, request, "cannot obtain a block from the heap");
    g_nHeapRequests.fetch_add(1, std::memory_order_relaxed);
    pCurrent = pBlock;
    if (pFirst)
        *pPrevious = pBlock;
    else
        pFirst = pBlock;
    pPrevious = pBlock;
    *pBlock = nullptr;
    pFree = reinterpret_cast<char*>(pBlock + 1);
    pBlockEnd = reinterpret_cast<char*>(pBlock) + blockSize;
    // Handed out piece by piece; everything not yet allocated stays poisoned.
    QEX_POISON(pFree, static_cast<std::size_t>(pBlockEnd - pFree));
}

void* CQEXMem::AllocNextBlock(int size)
{
    if (size < 0 || size > blockSize - static_cast<int>(sizeof(void*)))
        PoolFailure(blockSize, size, "cannot hold a single request that large");
    pPrevious = pCurrent;
    if (*pCurrent)
    {
        pCurrent = static_cast<void**>(*pCurrent);
        pFree = reinterpret_cast<char*>(pCurrent + 1);
        pBlockEnd = reinterpret_cast<char*>(pCurrent) + blockSize;
    }
    else
    {
        ObtainBlock(size);
    }
    pLastAlloc = pFree;
    pFree += size;
    QEX_UNPOISON(pLastAlloc, static_cast<std::size_t>(size));
    return pLastAlloc;
}

void CQEXMem::AdviseFilledBlocks()
{
    const std::size_t used = BytesUsed();
    if (used < nHugeFilled + QEX_HUGE_PAGE_BYTES)
        return;
    nHugeFilled = used;
    // Whole blocks before the current one, the current one up to the free pointer; the pages merged
    // the last time are huge already and stay as they are.
    for (void** p = pFirst; p; p = static_cast<void**>(*p))
    {
        const bool bCurrent = p == pCurrent;
        QEXAdviseHugePages(p, bCurrent ? static_cast<std::size_t>(pFree - reinterpret_cast<char*>(p))
                                       : static_cast<std::size_t>(blockSize),
                           true);
        if (bCurrent)
            break;
    }
}

void CQEXMem::Clear()
{
    if (!pFirst)
        return;
    AdviseFilledBlocks();
#ifdef QEX_ASAN
    // A record used after its frame was cleared is reported at once.
    for (void** p = pFirst; p; p = static_cast<void**>(*p))
        QEX_POISON(p + 1, static_cast<std::size_t>(blockSize) - sizeof(void*));
#endif
    pCurrent = pFirst;
    pFree = reinterpret_cast<char*>(pFirst + 1);
    pBlockEnd = reinterpret_cast<char*>(pFirst) + blockSize;
}

void CQEXMem::Free()
{
    void** p = pFirst;
    while (p)
    {
        void** pLink = static_cast<void**>(*p);
        QEX_UNPOISON(p, static_cast<std::size_t>(blockSize));
        std::free(p);
        p = pLink;
    }
    pFirst = nullptr;
}

int CQEXMem::BlockCount() const
{
    int n = 0;
    for (void** p = pFirst; p; p = static_cast<void**>(*p))
        ++n;
    return n;
}

std::size_t CQEXMem::BytesUsed() const
{
    if (!pFirst)
        return 0;
    std::size_t n = 0;
    for (void** p = pFirst; p && p != pCurrent; p = static_cast<void**>(*p))
        n += static_cast<std::size_t>(blockSize);
    return n + static_cast<std::size_t>(pFree - reinterpret_cast<char*>(pCurrent));
}

long CQEXMem::HeapRequests() { return g_nHeapRequests.load(std::memory_order_relaxed); }

void CQEXMem::RequestTooLarge(std::size_t bytes) const
{
    PoolFailure(blockSize, static_cast<long long>(bytes), "cannot hold a single request that large");
}
