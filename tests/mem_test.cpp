/*
 * Checks the block pool CQEXMem and the aligned array CQEXRecordArray through their public
 * pointers and counters. The pool hands out bytes from a chain of equal blocks, each starting with
 * a link to the next, and moves on when a request does not fit. Clear rewinds to the first block
 * and keeps the chain, while Free gives the blocks up. The tests use tiny blocks, so that the
 * limits are reached in a few calls.
 */
#include "mem/qexmem.h"
#include "mem/qexrecordarray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace
{
constexpr int kPtr = static_cast<int>(sizeof(void*));

// Adding 1 to a void** skips exactly the link word at the start of the block.
char* FirstUsable(void** block) { return reinterpret_cast<char*>(block + 1); }
} // namespace

TEST(Mem, CreateTakesOneBlockAndAllocatesFromItsFirstUsableByte)
{
    CQEXMem mem;
    mem.Create(64);
    EXPECT_EQ(mem.BlockCount(), 1);
    char* p = static_cast<char*>(mem.Alloc(8));
    EXPECT_EQ(p, FirstUsable(mem.pFirst));
    EXPECT_EQ(mem.Alloc(3), p + 8);
    EXPECT_EQ(mem.pLastAlloc, p + 8);
}

TEST(Mem, AllocationEndingExactlyAtBlockEndGoesToNextBlock)
{
    CQEXMem mem;
    mem.Create(64);
    void** first = mem.pFirst;
    // With 8-byte pointers this asks for 56 bytes, all that a 64-byte block can offer. Ending
    // exactly at the block end counts as not fitting in the first block, yet the next block takes
    // the same request.
    char* p = static_cast<char*>(mem.Alloc(64 - kPtr));
    EXPECT_NE(p, FirstUsable(first));
    EXPECT_EQ(mem.BlockCount(), 2);
    EXPECT_EQ(p, FirstUsable(mem.pCurrent));
    // One byte less fits in a fresh block.
    CQEXMem mem2;
    mem2.Create(64);
    EXPECT_EQ(mem2.Alloc(64 - kPtr - 1), FirstUsable(mem2.pFirst));
}

TEST(Mem, ArrayThatDoesNotFitIsPlacedWholeInNextBlock)
{
    CQEXMem mem;
    mem.Create(64);
    // The link word and these 40 bytes leave 16 in the block, too few for 30, and an allocation is
    // never split across blocks.
    mem.Alloc(40);
    char* array = static_cast<char*>(mem.Alloc(30));
    EXPECT_EQ(array, FirstUsable(mem.pCurrent));
    EXPECT_EQ(mem.Alloc(1), array + 30);
}

TEST(Mem, ZeroSizeAllocationConsumesNothing)
{
    CQEXMem mem;
    mem.Create(64);
    mem.Alloc(5);
    void* a = mem.Alloc(0);
    EXPECT_EQ(a, mem.pFree);
    EXPECT_EQ(mem.Alloc(4), a);
}

TEST(Mem, ClearReusesKeptBlocksInChainOrderWithoutHeapRequest)
{
    CQEXMem mem;
    mem.Create(64);
    // 50 bytes plus the link word fill 58 of 64, so each of these calls takes a block of its own.
    mem.Alloc(50);
    mem.Alloc(50);
    mem.Alloc(50);
    ASSERT_EQ(mem.BlockCount(), 3);
    void** second = static_cast<void**>(*mem.pFirst);
    void** third = static_cast<void**>(*second);

    // The counter is static and shared by all pools, so only its change from here on means
    // anything.
    long before = CQEXMem::HeapRequests();
    mem.Clear();
    EXPECT_EQ(mem.Alloc(50), FirstUsable(mem.pFirst));
    EXPECT_EQ(mem.Alloc(50), FirstUsable(second));
    EXPECT_EQ(mem.Alloc(50), FirstUsable(third));
    EXPECT_EQ(CQEXMem::HeapRequests(), before);
    // Only when every kept block is used does the pool go back to the heap.
    mem.Alloc(50);
    EXPECT_EQ(CQEXMem::HeapRequests(), before + 1);
    EXPECT_EQ(mem.BlockCount(), 4);
}

TEST(Mem, LightRefillAfterClearKeepsAllBlocks)
{
    CQEXMem mem;
    mem.Create(64);
    for (int i = 0; i < 3; ++i)
        mem.Alloc(50);
    mem.Clear();
    mem.Alloc(10);
    EXPECT_EQ(mem.BlockCount(), 3);
    // Unlike Clear, Free drops the chain: no block remains and pFirst is null.
    mem.Free();
    EXPECT_EQ(mem.BlockCount(), 0);
    EXPECT_EQ(mem.pFirst, nullptr);
}

TEST(Mem, FreeOnPoolWithoutBlocksIsHarmless)
{
    CQEXMem mem;
    mem.Free();
    mem.Free();
    EXPECT_EQ(mem.BlockCount(), 0);
}

TEST(Mem, MoveTransfersBlocks)
{
    CQEXMem a;
    a.Create(128);
    void* p = a.Alloc(16);
    CQEXMem b(std::move(a));
    EXPECT_EQ(a.pFirst, nullptr);
    EXPECT_EQ(b.BlockCount(), 1);
    EXPECT_EQ(b.pLastAlloc, p);
}

TEST(Mem, TypedAllocationIsAlignedAfterOddSizes)
{
    CQEXMem mem;
    mem.Create(256);
    // Leaves the free pointer at an odd offset, so New has to pad before placing the doubles.
    mem.Alloc(3);
    double* d = mem.New<double>(4);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % alignof(double), 0u);
    EXPECT_EQ(d[0], 0.0);
}

// The filled part that Clear puts on huge pages is measured by BytesUsed: whole earlier blocks (their
// unused tails too, link words included) and the current block up to the free pointer.
TEST(Mem, BytesUsedCountsEarlierBlocksWholeAndTheCurrentOneToTheFreePointer)
{
    CQEXMem mem;
    EXPECT_EQ(mem.BytesUsed(), 0u);
    mem.Create(64);
    EXPECT_EQ(mem.BytesUsed(), static_cast<std::size_t>(kPtr));
    mem.Alloc(40);
    EXPECT_EQ(mem.BytesUsed(), static_cast<std::size_t>(kPtr + 40));
    mem.Alloc(40); // does not fit: the next block
    // The first block counts in full, its 16 unused bytes included: 64 + 8 + 40 = 112 with 8-byte
    // pointers.
    EXPECT_EQ(mem.BytesUsed(), static_cast<std::size_t>(64 + kPtr + 40));
    mem.Clear();
    EXPECT_EQ(mem.BytesUsed(), static_cast<std::size_t>(kPtr));
}

namespace
{
struct alignas(64) Record
{
    int a = 7;
};
} // namespace

TEST(RecordArray, AllocateGivesAlignedRoomForTheRecords)
{
    CQEXRecordArray<Record> records;
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(records.data(), nullptr);
    records.Allocate(1000);
    ASSERT_EQ(records.size(), 1000u);
    EXPECT_EQ(records.end() - records.begin(), 1000);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(records.data()) % 64, 0u);
    // Builds the last record in the room already allocated; reading 7 from it shows that its
    // initialiser ran at that place.
    Record* r = ::new (static_cast<void*>(&records[999])) Record();
    EXPECT_EQ(records[999].a, 7);
    EXPECT_EQ(r, records.end() - 1);
    records.Allocate(0);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(records.data(), nullptr);
}

TEST(RecordArray, MoveTakesTheStorage)
{
    CQEXRecordArray<std::uint64_t> a;
    a.Allocate(4);
    std::uint64_t* p = a.data();
    CQEXRecordArray<std::uint64_t> b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.size(), 4u);
    // Moving back shows that an emptied array can take over storage again.
    a = std::move(b);
    EXPECT_EQ(a.data(), p);
    EXPECT_TRUE(b.empty());
}

TEST(MemDeathTest, RequestLargerThanBlockEndsWithMessage)
{
    // The request ends the process, so it runs in a child process whose error output is matched.
    // Since the link word takes part of every block, 64 bytes could not fit even in a fresh one.
    EXPECT_EXIT(
        {
            CQEXMem mem;
            mem.Create(64);
            mem.Alloc(64);
        },
        testing::ExitedWithCode(1), "blocks of 64 bytes.*request of 64 bytes");
}

#ifdef QEX_ASAN
TEST(MemDeathTest, UseAfterClearIsReported)
{
    // Clear keeps the block, so the write hits memory the pool still owns. Only the poisoning done
    // by Clear lets AddressSanitizer report it.
    EXPECT_DEATH(
        {
            CQEXMem mem;
            mem.Create(256);
            int* p = mem.New<int>();
            mem.Clear();
            *p = 3;
        },
        "use-after-poison");
}
#endif
