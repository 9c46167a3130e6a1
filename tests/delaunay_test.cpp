// Delaunay graph from the distance transform: vertices and edges of drawn Voronoi diagrams, the packed
// edge storage, WriteEdges, CheckOrder, a comparison with OpenCV's Delaunay triangulation, and the
// triangulation option of point creation.
#include "camera/qexmath.h"
#include "detector_fixture.h"
#include "mesh/qexdelaunay.h"
#include "mesh/qexedt.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
// A w x h distance-transform image, its transform and a triangulation of the same size.
struct GraphRig
{
    GraphRig(int w, int h) : width(w), height(h)
    {
        InitTables("");
        image.Allocate(w, h);
        CQEXEDT::InitImage(image);
        pool.Create(8 << 20);
        seeds.pMem = &pool;
        QEXEDTEntry* ppArrays[4];
        for (QEXEDTEntry*& p : ppArrays)
            p = pool.NewUninitialised<QEXEDTEntry>(static_cast<std::size_t>(w * h));
        edt.SetBuckets(ppArrays, w * h);
        edt.pMem = &pool;
        edt.maxDist2 = static_cast<unsigned>(w * w + h * h);
        tri.width = w;
        tri.height = h;
        tri.Init();
    }

    void Seed(int u, int v) { seeds.Add(&image.At(u, v)); }
    void Transform() { edt.Run(&seeds, image); }
    int Build() { return BuildFromEDT(tri, image); }

    // Draws a Voronoi diagram: an upper-case letter is the vertex of its label, the same letter in
    // lower case a pixel of its region, '.' a cell that the transform did not reach.
    void Draw(const std::vector<std::string>& rows)
    {
        int vertexU[26] = {};
        int vertexV[26] = {};
        for (int v = 0; v < height; ++v)
            for (int u = 0; u < width; ++u)
            {
                const char c = rows[static_cast<std::size_t>(v)][static_cast<std::size_t>(u)];
                if (c >= 'A' && c <= 'Z')
                {
                    vertexU[c - 'A'] = u;
                    vertexV[c - 'A'] = v;
                }
            }
        for (int v = 0; v < height; ++v)
            for (int u = 0; u < width; ++u)
            {
                const char c = rows[static_cast<std::size_t>(v)][static_cast<std::size_t>(u)];
                QEXEDTCell& cell = image.At(u, v);
                if (c == '.')
                {
                    cell = {QEX_EDT_FRESH, -1, -1};
                    continue;
                }
                const int label = (c >= 'a' && c <= 'z') ? c - 'a' : c - 'A';
                const int dx = u - vertexU[label];
                const int dy = v - vertexV[label];
                cell = {static_cast<unsigned>(dx * dx + dy * dy), static_cast<short>(dx), static_cast<short>(dy)};
            }
    }

    const QEXEdgeBlock* Block(int u, int v) const { return QEXVertexBlock(tri, static_cast<long>(v) * width + u); }

    // Destinations (u, v) of the edges of vertex (u, v), in slot order.
    std::vector<std::pair<int, int>> Dests(int u, int v) const
    {
        std::vector<std::pair<int, int>> out;
        const QEXEdgeBlock* pBlock = Block(u, v);
        if (!pBlock)
            return out;
        for (int m = 0; m < pBlock->nEdges; ++m)
        {
            const QEXEdge& e = QEXBlockEdges(pBlock)[m];
            out.emplace_back(u + e.du, v + e.dv);
        }
        return out;
    }

    // Every half-edge has a twin that leads back.
    bool AllTwins() const
    {
        for (long i = 0; i < static_cast<long>(width) * height; ++i)
        {
            const QEXEdgeBlock* pBlock = QEXVertexBlock(tri, i);
            for (int m = 0; pBlock && m < pBlock->nEdges; ++m)
            {
                const QEXEdge& e = QEXBlockEdges(pBlock)[m];
                if (!e.pTwin || e.pTwin->pTwin != &e || e.pTwin->iDest != i)
                    return false;
            }
        }
        return true;
    }

    int width;
    int height;
    QEXEDTImage image;
    CQEXMem pool;
    CQEXMPtrChain seeds;
    CQEXEDT edt;
    QEXTriangulation tri;
};

// n distinct seeds inside the frame, drawn with the generator.
std::vector<std::pair<int, int>> RandomSeeds(std::mt19937& rng, int w, int h, int n)
{
    std::set<std::pair<int, int>> taken;
    std::vector<std::pair<int, int>> seeds;
    while (static_cast<int>(seeds.size()) < n)
    {
        const int u = 1 + static_cast<int>(rng() % static_cast<unsigned>(w - 2));
        const int v = 1 + static_cast<int>(rng() % static_cast<unsigned>(h - 2));
        if (taken.insert({u, v}).second)
            seeds.emplace_back(u, v);
    }
    return seeds;
}

using Pixel = std::pair<int, int>;
std::set<Pixel> AsSet(const std::vector<Pixel>& v) { return {v.begin(), v.end()}; }
} // namespace

// 6 x 5 without seeds: the 18 frame pixels are the vertices, each joined to its two frame neighbours.
TEST(Delaunay, ZeroFrameIsTheGraphWithoutSeeds)
{
    GraphRig rig(6, 5);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_EQ(rig.tri.nBlockEdges, 36);
    for (int v = 0; v < 5; ++v)
        for (int u = 0; u < 6; ++u)
        {
            SCOPED_TRACE(testing::Message() << "pixel (" << u << ", " << v << ")");
            const bool bFrame = u == 0 || u == 5 || v == 0 || v == 4;
            if (!bFrame)
            {
                EXPECT_EQ(rig.Block(u, v), nullptr);
                continue;
            }
            std::set<Pixel> expected;
            for (const Pixel& n : {Pixel{u - 1, v}, Pixel{u + 1, v}, Pixel{u, v - 1}, Pixel{u, v + 1}})
                if (n.first >= 0 && n.first < 6 && n.second >= 0 && n.second < 5 &&
                    (n.first == 0 || n.first == 5 || n.second == 0 || n.second == 4))
                    expected.insert(n);
            EXPECT_EQ(AsSet(rig.Dests(u, v)), expected);
        }
    EXPECT_TRUE(rig.AllTwins());
    EXPECT_EQ(CheckOrder(rig.tri), 1);
}

// A's boundary meets B twice, with D and C between: one edge to B.
TEST(Delaunay, RegionTouchingANeighbourTwiceGetsOneEdge)
{
    GraphRig rig(7, 3);
    rig.Draw({
        "bbbBbbb",
        "DAaaaCb",
        "bbbbbbb",
    });
    ASSERT_EQ(rig.Build(), 0);
    const std::vector<Pixel> dests = rig.Dests(1, 1);
    EXPECT_EQ(dests.size(), 3u);
    EXPECT_EQ(AsSet(dests), (std::set<Pixel>{{3, 0}, {0, 1}, {5, 1}}));
}

// A's region reaches the last column of row 0; pixels of row 1 that name A as their seed (drawn, no
// transform makes them) must not be taken for the rest of A's row. The trace starts on row 0, so A
// meets B and C but not D.
TEST(Delaunay, WalkToTheRightEndsAtTheLastColumn)
{
    struct Case
    {
        const char* name;
        const char* row0;
    };
    const Case cases[] = {
        {"vertex in the last column", "BbbbA"},
        {"region up to the last column", "BbAaa"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GraphRig rig(5, 3);
        rig.Draw({c.row0, "aaccc", "DdCcc"});
        ASSERT_EQ(rig.Build(), 0);
        const int uA = static_cast<int>(std::string(c.row0).find('A'));
        EXPECT_EQ(AsSet(rig.Dests(uA, 0)), (std::set<Pixel>{{0, 0}, {2, 2}}));
    }
}

// Without a frame, two seeds split the image; each region's boundary meets only the other one, and
// the edge is still made from both sides.
TEST(Delaunay, RegionWithASingleNeighbourKeepsItsEdge)
{
    GraphRig rig(8, 5);
    const QEXRect whole = {0, 7, 0, 4};
    CQEXEDT::InitImage(rig.image, &whole);
    rig.Seed(1, 2);
    rig.Seed(6, 2);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_EQ(rig.Dests(1, 2), (std::vector<Pixel>{{6, 2}}));
    EXPECT_EQ(rig.Dests(6, 2), (std::vector<Pixel>{{1, 2}}));
    EXPECT_TRUE(rig.AllTwins());
}

// One seed and no frame: its region is the whole image and meets no other; an empty block would end
// the storage, so the vertex gets none.
TEST(Delaunay, VertexWithoutEdgesGetsNoBlock)
{
    GraphRig rig(6, 5);
    const QEXRect whole = {0, 5, 0, 4};
    CQEXEDT::InitImage(rig.image, &whole);
    rig.Seed(2, 2);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_EQ(rig.Block(2, 2), nullptr);
    EXPECT_EQ(rig.tri.nBlockEdges, 0);
    EXPECT_EQ(rig.tri.edgeBlocks[0].nEdges, 0);
}

TEST(Delaunay, RectangleOfInterestLimitsTheVertices)
{
    GraphRig rig(6, 5);
    QEXRect roi = {0, 2, 0, 1};
    rig.tri.pROI = &roi;
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    for (int v = 0; v < 5; ++v)
        for (int u = 0; u < 6; ++u)
        {
            if (rig.Block(u, v))
            {
                EXPECT_TRUE(u <= 2 && v <= 1) << "block at (" << u << ", " << v << ")";
            }
        }
    EXPECT_NE(rig.Block(0, 0), nullptr);
    EXPECT_NE(rig.Block(2, 0), nullptr);
}

// Blocks lie one after the other in vertex order; the one after the last has count 0.
TEST(Delaunay, PackedBlocksEndWithCountZero)
{
    std::mt19937 rng(7);
    GraphRig rig(40, 30);
    for (const Pixel& s : RandomSeeds(rng, 40, 30, 60))
        rig.Seed(s.first, s.second);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    const QEXEdgeBlock* pBlock = rig.tri.edgeBlocks;
    int nEdges = 0;
    for (long i = 0; i < 40 * 30; ++i)
    {
        if (!rig.tri.ppVertex[i])
            continue;
        ASSERT_EQ(rig.tri.ppVertex[i], pBlock) << "vertex " << i;
        ASSERT_GE(pBlock->nEdges, 1);
        nEdges += pBlock->nEdges;
        pBlock = QEXNextBlock(pBlock);
    }
    EXPECT_EQ(pBlock->nEdges, 0);
    EXPECT_EQ(nEdges, rig.tri.nBlockEdges);
}

TEST(Delaunay, WriteEdgesWritesEachEdgeOnceFromItsSmallerPixel)
{
    std::mt19937 rng(11);
    GraphRig rig(40, 30);
    for (const Pixel& s : RandomSeeds(rng, 40, 30, 50))
        rig.Seed(s.first, s.second);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_TRUE(rig.AllTwins());

    segmira_test::TempDir dir;
    const std::string name = dir.File("edges.dat");
    std::FILE* pFile = std::fopen(name.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    const int nWritten = WriteEdges(rig.tri, pFile, 255);
    std::fclose(pFile);

    EXPECT_EQ(nWritten * 2, rig.tri.nBlockEdges);
    std::ifstream in(name);
    int u0, v0, u1, v1;
    int nLines = 0;
    while (in >> u0 >> v0 >> u1 >> v1)
    {
        ++nLines;
        EXPECT_LT(v0 * 40 + u0, v1 * 40 + u1);
    }
    EXPECT_EQ(nLines, nWritten);
}

TEST(Delaunay, WriteEdgesWithAMaskWritesTheMarkedEdges)
{
    GraphRig rig(6, 5);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    QEXEdgeBlock* pBlock = QEXVertexBlock(rig.tri, 0);
    ASSERT_NE(pBlock, nullptr);
    QEXEdge& e = QEXBlockEdges(pBlock)[0];
    e.flags = QEX_EDGE_BOUNDARY;
    e.pTwin->flags = QEX_EDGE_BOUNDARY;

    std::FILE* pFile = std::tmpfile();
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(WriteEdges(rig.tri, pFile, QEX_EDGE_BOUNDARY), 1);
    EXPECT_EQ(WriteEdges(rig.tri, pFile, QEX_EDGE_QUEUED), 0);
    std::fclose(pFile);
}

TEST(Delaunay, CheckOrderHoldsOnGraphsOfRandomSeeds)
{
    for (int trial = 0; trial < 20; ++trial)
    {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        std::mt19937 rng(static_cast<unsigned>(100 + trial));
        const int w = 20 + static_cast<int>(rng() % 60);
        const int h = 20 + static_cast<int>(rng() % 40);
        GraphRig rig(w, h);
        for (const Pixel& s : RandomSeeds(rng, w, h, 1 + static_cast<int>(rng() % 80)))
            rig.Seed(s.first, s.second);
        rig.Transform();
        ASSERT_EQ(rig.Build(), 0);
        EXPECT_EQ(CheckOrder(rig.tri), 1);
        EXPECT_TRUE(rig.AllTwins());
    }
}

TEST(Delaunay, CheckOrderFindsEdgesOutOfOrder)
{
    GraphRig rig(20, 16);
    rig.Seed(5, 5);
    rig.Seed(12, 9);
    rig.Seed(8, 12);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(CheckOrder(rig.tri), 1);
    QEXEdgeBlock* pBlock = QEXVertexBlock(rig.tri, 9 * 20 + 12);
    ASSERT_NE(pBlock, nullptr);
    ASSERT_GE(pBlock->nEdges, 3);
    QEXEdge* pEdges = QEXBlockEdges(pBlock);
    std::swap(pEdges[1].du, pEdges[2].du);
    std::swap(pEdges[1].dv, pEdges[2].dv);
    EXPECT_EQ(CheckOrder(rig.tri), 0);
}

// The graph of random seeds against OpenCV's Delaunay triangulation of the same seeds. Compared are
// the edges between seeds whose continuous Voronoi cell lies inside the image frame (near the border
// the zero frame takes the place of far neighbours). The discrete regions can miss a contact where
// the continuous cells share only a very short edge (nearly cocircular seeds), or touch where the
// continuous cells do not, so the sets agree in most, not all, drawings.
TEST(Delaunay, EdgesAgreeWithReferenceDelaunayTriangulation)
{
    int nTrials = 0;
    int nSetsAgree = 0;
    long nOurs = 0;
    long nReference = 0;
    long nCommon = 0;
    for (int trial = 0; trial < 50; ++trial)
    {
        std::mt19937 rng(static_cast<unsigned>(trial + 1));
        const int w = 60 + static_cast<int>(rng() % 40);
        const int h = 45 + static_cast<int>(rng() % 30);
        GraphRig rig(w, h);
        const std::vector<Pixel> seeds = RandomSeeds(rng, w, h, 30 + static_cast<int>(rng() % 60));
        for (const Pixel& s : seeds)
            rig.Seed(s.first, s.second);
        rig.Transform();
        ASSERT_EQ(rig.Build(), 0);

        cv::Subdiv2D reference(cv::Rect(0, 0, w, h));
        for (const Pixel& s : seeds)
            reference.insert(cv::Point2f(static_cast<float>(s.first), static_cast<float>(s.second)));
        std::vector<std::vector<cv::Point2f>> facets;
        std::vector<cv::Point2f> centres;
        reference.getVoronoiFacetList(std::vector<int>(), facets, centres);
        std::set<long> inner;
        for (std::size_t f = 0; f < facets.size(); ++f)
        {
            bool bInside = true;
            for (const cv::Point2f& p : facets[f])
                bInside = bInside && p.x > 1.5f && p.y > 1.5f && p.x < w - 2.5f && p.y < h - 2.5f;
            if (bInside)
                inner.insert(std::lround(centres[f].y) * w + std::lround(centres[f].x));
        }
        auto key = [&](long a, long b) { return std::make_pair(std::min(a, b), std::max(a, b)); };

        std::vector<cv::Vec4f> edgeList;
        reference.getEdgeList(edgeList);
        std::set<std::pair<long, long>> expected;
        for (const cv::Vec4f& e : edgeList)
        {
            const long a = std::lround(e[1]) * w + std::lround(e[0]);
            const long b = std::lround(e[3]) * w + std::lround(e[2]);
            if (inner.count(a) && inner.count(b))
                expected.insert(key(a, b));
        }
        std::set<std::pair<long, long>> ours;
        for (long i : inner)
        {
            const QEXEdgeBlock* pBlock = QEXVertexBlock(rig.tri, i);
            for (int m = 0; pBlock && m < pBlock->nEdges; ++m)
                if (inner.count(QEXBlockEdges(pBlock)[m].iDest))
                    ours.insert(key(i, QEXBlockEdges(pBlock)[m].iDest));
        }
        if (expected.empty())
            continue;
        ++nTrials;
        nSetsAgree += ours == expected;
        nOurs += static_cast<long>(ours.size());
        nReference += static_cast<long>(expected.size());
        for (const auto& e : ours)
            nCommon += static_cast<long>(expected.count(e));
    }
    const double recall = static_cast<double>(nCommon) / static_cast<double>(nReference);
    const double precision = static_cast<double>(nCommon) / static_cast<double>(nOurs);
    std::printf("Delaunay vs cv::Subdiv2D: edge sets equal in %d of %d drawings; %ld of %ld reference edges "
                "found (%.1f %%), %ld of %ld edges are reference edges (%.1f %%)\n",
                nSetsAgree, nTrials, nCommon, nReference, 100.0 * recall, nCommon, nOurs, 100.0 * precision);
    RecordProperty("sets_equal", nSetsAgree);
    RecordProperty("drawings", nTrials);
    EXPECT_GT(recall, 0.95);
    EXPECT_GT(precision, 0.97);
    EXPECT_GE(nSetsAgree, nTrials / 5);
}

// A storage limit that a few blocks fill: the build stops at the vertex that does not fit, ends the
// storage before it and never writes past the limit.
TEST(Delaunay, FullEdgeStorageStopsTheBuildInsideItsLimit)
{
    GraphRig rig(12, 10);
    rig.Seed(4, 4);
    rig.Seed(8, 6);
    rig.Transform();
    const std::size_t total = QEXEdgeStorageBytes(rig.tri);
    const std::size_t limit = 5 * (QEX_BLOCK_EDGE_OFFSET + 2 * sizeof(QEXEdge)) + 3 * sizeof(QEXEdge);
    ASSERT_LT(limit, total);
    char* pBytes = reinterpret_cast<char*>(rig.tri.edgeBlocks);
    std::memset(pBytes, 0x5A, total);

    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildFromEDT(rig.tri, rig.image, limit), 1);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("edge storage"), std::string::npos) << message;

    for (std::size_t i = limit; i < total; ++i)
        ASSERT_EQ(pBytes[i], 0x5A) << "byte " << i << " past the limit was written";
    int nBlocks = 0;
    int nEdges = 0;
    const QEXEdgeBlock* pBlock = rig.tri.edgeBlocks;
    while (pBlock->nEdges > 0)
    {
        ++nBlocks;
        nEdges += pBlock->nEdges;
        pBlock = QEXNextBlock(pBlock);
    }
    EXPECT_GE(nBlocks, 4);
    EXPECT_EQ(nEdges, rig.tri.nBlockEdges);
    int nWithBlock = 0;
    for (long i = 0; i < 120; ++i)
        nWithBlock += rig.tri.ppVertex[i] != nullptr;
    EXPECT_EQ(nWithBlock, nBlocks);
}

// A detector's collecting sink takes the warning: the build stops the same way and stderr stays quiet.
TEST(Delaunay, FullEdgeStorageWarnsThroughTheGivenSink)
{
    GraphRig rig(12, 10);
    rig.Seed(4, 4);
    rig.Seed(8, 6);
    rig.Transform();
    const std::size_t limit = 5 * (QEX_BLOCK_EDGE_OFFSET + 2 * sizeof(QEXEdge)) + 3 * sizeof(QEXEdge);
    CQEXMessages messages;
    messages.pFile = nullptr;

    testing::internal::CaptureStderr();
    EXPECT_EQ(BuildFromEDT(rig.tri, rig.image, limit, &messages), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string text(messages.Text(), messages.Size());
    EXPECT_EQ(text.rfind("Segmira: Delaunay triangulation: the edge storage", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(Delaunay, ImageOfAnotherSizeGivesAnEmptyGraph)
{
    GraphRig rig(6, 5);
    rig.Transform();
    ASSERT_EQ(rig.Build(), 0);
    QEXEDTImage other;
    other.Allocate(5, 5);
    CQEXEDT::InitImage(other);
    EXPECT_EQ(BuildFromEDT(rig.tri, other), -1);
    EXPECT_EQ(rig.tri.nBlockEdges, 0);
    EXPECT_EQ(rig.tri.edgeBlocks[0].nEdges, 0);
    for (long i = 0; i < 30; ++i)
        EXPECT_EQ(rig.tri.ppVertex[i], nullptr);
}

namespace
{
// Runs in a fresh working directory and returns to the previous one.
class InTempDir
{
  public:
    InTempDir() : previous(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }
    ~InTempDir() { std::filesystem::current_path(previous); }
    const segmira_test::TempDir& Dir() const { return dir; }

  private:
    segmira_test::TempDir dir;
    std::filesystem::path previous;
};

// Valid depth on a sparse set of pixels of a 16 x 12 frame, no depth elsewhere.
void DrawSparseDepth(segmira_test::DetectorFixture& f)
{
    f.Fill(QEX_NO_DEPTH);
    const Pixel pixels[] = {{3, 3}, {9, 2}, {13, 6}, {6, 8}, {11, 10}, {2, 9}, {0, 5}};
    for (const Pixel& p : pixels)
        f.At(p.first, p.second) = 700;
}
} // namespace

// The triangulation option of point creation writes the edge file in the working directory.
TEST(Delaunay, TriangulateOptionWritesTheEdgeFile)
{
    InTempDir cwd;
    segmira_test::DetectorFixture f(16, 12);
    DrawSparseDepth(f);
    f.mem2.Clear();
    char* const pPoolStart = f.mem2.pFree;
    f.detector.CreatePoints(&f.stereo.DepthImage, &f.image, &f.mem2, true);

    EXPECT_EQ(f.detector.nPoints, 7);
    EXPECT_GT(f.triangulation.nBlockEdges, 0);
    EXPECT_NE(QEXVertexBlock(f.triangulation, 3 * 16 + 3), nullptr);
    // The point at (0, 5) lies on the zero frame: it spreads like any seed, and its region meets the
    // frame vertices (0, 6) and (0, 7), which lie in one direction from it, so CheckOrder (whose result
    // point creation does not use) reports 0 for this graph.
    EXPECT_EQ(CheckOrder(f.triangulation), 0);
    EXPECT_EQ(f.mem2.pFree, pPoolStart) << "the scratch pool is cleared at the end";

    std::ifstream in(QEX_DELAUNAY_FILE_NAME);
    ASSERT_TRUE(in.good()) << "no file \"" << QEX_DELAUNAY_FILE_NAME << "\" in the working directory";
    int nLines = 0;
    std::string line;
    while (std::getline(in, line))
        ++nLines;
    EXPECT_EQ(nLines * 2, f.triangulation.nBlockEdges);
}

TEST(Delaunay, TriangulateOptionSkipsAnEdgeFileThatCannotBeOpened)
{
    InTempDir cwd;
    std::filesystem::create_directory(QEX_DELAUNAY_FILE_NAME);  // a directory cannot be opened for writing
    segmira_test::DetectorFixture f(16, 12);
    DrawSparseDepth(f);
    f.detector.CreatePoints(&f.stereo.DepthImage, &f.image, &f.mem2, true);
    EXPECT_GT(f.triangulation.nBlockEdges, 0);
    EXPECT_TRUE(std::filesystem::is_directory(QEX_DELAUNAY_FILE_NAME));
}

TEST(Delaunay, PointCreationWithoutTheOptionLeavesTheTriangulationAlone)
{
    InTempDir cwd;
    segmira_test::DetectorFixture f(16, 12);
    DrawSparseDepth(f);
    f.detector.CreatePoints(&f.stereo.DepthImage, &f.image, &f.mem2, false);
    EXPECT_EQ(f.triangulation.nBlockEdges, 0);
    EXPECT_FALSE(std::filesystem::exists(QEX_DELAUNAY_FILE_NAME));
}
