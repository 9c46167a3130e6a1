// Results written to a folder for other programs (segmira --save DIR): a table of the frames, and for
// every processed frame n (five digits from 00000) the view, two label images, the planes and the mesh.
//
//   DIR/frames.csv      frame,source,points,triangles,valid_triangles,convex_segments,planar_segments,
//                       segments3d,ms,wall_ms                                    one row per frame
//   DIR/n-view.png      the figure's image as the window shows it (8-bit BGR)
//   DIR/n-convex.png    16-bit labels, working size: convex segment index + 1 of the pixel's triangle,
//                       0 for none or an invalid triangle
//   DIR/n-planes.png    16-bit labels, working size: planar segment index + 1, 0 for none
//   DIR/n-planes.csv    index,pixels,points,a,b,c,nx,ny,nz,distance_mm,rms_mm   one row per segment
//   DIR/n-mesh.ply      ASCII PLY of the STRM mesh (frames with a mesh only)
//
// Planar segments by mode: STRM planar segments ("PLANAR" or "WER") of SurfaceClass, in class order,
// their pixels through the triangle map; "3D" segments of RegionClass, in class order, their pixels
// those of their points; REGION/EDGE surfaces of SurfaceClass, in class order, their pixels those of
// their member regions (list head ListIndex8 of the surface).
//
// pixels: the segment's pixels in the planes label image; points: those with a measured depth point;
// the sums and fits below are over those points. a, b, c: the segment's own plane (for "3D" segments
// with the stored scaling undone), or, for segments that keep none (hierarchical merging), the
// least-squares plane of its points; empty when that cannot be formed.
//
// Units: a, b, c of d = a*u + b*v + c in the depth image's disparity units (u column, v row); the 3D
// plane n.P + distance = 0 in the depth camera frame (mm; x right, y down, z forward), n the unit
// normal towards the camera, distance >= 0 the camera centre's distance from the plane. The 3D
// columns are empty without the Kinect model (no disparity-to-depth table) or with fewer than three
// points not on one line.
//
// Everything here runs after the frame's clock has stopped. The work areas are allocated by Open;
// a frame's heap use is its file names, the image encoder and the C library's file buffers.
#pragma once

#include "qexapp.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>
#include <vector>

// Sums of 3-vectors about a reference point (the first one added), so that the centred second
// moments are formed from small numbers: millimetre coordinates thousands away from the origin would
// otherwise lose the plane's thin spread to cancellation.
struct QEXPointMoments
{
    int n = 0;
    double ref[3] = {0.0, 0.0, 0.0};
    double s[3] = {0.0, 0.0, 0.0};                 // sum of (x - ref)
    double ss[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}; // sums of xx, xy, xz, yy, yz, zz about ref

    void Add(const double x[3]);
    // The mean and the covariance (divided by n) of the added vectors; n must be at least 1.
    void MeanAndCovariance(double mean[3], double C[3][3]) const;
};

// Least-squares plane of points in the depth camera frame.
struct QEXPlaneFit3D
{
    bool bValid = false;           // three or more points, not all on one line
    double n[3] = {0.0, 0.0, 0.0}; // unit normal, n . centroid <= 0 (towards the camera centre)
    double dist = 0.0;             // -n . centroid >= 0: the plane's distance from the camera centre, mm
    double rms = 0.0;              // root mean square of n . P + dist over the points, mm
};

// The plane through the centroid whose normal is the covariance's eigenvector of the smallest
// eigenvalue (the RMS is the square root of that eigenvalue). Invalid for fewer than three points or
// points on one line.
QEXPlaneFit3D FitPlane3D(const QEXPointMoments& m);

// Least-squares plane d = a*u + b*v + c of (u, v, d) vectors; false (plane untouched) for fewer than
// three vectors or (u, v) on one line.
bool FitDisparityPlane(const QEXPointMoments& m, double plane[3]);

// Eigenvalues w (ascending) and unit eigenvectors (columns of V) of the symmetric matrix A, by cyclic
// Jacobi rotations.
void SymmetricEigen3(const double A[3][3], double w[3], double V[3][3]);

// The "3D" mode stores its planes as (a/16, b/16, c/16 + K) with K = MinDisparity minus the
// difference of the two cameras' uc; this gives back (a, b, c) in disparity units.
void UndoSegment3DPlane(const double stored[3], const CQEXStereoVision& stereoVision, double plane[3]);

// A planar segment of the frame as the files give it.
struct QEXSavedSegment
{
    const CQEX2DRegion2* pSegment = nullptr;
    int nPix = 0;             // pixels with its label in the planes label image
    int nPts = 0;             // of them, the pixels with a depth point
    QEXPointMoments momentsU; // (u, v, d) of those points
    QEXPointMoments momentsP; // P of those points, mm
    bool bPlane = false;      // a, b, c known
    double plane[3] = {0.0, 0.0, 0.0};
    QEXPlaneFit3D fit; // with the Kinect model only
};

class CQEXSaver
{
  public:
    CQEXSaver() = default;
    virtual ~CQEXSaver();
    CQEXSaver(const CQEXSaver&) = delete;
    CQEXSaver& operator=(const CQEXSaver&) = delete;

    // Prepares `dir`: created with its parents when missing; a folder that already holds files of
    // the names above is refused, or with bForce those files are removed; frames.csv is created with
    // its header. Work areas for a width x height working image. Returns 0, or 1 after a message on stderr
    // naming the folder or file and the problem.
    int Open(const std::string& dir, bool bForce, int width, int height);

    // Writes the files of one processed frame: its row of frames.csv and the frame's files. `view` is
    // the figure's image. Returns 0, or 1 after a message naming the file that could not be written.
    int SaveFrame(CQEXPCSVS& VS, const cv::Mat& view, const QEXFrameStats& stats);

    // Closes frames.csv. Returns 0, or 1 after a message when its last rows could not be written.
    int Close();

    // Steps of SaveFrame, public for the tests; each reads the frame still in Mem.
    // Convex labels of the frame into convexLabels (all 0 unless the mode is STRM).
    void MakeConvexLabels(CQEXPCSVS& VS, int mode);
    // Planar segments into `segments` and their labels into planeLabels; the sums and planes of each
    // segment from its labelled pixels. Returns the number of segments.
    int MakePlanarSegments(CQEXPCSVS& VS, int mode);
    // The triangle whose scan area holds each pixel (null for none), from the triangles' own scan
    // areas in class order, the later triangle on shared edges: the triangle map's rule. Serves the
    // frames whose map holds planar segments instead (hierarchical merging). Returns the per-pixel
    // array (width * height entries, valid until the next call).
    const CQEX2DRegion2* const* RasteriseTriangles(CQEXClass& triangles);

    std::string folder;
    cv::Mat convexLabels;                  // CV_16UC1, working size
    cv::Mat planeLabels;                   // CV_16UC1, working size
    std::vector<QEXSavedSegment> segments; // the frame's planar segments, index order

  private:
    std::string FileName(long frame, const char* suffix) const;
    int WriteFramesRow(const QEXFrameStats& stats);
    int WriteImage(const std::string& fileName, const cv::Mat& image) const;
    int WritePlanesCsv(const std::string& fileName) const;
    int WriteMeshPly(const std::string& fileName, CQEXPCSVS& VS, long frame);

    std::FILE* pFramesFile = nullptr;
    int width = 0;
    int height = 0;
    std::vector<const CQEX2DRegion2*> pixelTriangle; // per pixel: its triangle (rasterised maps)
    std::vector<int> rowFirst;                       // scan area of one triangle
    std::vector<int> rowLast;
    std::vector<int> vertexIndex; // per pixel: PLY vertex index of a mesh vertex, -1 elsewhere
    std::vector<int> vertexPix;   // PLY vertices in order: their pixels
    std::vector<char> ioBuffer;   // stdio buffer of the PLY file
};
