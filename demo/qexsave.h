// Results written to a folder for other programs (segmira --save DIR): a table of the frames, and for
// every processed frame n (five digits from 00000) the view, two label images, the planes and the mesh.
//
//   DIR/frames.csv      frame,source,points,triangles,valid_triangles,convex_segments,planar_segments,
//                       segments3d,ms,wall_ms                                    one row per frame
//   DIR/n-view.png      the figure's image as the window shows it at zoom 1 (8-bit BGR, working size)
//   DIR/n-convex.png    16-bit labels, working size: convex segment index + 1 of the pixel's triangle,
//                       0 for none or an invalid triangle
//   DIR/n-planes.png    16-bit labels, working size: planar segment index + 1, 0 for none
//   DIR/n-planes.csv    index,pixels,points,a,b,c,nx,ny,nz,distance_mm,rms_mm   one row per segment
//   DIR/n-mesh.ply      ASCII PLY of the STRM mesh (frames with a mesh only); faces carry red, green,
//                       blue: their planar segment's colour in the window, grey for none
//
// The label images, the plane rows and the mesh come from CQEXFrameExport (detector/qexframeexport.h),
// which also gives their units and conventions.
//
// Everything here runs after the frame's clock has stopped. The work areas are allocated by Open;
// a frame's heap use is its file names, the image encoder and the C library's file buffers.
#pragma once

#include "detector/qexframeexport.h"
#include "qexapp.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>
#include <vector>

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

    // Steps of SaveFrame, public for the tests; each reads the frame still in Mem (CQEXFrameExport).
    void MakeConvexLabels(CQEXPCSVS& VS, int mode);
    // Also warns on stderr when segments do not fit the 16-bit label image.
    int MakePlanarSegments(CQEXPCSVS& VS, int mode);
    const CQEX2DRegion2* const* RasteriseTriangles(CQEXClass& triangles)
    {
        return frameExport.RasteriseTriangles(triangles);
    }

    std::string folder;
    CQEXFrameExport frameExport;
    cv::Mat convexLabels; // CV_16UC1, working size: a header over frameExport.convexLabels
    cv::Mat planeLabels;  // CV_16UC1, working size: a header over frameExport.planeLabels
    std::vector<QEXSegmentRow>& segments = frameExport.segments; // the frame's planar segments

  private:
    std::string FileName(long frame, const char* suffix) const;
    int WriteFramesRow(const QEXFrameStats& stats);
    int WriteImage(const std::string& fileName, const cv::Mat& image) const;
    int WritePlanesCsv(const std::string& fileName) const;
    int WriteMeshPly(const std::string& fileName, CQEXPCSVS& VS, long frame);

    std::FILE* pFramesFile = nullptr;
    int width = 0;
    int height = 0;
    std::vector<char> ioBuffer; // stdio buffer of the PLY file
};
