// REGION/EDGE segmentation on regions built here (the main loop never supplies any): tiles of drawn
// planes with their adjacency, and a small triangle mesh whose faces are the regions.
#include "detector_fixture.h"
#include "mesh/qexdelaunay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
const CQEX2DRegion2 kRegionPrototype;

using Pixel = std::pair<int, int>;

// Disparity of a plane d = a*u + b*v + c at a pixel.
struct Plane
{
    double a, b, c;
    short At(int u, int v) const { return static_cast<short>(std::lround(a * u + b * v + c)); }
};
const Plane kP = {2.0, 1.0, 600.0};
const Plane kQ = {1.0, 2.0, 400.0};
const Plane kR = {-1.0, 1.0, 900.0};

// Far from every drawn plane: 100 to 220 disparities off, spread so that outliers make no plane.
short Outlier(const Plane& p, int u, int v, int k)
{
    return static_cast<short>(p.At(u, v) + 100 + 20 * (k % 7));
}

// A detector frame with regions in the active image's RegionClass: pixels, symmetric relations, the
// outputs of SegmentRegions.
struct RegionScene
{
    RegionScene(int w, int h) : f(w, h) { f.Fill(QEX_NO_DEPTH); }

    // Points from the drawn depth; the frame pool is cleared first, so regions come after this.
    void Begin() { f.BeginFrame(); }

    CQEX2DRegion2* AddRegion(const std::vector<int>& pixels)
    {
        CQEX2DRegion2* r = kRegionPrototype.NewIn(&f.image.RegionClass);
        r->nPix = static_cast<int>(pixels.size());
        r->piPix = f.mem.New<int>(pixels.size());
        std::copy(pixels.begin(), pixels.end(), r->piPix);
        regions.push_back(r);
        return r;
    }

    void Relate(CQEX2DRegion2* a, CQEX2DRegion2* b)
    {
        QEXRegionRelation* rel = f.mem.New<QEXRegionRelation>();
        rel->pRegion1 = a;
        rel->pRegion2 = b;
        for (CQEX2DRegion2* r : {a, b})
        {
            CQEXMPtrChain2 chain;
            chain.Init(&r->relations, &f.mem);
            chain.Add(rel);
        }
    }

    // One region per letter of the map, in the order of first appearance; related when 4-adjacent.
    std::map<char, CQEX2DRegion2*> Tiles(const std::vector<std::string>& map)
    {
        std::vector<char> order;
        std::map<char, std::vector<int>> pixels;
        for (int v = 0; v < f.Height(); ++v)
            for (int u = 0; u < f.Width(); ++u)
            {
                const char c = map[static_cast<std::size_t>(v)][static_cast<std::size_t>(u)];
                if (!pixels.count(c))
                    order.push_back(c);
                pixels[c].push_back(v * f.Width() + u);
            }
        std::map<char, CQEX2DRegion2*> tiles;
        for (char c : order)
            tiles[c] = AddRegion(pixels[c]);
        std::set<std::pair<char, char>> related;
        for (int v = 0; v < f.Height(); ++v)
            for (int u = 0; u < f.Width(); ++u)
                for (const Pixel& n : {Pixel{u + 1, v}, Pixel{u, v + 1}})
                {
                    if (n.first >= f.Width() || n.second >= f.Height())
                        continue;
                    const char a = map[static_cast<std::size_t>(v)][static_cast<std::size_t>(u)];
                    const char b = map[static_cast<std::size_t>(n.second)][static_cast<std::size_t>(n.first)];
                    if (a != b && related.insert({std::min(a, b), std::max(a, b)}).second)
                        Relate(tiles[a], tiles[b]);
                }
        return tiles;
    }

    // Draws every pixel of a letter: the k-th of them (row-major) gets depth(u, v, k).
    void Draw(const std::vector<std::string>& map, char letter, const std::function<short(int, int, int)>& depth)
    {
        int k = 0;
        for (int v = 0; v < f.Height(); ++v)
            for (int u = 0; u < f.Width(); ++u)
                if (map[static_cast<std::size_t>(v)][static_cast<std::size_t>(u)] == letter)
                    f.At(u, v) = depth(u, v, k++);
    }

    void Run(CQEXClass* pContours = nullptr)
    {
        f.detector.Segment(&f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem,
                           QEX_PSD_MODE_REGION, pContours);
    }

    CQEX2DRegion2* SurfaceOf(const CQEX2DRegion2* r) const
    {
        return static_cast<CQEX2DRegion2*>(r->GetAttribute(f.image.RegionClass.DataOffset5));
    }
    CQEX2DRegion2* GroupOf(const CQEX2DRegion2* r) const
    {
        return static_cast<CQEX2DRegion2*>(r->GetAttribute(f.image.RegionClass.DataOffset7));
    }

    static std::vector<CQEX2DRegion2*> Objects(const CQEXClass& c)
    {
        std::vector<CQEX2DRegion2*> out;
        for (const QEXPtrChainElement* el = c.Chain.pFirst; el; el = el->pNext)
            out.push_back(static_cast<CQEX2DRegion2*>(el->pRecord));
        return out;
    }
    std::vector<CQEX2DRegion2*> Surfaces() const { return Objects(f.image.SurfaceClass); }
    std::vector<CQEX2DRegion2*> Merged() const { return Objects(f.image.FaceClass); }

    // The (begin, end) slice of list head `index` of an object.
    template <class T> static std::vector<T*> Slice(const CQEXObject2* o, int index)
    {
        const QEXObjectRange& r = o->pLists[index].range;
        std::vector<T*> out;
        for (void** p = r.ppBegin; p && p < r.ppEnd; ++p)
            out.push_back(static_cast<T*>(*p));
        return out;
    }
    std::vector<CQEX2DRegion2*> Members(const CQEX2DRegion2* o) const
    {
        return Slice<CQEX2DRegion2>(o, o->pClass->ListIndex8);
    }

    segmira_test::DetectorFixture f;
    std::vector<CQEX2DRegion2*> regions;
};

// A class for contours in the frame pool.
struct ContourClass
{
    explicit ContourClass(CQEXMem* pMem)
    {
        c.pMem = pMem;
        c.pMemArray = pMem;
        c.Init();
    }
    std::vector<CQEX2DContour*> All() const
    {
        std::vector<CQEX2DContour*> out;
        for (const QEXPtrChainElement* el = c.Chain.pFirst; el; el = el->pNext)
            out.push_back(static_cast<CQEX2DContour*>(el->pRecord));
        return out;
    }
    CQEXC2D c;
};

// A face of a hand-made triangulation: its vertices in face order (clockwise on screen) and its region.
struct MeshFace
{
    std::vector<int> corners;  // indices into the vertex list
    CQEX2DRegion2* pRegion;
};

// Writes the mesh into the triangulation's edge storage as BuildFromEDT lays it out: one block per
// vertex in pixel order, edges by increasing atan2(dv, du), twins by slot; every edge carries flag 2
// and names as pTriangle the face between it and its pNext (null outside).
void WriteMesh(QEXTriangulation& tri, const std::vector<Pixel>& vertices, const std::vector<MeshFace>& faces)
{
    const int w = tri.width;
    auto pix = [&](int i) { return vertices[static_cast<std::size_t>(i)].second * w + vertices[static_cast<std::size_t>(i)].first; };
    std::map<std::pair<int, int>, CQEX2DRegion2*> faceOf;  // directed edge (pixel, pixel) -> face
    std::map<int, std::set<int>> neighbours;
    for (const MeshFace& face : faces)
        for (std::size_t k = 0; k < face.corners.size(); ++k)
        {
            const int a = pix(face.corners[k]);
            const int b = pix(face.corners[(k + 1) % face.corners.size()]);
            faceOf[{a, b}] = face.pRegion;
            neighbours[a].insert(b);
            neighbours[b].insert(a);
        }
    std::fill(tri.ppVertex, tri.ppVertex + static_cast<std::size_t>(w) * tri.height, nullptr);
    tri.bVertexMapClear = false;
    QEXEdgeBlock* pBlock = tri.edgeBlocks;
    tri.nBlockEdges = 0;
    for (const auto& [a, dests] : neighbours)
    {
        std::vector<int> ring(dests.begin(), dests.end());
        auto angle = [&](int b) { return std::atan2(static_cast<double>(b / w - a / w), static_cast<double>(b % w - a % w)); };
        std::sort(ring.begin(), ring.end(), [&](int x, int y) { return angle(x) < angle(y); });
        pBlock->nEdges = static_cast<short>(ring.size());
        QEXEdge* pEdges = QEXBlockEdges(pBlock);
        const int n = static_cast<int>(ring.size());
        for (int m = 0; m < n; ++m)
        {
            QEXEdge& e = pEdges[m];
            e = QEXEdge{};
            e.iPix = a;
            e.iDest = ring[static_cast<std::size_t>(m)];
            e.du = e.iDest % w - a % w;
            e.dv = e.iDest / w - a / w;
            e.flags = QEX_EDGE_BOUNDARY;
            const auto it = faceOf.find({a, e.iDest});
            e.pTriangle = it == faceOf.end() ? nullptr : it->second;
            e.pNext = &pEdges[(m + 1) % n];
            e.pPrev = &pEdges[(m + n - 1) % n];
        }
        tri.ppVertex[a] = pBlock;
        tri.nBlockEdges += n;
        pBlock = QEXNextBlock(pBlock);
    }
    pBlock->nEdges = 0;
    for (const auto& [a, dests] : neighbours)
    {
        QEXEdgeBlock* pA = QEXVertexBlock(tri, a);
        for (int m = 0; m < pA->nEdges; ++m)
        {
            QEXEdge& e = QEXBlockEdges(pA)[m];
            QEXEdgeBlock* pB = QEXVertexBlock(tri, e.iDest);
            for (int k = 0; k < pB->nEdges; ++k)
                if (QEXBlockEdges(pB)[k].iDest == a)
                {
                    e.pTwin = &QEXBlockEdges(pB)[k];
                    e.iTwinSlot = static_cast<short>(k);
                }
        }
    }
}

// A grid of nx x ny squares of s pixels, each split by its diagonal from top-left to bottom-right
// into an upper and a lower triangle; the triangles are the regions. The plane of square (i, j)
// comes from `planeOf`.
//
//   (i,j) ---- (i+1,j)
//     | \  upper  |
//     |   \       |
//     | lower \   |
//   (i,j+1) -- (i+1,j+1)
struct TriangleGrid
{
    TriangleGrid(int nx, int ny, int s, const std::function<const Plane&(int, int)>& planeOf)
        : scene(nx * s + 1, ny * s + 1), nSquaresX(nx), nSquaresY(ny), side(s)
    {
        const int w = nx * s + 1;
        std::vector<std::vector<int>> pixels(static_cast<std::size_t>(2 * nx * ny));
        for (int v = 0; v < ny * s + 1; ++v)
            for (int u = 0; u < w; ++u)
            {
                const int i = std::min(u / s, nx - 1);
                const int j = std::min(v / s, ny - 1);
                const bool bUpper = u - i * s > v - j * s;
                pixels[static_cast<std::size_t>(Triangle(i, j, bUpper))].push_back(v * w + u);
                scene.f.At(u, v) = planeOf(i, j).At(u, v);
            }
        scene.Begin();
        for (const std::vector<int>& p : pixels)
            scene.AddRegion(p);

        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i)
                vertices.emplace_back(i * s, j * s);
        auto vertex = [&](int i, int j) { return j * (nx + 1) + i; };
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
            {
                faces.push_back({{vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)}, Region(i, j, true)});
                faces.push_back({{vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)}, Region(i, j, false)});
            }
        // Faces sharing a side are neighbours.
        std::map<std::pair<int, int>, std::size_t> sideOwner;
        for (std::size_t fIndex = 0; fIndex < faces.size(); ++fIndex)
            for (std::size_t k = 0; k < 3; ++k)
            {
                const int a = faces[fIndex].corners[k];
                const int b = faces[fIndex].corners[(k + 1) % 3];
                const auto key = std::make_pair(std::min(a, b), std::max(a, b));
                const auto it = sideOwner.find(key);
                if (it == sideOwner.end())
                    sideOwner[key] = fIndex;
                else
                    scene.Relate(faces[it->second].pRegion, faces[fIndex].pRegion);
            }
        WriteMesh(scene.f.triangulation, vertices, faces);
    }

    int Triangle(int i, int j, bool bUpper) const { return 2 * (j * nSquaresX + i) + (bUpper ? 0 : 1); }
    CQEX2DRegion2* Region(int i, int j, bool bUpper) const
    {
        return scene.regions[static_cast<std::size_t>(Triangle(i, j, bUpper))];
    }

    // Undirected mesh sides (pixel pairs) with group G on exactly one side.
    std::set<std::pair<int, int>> BoundaryOf(const CQEX2DRegion2* pGroup) const
    {
        std::map<std::pair<int, int>, int> count;
        const int w = scene.f.Width();
        for (const MeshFace& face : faces)
        {
            if (scene.GroupOf(face.pRegion) != pGroup)
                continue;
            for (std::size_t k = 0; k < 3; ++k)
            {
                const Pixel& a = vertices[static_cast<std::size_t>(face.corners[k])];
                const Pixel& b = vertices[static_cast<std::size_t>(face.corners[(k + 1) % 3])];
                const int pa = a.second * w + a.first;
                const int pb = b.second * w + b.first;
                ++count[{std::min(pa, pb), std::max(pa, pb)}];
            }
        }
        std::set<std::pair<int, int>> out;
        for (const auto& [side, n] : count)
            if (n == 1)
                out.insert(side);
        return out;
    }

    RegionScene scene;
    int nSquaresX;
    int nSquaresY;
    int side;
    std::vector<Pixel> vertices;
    std::vector<MeshFace> faces;
};
} // namespace

TEST(SegmentRegions, EmptyInputGivesEmptyOutputsAndLeavesTheTriangulationAlone)
{
    TriangleGrid grid(2, 1, 4, [](int, int) -> const Plane& { return kP; });
    RegionScene& s = grid.scene;
    ContourClass contours(&s.f.mem);
    kRegionPrototype.NewIn(&s.f.image.SurfaceClass);
    kRegionPrototype.NewIn(&s.f.image.FaceClass);
    s.f.image.RegionClass.Clear();

    s.Run(&contours.c);
    EXPECT_TRUE(s.Surfaces().empty());
    EXPECT_TRUE(s.Merged().empty());
    EXPECT_TRUE(contours.All().empty());
    const QEXEdgeBlock* pBlock = s.f.triangulation.edgeBlocks;
    for (; pBlock->nEdges > 0; pBlock = QEXNextBlock(pBlock))
        for (int m = 0; m < pBlock->nEdges; ++m)
            EXPECT_EQ(QEXBlockEdges(pBlock)[m].flags, QEX_EDGE_BOUNDARY);
}

// A: 100 points of which 4 are outliers, so A is fitted at 100 and seeds at 96. B: 40 points, the
// first m on A's plane. B joins A's surface only with more than half of its points as inliers.
TEST(SegmentRegions, NeighbourJoinsWithMoreThanHalfOfItsPointsAsInliers)
{
    const std::vector<std::string> map(10, "AAAAAAAAAABBBB");
    struct Case
    {
        int nOnPlane;
        bool bJoins;
    };
    for (const Case c : {Case{20, false}, Case{21, true}})
    {
        SCOPED_TRACE(testing::Message() << c.nOnPlane << " of 40 on the seed's plane");
        RegionScene s(14, 10);
        s.Draw(map, 'A', [](int u, int v, int k) { return k % 25 == 3 ? Outlier(kP, u, v, k) : kP.At(u, v); });
        s.Draw(map, 'B', [&](int u, int v, int k) { return k < c.nOnPlane ? kP.At(u, v) : Outlier(kP, u, v, k); });
        s.Begin();
        auto tiles = s.Tiles(map);
        s.Run();
        CQEX2DRegion2* pSurfaceA = s.SurfaceOf(tiles['A']);
        ASSERT_NE(pSurfaceA, nullptr);
        ASSERT_EQ(s.Surfaces().front(), pSurfaceA);
        EXPECT_EQ(s.SurfaceOf(tiles['B']) == pSurfaceA, c.bJoins);
        EXPECT_EQ(pSurfaceA->nPts, 96 + (c.bJoins ? c.nOnPlane : 0));
    }
}

// X: 60 points, 40 on Q. Y: 50 points, 45 on R. Z: 48 points (two pixels without depth), 44 on R,
// beside Y. W has no points and separates X from Y:
//   XXXXXXWWYYYYYZZZZZ
// X is fitted first but seeds only at bucket 40; Y seeds at 45 and takes Z, which is then passed over
// at bucket 44.
TEST(SegmentRegions, FittedRegionSeedsAtTheBucketOfItsInlierCount)
{
    const std::vector<std::string> map(10, "XXXXXXWWYYYYYZZZZZ");
    RegionScene s(18, 10);
    s.Draw(map, 'X', [](int u, int v, int k) { return k < 40 ? kQ.At(u, v) : Outlier(kQ, u, v, k); });
    s.Draw(map, 'Y', [](int u, int v, int k) { return k % 10 == 9 ? Outlier(kR, u, v, k) : kR.At(u, v); });
    s.Draw(map, 'Z', [](int u, int v, int k) {
        if (k == 7 || k == 31)
            return QEX_NO_DEPTH;
        return (k % 12 == 5) ? Outlier(kR, u, v, k) : kR.At(u, v);
    });
    s.Begin();
    auto tiles = s.Tiles(map);
    ASSERT_EQ(tiles['Z']->nPix, 50);
    s.Run();

    const std::vector<CQEX2DRegion2*> surfaces = s.Surfaces();
    ASSERT_EQ(surfaces.size(), 2u);
    EXPECT_EQ(s.Members(surfaces[0]), (std::vector<CQEX2DRegion2*>{tiles['Y'], tiles['Z']}));
    EXPECT_EQ(s.Members(surfaces[1]), (std::vector<CQEX2DRegion2*>{tiles['X']}));
    EXPECT_EQ(surfaces[0]->nPts, 45 + 44);
    EXPECT_EQ(surfaces[0]->nPix, 100);
    EXPECT_EQ(surfaces[1]->nPts, 40);
    EXPECT_NEAR(surfaces[1]->Plane[0], kQ.a, 1e-9);
    EXPECT_NEAR(surfaces[1]->Plane[1], kQ.b, 1e-9);
    EXPECT_NEAR(surfaces[1]->Plane[2], kQ.c, 1e-6);
    EXPECT_DOUBLE_EQ(surfaces[1]->PlaneThr, s.f.detector.inlierThr);
    EXPECT_EQ(s.SurfaceOf(tiles['W']), nullptr);
}

// A region whose own plane explains every one of its points still seeds a surface.
TEST(SegmentRegions, RegionExplainedByItsPlaneSeedsASurface)
{
    const std::vector<std::string> map(6, "AAAAAA");
    RegionScene s(6, 6);
    s.Draw(map, 'A', [](int u, int v, int) { return kR.At(u, v); });
    s.Begin();
    auto tiles = s.Tiles(map);
    s.Run();
    ASSERT_EQ(s.Surfaces().size(), 1u);
    EXPECT_EQ(s.SurfaceOf(tiles['A']), s.Surfaces()[0]);
    EXPECT_EQ(s.Surfaces()[0]->nPts, 36);
}

// Regions with one or two points are never fitted, but join a neighbour's surface.
TEST(SegmentRegions, RegionsWithFewerThanThreePointsJoinButNeverSeed)
{
    const std::vector<std::string> map = {"AAAAAB", "AAAAAB", "AAAAAB", "CCCCCC"};
    RegionScene s(6, 4);
    s.Draw(map, 'A', [](int u, int v, int) { return kP.At(u, v); });
    s.Draw(map, 'B', [](int u, int v, int k) { return k < 2 ? kP.At(u, v) : QEX_NO_DEPTH; });
    s.Draw(map, 'C', [](int u, int v, int k) { return k < 2 ? kQ.At(u, v) : QEX_NO_DEPTH; });
    s.Begin();
    auto tiles = s.Tiles(map);
    s.Run();
    ASSERT_EQ(s.Surfaces().size(), 1u);
    EXPECT_EQ(s.SurfaceOf(tiles['B']), s.Surfaces()[0]);
    EXPECT_EQ(s.SurfaceOf(tiles['C']), nullptr);
    EXPECT_EQ(tiles['C']->flags & 0x100000u, 0u) << "never fitted";
}

// L1 and L2 lie on P and touch; M lies on Q; R lies on P but touches L2 only through M:
//   L1 L1 L2 L2 M M R
// Growth from L1 cannot pass M, so R makes a surface of its own on the same plane. Merged regions:
// {L1, L2}, {M}, {R}.
TEST(SegmentRegions, RegionsOfOnePlaneTouchingOnlyThroughAnotherSurfaceStaySeparate)
{
    const std::vector<std::string> map(6, "aaaaaaabbbbbbbMMMMRRRR");
    RegionScene s(22, 6);
    s.Draw(map, 'a', [](int u, int v, int) { return kP.At(u, v); });
    s.Draw(map, 'b', [](int u, int v, int) { return kP.At(u, v); });
    s.Draw(map, 'M', [](int u, int v, int) { return kQ.At(u, v); });
    s.Draw(map, 'R', [](int u, int v, int) { return kP.At(u, v); });
    s.Begin();
    auto tiles = s.Tiles(map);
    s.Run();

    CQEX2DRegion2* pL1 = tiles['a'];
    CQEX2DRegion2* pL2 = tiles['b'];
    ASSERT_NE(s.SurfaceOf(pL1), nullptr);
    EXPECT_EQ(s.SurfaceOf(pL2), s.SurfaceOf(pL1));
    EXPECT_NE(s.SurfaceOf(tiles['R']), s.SurfaceOf(pL1));
    EXPECT_NE(s.SurfaceOf(tiles['M']), s.SurfaceOf(pL1));

    const std::vector<CQEX2DRegion2*> merged = s.Merged();
    ASSERT_EQ(merged.size(), 3u);
    CQEX2DRegion2* pGroup = s.GroupOf(pL1);
    EXPECT_EQ(pGroup, merged[0]);
    EXPECT_EQ(s.GroupOf(pL2), pGroup);
    EXPECT_NE(s.GroupOf(tiles['R']), pGroup);
    EXPECT_NE(s.GroupOf(tiles['R']), s.GroupOf(tiles['M']));
    EXPECT_EQ(s.Members(pGroup), (std::vector<CQEX2DRegion2*>{pL1, pL2}));
    EXPECT_EQ(pGroup->nPix, 84);
    EXPECT_EQ(pGroup->GetAttribute(s.f.image.FaceClass.DataOffset5), s.SurfaceOf(pL1));
    for (std::size_t i = 0; i < merged.size(); ++i)
    {
        EXPECT_EQ(merged[i]->Index, static_cast<short>(i));
        EXPECT_NEAR(merged[i]->Plane[2], s.SurfaceOf(s.Members(merged[i])[0])->Plane[2], 1e-9);
    }
}

// The face of the edge from pixel 0 to the pixel below it is the face outside the triangulated area:
// although it is the largest and perfectly planar region, it neither seeds nor joins.
TEST(SegmentRegions, CornerFaceNeverSeedsOrJoins)
{
    const std::vector<std::string> map = {"OOOOOOOO", "OIIIIIIO", "OIIIIIIO", "OIIIIIIO", "OOOOOOOO"};
    RegionScene s(8, 5);
    s.Draw(map, 'O', [](int u, int v, int) { return kP.At(u, v); });
    s.Draw(map, 'I', [](int u, int v, int) { return kP.At(u, v); });
    s.Begin();
    auto tiles = s.Tiles(map);
    // The zero frame of the distance-transform image as the triangulation; the corner edge names O.
    CQEXEDT::InitImage(s.f.image.EDTImage);
    ASSERT_EQ(BuildFromEDT(s.f.triangulation, s.f.image.EDTImage), 0);
    QEXEdgeBlock* pCorner = QEXVertexBlock(s.f.triangulation, 0);
    ASSERT_NE(pCorner, nullptr);
    for (int m = 0; m < pCorner->nEdges; ++m)
        if (QEXBlockEdges(pCorner)[m].iDest == 8)
            QEXBlockEdges(pCorner)[m].pTriangle = tiles['O'];
    s.Run();

    ASSERT_EQ(s.Surfaces().size(), 1u);
    EXPECT_EQ(s.SurfaceOf(tiles['I']), s.Surfaces()[0]);
    EXPECT_EQ(s.SurfaceOf(tiles['O']), nullptr);
    EXPECT_EQ(s.Surfaces()[0]->nPts, 18);
}

// Contours along the triangle mesh: each merged region's boundary sides, walked as closed loops.
TEST(SegmentRegions, ContoursCloseAroundEachMergedRegion)
{
    struct Case
    {
        const char* name;
        int nx, ny;
        std::function<const Plane&(int, int)> planeOf;
        std::vector<int> sizesOnP;  // vertex counts of the contours of the merged region on P, ascending
        std::vector<int> sizesOnQ;
    };
    const Case cases[] = {
        {"left column on P, the rest on Q", 3, 2, [](int i, int) -> const Plane& { return i == 0 ? kP : kQ; },
         {6}, {8}},
        {"centre square on Q inside a ring on P", 3, 3,
         [](int i, int j) -> const Plane& { return (i == 1 && j == 1) ? kQ : kP; }, {4, 12}, {4}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TriangleGrid grid(c.nx, c.ny, 4, c.planeOf);
        RegionScene& s = grid.scene;
        ContourClass contours(&s.f.mem);
        s.Run(&contours.c);

        const std::vector<CQEX2DRegion2*> merged = s.Merged();
        ASSERT_EQ(merged.size(), 2u);
        const CQEX2DRegion2* pOnP = std::fabs(merged[0]->Plane[2] - kP.c) < 1e-6 ? merged[0] : merged[1];
        const int w = s.f.Width();
        std::size_t nAll = 0;
        for (const CQEX2DRegion2* pGroup : merged)
        {
            const std::vector<CQEX2DContour*> own = RegionScene::Slice<CQEX2DContour>(pGroup, s.f.image.FaceClass.ListIndex10);
            std::vector<int> sizes;
            std::set<std::pair<int, int>> walked;
            for (const CQEX2DContour* pContour : own)
            {
                sizes.push_back(pContour->nVertices);
                for (int k = 0; k < pContour->nVertices; ++k)
                {
                    const QEXContourVertex& a = pContour->pVertices[k];
                    const QEXContourVertex& b = pContour->pVertices[(k + 1) % pContour->nVertices];
                    const int pa = a.v * w + a.u;
                    const int pb = b.v * w + b.u;
                    EXPECT_TRUE(walked.insert({std::min(pa, pb), std::max(pa, pb)}).second)
                        << "side (" << a.u << ", " << a.v << ") - (" << b.u << ", " << b.v << ") walked twice";
                }
            }
            std::sort(sizes.begin(), sizes.end());
            EXPECT_EQ(sizes, pGroup == pOnP ? c.sizesOnP : c.sizesOnQ);
            // The loops close over exactly the sides between the merged region and the rest.
            EXPECT_EQ(walked, grid.BoundaryOf(pGroup));
            nAll += own.size();
        }
        EXPECT_EQ(contours.All().size(), nAll);
    }
}

TEST(SegmentRegions, WithoutContourContainerNoContourIsTraced)
{
    TriangleGrid grid(3, 2, 4, [](int i, int) -> const Plane& { return i == 0 ? kP : kQ; });
    RegionScene& s = grid.scene;
    s.Run(nullptr);
    ASSERT_EQ(s.Merged().size(), 2u);
    for (const CQEX2DRegion2* pGroup : s.Merged())
        EXPECT_TRUE(RegionScene::Slice<CQEX2DContour>(pGroup, s.f.image.FaceClass.ListIndex10).empty());
    for (const QEXEdgeBlock* pBlock = s.f.triangulation.edgeBlocks; pBlock->nEdges > 0; pBlock = QEXNextBlock(pBlock))
        for (int m = 0; m < pBlock->nEdges; ++m)
            EXPECT_EQ(QEXBlockEdges(pBlock)[m].flags & QEX_EDGE_TRACED, 0u);
}

// Each call starts from clean region flags and empty outputs.
TEST(SegmentRegions, SecondCallRebuildsTheSameResult)
{
    TriangleGrid grid(3, 2, 4, [](int i, int) -> const Plane& { return i == 0 ? kP : kQ; });
    RegionScene& s = grid.scene;
    s.Run();
    const std::size_t nSurfaces = s.Surfaces().size();
    const std::size_t nMerged = s.Merged().size();
    s.Run();
    EXPECT_EQ(s.Surfaces().size(), nSurfaces);
    EXPECT_EQ(s.Merged().size(), nMerged);
    for (CQEX2DRegion2* r : s.regions)
        EXPECT_NE(s.GroupOf(r), nullptr);
}

TEST(SegmentRegions, RegionClassWithoutSlotsIsLeftAlone)
{
    RegionScene s(6, 4);
    s.f.Fill(700);
    s.Begin();
    CQEXC2D bare;
    bare.pMem = &s.f.mem;
    bare.Init();
    CQEX2DRegion2* r = kRegionPrototype.NewIn(&bare);
    std::vector<int> pixels(24);
    for (int i = 0; i < 24; ++i)
        pixels[static_cast<std::size_t>(i)] = i;
    r->piPix = pixels.data();
    r->nPix = 24;

    testing::internal::CaptureStderr();
    s.f.detector.SegmentRegions(&bare, &s.f.image.FaceClass, &s.f.image.SurfaceClass, nullptr, QEX_PSD_MODE_REGION);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("slots"), std::string::npos) << message;
    EXPECT_TRUE(s.Surfaces().empty());
    EXPECT_EQ(r->nPts, 0);

    // A detector whose owner collects its messages (the library) says the same without printing.
    s.f.detector.messages.pFile = nullptr;
    testing::internal::CaptureStderr();
    s.f.detector.SegmentRegions(&bare, &s.f.image.FaceClass, &s.f.image.SurfaceClass, nullptr, QEX_PSD_MODE_REGION);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(s.f.detector.messages.Text()), message);
}
