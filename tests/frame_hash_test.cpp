// The results of whole frames, as the main loop makes them (points, STRM mesh with planar grouping,
// convex segments and their boundaries), reduced to hashes and compared with values recorded from
// the code before its speed work. Work on speed must leave every result exactly as it was: any
// changed point, triangle, label or flag fails here, and the failing hash names the stage.
//
// The frames run in table order through one detector per size, as a sequence runs through the main
// loop, so that state kept from frame to frame is covered too. Real frames come from ../shared/data
// (skipped when absent), at 320 x 240 (halved by the import) and at their full 640 x 480.
//
// A change that is meant to change results must record the table again: run the test with
// SEGMIRA_PRINT_FRAME_HASHES=1 and paste the rows it prints.
#include "mesh/QEXSegmentation.h"
#include "detector_fixture.h"
#include "mesh/qexplanar.h"
#include "qeximport.h"
#include "qexsynth.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// Each frame passes through the detector one stage at a time, and the state left by a stage is
// folded into one number before the next stage can alter it. RunFrame fixes that order, and the
// Hash functions walk the shared detector, triangulation and object classes that the stages fill
// in place. Addresses are replaced by list positions or null tests, so equal results give equal
// numbers in separate runs. ExpectHashes sets the four numbers against a table row. Rows of real
// frames share one detector and depend on the rows before them, while each synthetic row starts
// with a new one.
constexpr int kConvexThr = 7; // "Segmentation.Convex.Thr" default

// The configuration of an imported sequence: STRM with planar grouping, on the detector's own flags.
constexpr unsigned kConfigFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;

// 64-bit FNV-1a over whole words.
class Hasher
{
  public:
    // Takes the eight bytes lowest first, by shifts, so the result does not depend on the byte
    // order of the machine. The copy to unsigned makes the shift fill with zeros and lets the
    // product wrap modulo 2^64. A zero still costs eight multiplications, so a value that is left
    // out or moved shows in the hash.
    void Add(std::int64_t x)
    {
        std::uint64_t u;
        std::memcpy(&u, &x, sizeof u);
        for (int i = 0; i < 8; ++i)
        {
            value ^= (u >> (8 * i)) & 0xFF;
            value *= 0x100000001B3ull;
        }
    }
    // Hashes the bit pattern with no tolerance: 0.0 and -0.0 differ, and so does a change in the
    // last bit. A plain int would be ambiguous between the two overloads, which is why callers
    // wrap integers in std::int64_t{}.
    void Add(double x)
    {
        std::int64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        Add(bits);
    }
    // Reading does not reset the state; further calls of Add continue from the same value.
    std::uint64_t Value() const { return value; }

  private:
    // Standard FNV start value. A Hasher that was given nothing returns this, not zero.
    std::uint64_t value = 0xCBF29CE484222325ull;
};

// One number for each stage, because a change early on usually spreads to later stages; the first
// field that differs is the place to look. The order of the fields matters, as ExpectHashes is
// called with a braced list in this order.
struct FrameHashes
{
    std::uint64_t points = 0; // point records and point map, after CreatePoints
    std::uint64_t mesh = 0;   // triangles, half-edges, triangle map and points' triangles, after Segment
    std::uint64_t planar = 0; // planar segments, their triangles and the per-pixel planar labels
    std::uint64_t convex = 0; // segment count, triangle labels, boundary flags, supporting faces
};

// Positions in class or list order, for pointers that differ from run to run.
class Numbering
{
  public:
    // The size is read before the insertion, so numbers start at 0. A pointer added again keeps
    // its first number and uses up none: adding A, B, A, C gives A = 0, B = 1, C = 2.
    void Add(const void* p) { index.emplace(p, static_cast<std::int64_t>(index.size())); }
    // Null gives -1 and a pointer that was not added gives -2, so neither can be mistaken for a
    // position, and a stray pointer does not bring its address into the hash.
    std::int64_t Of(const void* p) const
    {
        if (!p)
            return -1;
        const auto it = index.find(p);
        return it == index.end() ? -2 : it->second;
    }

  private:
    // Used for lookup only. Iterating over it would follow the addresses and give an order that
    // changes from run to run.
    std::unordered_map<const void*, std::int64_t> index;
};

// Flattens the chain in link order, which is the order the hashes and the Numbering rely on. The
// cast is unchecked, so the class must hold CQEX2DRegion2 records. The vector borrows the objects
// and must not outlive them.
std::vector<const CQEX2DRegion2*> Objects(const CQEXClass& c)
{
    std::vector<const CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* e = c.Chain.pFirst; e; e = e->pNext)
        out.push_back(static_cast<const CQEX2DRegion2*>(e->pRecord));
    return out;
}

// Keeps the order of the edge list, so linking the same half-edges in another order counts as a
// changed mesh.
std::vector<const QEXEdge*> MeshEdges(const QEXTriangulation& tri)
{
    std::vector<const QEXEdge*> out;
    for (const QEXEdgeNode* n = tri.edges.pFirst; n; n = n->pNext)
        out.push_back(n->pEdge);
    return out;
}

// A point as its position in pointArray; the synthetic corner points of the triangulation as -2 ...
// -5; null as -1.
std::int64_t PointIndex(const CQEXPlanarSurfaceDetector& det, const QEXDepthPoint* p)
{
    if (!p)
        return -1;
    // The corner points lie outside pointArray, so they have to be recognised before the
    // subtraction below, which is defined only within one array. Corner 0 gives -2 and corner 3
    // gives -5.
    for (int i = 0; i < 4; ++i)
        if (p == &det.cornerPoints[i])
            return -2 - i;
    // Any other pointer must point into pointArray; this is not checked.
    return p - det.pointArray.data();
}

// Must run between the creation of the points and Segment, because the triangle pointers and other
// point fields are hashed as they stand at that moment. Only the first nPoints records count, but
// the point map is hashed in full.
std::uint64_t HashPoints(const CQEXPlanarSurfaceDetector& det)
{
    Hasher h;
    const QEXDepthPoint* pFirst = det.pointArray.data();
    // The count goes in ahead of the records, so a longer or shorter list already differs here.
    h.Add(std::int64_t{det.nPoints});
    for (int i = 0; i < det.nPoints; ++i)
    {
        const QEXDepthPoint& p = pFirst[i];
        // A braced list in a range-for needs one common element type; the explicit std::int64_t
        // gives fields of different integer types that type.
        for (std::int64_t x : {std::int64_t{p.u}, std::int64_t{p.v}, std::int64_t{p.d}, std::int64_t{p.iPix},
                               std::int64_t{p.iPixRGB}, std::int64_t{p.iList}, std::int64_t{p.iSegment},
                               std::int64_t{p.iAux1}, std::int64_t{p.bAux}, std::int64_t{p.iAux3},
                               std::int64_t{p.iAux2}, std::int64_t{p.flags}, std::int64_t{p.objects.count}})
            h.Add(x);
        for (double x : {p.U[0], p.U[1], p.U[2], p.P[0], p.P[1], p.P[2], p.slope, p.weight, p.residual})
            h.Add(x);
        // Only whether the pointer is set is hashed, as its address differs between runs. HashMesh
        // later hashes which triangle it is.
        h.Add(std::int64_t{p.pTriangle != nullptr});
        h.Add(std::int64_t{p.objects.pFirst != nullptr || p.objects.pMem != nullptr});
    }
    // One entry for each element of the map, with -1 where it holds no point, so a point that
    // moves to another pixel changes the hash even if its record stays the same.
    for (const QEXDepthPoint* p : det.pointMap)
        h.Add(PointIndex(det, p));
    return h.Value();
}

// Expects the numbering made from this frame's RegionClass after Segment. Connectivity is covered
// by hashing the values of neighbouring half-edges and the numbers of triangles in place of their
// pointers.
std::uint64_t HashMesh(const segmira_test::DetectorFixture& f, const Numbering& triangles)
{
    const CQEXPlanarSurfaceDetector& det = f.detector;
    const QEXDepthPoint* pFirst = det.pointArray.data();
    Hasher h;
    for (const CQEX2DRegion2* t : Objects(f.image.RegionClass))
    {
        h.Add(std::int64_t{t->flags});
        for (std::int64_t x : {std::int64_t{t->N[0]}, std::int64_t{t->N[1]}, std::int64_t{t->N[2]},
                               std::int64_t{t->lenN}, std::int64_t{t->nPix}, std::int64_t{t->nPts}})
            h.Add(x);
        const QEXEdge* e = t->pEdge;
        // The null test is hashed too, so a triangle without an edge is told apart from one whose
        // vertices follow.
        h.Add(std::int64_t{e != nullptr});
        if (e)
        {
            // The three vertices in backward walking order.
            const QEXEdge* g = e;
            // The starting edge is hashed before the test, hence do-while. The walk stops only on
            // coming back to e, so the links must form a closed ring with pNext and pTwin set.
            do
            {
                h.Add(std::int64_t{g->iPix});
                g = g->pNext->pTwin;
            } while (g != e);
        }
        // nPts is the length of ppPts here. The order of the points counts, not just which points
        // belong to the triangle.
        for (int i = 0; i < t->nPts; ++i)
            h.Add(PointIndex(det, t->ppPts[i]));
    }
    const std::vector<const QEXEdge*> edges = MeshEdges(f.triangulation);
    h.Add(static_cast<std::int64_t>(edges.size()));
    for (const QEXEdge* e : edges)
    {
        // The twin and the next half-edge enter through their pixel and direction, so relinking an
        // edge shows up although no pointer is hashed.
        for (std::int64_t x : {std::int64_t{e->iPix}, std::int64_t{e->du}, std::int64_t{e->dv}, std::int64_t{e->len},
                               std::int64_t{e->flags}, std::int64_t{e->pTwin->iPix}, std::int64_t{e->pNext->du},
                               std::int64_t{e->pNext->dv}})
            h.Add(x);
        // An edge without a triangle adds -1; one whose triangle is not in RegionClass adds -2.
        h.Add(triangles.Of(e->pTriangle));
    }
    h.Add(std::int64_t{f.triangulation.nVertices});
    for (const QEXEdgeNode* n = f.triangulation.vertices.pFirst; n; n = n->pNext)
        h.Add(std::int64_t{n->pEdge->iPix});
    for (const CQEX2DRegion2* t : det.triangleMap)
        h.Add(triangles.Of(t));
    // Here the point's triangle is hashed by number, now that Segment has run and the triangles
    // have positions.
    for (int i = 0; i < det.nPoints; ++i)
        h.Add(triangles.Of(pFirst[i].pTriangle));
    // PointIndex reduces the corner points to -2 to -5, so their coordinates have to be hashed
    // separately or a shifted corner would go unnoticed.
    for (const QEXDepthPoint& c : det.cornerPoints)
    {
        for (std::int64_t x : {std::int64_t{c.u}, std::int64_t{c.v}, std::int64_t{c.d}, std::int64_t{c.iPix}})
            h.Add(x);
        for (double x : {c.U[0], c.U[1], c.U[2], c.P[0], c.P[1], c.P[2]})
            h.Add(x);
    }
    return h.Value();
}

// Runs after Segment but before SegmentConvex, because the labels and area2 of the triangles are
// hashed here and again, for the convex stage, in HashConvex.
std::uint64_t HashPlanar(const segmira_test::DetectorFixture& f, const Numbering& triangles)
{
    Hasher h;
    const CQEXClass& segments = f.image.SurfaceClass;
    // Positions of the planar segments, used below to hash which segment a triangle refers to.
    // This is separate from the numbering of the triangles, which the caller supplies.
    Numbering numbers;
    const std::vector<const CQEX2DRegion2*> list = Objects(segments);
    for (const CQEX2DRegion2* s : list)
        numbers.Add(s);
    h.Add(static_cast<std::int64_t>(list.size()));
    for (const CQEX2DRegion2* s : list)
    {
        for (std::int64_t x : {std::int64_t{s->Index}, std::int64_t{s->iLabel}, std::int64_t{s->N[0]},
                               std::int64_t{s->N[1]}, std::int64_t{s->N[2]}, std::int64_t{s->lenN},
                               std::int64_t{s->offset}, std::int64_t{s->nPix}, std::int64_t{s->nPts},
                               std::int64_t{s->area2}, std::int64_t{s->flags}})
            h.Add(x);
        for (double x : s->Plane)
            h.Add(x);
        const QEXObjectRange range = ObjectRange(s, segments.ListIndex9);
        // The test of pp covers a segment whose range begins with null: the loop then adds
        // nothing. The entries are triangles, hashed in list order.
        for (void** pp = range.ppBegin; pp && pp != range.ppEnd; ++pp)
            h.Add(triangles.Of(*pp));
    }
    const CQEXClass& tris = f.image.RegionClass;
    for (const CQEX2DRegion2* t : Objects(tris))
    {
        h.Add(std::int64_t{t->iLabel});
        h.Add(std::int64_t{t->offset});
        h.Add(std::int64_t{t->area2});
        // The reference to the segment is read only if the class has this attribute, shown by an
        // offset of 0 or more, and the triangle has attribute data. Otherwise nothing is added for
        // it.
        if (tris.DataOffset7 >= 0 && t->pData)
            h.Add(numbers.Of(t->GetAttribute(tris.DataOffset7)));
    }
    // Sized like the triangle map, one label per element, because PlanarSegmentLabels gets only a
    // raw pointer and no length.
    std::vector<int> labels(f.detector.triangleMap.size());
    PlanarSegmentLabels(f.detector, tris, segments, labels.data());
    for (int label : labels)
        h.Add(std::int64_t{label});
    return h.Value();
}

// Call it after both SegmentConvex and MarkSegmentBoundaries. The edge flags are hashed again
// although HashMesh has them already, because the boundary marks are set in between.
std::uint64_t HashConvex(const segmira_test::DetectorFixture& f, int nSegments)
{
    Hasher h;
    h.Add(std::int64_t{nSegments});
    for (const CQEX2DRegion2* t : Objects(f.image.RegionClass))
    {
        h.Add(std::int64_t{t->iLabel});
        h.Add(std::int64_t{t->area2});
    }
    for (const QEXEdge* e : MeshEdges(f.triangulation))
    {
        h.Add(std::int64_t{e->flags});
        // The face goes in by its values and not by a number: a numbering of FaceClass would give
        // -2 for each face that is no longer in that class, and so hide a change in it.
        const CQEX2DRegion2* F = e->pFace;
        h.Add(std::int64_t{F != nullptr});
        if (F)
            for (std::int64_t x : {std::int64_t{F->N[0]}, std::int64_t{F->N[1]}, std::int64_t{F->N[2]},
                                   std::int64_t{F->offset}, std::int64_t{F->lenN}})
                h.Add(x);
    }
    // The hull of the last segment.
    for (const CQEX2DRegion2* F : Objects(f.image.FaceClass))
        for (std::int64_t x : {std::int64_t{F->flags}, std::int64_t{F->N[0]}, std::int64_t{F->N[1]},
                               std::int64_t{F->N[2]}, std::int64_t{F->offset}, std::int64_t{F->nPts}})
            h.Add(x);
    return h.Value();
}

// One frame as the main loop runs it (Clear, CreatePoints, Segment, SegmentConvex,
// MarkSegmentBoundaries), hashed stage by stage.
FrameHashes RunFrame(segmira_test::DetectorFixture& f)
{
    FrameHashes out;
    f.BeginFrame();
    // Taken before Segment, which goes on to give the points their triangles.
    out.points = HashPoints(f.detector);
    f.detector.Segment(&f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem,
                       QEX_PSD_MAIN_LOOP_FLAGS);
    // Built once the triangles exist and shared by the next two hashes, so both use the same
    // number for the same triangle.
    Numbering triangles;
    for (const CQEX2DRegion2* t : Objects(f.image.RegionClass))
        triangles.Add(t);
    // Both hashes of Segment's results have to come before SegmentConvex, which is handed the same
    // region and face classes. Taken later, they would mix the two stages and no longer tell which
    // one changed.
    out.mesh = HashMesh(f, triangles);
    out.planar = HashPlanar(f, triangles);
    const int n = SegmentConvex(&f.image.RegionClass, &f.image.FaceClass, kConvexThr, f.Width(), f.Height(),
                                f.detector.pointMap.data(), &f.mem);
    // Uses the segments just made, and has to come before HashConvex for the boundary flags to be
    // in the edge flags.
    MarkSegmentBoundaries(&f.image.RegionClass);
    out.convex = HashConvex(f, n);
    return out;
}

// Unset, empty and exactly "0" mean no; any other text means yes, even "00" or "no".
bool PrintWanted()
{
    const char* value = std::getenv("SEGMIRA_PRINT_FRAME_HASHES");
    return value && *value && std::strcmp(value, "0") != 0;
}

void ExpectHashes(const char* name, const FrameHashes& expected, const FrameHashes& actual)
{
    // Puts the frame's name into each failure message below.
    SCOPED_TRACE(name);
    // EXPECT and not ASSERT: all four stages are compared, and the row below is still printed
    // after a mismatch, which is just when a new table is being recorded.
    EXPECT_EQ(actual.points, expected.points) << "points changed";
    EXPECT_EQ(actual.mesh, expected.mesh) << "mesh changed";
    EXPECT_EQ(actual.planar, expected.planar) << "planar segments changed";
    EXPECT_EQ(actual.convex, expected.convex) << "convex segments changed";
    // Prints a row in the form of the table initialisers, so its order must match the fields of
    // RecordedFrame. The casts are needed because std::uint64_t may be unsigned long, which does
    // not match %llx.
    if (PrintWanted())
        std::printf("    {\"%s\", 0x%016llxull, 0x%016llxull, 0x%016llxull, 0x%016llxull},\n", name,
                    static_cast<unsigned long long>(actual.points), static_cast<unsigned long long>(actual.mesh),
                    static_cast<unsigned long long>(actual.planar), static_cast<unsigned long long>(actual.convex));
}

// For real frames the path is relative to the shared data directory; for synthetic ones it is no
// file but a text that holds the width and the frame number.
struct RecordedFrame
{
    const char* path;
    std::uint64_t points, mesh, planar, convex;
};

// The scale is chosen by file name alone. With 5000 units per metre, a stored 10000 means 2 m;
// every other path is taken as millimetres, where 2 m is 2000.
double UnitsPerMetre(const std::string& path)
{
    return path.find("TUM_depth") != std::string::npos ? 5000.0 : QEX_IMPORT_MILLIMETRES;
}

// Every recorded frame in table order; frames whose file is absent are left out. Returns how many ran.
int CheckRealFrames(const RecordedFrame* pTable, int n, bool bFull)
{
    const int w = bFull ? 640 : 320;
    const int h = bFull ? 480 : 240;
    // Made once, outside the loop, so what one frame leaves behind is there for the next.
    // Reordering, adding or removing rows can therefore change the hashes of the rows after them.
    segmira_test::DetectorFixture f(w, h);
    f.detector.configFlags = kConfigFlags;
    int nRun = 0;
    for (int i = 0; i < n; ++i)
    {
        const RecordedFrame& r = pTable[i];
        const std::filesystem::path path = segmira_test::SharedData() / r.path;
        // An absent file is passed over without a failure and is not counted; the frames after it
        // then run without whatever state it would have left.
        if (!std::filesystem::exists(path))
            continue;
        std::vector<short> depth;
        int fw = 0;
        int fh = 0;
        std::string error;
        // LoadDepth is reached only if the import succeeded. A file that is present but cannot be
        // imported or loaded is a failure, unlike an absent one, and the loop still goes on to the
        // remaining rows.
        if (!ImportDepthFile(path.string(), UnitsPerMetre(r.path), bFull, depth, fw, fh, error) ||
            !f.LoadDepth(depth, fw, fh))
        {
            ADD_FAILURE() << path.string() << ": " << error << " (" << fw << " x " << fh << ")";
            continue;
        }
        ExpectHashes(r.path, {r.points, r.mesh, r.planar, r.convex}, RunFrame(f));
        ++nRun;
    }
    // Counts the frames that were run, including those whose hashes differed.
    return nRun;
}

// clang-format off
const RecordedFrame kFrames320[] = {
    {"kinect-oni/depth-png/depth_0000.png", 0x9288e3d2a30d63d2ull, 0xb4502b32d68559e0ull, 0xbaa8035c8e702d81ull, 0x99d6d13531319bdbull},
    {"kinect-oni/depth-png/depth_0001.png", 0x49754a5228edb7d8ull, 0x2261150ad79908edull, 0xd43e40f657843bebull, 0x018776b30de0e045ull},
    {"kinect-oni/depth-png/depth_0002.png", 0x1628cdc825819bd6ull, 0xb9be5a54ba71d208ull, 0x931417ab3c2e2889ull, 0x3c92177493a49891ull},
    {"kinect-oni/depth-png/depth_0003.png", 0xe6fe2772abf960e3ull, 0x49fc5e263ed639a5ull, 0x2a6089ca2f25df09ull, 0x77667086abedde80ull},
    {"kinect-oni/depth-png/depth_0004.png", 0xcdfb6efb7d5aaadfull, 0xb4ec741bd4ead5e7ull, 0xb793bcf00111032dull, 0x348ebe09f037b3bfull},
    {"kinect-oni/depth-png/depth_0005.png", 0xba090e0df42ad2d2ull, 0x39f803329634c53bull, 0x972c6731b1a5e7f2ull, 0x67a2b928e649e8d7ull},
    {"kinect-oni/depth-png/depth_0006.png", 0xe6cd887b99af9a17ull, 0x5c1a24e20edbbc08ull, 0x57afd0c432d55775ull, 0x1ebada6b9f25ce83ull},
    {"kinect-oni/depth-png/depth_0007.png", 0xd54ac4447713bd1aull, 0x9bde173f5751c443ull, 0xf5e27125febd33dbull, 0x8efbfa3e0141413aull},
    {"kinect-oni/depth-png/depth_0008.png", 0xac771d0a097843a2ull, 0x513d9a7c1aa4b2c2ull, 0x78a268e17b5ae6f9ull, 0xb1f276ff1dda3217ull},
    {"kinect-oni/depth-png/depth_0009.png", 0x4572401ddd532568ull, 0x2581378c6b709992ull, 0xb7fcd4d4e7236f12ull, 0x99ae837636ae3d00ull},
    {"kinect-oni/depth-png/depth_0010.png", 0x3bfd743b4f32edeeull, 0x61041b248514f11aull, 0xc2bd3494903a2897ull, 0x04db22faf8a8d266ull},
    {"kinect-oni/depth-png/depth_0011.png", 0x63ad59b3c58f561aull, 0x131302ffb4758129ull, 0xce7ced47ad88230full, 0x80435f392ef0f809ull},
    {"rgbd-formats/redwood/depth/00000.png", 0x5b6a6a11b63228ccull, 0x685415e1002523f2ull, 0xf520f384d8ecee54ull, 0x5f4bd5a87e930e14ull},
    {"rgbd-formats/redwood/depth/00001.png", 0x92e390924c1247c4ull, 0x3eafedb67c924d1cull, 0x8991711ba1318a0dull, 0x62eb2122c49dba17ull},
    {"rgbd-formats/redwood/depth/00002.png", 0xbdde1d2f58ab91d9ull, 0x9e59004b1af4a876ull, 0xea1956acdff54b71ull, 0x828a4d9ccee3856aull},
    {"rgbd-formats/redwood/depth/00003.png", 0x8233fd9b9e59fedeull, 0x2dc2715cdd3d0015ull, 0x2e40a39296e7ed18ull, 0x87b4816ff1b79a03ull},
    {"rgbd-formats/redwood/depth/00004.png", 0x3987c7fcccb3a327ull, 0x68cd40490e6efe86ull, 0x9f5a54123e306860ull, 0xf21e526b33168bceull},
    {"openni-frames/depth-png/milk_cartoon_all_small_clorox_depth_mm.png", 0x17e67290c189396full, 0x1aa9f54312e526cfull, 0xe4e3da95b41dcf1cull, 0x4b24d8d10a1ef675ull},
    {"openni-frames/depth-png/office1_depth_mm.png", 0x051837e2d86d0f6dull, 0x3f08cb9b15d99162ull, 0xc60fb312e1d2e89full, 0x41a04f96baf46956ull},
    {"openni-frames/tiff/frame_20121214T142255.814212_depth.tiff", 0x3589d273be07954cull, 0xd0b34e31cf12fdc9ull, 0x86d53334d54c1aaeull, 0xd843988aa1dbdf42ull},
    {"openni-frames/tiff/frame_20121214T142256.068683_depth.tiff", 0xe1f30d3660bf4969ull, 0xccfdfe71f64d6072ull, 0xd4f28d075746c69cull, 0x5edb07353d1c5bd7ull},
    {"openni-frames/tiff/frame_20121214T142256.332395_depth.tiff", 0x0f093b0d89be4c33ull, 0xa4f7a3801d2f6b53ull, 0xe26e7b007b40bb27ull, 0xf3d849ba2d76bbf4ull},
    {"rgbd-formats/formats/NYU_depth.pgm", 0xfe138b8bc46fdf15ull, 0xd3d0520950f24dceull, 0x0dfc34996b76c62aull, 0x7616190e2a719e83ull},
    {"rgbd-formats/formats/TUM_depth.png", 0x76f421fbaa160604ull, 0x2a50c6bffe70fe5eull, 0x2a4cad21245f1dbdull, 0x4f68dc8eb092308eull},
};

// The same files in the same order as kFrames320, imported without halving. The hashes of the two
// tables are not comparable with each other.
const RecordedFrame kFrames640[] = {
    {"kinect-oni/depth-png/depth_0000.png", 0xa8d40f0f8a16087dull, 0x0981f1e69aa3a37bull, 0xfa7c0b7393fb05d8ull, 0x07dfb75a97c48908ull},
    {"kinect-oni/depth-png/depth_0001.png", 0xdaf15d284986ee6cull, 0x5bb67b6977958548ull, 0xed2e25f897190ca0ull, 0x9369e3ec1275783dull},
    {"kinect-oni/depth-png/depth_0002.png", 0xa629cac01a6e7b3aull, 0xb87a75c889698be9ull, 0xad5282b9dd9ecfd5ull, 0xb25d021bc4b3176eull},
    {"kinect-oni/depth-png/depth_0003.png", 0xbe2f6e704cdfa94cull, 0x921535a89e534db4ull, 0x83fe3cbd922b69aaull, 0x411a95b44f0abb73ull},
    {"kinect-oni/depth-png/depth_0004.png", 0x2421bc487f562624ull, 0x2ac3b2f37916a5f7ull, 0xacf3af3c4960c067ull, 0x03f82d39c1ef819dull},
    {"kinect-oni/depth-png/depth_0005.png", 0x980c4ac6591b2eebull, 0x721e1a369b9ac8ebull, 0x8ef80b746469e877ull, 0xe3ae178432fb0d8cull},
    {"kinect-oni/depth-png/depth_0006.png", 0xb47e0e8d877b4133ull, 0x230e50c85a1effdcull, 0xe45b15f46a402968ull, 0x54c065f35d528e92ull},
    {"kinect-oni/depth-png/depth_0007.png", 0xb804033e6206427full, 0xe14f6c5bc9d9814dull, 0x6c1a9f535ec40756ull, 0x4934feb8aaea9c5full},
    {"kinect-oni/depth-png/depth_0008.png", 0xac55b8735a76fd85ull, 0xafd98ed72b448076ull, 0x9fb7889cd52c805bull, 0x5071b0ebfc21def2ull},
    {"kinect-oni/depth-png/depth_0009.png", 0xb4b76508a21c494cull, 0x933e205fc57574b3ull, 0x1663a98db5cee7cfull, 0xde6928ef8d2fb329ull},
    {"kinect-oni/depth-png/depth_0010.png", 0x2e0bfc4546997b4bull, 0x262da0da92c78da9ull, 0x1f2bb1ccb1813dc3ull, 0xabe843b3d28de1f6ull},
    {"kinect-oni/depth-png/depth_0011.png", 0x6cfe0c6f94ee6701ull, 0x2a4b778231a4c9d2ull, 0x393e9d20d78a8729ull, 0x3e39e74279db0425ull},
    {"rgbd-formats/redwood/depth/00000.png", 0xd269874c8360346aull, 0x18063af8e884704bull, 0x2ec4e99b973dd3d9ull, 0xddd68cd9c53a7878ull},
    {"rgbd-formats/redwood/depth/00001.png", 0xa46978c071ba2e44ull, 0xed49bd87f2e76934ull, 0x1968ba63a8abb099ull, 0x4731ff9611d10374ull},
    {"rgbd-formats/redwood/depth/00002.png", 0x68d5ce2d5de1ad8cull, 0x4ac445b74bbcc876ull, 0xa7a8081130b7509bull, 0x959b899798dbdc6cull},
    {"rgbd-formats/redwood/depth/00003.png", 0x2f22528936e97456ull, 0xdc3b4b20fd436465ull, 0xec4fcfb0890fa353ull, 0x3ab10fcb6f338109ull},
    {"rgbd-formats/redwood/depth/00004.png", 0xcce2f2283c398e3dull, 0x1a334d351920fc34ull, 0xfdd47340b5052321ull, 0x9209b34fa2a5a804ull},
    {"openni-frames/depth-png/milk_cartoon_all_small_clorox_depth_mm.png", 0xf96281f3100c9050ull, 0x9354c419ba2ee2dbull, 0x548291dc224fb0c9ull, 0xd602e4c6200c988cull},
    {"openni-frames/depth-png/office1_depth_mm.png", 0xc24e804084f2509bull, 0x3b49624dab828c1dull, 0x883b028d3291a804ull, 0x3e7a839e1f3c2d3full},
    {"openni-frames/tiff/frame_20121214T142255.814212_depth.tiff", 0x5cb90616402f7e34ull, 0xa521ad0a51679e39ull, 0x9aec8c42a7b629efull, 0x20b20bc0fcc899f7ull},
    {"openni-frames/tiff/frame_20121214T142256.068683_depth.tiff", 0xe6d4f8576973ffc6ull, 0x0e120cd8d726ee67ull, 0xf56957491af5f4ddull, 0x1d7470bdee503786ull},
    {"openni-frames/tiff/frame_20121214T142256.332395_depth.tiff", 0x6e794d8611c3ed01ull, 0x4b96cda23f0f2913ull, 0x67787d74eb8e60cdull, 0x561bd2339d21da25ull},
    {"rgbd-formats/formats/NYU_depth.pgm", 0xbf7f4bef3054b5a5ull, 0x8707f1e25ef305b5ull, 0x2cadac569785d7e9ull, 0xf9bcce4153c2235eull},
    {"rgbd-formats/formats/TUM_depth.png", 0x584c7c6ef7204f39ull, 0x7865ea028527b07dull, 0xe0ad1e9aed9ff298ull, 0xa7953e81294d12ddull},
};

// The synthetic sample room: frames 0 to 2 of the sample, at 320 x 240 and 640 x 480.
const RecordedFrame kSynthetic[] = {
    {"synthetic/320/0", 0x71ccd5c6a1db662aull, 0xdc12ed1e6a46a54full, 0x441e1b90834b09d4ull, 0x127e7c0e63b28948ull},
    {"synthetic/320/1", 0x91f7acfbf06fa2b0ull, 0xf6217c28dc1f114full, 0x7334d98fb6b954deull, 0x1d8a77af10d2295eull},
    {"synthetic/320/2", 0x2e3a2dfe0fe8c108ull, 0xe9f6b55b9badca1dull, 0x19cd5907d895876dull, 0x3aaa5244319a40ffull},
    {"synthetic/640/0", 0x36602dcd0cdf694dull, 0x9e30a050bceec111ull, 0xe30a22f782db17daull, 0x299ffa9045e128feull},
    {"synthetic/640/1", 0x7fd3361146fcb2cdull, 0x3259d31b150ee95eull, 0x264fcce8ea678fbaull, 0xa491c3afafa0afbcull},
    {"synthetic/640/2", 0x9ea4033626bfee5full, 0xdb13613a1c31fc30ull, 0x1d6ad6a1b2b4ac56ull, 0xb7061e0e3ceab4a1ull},
};
// clang-format on

template <std::size_t N> int Count(const RecordedFrame (&)[N]) { return static_cast<int>(N); }
} // namespace

TEST(FrameHash, RealFramesAt320x240KeepTheirResults)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    // The test for more than 0 keeps the test from passing when not one frame was compared.
    EXPECT_GT(CheckRealFrames(kFrames320, Count(kFrames320), false), 0);
}

TEST(FrameHash, RealFramesAtFullSizeKeepTheirResults)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    // Passing true selects 640 x 480 for the detector and the import alike; the two sizes have to
    // agree with the table.
    EXPECT_GT(CheckRealFrames(kFrames640, Count(kFrames640), true), 0);
}

// Needs no data files. The scene is built once, but each row gets its own fixture, so no detector
// state passes between rows and a failing row can be studied alone.
TEST(FrameHash, SyntheticSceneKeepsItsResults)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    for (const RecordedFrame& r : kSynthetic)
    {
        int w = 0;
        int frame = 0;
        // Both numbers must be read from the path. ASSERT ends the test here, since a width of 0
        // would be divided by below.
        ASSERT_EQ(std::sscanf(r.path, "synthetic/%d/%d", &w, &frame), 2) << r.path;
        const int h = w * 3 / 4;
        // The default intrinsics are used unchanged at a width of 320, where s is 1. At 640, s is
        // 0.5 and dividing by it doubles the focal lengths and the centre, so both sizes show the
        // same view.
        const double s = 320.0 / w;
        QEXSynthIntrinsics camera;
        camera.width = w;
        camera.height = h;
        camera.fu /= s;
        camera.fv /= s;
        camera.uc /= s;
        camera.vc /= s;
        QEXSynthFrame rendered;
        scene.Render(camera, SamplePose(frame, true), SampleSensor(), frame, rendered);
        segmira_test::DetectorFixture f(w, h);
        f.detector.configFlags = kConfigFlags;
        // The depth is copied element by element into the vector of short that LoadDepth takes. A
        // refused frame ends the test, because hashing it would compare meaningless results.
        ASSERT_TRUE(f.LoadDepth(std::vector<short>(rendered.depth.begin(), rendered.depth.end()), w, h));
        ExpectHashes(r.path, {r.points, r.mesh, r.planar, r.convex}, RunFrame(f));
    }
}
