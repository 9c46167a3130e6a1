// The vision system: one object that owns every long-lived component for the whole run and wires
// them together at start-up.
//
// CQEXVisionSystem holds the pools, the two cameras, the active image, depth acquisition, the sensor
// and its own parameter list; CQEXPCSVS adds the planar surface detector, the triangulation container
// and the convex-segmentation threshold. Start-up: construct, CreateParamList, Init(configuration
// file). Init reads the configuration file three times, into three lists in turn: the vision system's
// (pool sizes, image file name, convex threshold), depth acquisition's and the detector's; each list
// ignores the keys of the others.
//
// Pools: Mem0 lives for the whole run (parameter records), Mem holds one frame's results and is
// cleared by the main loop at the end of every frame, Mem2 is scratch that each step clears itself.
#pragma once

#include "camera/qexcamera.h"
#include "camera/qexkinect.h"
#include "camera/qexstereovision.h"
#include "config/qexparameterlist.h"
#include "detector/qexplanarsurfacedetector.h"
#include "mem/qexbuffer.h"
#include "mem/qexmem.h"
#include "mesh/qexmesh.h"
#include "object/qexaimage.h"

#include <memory>
#include <string>

// Accepted block sizes of the vision system's pools, bytes. The lower bound keeps the largest single
// record of a frame (a point-pointer array of the whole image) within one block; the upper bound keeps
// a mistyped setting from asking the heap for absurd amounts.
constexpr int QEX_MIN_POOL_SIZE = 1 << 20;
constexpr int QEX_MAX_POOL_SIZE = 1 << 30;

class CQEXVisionSystem
{
  public:
    CQEXVisionSystem() = default;
    virtual ~CQEXVisionSystem();
    CQEXVisionSystem(const CQEXVisionSystem&) = delete;
    CQEXVisionSystem& operator=(const CQEXVisionSystem&) = delete;

    // Creates the parameter pool (1,000,000 bytes), binds the list to it and registers the five "VS."
    // keys. Called before Init.
    virtual void CreateParamList();

    // Start-up: tables, the vision system's parameters, the pools, depth acquisition (its parameters,
    // the calibration file or else the cameras of CameraWidth x CameraHeight, the sensor model), the
    // active image, the timer. Every list reads the configuration file (none when null), then
    // SettingsText. Relative file names in the file ("VS.ImageFileName",
    // "StereoVision.CameraFileName") are taken relative to the file's folder. Returns 0 when done;
    // non-zero, after a message on stderr, when a pool size is out of range or depth acquisition
    // cannot start (no usable calibration file). A configuration file that cannot be read is reported
    // in one line and the defaults apply.
    virtual int Init(const char* configFileName);

    CQEXMem Mem0;          // whole run: parameter records
    CQEXMem Mem;           // one frame's results; cleared by the main loop at the end of each frame
    CQEXMem Mem2;          // scratch of one processing step, cleared by that step
    CQEXMem MCMem[2];      // two further pools of equal size; nothing allocates from them
    int iMCMem = 0;        // the current one of MCMem
    CQEXCamera LeftCamera; // its image size is the working size
    CQEXCamera RightCamera;
    CQEXAImage AImage;
    CQEXStereoVision StereoVision;
    std::unique_ptr<CQEXTimer> pTimer; // null until Init
    char* ImageFileName = nullptr;     // "VS.ImageFileName": first depth image file; std::malloc copy, owned
    CQEXKinect Kinect;
    int Mem0Size = 150000000; // "VS.Mem0Size", bytes
    int MemSize = 150000000;  // "VS.MemSize"
    int Mem2Size = 150000000; // "VS.Mem2Size"
    int MCMemSize = 10000000; // "VS.MCMemSize", each of the two
    CQEXParameterList ParamList;
    CQEXMem ParamMem; // pool of ParamList
    // Configuration lines read after the file by every list, so that they override it.
    std::string SettingsText;
    // Working size of the cameras when no calibration file is named; 0 x 0: a file is required.
    int CameraWidth = 0;
    int CameraHeight = 0;
};

class CQEXPCSVS : public CQEXVisionSystem
{
  public:
    CQEXPCSVS() = default;
    ~CQEXPCSVS() override;

    // The base list, then "Segmentation.Convex.Thr".
    void CreateParamList() override;

    // The base start-up, then the triangulation container and the detector (links, parameters read
    // from the same file, Init). Returns 0 when done, the base's non-zero result when it failed.
    int Init(const char* configFileName) override;

    CQEXPlanarSurfaceDetector Detector;
    std::unique_ptr<QEXTriangulation> pTriangulator; // the detector holds a second, non-owning link
    int ConvexThr = 7;                               // "Segmentation.Convex.Thr", (u, v, d) units
};
