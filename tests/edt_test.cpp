// Distance transform: special cells, the 5 x 5 offsets, the rounded square root, a brute-force
// comparison on random seeds, and bucket / output lists that never overflow.
#include "camera/qexmath.h"
#include "camera/qexcamera.h"
#include "mesh/qexedt.h"
#include "object/qexaimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace
{
// A w x h transform image with four pool buckets of w * h entries and a pool output list.
struct EdtRig
{
    EdtRig(int w, int h, int poolBytes = 8 << 20) : seeds(nullptr)
    {
        InitTables("");  // SqrtTable; no chi-square file is needed
        image.Allocate(w, h);
        pool.Create(poolBytes);
        seeds.pMem = &pool;
        const int n = w * h;
        QEXEDTEntry* ppArrays[4];
        for (QEXEDTEntry*& p : ppArrays)
            p = pool.NewUninitialised<QEXEDTEntry>(static_cast<std::size_t>(n));
        edt.SetBuckets(ppArrays, n);
        output.bOwn = 0;
        output.pData = pool.NewUninitialised<void*>(static_cast<std::size_t>(n));
        output.pWrite = output.pData;
        output.pEnd = output.pData + n;
        CQEXEDT::InitImage(image);
    }
    void Seed(int u, int v) { seeds.Add(&image.At(u, v)); }
    void Run() { edt.Run(&seeds, image, &output); }
    long Listed() const { return static_cast<long>(output.pEnd - output.pData); }

    QEXEDTImage image;
    CQEXMem pool;
    CQEXMPtrChain seeds;
    CQEXEDT edt;
    CQEXBuffer output;
};

bool SameCell(const QEXEDTCell& a, const QEXEDTCell& b)
{
    return a.dist == b.dist && a.dx == b.dx && a.dy == b.dy;
}
} // namespace

TEST(EDT, InitImageLeavesZeroFrameAroundFreshCells)
{
    EdtRig rig(5, 4);
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 5; ++u)
        {
            SCOPED_TRACE(testing::Message() << "cell (" << u << ", " << v << ")");
            const bool bInside = u >= 1 && u <= 3 && v >= 1 && v <= 2;
            const QEXEDTCell& c = rig.image.At(u, v);
            EXPECT_EQ(c.dist, bInside ? QEX_EDT_FRESH : QEX_EDT_SEED);
            EXPECT_EQ(c.dx, bInside ? -1 : 0);
            EXPECT_EQ(c.dy, bInside ? -1 : 0);
        }
}

TEST(EDT, InitImageWithRegionClipsItToTheImage)
{
    EdtRig rig(4, 3);
    const QEXRect region = {-5, 1, 1, 9};  // columns 0..1, rows 1..2
    CQEXEDT::InitImage(rig.image, &region);
    for (int v = 0; v < 3; ++v)
        for (int u = 0; u < 4; ++u)
            EXPECT_EQ(rig.image.At(u, v).dist, (u <= 1 && v >= 1) ? QEX_EDT_FRESH : QEX_EDT_SEED) << u << ", " << v;
}

TEST(EDT, NoSeedsChangeNothingAndListNothing)
{
    EdtRig rig(6, 5);
    std::vector<QEXEDTCell> before(rig.image.pCells, rig.image.pCells + 30);
    rig.Run();
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(SameCell(rig.image.pCells[i], before[static_cast<std::size_t>(i)])) << "cell " << i;
    EXPECT_EQ(rig.Listed(), 0);
    EXPECT_EQ(rig.edt.nUpdates, 0);
}

// The 7 x 7 image has the 5 x 5 region of columns and rows 1..5; its centre (3, 3) is the seed.
TEST(EDT, SingleSeedGivesEveryRegionCellItsOffset)
{
    EdtRig rig(7, 7);
    rig.Seed(3, 3);
    rig.Run();
    for (int v = 1; v <= 5; ++v)
        for (int u = 1; u <= 5; ++u)
        {
            SCOPED_TRACE(testing::Message() << "cell (" << u << ", " << v << ")");
            const QEXEDTCell& c = rig.image.At(u, v);
            EXPECT_EQ(c.dx, u - 3);
            EXPECT_EQ(c.dy, v - 3);
            EXPECT_EQ(c.dist, static_cast<unsigned>((u - 3) * (u - 3) + (v - 3) * (v - 3)));
        }
    EXPECT_EQ(rig.image.At(3, 2).dist, 1u);
    EXPECT_EQ(rig.image.At(4, 4).dist, 2u);
    EXPECT_EQ(rig.image.At(1, 5).dist, 8u);
    // Each of the 24 other cells was reached once, by its final vector.
    EXPECT_EQ(rig.edt.nUpdates, 24);
    EXPECT_EQ(rig.Listed(), 24);
}

TEST(EDT, FrameCellsStayZero)
{
    EdtRig rig(6, 5);
    rig.Seed(1, 1);
    rig.Seed(4, 3);
    rig.Run();
    for (int v = 0; v < 5; ++v)
        for (int u = 0; u < 6; ++u)
        {
            if (u != 0 && u != 5 && v != 0 && v != 4)
                continue;
            const QEXEDTCell& c = rig.image.At(u, v);
            EXPECT_TRUE(c.dist == 0 && c.dx == 0 && c.dy == 0) << "frame cell (" << u << ", " << v << ")";
        }
}

// Corridor of row 1; the cell at column 4 takes a vector but passes none on:
//   row 1:  S . . X . . .     (S seed, X = 0xFFFFFFFE)
TEST(EDT, NoSpreadCellReceivesButDoesNotPropagate)
{
    EdtRig rig(9, 3);
    rig.image.At(4, 1).dist = QEX_EDT_NO_SPREAD;
    rig.Seed(1, 1);
    rig.Run();
    EXPECT_EQ(rig.image.At(3, 1).dist, 4u);
    EXPECT_EQ(rig.image.At(4, 1).dist, 9u);
    EXPECT_EQ(rig.image.At(4, 1).dx, 3);
    for (int u = 5; u <= 7; ++u)
        EXPECT_EQ(rig.image.At(u, 1).dist, QEX_EDT_FRESH) << "column " << u;
}

TEST(EDT, CellsBeyondTheLimitKeepTheirValue)
{
    EdtRig rig(9, 3);
    rig.edt.maxDist2 = 4;
    rig.Seed(1, 1);
    rig.Run();
    EXPECT_EQ(rig.image.At(3, 1).dist, 4u);
    EXPECT_EQ(rig.image.At(4, 1).dist, QEX_EDT_FRESH);
}

TEST(EDT, RoundedSqrtUsesTheTableAndItsShiftRule)
{
    InitTables("");
    struct Case
    {
        unsigned e;
        unsigned expected;
    };
    const Case cases[] = {
        {0, 0},
        {2, 1},          // 1.41
        {3, 2},          // 1.73
        {8, 3},          // 2.83
        {65280, 255},    // the table's last entry
        {65281, 257},    // one shift: table(16320) = 128, (128 + 1) * 2 - 1
        {1000000, 1003}, // two shifts: table(62500) = 250, (250 + 1) * 4 - 1
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "e = " << c.e);
        EXPECT_EQ(CQEXEDT::RoundedSqrt(c.e), c.expected);
    }
}

// Cells are taken in the order of their distance rounded to the nearest integer, and vectors only
// travel between 4-neighbours, so a cell can keep a seed that is slightly farther than the nearest
// one. What holds everywhere: the stored vector leads to a seed and its squared length is stored; it
// is never shorter than the nearest seed's and longer by less than one pixel; and nearly every cell
// (over 99 %) holds the exact nearest distance.
TEST(EDT, MatchesBruteForceNearestSeedUpToRoundedOrder)
{
    std::mt19937 rng(12345);
    long nCells = 0;
    long nExact = 0;
    for (int trial = 0; trial < 40; ++trial)
    {
        const int w = 12 + static_cast<int>(rng() % 50);
        const int h = 12 + static_cast<int>(rng() % 40);
        EdtRig rig(w, h);
        std::vector<std::pair<int, int>> seeds;
        const int nSeeds = 1 + static_cast<int>(rng() % static_cast<unsigned>(w * h / 10));
        std::vector<char> isSeed(static_cast<std::size_t>(w * h), 0);
        for (int i = 0; i < nSeeds; ++i)
        {
            const int u = 1 + static_cast<int>(rng() % static_cast<unsigned>(w - 2));
            const int v = 1 + static_cast<int>(rng() % static_cast<unsigned>(h - 2));
            seeds.emplace_back(u, v);
            isSeed[static_cast<std::size_t>(v * w + u)] = 1;
            rig.Seed(u, v);
        }
        rig.Run();
        for (int v = 1; v < h - 1; ++v)
            for (int u = 1; u < w - 1; ++u)
            {
                long best = -1;
                for (const auto& [su, sv] : seeds)
                {
                    const long d2 = static_cast<long>(u - su) * (u - su) + static_cast<long>(v - sv) * (v - sv);
                    if (best < 0 || d2 < best)
                        best = d2;
                }
                const QEXEDTCell& c = rig.image.At(u, v);
                SCOPED_TRACE(testing::Message() << "trial " << trial << ", cell (" << u << ", " << v << ")");
                const int su = u - c.dx;
                const int sv = v - c.dy;
                ASSERT_TRUE(su >= 0 && su < w && sv >= 0 && sv < h && isSeed[static_cast<std::size_t>(sv * w + su)]);
                ASSERT_EQ(c.dist, static_cast<unsigned>(c.dx * c.dx + c.dy * c.dy));
                ASSERT_GE(static_cast<long>(c.dist), best);
                ASSERT_LT(std::sqrt(static_cast<double>(c.dist)) - std::sqrt(static_cast<double>(best)), 1.0);
                ++nCells;
                nExact += static_cast<long>(c.dist) == best;
            }
    }
    EXPECT_GT(static_cast<double>(nExact) / static_cast<double>(nCells), 0.99) << nExact << " of " << nCells;
}

// Buckets of two entries, with a pool to grow into: the result is that of full-size buckets.
TEST(EDT, FullBucketsGrowIntoThePool)
{
    EdtRig full(30, 20);
    EdtRig small(30, 20);
    QEXEDTEntry* ppTiny[4];
    for (QEXEDTEntry*& p : ppTiny)
        p = small.pool.NewUninitialised<QEXEDTEntry>(2);
    small.edt.SetBuckets(ppTiny, 2);
    small.edt.pMem = &small.pool;
    for (EdtRig* rig : {&full, &small})
    {
        rig->Seed(3, 4);
        rig->Seed(20, 11);
        rig->Seed(27, 2);
        rig->Run();
    }
    EXPECT_EQ(small.edt.nDropped, 0);
    for (int i = 0; i < 600; ++i)
        EXPECT_TRUE(SameCell(full.image.pCells[i], small.image.pCells[i])) << "cell " << i;
}

// Without a pool a full bucket cannot grow: further updates are counted, never written past it.
TEST(EDT, FullBucketsWithoutPoolAreNeverWrittenPast)
{
    EdtRig rig(12, 10);
    constexpr int kCapacity = 3;
    constexpr int kGuard = 4;
    std::vector<QEXEDTEntry> storage(4 * (kCapacity + kGuard), QEXEDTEntry{nullptr, 7, 7});
    QEXEDTEntry* ppArrays[4];
    for (int b = 0; b < 4; ++b)
        ppArrays[b] = storage.data() + b * (kCapacity + kGuard);
    rig.edt.SetBuckets(ppArrays, kCapacity);
    rig.edt.pMem = nullptr;
    rig.Seed(5, 5);
    rig.Run();
    EXPECT_GT(rig.edt.nDropped, 0);
    for (int b = 0; b < 4; ++b)
        for (int g = 0; g < kGuard; ++g)
        {
            const QEXEDTEntry& e = storage[static_cast<std::size_t>(b * (kCapacity + kGuard) + kCapacity + g)];
            EXPECT_TRUE(e.pCell == nullptr && e.dx == 7 && e.dy == 7) << "bucket " << b << ", guard " << g;
        }
}

// An output list of one entry in a pool buffer grows; it then lists every update of the run.
TEST(EDT, OutputListGrowsToListEveryUpdate)
{
    EdtRig rig(7, 7);
    rig.edt.pMem = &rig.pool;
    rig.output.pEnd = rig.output.pData + 1;
    rig.Seed(3, 3);
    rig.Run();
    EXPECT_EQ(rig.edt.nDropped, 0);
    EXPECT_EQ(rig.Listed(), 24);
    for (void** p = rig.output.pData; p < rig.output.pEnd; ++p)
        EXPECT_NE(static_cast<QEXEDTCell*>(*p)->dist, QEX_EDT_FRESH);
}

TEST(EDT, ActiveImageInitPreparesTransformAndImage)
{
    CQEXMem mem;
    mem.Create(1 << 20);
    CQEXCamera left;
    left.Width = 32;
    left.Height = 24;
    CQEXAImage image;
    image.Mem = &mem;
    image.Mem2 = &mem;
    image.pLeftCamera = &left;
    EXPECT_EQ(image.EDTImage.pCells, nullptr);
    image.Init();
    EXPECT_EQ(image.EDT.flags, 1u);
    EXPECT_EQ(image.EDT.maxDist2, 24u * 24u);
    EXPECT_EQ(image.EDTImage.width, 32);
    EXPECT_EQ(image.EDTImage.height, 24);
    EXPECT_NE(image.EDTImage.pCells, nullptr);
}

TEST(EDT, ImageOfUnaddressableSizeStaysEmpty)
{
    QEXEDTImage image;
    EXPECT_EQ(image.Allocate(40000, 2), -1);
    EXPECT_EQ(image.pCells, nullptr);
    EXPECT_EQ(image.width, 0);
}
