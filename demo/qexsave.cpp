/*
 * Writes the results of a run into one folder: a table with one row per frame, and for each frame
 * the view, two label images, a plane table and, in STRM mode, a mesh. Open has to succeed first,
 * since it prepares the folder, the table and the label buffers that SaveFrame relies on.
 * SaveFrame then fills those buffers through frameExport and writes the files one after the other,
 * stopping at the first failure. Close ends the table and reports late write errors. Functions
 * that can fail print a message and return 1, or a null stream when opening.
 */
#include "qexsave.h"

#include "qexplanar_draw.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace
{
namespace fs = std::filesystem;

// Face colour (blue, green, red) of mesh triangles in no planar segment.
const cv::Vec3b kNoSegmentColour(128, 128, 128);

// Room of the PLY file's stdio buffer, bytes.
constexpr std::size_t kPlyBufferSize = 1 << 20;

// File name suffixes of a frame's files.
constexpr const char* kViewSuffix = "-view.png";
constexpr const char* kConvexSuffix = "-convex.png";
constexpr const char* kPlanesImageSuffix = "-planes.png";
constexpr const char* kPlanesCsvSuffix = "-planes.csv";
constexpr const char* kMeshSuffix = "-mesh.ply";
constexpr const char* kFramesFileName = "frames.csv";

// True for a name that a save run writes: "frames.csv", or five or more digits and a frame suffix.
bool IsResultName(const std::string& name)
{
    if (name == kFramesFileName)
        return true;
    std::size_t nDigits = 0;
    while (nDigits < name.size() && name[nDigits] >= '0' && name[nDigits] <= '9')
        ++nDigits;
    // The file names pad the frame number to five digits, but frame 100000 has six, so longer runs
    // of digits count as well.
    if (nDigits < 5)
        return false;
    const std::string rest = name.substr(nDigits);
    for (const char* suffix : {kViewSuffix, kConvexSuffix, kPlanesImageSuffix, kPlanesCsvSuffix, kMeshSuffix})
        if (rest == suffix)
            return true;
    return false;
}

// A CSV field: as it is, or quoted (quotes doubled) when it holds a comma, a quote or a line break.
void WriteCsvField(std::FILE* pFile, const char* text)
{
    // A text such as a"b,c is written as "a""b,c", which a CSV reader takes as one field.
    if (!std::strpbrk(text, ",\"\r\n"))
    {
        std::fputs(text, pFile);
        return;
    }
    std::fputc('"', pFile);
    for (const char* p = text; *p; ++p)
    {
        if (*p == '"')
            std::fputc('"', pFile);
        std::fputc(*p, pFile);
    }
    std::fputc('"', pFile);
}

// Ends writing a file: flushes and closes it; 1 after a message when anything failed.
int CloseWritten(std::FILE* pFile, const std::string& fileName)
{
    // The error flag is read before fclose, after which the stream may no longer be used; errno is
    // saved because fclose can change it.
    const bool bWriteError = std::ferror(pFile) != 0;
    const int savedErrno = errno;
    const bool bCloseError = std::fclose(pFile) != 0;
    if (bWriteError || bCloseError)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(),
                     std::strerror(bCloseError ? errno : savedErrno));
        return 1;
    }
    return 0;
}

// Returns null after the message, so a caller only has to pass the failure on.
std::FILE* OpenForWriting(const std::string& fileName)
{
    std::FILE* pFile = std::fopen(fileName.c_str(), "w");
    if (!pFile)
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(), std::strerror(errno));
    return pFile;
}

} // namespace

// Closes a table that Close has not ended, without reporting a write error; call Close to learn of
// one.
CQEXSaver::~CQEXSaver()
{
    if (pFramesFile)
        std::fclose(pFramesFile);
}

// Prepares the folder and everything SaveFrame needs; w and h are the frame size that later frames
// must match. Returns 0 when done and 1 after a message.
int CQEXSaver::Open(const std::string& dir, bool bForce, int w, int h)
{
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (fs::exists(status) && !fs::is_directory(status))
    {
        std::fprintf(stderr, "Segmira: the save folder \"%s\" exists and is not a folder\n", dir.c_str());
        return 1;
    }
    if (!fs::exists(status))
    {
        // Missing parent folders are created too.
        fs::create_directories(dir, ec);
        if (ec)
        {
            std::fprintf(stderr, "Segmira: cannot create the save folder \"%s\": %s\n", dir.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    // Results of an earlier run: refused, or with bForce removed, so that the folder holds this run's
    // frames only (a shorter run would otherwise leave the earlier run's later frames beside its own).
    std::vector<fs::path> earlier;
    // The error_code forms do not throw on a file system error; a failure to open or advance the
    // iterator ends the loop and is reported after it.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        // A separate error code, so that a failed type query on one entry does not end the loop as
        // a read error.
        std::error_code ecType;
        if (!IsResultName(it->path().filename().string()) || it->is_directory(ecType))
            continue;
        if (!bForce)
        {
            std::fprintf(stderr,
                         "Segmira: the save folder \"%s\" already holds results (\"%s\"); use --force to "
                         "overwrite them\n",
                         dir.c_str(), it->path().string().c_str());
            return 1;
        }
        // The files are only gathered here and removed after the loop: whether a running iterator
        // notices a removal is unspecified, and a folder that cannot be read to its end loses
        // nothing.
        earlier.push_back(it->path());
    }
    if (ec)
    {
        std::fprintf(stderr, "Segmira: cannot read the save folder \"%s\": %s\n", dir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    for (const fs::path& path : earlier)
    {
        // A file that has vanished in the meantime is no error: remove then returns false and
        // leaves ec clear.
        fs::remove(path, ec);
        if (ec)
        {
            std::fprintf(stderr, "Segmira: cannot remove the earlier result \"%s\": %s\n",
                         path.string().c_str(), ec.message().c_str());
            return 1;
        }
    }
    folder = dir;
    const std::string framesName = (fs::path(dir) / kFramesFileName).string();
    pFramesFile = OpenForWriting(framesName);
    if (!pFramesFile)
        return 1;
    std::fputs("frame,source,points,triangles,valid_triangles,convex_segments,planar_segments,segments3d,ms,"
               "wall_ms\n",
               pFramesFile);
    // The header is flushed at once, so that a full or unwritable disk shows before the first
    // frame is processed.
    if (std::fflush(pFramesFile) != 0 || std::ferror(pFramesFile))
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", framesName.c_str(), std::strerror(errno));
        return 1;
    }

    width = w;
    height = h;
    frameExport.Init(w, h);
    // Both label images are views of vectors in frameExport and own no pixels. Init must therefore
    // come first, and those vectors must not be reallocated while the views are in use. The Mat
    // constructor takes rows before columns.
    convexLabels = cv::Mat(h, w, CV_16UC1, frameExport.convexLabels.data());
    planeLabels = cv::Mat(h, w, CV_16UC1, frameExport.planeLabels.data());
    ioBuffer.resize(kPlyBufferSize);
    return 0;
}

// May be called repeatedly: the member is cleared before the file is closed, so a second call
// returns 0 and the destructor has nothing left to close.
int CQEXSaver::Close()
{
    if (!pFramesFile)
        return 0;
    std::FILE* pFile = pFramesFile;
    pFramesFile = nullptr;
    return CloseWritten(pFile, (fs::path(folder) / kFramesFileName).string());
}

std::string CQEXSaver::FileName(long frame, const char* suffix) const
{
    char name[64];
    // Frame 12 with the view suffix becomes "00012-view.png".
    std::snprintf(name, sizeof name, "%05ld%s", frame, suffix);
    return (fs::path(folder) / name).string();
}

int CQEXSaver::WriteFramesRow(const QEXFrameStats& stats)
{
    std::fprintf(pFramesFile, "%ld,", stats.frame);
    // The source is the one free text in the row and goes through the CSV quoting; a null source
    // leaves an empty field.
    WriteCsvField(pFramesFile, stats.source ? stats.source : "");
    std::fprintf(pFramesFile, ",%d,%d,%d,%d,%d,%d,%.3f,%.3f\n", stats.points, stats.triangles, stats.valid,
                 stats.convex, stats.planar, stats.segments3d, stats.ms, stats.wallMs);
    // Row by row, so that an interrupted run leaves whole rows.
    if (std::fflush(pFramesFile) != 0 || std::ferror(pFramesFile))
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n",
                     (fs::path(folder) / kFramesFileName).string().c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

// imwrite can fail by returning false or by throwing; both end as a message and 1. An empty image
// is refused before imwrite is called.
int CQEXSaver::WriteImage(const std::string& fileName, const cv::Mat& image) const
{
    bool bOk = false;
    try
    {
        bOk = !image.empty() && cv::imwrite(fileName, image);
    }
    catch (const cv::Exception& e)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(), e.what());
        return 1;
    }
    if (!bOk)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\"%s\n", fileName.c_str(),
                     image.empty() ? ": no image" : "");
        return 1;
    }
    return 0;
}

// Has to run before convexLabels is written for a frame, because that image only views the buffer
// inside frameExport.
void CQEXSaver::MakeConvexLabels(CQEXPCSVS& VS, int mode)
{
    frameExport.MakeConvexLabels(VS.Detector, VS.AImage.RegionClass, mode);
}

int CQEXSaver::MakePlanarSegments(CQEXPCSVS& VS, int mode)
{
    const int nSegments = frameExport.MakePlanarSegments(VS.Detector, VS.AImage, VS.StereoVision, mode);
    // Too many segments bring a message but no failure; SaveFrame goes on and ignores the returned
    // count.
    if (nSegments >= QEX_MAX_LABEL)
        std::fprintf(
            stderr,
            "Segmira: %d planar segments; those from index %d on are not in the 16-bit label image\n",
            nSegments, QEX_MAX_LABEL);
    return nSegments;
}

// Writes one row per entry of segments, numbered from 0 in their order. Missing values leave empty
// fields, so that each row keeps the eleven columns of the header: without plane and fit, a row
// reads "0,120,80,,,,,,,,".
int CQEXSaver::WritePlanesCsv(const std::string& fileName) const
{
    std::FILE* pFile = OpenForWriting(fileName);
    if (!pFile)
        return 1;
    std::fputs("index,pixels,points,a,b,c,nx,ny,nz,distance_mm,rms_mm\n", pFile);
    int index = 0;
    for (const QEXSegmentRow& s : segments)
    {
        std::fprintf(pFile, "%d,%d,%d,", index++, s.nPix, s.nPts);
        if (s.bPlane)
            std::fprintf(pFile, "%.9g,%.9g,%.9g,", s.plane[0], s.plane[1], s.plane[2]);
        else
            std::fputs(",,,", pFile);
        if (s.fit.bValid)
            std::fprintf(pFile, "%.6f,%.6f,%.6f,%.3f,%.3f\n", s.fit.n[0], s.fit.n[1], s.fit.n[2], s.fit.dist,
                         s.fit.rms);
        else
            std::fputs(",,,,\n", pFile);
    }
    return CloseWritten(pFile, fileName);
}

// The PLY header states the numbers of vertices and faces ahead of the data, so the mesh is built
// first, and exactly that many lines must follow.
int CQEXSaver::WriteMeshPly(const std::string& fileName, CQEXPCSVS& VS, long frame)
{
    const CQEXPlanarSurfaceDetector& detector = VS.Detector;
    CQEXClass& triangles = VS.AImage.RegionClass;
    const CQEXClass& surfaces = VS.AImage.SurfaceClass;
    frameExport.MakeMesh(triangles, surfaces);
    const std::vector<int>& vertexPix = frameExport.meshVertexPix;
    const int nFaces = static_cast<int>(frameExport.meshFaces.size());

    std::FILE* pFile = std::fopen(fileName.c_str(), "w");
    if (!pFile)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(), std::strerror(errno));
        return 1;
    }
    // The buffer has to be set before the first output and must outlive the stream; as a member,
    // ioBuffer does, and it is reused for the next frame.
    std::setvbuf(pFile, ioBuffer.data(), _IOFBF, ioBuffer.size());
    const bool bKinect = VS.StereoVision.DepthTable != nullptr;
    std::fprintf(pFile,
                 "ply\n"
                 "format ascii 1.0\n"
                 "comment segmira frame %05ld\n"
                 "comment u v d: image column, row and disparity; x y z: mm, depth camera frame%s\n"
                 "comment faces face the camera; valid 0/1, convex and planar: segment index, -1 none\n"
                 "comment red green blue: the planar segment's colour in the window, grey for none\n"
                 "element vertex %zu\n"
                 "property int u\n"
                 "property int v\n"
                 "property int d\n"
                 "property float x\n"
                 "property float y\n"
                 "property float z\n"
                 "element face %d\n"
                 "property list uchar int vertex_indices\n"
                 "property uchar valid\n"
                 "property int convex\n"
                 "property int planar\n"
                 "property uchar red\n"
                 "property uchar green\n"
                 "property uchar blue\n"
                 "end_header\n",
                 frame, bKinect ? "" : " (0: no depth table)", vertexPix.size(), nFaces);
    // A vertex's position in this sequence is the number by which the face lines refer to it, so
    // the order must stay that of meshVertexPix.
    for (int p : vertexPix)
    {
        const QEXMeshVertex vertex = MeshVertexAt(detector, VS.StereoVision.DepthImage, p);
        if (vertex.bPoint)
            std::fprintf(pFile, "%d %d %d %.3f %.3f %.3f\n", vertex.u, vertex.v, vertex.d, vertex.P[0],
                         vertex.P[1], vertex.P[2]);
        else
            // Every mesh vertex has its point; this keeps the file whole should one not.
            std::fprintf(pFile, "%d %d %d 0 0 0\n", vertex.u, vertex.v, vertex.d);
    }
    for (const QEXMeshFace& f : frameExport.meshFaces)
    {
        // The colour is stored blue first, while the header declares red first, hence the reversed
        // indices below. The leading 3 is the length of the vertex list that the format asks for.
        const cv::Vec3b bgr = f.planar >= 0 ? PlanarSegmentColour(f.planar) : kNoSegmentColour;
        std::fprintf(pFile, "3 %d %d %d %d %d %d %d %d %d\n", f.vertex[0], f.vertex[1], f.vertex[2],
                     f.bValid ? 1 : 0, f.convex, f.planar, bgr[2], bgr[1], bgr[0]);
    }
    return CloseWritten(pFile, fileName);
}

// Writes one frame's files and returns 0, or 1 at the first failure. The table row goes first, so
// after a failure the table can name a frame whose other files are absent.
int CQEXSaver::SaveFrame(CQEXPCSVS& VS, const cv::Mat& view, const QEXFrameStats& stats)
{
    // Also refuses a frame after Close or after an Open that could not create the table. The size
    // must match because the label buffers were laid out for it in Open.
    if (!pFramesFile || VS.AImage.Width != width || VS.AImage.Height != height)
    {
        std::fprintf(stderr, "Segmira: the save folder \"%s\" was not prepared for this frame\n",
                     folder.c_str());
        return 1;
    }
    if (WriteFramesRow(stats))
        return 1;
    if (WriteImage(FileName(stats.frame, kViewSuffix), view))
        return 1;
    MakeConvexLabels(VS, stats.mode);
    if (WriteImage(FileName(stats.frame, kConvexSuffix), convexLabels))
        return 1;
    // Must precede the label image, which shows the buffer this call works on.
    MakePlanarSegments(VS, stats.mode);
    if (WriteImage(FileName(stats.frame, kPlanesImageSuffix), planeLabels))
        return 1;
    if (WritePlanesCsv(FileName(stats.frame, kPlanesCsvSuffix)))
        return 1;
    // Other modes, and STRM frames without triangles, get no mesh file; that is not a failure.
    if (stats.mode == QEX_FRAME_STRM && stats.triangles > 0)
        return WriteMeshPly(FileName(stats.frame, kMeshSuffix), VS, stats.frame);
    return 0;
}
