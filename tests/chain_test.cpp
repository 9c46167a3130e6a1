/*
 * Checks the linked containers that take their elements from a CQEXMem pool, and the heap buffer
 * and timer beside them. The chains carry their own cursor: Start puts it on the first element,
 * GetNext returns an element and moves on, and a null pNext means the end. The pointer chains
 * refer to the caller's objects, the record chain stores a copy behind its link, and the bucket
 * queue links the entries through a field of their own.
 */
#include "mem/qexbuffer.h"
#include "mem/qexmchain.h"
#include "mem/qexmptrchain.h"
#include "mem/qexqlistarray.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct ChainTest : testing::Test
{
    ChainTest() { mem.Create(4096); }
    CQEXMem mem;
};

std::vector<int> Walk(CQEXMPtrChain& chain)
{
    std::vector<int> out;
    // Start must come first, since the cursor is part of the chain and may stand anywhere after
    // earlier use. The walk leaves it at the end.
    chain.Start();
    while (chain.pNext)
        out.push_back(*static_cast<int*>(chain.GetNext()));
    return out;
}

struct Entry
{
    int key;
    Entry* pLink;
};
} // namespace

TEST_F(ChainTest, SingleElementIsReturnedAndEndsIteration)
{
    CQEXMPtrChain chain(&mem);
    int a = 1;
    chain.Add(&a);
    chain.Start();
    ASSERT_NE(chain.pNext, nullptr);
    EXPECT_EQ(chain.GetNext(), &a);
    EXPECT_EQ(chain.pNext, nullptr);
    EXPECT_EQ(chain.count, 1);
}

TEST_F(ChainTest, AddAfterRemoveAllStartsNewChain)
{
    CQEXMPtrChain chain(&mem);
    int a = 1, b = 2, c = 3;
    chain.Add(&a);
    chain.Add(&b);
    chain.RemoveAll();
    chain.Add(&c);
    EXPECT_EQ(chain.pFirst, chain.pLast);
    EXPECT_EQ(Walk(chain), std::vector<int>{3});
}

TEST_F(ChainTest, RemoveAfterTable)
{
    // There is no row for index 2: that is the last element, with nothing after it to remove.
    struct Case
    {
        int removeAfterIndex;  // -1 = the first element
        std::vector<int> expected;
    };
    const Case cases[] = {{-1, {2, 3, 9}}, {0, {1, 3, 9}}, {1, {1, 2, 9}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.removeAfterIndex);
        CQEXMPtrChain chain(&mem);
        int v[] = {1, 2, 3};
        for (int& x : v)
            chain.Add(&x);
        // A null pointer asks for the first element to be removed. For index 1 the loop steps to
        // the element of 2, so 3 goes and the 9 added later must follow 2.
        QEXPtrChainElement* after = nullptr;
        for (int i = 0; i <= c.removeAfterIndex; ++i)
            after = after ? after->pNext : chain.pFirst;
        chain.RemoveAfter(after);
        EXPECT_EQ(chain.count, 2);
        int nine = 9;
        // Removing the last element makes its predecessor the append point.
        chain.Add(&nine);
        EXPECT_EQ(Walk(chain), c.expected);
    }
}

TEST_F(ChainTest, ElementAddedDuringIterationIsVisited)
{
    // Add does not change next: an iteration that already reached the end does not see the new
    // element, one that has not does.
    CQEXMPtrChain chain(&mem);
    int a = 1, b = 2, c = 3, d = 4;
    chain.Add(&a);
    chain.Add(&b);
    // After the first GetNext the cursor stands on 2, so 3, linked behind it, is still reached.
    // Once the cursor is null, adding 4 does not revive it; another Start would be needed.
    chain.Start();
    std::vector<int> seen;
    seen.push_back(*static_cast<int*>(chain.GetNext()));
    chain.Add(&c);
    while (chain.pNext)
        seen.push_back(*static_cast<int*>(chain.GetNext()));
    chain.Add(&d);
    EXPECT_EQ(chain.pNext, nullptr);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(ChainTest, MChainElementIsLinkPlusRecord)
{
    CQEXMChain chain(&mem, 16);
    // Fifteen letters and the terminating zero fill the 16 bytes exactly, which lets the copy be
    // compared as a string.
    char record[16] = "abcdefghijklmno";
    char* before = mem.pFree;
    char* stored = static_cast<char*>(chain.Add(record));
    // With 8-byte pointers the pool advances by 24: the link, then the record. Add returns the
    // address of the record, not of the link.
    EXPECT_EQ(mem.pFree - before, 16 + static_cast<long>(sizeof(void*)));
    EXPECT_EQ(stored, before + sizeof(void*));
    EXPECT_STREQ(stored, record);
    EXPECT_EQ(chain.GetLast(), stored);
    chain.Start();
    EXPECT_EQ(chain.GetNext(), stored);
}

TEST_F(ChainTest, PtrChain2OnEmptyHeadSetsFirstAndLast)
{
    // The list's ends live in this head, outside the chain object, so the head must outlive the
    // chain's use of it.
    QEXListHead head{nullptr, nullptr};
    CQEXMPtrChain2 chain;
    chain.Init(&head, &mem);
    chain.Start();
    EXPECT_EQ(chain.pNext, nullptr);
    int a = 1, b = 2;
    chain.Add(&a);
    EXPECT_EQ(head.pFirst, head.pLast);
    chain.Add(&b);
    chain.Start();
    EXPECT_EQ(chain.GetNext(), &a);
    EXPECT_EQ(chain.GetNext(), &b);
    EXPECT_EQ(chain.pNext, nullptr);
    chain.RemoveAll();
    EXPECT_EQ(head.pFirst, nullptr);
}

TEST_F(ChainTest, BucketQueueKeepsAppendOrderAndResetEmpties)
{
    // A null pool makes the array use the heap; both ways must behave alike.
    for (CQEXMem* pool : {&mem, static_cast<CQEXMem*>(nullptr)})
    {
        SCOPED_TRACE(pool ? "pool" : "heap");
        CQEXQListArray<Entry> buckets;
        buckets.Init(pool, 4);
        buckets.Reset();
        // Keys index the four buckets directly, so they must lie in 0 to 3. The two entries with
        // key 2 show the append order: e[0] links to e[2].
        Entry e[] = {{2, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}};
        for (Entry& x : e)
            QListAppend(buckets[x.key], &x, x.pLink);
        EXPECT_EQ(buckets[2].pFirst, &e[0]);
        EXPECT_EQ(e[0].pLink, &e[2]);
        EXPECT_EQ(e[2].pLink, nullptr);
        EXPECT_EQ(buckets[0].pFirst, nullptr);

        buckets.Reset();
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(buckets[i].pFirst, nullptr);
        // e[3] was in bucket 3 before the reset and can be queued again in another bucket.
        QListAppend(buckets[1], &e[3], e[3].pLink);
        EXPECT_EQ(buckets[1].pFirst, &e[3]);
    }
}

TEST(Buffer, OwnsItsHeapData)
{
    CQEXBuffer buffer;
    EXPECT_EQ(buffer.bOwn, 1);
    // Allocate leaves pWrite at pData, so one write puts it one slot further.
    buffer.Allocate(4);
    *buffer.pWrite++ = nullptr;
    EXPECT_EQ(buffer.pWrite - buffer.pData, 1);
    CQEXTimer timer;
    EXPECT_EQ(timer.GetTime(), 0.0);
}
