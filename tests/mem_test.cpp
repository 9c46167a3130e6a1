#include "mem/qexmem.h"

#include <gtest/gtest.h>

namespace
{
constexpr int kPtr = static_cast<int>(sizeof(void*));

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
    mem.Alloc(50);
    mem.Alloc(50);
    mem.Alloc(50);
    ASSERT_EQ(mem.BlockCount(), 3);
    void** second = static_cast<void**>(*mem.pFirst);
    void** third = static_cast<void**>(*second);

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
    mem.Alloc(3);
    double* d = mem.New<double>(4);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % alignof(double), 0u);
    EXPECT_EQ(d[0], 0.0);
}

TEST(MemDeathTest, RequestLargerThanBlockEndsWithMessage)
{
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
