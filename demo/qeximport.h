// Importing depth recordings in common formats as a numbered sequence of depth text files with a
// calibration file and a "Segmira.cfg" that the program, started in the output folder, reads.
//
// Accepted images:
//  - 16-bit PNG or TIFF of depths (0 = no depth), in image units of which `unitsPerMetre` make one
//    metre (1000 for millimetres, 5000 for TUM recordings);
//  - binary PGM ("P5", 16-bit samples) of raw Kinect 11-bit disparities, 2047 = no depth. The byte
//    order is taken from the samples (big-endian as PGM defines, or little-endian as some recorders
//    write); values above 2047 become 2047.
// Depths become disparities d = trunc(2842.5 * (atan(z / 123.6) - 1.1863)), z in millimetres, the
// conversion of the sensor path. Unless `full` is set the frame is halved (640 x 480 -> 320 x 240) by
// taking every second pixel of every second row, starting at (0, 0); no mirroring.
#pragma once

#include "camera/qexdepthunits.h"
#include "camera/qexstereovision.h"
#include "qeximagecheck.h"

#include <ostream>
#include <string>
#include <vector>

// Formats the import reads, told by the file's signature whatever its name says.
constexpr unsigned QEX_IMPORT_FORMATS =
    QEXImageFormatBit(QEX_IMAGE_PNG) | QEXImageFormatBit(QEX_IMAGE_TIFF) | QEXImageFormatBit(QEX_IMAGE_PGM);

// Image units per metre of millimetre images.
constexpr double QEX_IMPORT_MILLIMETRES = 1000.0;

// Names the import writes into the output folder.
inline constexpr const char* QEX_IMPORT_CONFIG_NAME = "Segmira.cfg";
inline constexpr const char* QEX_IMPORT_CAMERA_NAME = "Segmira-camera.txt";
inline constexpr const char* QEX_IMPORT_FIRST_FRAME = "00000-D.txt";

// Reads one depth image into row-by-row disparities (`out` gets w * h values). Returns false with a
// message in `error` (naming the file) when the file cannot be read or is no depth image of a kind
// above; then `out`, `w` and `h` are unchanged. With pMedianMm, also the median depth in millimetres
// of the pixels kept that have a depth (from the image values themselves for PNG and TIFF, before the
// disparity's coarse steps at long range), or -1 when none has one.
bool ImportDepthFile(const std::string& path, double unitsPerMetre, bool full, std::vector<short>& out,
                     int& w, int& h, std::string& error, double* pMedianMm = nullptr);

// Writes the depth text file the program loads ("width W", "height H", one image row per line).
bool WriteDepthText(const std::string& path, const short* pData, int w, int h, std::string& error);

// Writes a stereo calibration file of two cameras with the working size w x h and the depth
// intrinsics `working` of that size (the right camera 75 mm to the right).
bool WriteCalibrationFile(const std::string& path, int w, int h, const QEXCameraIntrinsics& working,
                          std::string& error);

// Writes the configuration: STRM with planar grouping through the detector's internal flags, the
// Kinect model at `kinectScale` with the input image's `intrinsics` ("fx,fy,cx,cy"; none when empty),
// the calibration file and the first frame, by relative names.
bool WriteImportConfig(const std::string& path, int kinectScale, const std::string& intrinsics,
                       std::string& error);

// The depth images that command-line arguments name, in order: a file as it is; a folder, its files
// ending in .png, .tif, .tiff or .pgm (any case) in name order; a name with "*", "?" or "[" that is
// no file, the files it matches in name order. An argument that yields nothing gets a line on `log`
// (prefixed by `program`) and adds nothing; a missing file is kept so that its reader reports it.
std::vector<std::string> ExpandImageArguments(const std::vector<std::string>& args, const char* program,
                                              std::ostream& log);

// Depths a real scene's median lies within, millimetres.
constexpr double QEX_PLAUSIBLE_MIN_MM = 200.0;
constexpr double QEX_PLAUSIBLE_MAX_MM = 12000.0;

// The warning for a first frame whose median depth `medianMm` (ImportDepthFile) lies outside the
// plausible range, naming `source` and the remedy `hint`; empty when it is plausible or negative (no
// depth).
std::string DepthPlausibilityWarning(double medianMm, const std::string& source, const char* hint);

// The remedy DepthPlausibilityWarning names for 16-bit depth images.
inline constexpr const char* QEX_SCALE_HINT =
    "if the image units are not millimetres, give --scale S (image units per metre, 5000 for TUM)";

struct QEXImportOptions
{
    double unitsPerMetre = QEX_IMPORT_MILLIMETRES;
    bool bFull = false;
    bool bForce = false;
    std::string intrinsics; // "fx,fy,cx,cy" of the input images; empty for the Kinect's
};

// Images an import passed over, by reason.
struct QEXImportSkips
{
    int nMissing = 0;   // no such file
    int nUnusable = 0;  // not a depth image of an accepted kind
    int nOtherSize = 0; // another size than the first imported frame
    int nBeyond = 0;    // past the five-digit frame numbers
};

// Imports `images` in order as frames 00000, 00001, ... into `outDir` (created when missing; removed
// again when this call created it and nothing was written). Images that cannot be read, or whose
// size differs from the first imported frame, are reported on `log`, counted in `pSkips` when given,
// and skipped. Refuses to overwrite any file of an earlier import unless options.bForce; with it,
// frames of the earlier import numbered past the new last frame are removed so the sequence ends
// where the new one does. Returns the number of frames written, or -1 when nothing could be done.
int ImportSequence(const std::string& outDir, const std::vector<std::string>& images,
                   const QEXImportOptions& options, std::ostream& log, QEXImportSkips* pSkips = nullptr);

// The command `segmira-import [--scale S] [--intrinsics fx,fy,cx,cy] [--full] [--force] OUT_DIR
// IMAGE...`, options anywhere before "--"; args exclude the program name. Ends with one summary line
// (on `out` when frames were written, else on `log`). Returns the exit status: 0 when at least one
// frame was written, 1 otherwise, 2 for a usage error.
int RunImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& log);
