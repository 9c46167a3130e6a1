// Vector helpers, moments, the random integer and the start-up tables.
#include "camera/qex3dpose.h"
#include "camera/qexmath.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
TEST(Math, MulMatVec3MultipliesRowByRow)
{
    // Row 0 gives 1*1 + 2*(-1) + 3*2 = 5; using columns instead of rows would give 1*1 + 0*(-1) +
    // (-1)*2 = -1.
    const double A[3][3] = {{1, 2, 3}, {0, 1, 0}, {-1, 0, 2}};
    const double x[3] = {1, -1, 2};
    double y[3];
    MulMatVec3(A, x, y);
    EXPECT_EQ(y[0], 5.0);
    EXPECT_EQ(y[1], -1.0);
    EXPECT_EQ(y[2], 3.0);
}

TEST(Math, SubVec3MayWriteIntoAnInput)
{
    double a[3] = {5, 6, 7};
    const double b[3] = {1, 2, 10};
    SubVec3(a, b, a);
    EXPECT_EQ(a[0], 4.0);
    EXPECT_EQ(a[1], 4.0);
    EXPECT_EQ(a[2], -3.0);
}

TEST(Math, AddMomentsSumsUpperTriangleAndMirrorsIt)
{
    // The sums below hold only if a new QEXMoments starts with all its entries at zero.
    QEXMoments m1;
    m1.n = 3;
    m1.S[0] = 1;
    m1.M[0][1] = 2;
    m1.M[1][0] = 100; // lower triangle is ignored
    m1.M[2][2] = 1;
    QEXMoments m2;
    m2.n = 4;
    m2.S[0] = 2;
    m2.M[0][1] = 3;
    m2.M[1][2] = 5;
    m2.M[2][0] = -40;
    // The result goes into the first input, so the call must not overwrite values it still has to
    // read. M[0][1] becomes 2 + 3 = 5, while the 100 and the -40 below the diagonal are replaced
    // by mirrored values.
    AddMoments(m1, m2, m1);
    EXPECT_EQ(m1.n, 7);
    EXPECT_EQ(m1.S[0], 3.0);
    EXPECT_EQ(m1.M[0][1], 5.0);
    EXPECT_EQ(m1.M[1][2], 5.0);
    EXPECT_EQ(m1.M[2][2], 1.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(m1.M[i][j], m1.M[j][i]) << i << "," << j;
}

TEST(Math, RandomIntOfEmptyRangeIsLow)
{
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(RandomInt(0, 0), 0);
}

TEST(Math, RandomIntStaysInsideImageSizedRange)
{
    // 640 * 480 pixels. A 15-bit draw times this range reaches about 10^10, far beyond 32 bits.
    const int n = 307200;
    // Both start outside the range, so the first draw replaces them.
    int lowest = n;
    int highest = -1;
    for (int k = 0; k < 200000; ++k)
    {
        const int r = RandomInt(0, n - 1);
        lowest = std::min(lowest, r);
        highest = std::max(highest, r);
    }
    EXPECT_GE(lowest, 0);
    EXPECT_LE(highest, n - 1);
    // The whole range is reached, which a 32-bit product would not allow.
    EXPECT_GT(highest, n / 2);
}

TEST(Math, RandomIntFollowsTheProcessGenerator)
{
    std::srand(12345);
    const int r = std::rand() % 32768;
    // Seeding again makes RandomInt take the same first draw as r. Only r = 32767 gives the upper
    // bound 20, since the division truncates.
    std::srand(12345);
    EXPECT_EQ(RandomInt(10, 20), 10 + r * 10 / 32767);
}

struct SqrtCase
{
    int i;
    int root;
};

TEST(Math, SqrtTableRoundsToNearest)
{
    InitTables("");
    // The cases sit next to rounding limits: 255.5 squared is 65280.25, so 65280 still rounds to
    // 255, and 254.5 squared is 64770.25, so 64770 rounds to 254.
    const SqrtCase cases[] = {{0, 0}, {1, 1},       {2, 1},       {3, 2},      {6, 2},
                              {7, 3}, {65280, 255}, {65024, 255}, {64770, 254}};
    const int* table = GetSqrtTable();
    for (const SqrtCase& c : cases)
    {
        SCOPED_TRACE(c.i);
        EXPECT_EQ(table[c.i], c.root);
    }
}

TEST(Math, Chi2TableReadsSecondColumnRounded)
{
    segmira_test::TempDir dir;
    std::string content;
    // Row 600 holds 600 / 1200 = 0.5 in its second column, stored as 50 hundredths; the first
    // column would give 6.
    for (int i = 0; i < QEX_CHI2_TABLE_SIZE; ++i)
        content += std::to_string(i * 0.01) + "\t" + std::to_string(i / 1200.0) + "\n";
    InitTables(dir.Write("chi2.dat", content).c_str());
    EXPECT_EQ(Chi2Table[0], 0);
    EXPECT_EQ(Chi2Table[600], 50);
    EXPECT_EQ(Chi2Table[1200], 100);
}

TEST(Math, Chi2TableShortOrMissingFileLeavesRestZero)
{
    segmira_test::TempDir dir;
    InitTables(dir.Write("chi2.dat", "0 0.5\n1 0.994\nbroken line\n3 0.7\n").c_str());
    EXPECT_EQ(Chi2Table[0], 50);
    EXPECT_EQ(Chi2Table[1], 99);
    // Reading stops at the broken line, so the valid row after it is not loaded and entry 3 stays
    // 0.
    EXPECT_EQ(Chi2Table[2], 0);
    EXPECT_EQ(Chi2Table[3], 0);
    InitTables(dir.File("absent.dat").c_str());
    // A second InitTables must clear the earlier 50 even when the file can't be opened, and still
    // fill the square root table.
    EXPECT_EQ(Chi2Table[0], 0);
    EXPECT_EQ(GetSqrtTable()[65280], 255);
}

TEST(Math, PoseStartsAsIdentityWithUnitScale)
{
    CQEX3DPose pose;
    EXPECT_EQ(pose.R[0][0], 1.0);
    EXPECT_EQ(pose.R[0][1], 0.0);
    EXPECT_EQ(pose.t[2], 0.0);
    EXPECT_EQ(pose.flags, 0u);
    EXPECT_EQ(pose.s, 1.0);
}
} // namespace
