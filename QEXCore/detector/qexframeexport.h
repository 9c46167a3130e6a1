// What a processed frame found, in the form other programs take it: the convex and the planar label
// images, one row per planar segment (pixels, points, its (u, v, d) plane and its 3D plane) and the
// mesh as vertices and faces. The program's saved files and the library's results are both made here.
//
// Planar segments by mode: STRM planar segments ("PLANAR" or "WER") of SurfaceClass, in class order,
// their pixels through the triangle map ("PLANAR") or their own pixel lists ("WER"); "3D" segments of
// RegionClass, in class order, their pixels those of their points; REGION/EDGE surfaces of
// SurfaceClass, in class order, their pixels those of their member regions (list head ListIndex8 of
// the surface).
//
// pixels: the segment's pixels in the planar label image; points: those with a measured depth point;
// the sums and fits are over those points. plane: the segment's own plane (for "3D" segments with the
// stored scaling undone), or, for segments that keep none (hierarchical merging), the least-squares
// plane of its points; bPlane false (and no 3D fit) when the points cannot give a plane: fewer than
// three, or their pixels on one line.
//
// Units: plane (a, b, c) of d = a*u + b*v + c in the depth image's disparity units (u column, v row);
// the 3D plane n.P + dist = 0 in the depth camera frame (mm; x right, y down, z forward), n the unit
// normal towards the camera, dist >= 0. The 3D fit needs the Kinect model (its disparity-to-depth
// table) and three points not on one line.
//
// Labels: index + 1 in 16-bit images, 0 for none; segments from index QEX_MAX_LABEL on do not fit
// and keep their pixels at 0 (they still get their row). The work areas are sized by Init; a frame
// allocates only when it has more segments or mesh vertices and faces than any frame before.
#pragma once

#include "camera/qexstereovision.h"
#include "detector/qexplanarsurfacedetector.h"
#include "detector/qexplanefit3d.h"
#include "object/qexaimage.h"

#include <cstdint>
#include <vector>

// Largest label of a 16-bit label image.
constexpr int QEX_MAX_LABEL = 65535;

// The "3D" mode stores its planes as (a/16, b/16, c/16 + K) with K = MinDisparity minus the
// difference of the two cameras' uc; this gives back (a, b, c) in disparity units.
void UndoSegment3DPlane(const double stored[3], const CQEXStereoVision& stereoVision, double plane[3]);

// A planar segment of the frame, one row of the plane table.
struct QEXSegmentRow
{
    const CQEX2DRegion2* pSegment = nullptr;
    int nPix = 0;             // pixels with its label in the planar label image
    int nPts = 0;             // of them, the pixels with a depth point
    QEXPointMoments momentsU; // (u, v, d) of those points
    QEXPointMoments momentsP; // P of those points, mm
    bool bPlane = false;      // plane known
    double plane[3] = {0.0, 0.0, 0.0};
    QEXPlaneFit3D fit; // with the Kinect model only
};

// A mesh triangle as a face: its vertices (indices into the vertex list) ordered A, C, B so that the
// right-hand normal points towards the camera (the mesh's A->B, A->C turn clockwise on screen, which
// with y down is a normal along +z, away from the camera).
struct QEXMeshFace
{
    int vertex[3];
    bool bValid; // not QEX_TRIANGLE_INVALID
    int convex;  // convex segment index, -1 for none (always -1 on invalid triangles)
    int planar;  // planar segment index, -1 for none
};

class CQEXFrameExport
{
  public:
    // Work areas and label images for a width x height working image; with bMesh the mesh's too
    // (otherwise the first MakeMesh makes them).
    void Init(int width, int height, bool bMesh = true);

    // Convex labels of the frame into convexLabels (all 0 unless the mode is STRM).
    void MakeConvexLabels(const CQEXPlanarSurfaceDetector& detector, CQEXClass& triangles, int mode);

    // Planar segments into `segments` and their labels into planeLabels; the sums and planes of each
    // segment from its labelled pixels. Returns the number of segments.
    int MakePlanarSegments(const CQEXPlanarSurfaceDetector& detector, CQEXAImage& image,
                           const CQEXStereoVision& stereoVision, int mode);

    // The STRM mesh into meshVertexPix and meshFaces: vertices in the order the triangles first name
    // them, one face per mesh triangle in class order. Planar indices are those of `segments`
    // (MakePlanarSegments first).
    void MakeMesh(CQEXClass& triangles, const CQEXClass& surfaces);

    // The triangle whose scan area holds each pixel (null for none), from the triangles' own scan
    // areas in class order, the later triangle on shared edges: the triangle map's rule. Serves the
    // frames whose map holds planar segments instead (hierarchical merging). Returns the per-pixel
    // array (width * height entries, valid until the next call).
    const CQEX2DRegion2* const* RasteriseTriangles(CQEXClass& triangles);

    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> convexLabels; // working size, row-major
    std::vector<std::uint16_t> planeLabels;  // working size, row-major
    std::vector<QEXSegmentRow> segments;     // the frame's planar segments, index order
    std::vector<int> meshVertexPix;          // mesh vertices in order: their pixels
    std::vector<QEXMeshFace> meshFaces;

  private:
    // The per-pixel vertex index and the room of the vertex list.
    void PrepareMesh();
    // visit(pixel, triangle) for every pixel of every mesh triangle's scan area, triangles in class
    // order (so a pixel on a shared edge is visited last by the later triangle).
    template <class Visit> void ScanTriangles(CQEXClass& triangles, Visit visit);

    std::vector<const CQEX2DRegion2*> pixelTriangle; // per pixel: its triangle (RasteriseTriangles only)
    std::vector<int> rowFirst;                       // scan area of one triangle
    std::vector<int> rowLast;
    std::vector<int> vertexIndex; // per pixel: index of a mesh vertex, -1 elsewhere
};

// A mesh vertex as the files give it: with its point (bPoint), the point's u, v, d and P (0 without
// the Kinect model's depth table); should a vertex have no point, its pixel and the depth image's
// disparity there.
struct QEXMeshVertex
{
    bool bPoint;
    int u;
    int v;
    int d;
    double P[3]; // mm, depth camera frame
};

// The vertex at pixel p of the mesh of the frame in `detector` (depth: the frame's depth image).
QEXMeshVertex MeshVertexAt(const CQEXPlanarSurfaceDetector& detector, const QEXDepthImage& depth, int p);

// The measured point of pixel iPix, or null. The point map also holds the adaptive triangulation's
// synthetic corner points, which hide the measured point of their pixel: that one is found in the
// point array (row-major, so ordered by pixel index).
const QEXDepthPoint* MeasuredPoint(const CQEXPlanarSurfaceDetector& detector, int iPix);
