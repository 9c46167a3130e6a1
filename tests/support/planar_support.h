// Test support of the planar segments of the STRM mesh: a hand-made mesh with the classes and the
// detector fields the grouping reads; scoring segments against ground-truth planes; and the range
// images with known planes that the scores are taken on.
//
//   PlanarMesh m(24, 24);
//   ASSERT_TRUE(m.Build(points, triangles)); m.GivePoints(0, 12);
//   int n = m.Group();                                        // GroupPlanarTriangles
//
//   std::vector<int> seg = PlanarLabelsOf(f);                // after f.RunSTRM(QEX_PSD_STRM_PLANAR ...)
//   for (const PlaneCoverage& c : CoverPlanes(truth, seg, minPixels)) EXPECT_GE(c.Fraction(), 0.8);
//
// Ground-truth data in ../shared/data that is not in millimetres:
//  - segcomp-abw: Sun raster images of 8-bit range codes v (0 = no data) and of region ids. The
//    scanner's geometry makes every scanned plane exactly a plane in (column, row, 1 / (v/S + O)), so
//    an affine map of 1 / (v/S + O) is an image-disparity whose planes are the scene's planes.
//  - nyu-planes: 8-bit inverse-depth-like values (near = bright), planes close to affine in them.
#pragma once

#include "detector_fixture.h"
#include "mesh_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace segmira_test
{
// A mesh built by hand (MeshBuilder) with a segment class laid out like the active image's
// SurfaceClass, a face class, and a detector whose point map, size, tolerance and pools are the
// mesh's. The builder leaves nPts, nPix and ppPts of the triangles at zero; GivePoints fills them.
class PlanarMesh
{
  public:
    PlanarMesh(int width, int height);
    PlanarMesh(const PlanarMesh&) = delete;
    PlanarMesh& operator=(const PlanarMesh&) = delete;

    bool Build(const std::vector<MeshPoint>& points, const std::vector<MeshTriangle>& triangles,
               std::string* error = nullptr);

    // Triangle i gets nPts = n points (its three vertex points in turn, so its least-squares plane is
    // its own plane) and nPix = nPix (n when 0).
    void GivePoints(int iTriangle, int n, int nPix = 0);

    CQEX2DRegion2* Triangle(int i) const { return mesh.Triangle(i); }
    int TriangleCount() const { return mesh.TriangleCount(); }
    CQEX2DRegion2* SegmentOf(int iTriangle) const;
    std::vector<CQEX2DRegion2*> Segments() const;
    // A segment's triangle range (list head ListIndex9) as triangle indices, in range order.
    std::vector<int> RangeOf(const CQEX2DRegion2* pSegment) const;
    int IndexOf(const CQEX2DRegion2* pTriangle) const;

    // GroupPlanarTriangles on the mesh.
    int Group();

    MeshBuilder mesh;
    CQEXMem scratch;
    CQEXC2D segments;
    CQEXPlanarSurfaceDetector detector;
};

// How much of one ground-truth plane the best single segment covers.
struct PlaneCoverage
{
    int id = 0;        // ground-truth id
    int nPixels = 0;   // pixels of the plane
    int nCovered = 0;  // of them, in the segment that holds most of them
    int iSegment = -1; // that segment's number, -1 for none
    double Fraction() const { return nPixels > 0 ? static_cast<double>(nCovered) / nPixels : 0.0; }
};

// For every ground-truth id > 0 with at least minPixels pixels (ascending ids): the segment (label
// >= 0 in `segments`, same pixel order as `truth`) that covers most of its pixels.
std::vector<PlaneCoverage> CoverPlanes(const std::vector<int>& truth, const std::vector<int>& segments,
                                       int minPixels);

// The planar segment number of every pixel of the fixture's last frame, -1 for none.
std::vector<int> PlanarLabelsOf(const DetectorFixture& f);

// An image with its ground-truth plane id per pixel (0 = no plane / no data).
struct PlaneScene
{
    std::string name;
    int width = 0;
    int height = 0;
    std::vector<short> depth; // disparities, 2047 = no depth
    std::vector<int> truth;
};

// 8-bit Sun raster image (uncompressed, no colour map); false with a message naming the file otherwise.
bool ReadSunRaster8(const std::string& path, std::vector<std::uint8_t>& out, int& w, int& h,
                    std::string& error);

// One ABW range image (abw.test.N.range) with its ground truth (abw.test.N.gt-seg): disparities
// 700 + 300 * (q - qmin) / (qmax - qmin) rounded, q = 1 / (v/S + O), so that one range step is about
// one disparity unit and depth grows with disparity as with the Kinect; 2047 where v = 0.
bool LoadAbwScene(const std::string& rangePath, const std::string& truthPath, int imageIndex,
                  PlaneScene& scene, std::string& error);

// One NYU frame (depth8/…png) with its plane mask (plane_gt/…png): disparity 1000 - value, so that
// depth grows with disparity; 2047 where the value is 0.
bool LoadNyuScene(const std::string& depthPath, const std::string& truthPath, PlaneScene& scene,
                  std::string& error);
} // namespace segmira_test
