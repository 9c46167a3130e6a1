#include "qexbatch.h"

#include "qexdepthfile.h"
#include "qexsave.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// One detector of the batch and the thread that runs it. The calling thread hands it one item at a
// time (the name in its own VS.ImageFileName) and takes the result back before the next.
struct QEXBatchLane
{
    CQEXApp* pApp = nullptr;
    std::unique_ptr<CQEXApp> pOwned; // the further detectors; the first is the program's own
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool bWork = false;     // an item is waiting for the thread
    bool bDone = false;     // the thread has finished the item
    bool bQuit = false;     // the thread is to end
    bool bComplete = false; // the item gave a complete image of the working size and was processed
};

// The timed steps of a frame whose file gives a complete image of the working size: such a frame
// owes nothing to the frames before it. Anything else is left to the calling thread (false).
bool ProcessIndependentFrame(CQEXApp& app)
{
    app.stats = QEXFrameStats{};
    app.stats.source = app.VS.ImageFileName;
    QEXDepthImage& depth = app.VS.StereoVision.DepthImage;
    if (LoadDepthImage(app.VS.ImageFileName, depth, nullptr) != 1 || depth.width != app.VS.AImage.Width ||
        depth.height != app.VS.AImage.Height)
        return false;
    app.Process();
    return true;
}

void LaneThread(QEXBatchLane& lane)
{
    std::unique_lock<std::mutex> lock(lane.mutex);
    for (;;)
    {
        lane.changed.wait(lock, [&] { return lane.bWork || lane.bQuit; });
        if (lane.bQuit)
            return;
        lane.bWork = false;
        lock.unlock();
        const bool bComplete = ProcessIndependentFrame(*lane.pApp);
        lock.lock();
        lane.bComplete = bComplete;
        lane.bDone = true;
        lane.changed.notify_all();
    }
}

// stderr sent to /dev/null for a scope: the further detectors' start-up repeats the first one's
// messages about the configuration.
class QEXQuietStderr
{
  public:
    QEXQuietStderr()
    {
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    ~QEXQuietStderr()
    {
        std::fflush(stderr);
        if (saved >= 0)
        {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
    }
    QEXQuietStderr(const QEXQuietStderr&) = delete;
    QEXQuietStderr& operator=(const QEXQuietStderr&) = delete;

  private:
    int saved = -1;
};
} // namespace

CQEXBatch::CQEXBatch(CQEXApp& batchApp) : app(batchApp) {}

bool CQEXBatch::Run()
{
    const int nJobs = app.options.jobs;
    const char* pReason = nullptr;
    const unsigned mode = CQEXPlanarSurfaceDetector::SelectMode(app.VS.Detector.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS));
    if (!app.options.bHeadless)
        pReason = "a run with a window goes frame by frame";
    else if (app.bSensor)
        pReason = "sensor frames come one at a time";
    else if (!app.imageFiles.empty())
        pReason = "images given with --images go frame by frame";
    else if (!app.VS.ImageFileName)
        pReason = "no depth image files (\"VS.ImageFileName\")";
    else if (mode == QEX_PSD_MODE_3D || mode == QEX_PSD_MODE_REGION)
        pReason = "\"3D\" and REGION/EDGE segmentation draw from one random sequence across the frames";
    if (pReason)
    {
        std::fprintf(stderr, "Segmira: --jobs %d: %s; running one job\n", nJobs, pReason);
        return false;
    }

    const int w = app.VS.AImage.Width;
    const int h = app.VS.AImage.Height;
    const std::size_t nPix = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);

    std::vector<std::unique_ptr<QEXBatchLane>> lanes;
    lanes.reserve(static_cast<std::size_t>(nJobs));
    lanes.push_back(std::make_unique<QEXBatchLane>());
    lanes[0]->pApp = &app;
    {
        QEXAppOptions laneOptions = app.options;
        laneOptions.bLane = true;
        laneOptions.jobs = 1;
        laneOptions.saveDir.clear();
        laneOptions.bForce = false;
        QEXQuietStderr quiet;
        for (int i = 1; i < nJobs; ++i)
        {
            auto lane = std::make_unique<QEXBatchLane>();
            lane->pOwned = std::make_unique<CQEXApp>(laneOptions);
            if (lane->pOwned->Startup() != 0 || !lane->pOwned->VS.ImageFileName ||
                std::strlen(lane->pOwned->VS.ImageFileName) != std::strlen(app.VS.ImageFileName))
                break;
            lane->pApp = lane->pOwned.get();
            lane->pApp->pOut = app.pOut;
            lane->pApp->bComposeHeadless = app.bComposeHeadless;
            lane->pApp->bPlanarView = app.bPlanarView;
            lane->pApp->bMeshView = app.bMeshView;
            lanes.push_back(std::move(lane));
        }
    }
    if (static_cast<int>(lanes.size()) != nJobs)
    {
        std::fprintf(stderr, "Segmira: --jobs %d: a further detector could not be started; running one job\n",
                     nJobs);
        return false;
    }
    for (auto& lane : lanes)
        lane->thread = std::thread(LaneThread, std::ref(*lane));

    // The items of the sequence in order: the next name, while there is one.
    std::string nextName = app.VS.ImageFileName;
    bool bNextName = true;
    auto dispatch = [&](QEXBatchLane& lane)
    {
        std::memcpy(lane.pApp->VS.ImageFileName, nextName.c_str(), nextName.size() + 1);
        bNextName = NextFileInSequence(nextName.data(), QEX_SEQUENCE_PATTERN, QEX_SEQUENCE_LIMIT) != 0;
        std::lock_guard<std::mutex> lock(lane.mutex);
        lane.bWork = true;
        lane.changed.notify_all();
    };

    // The depth image as the item before the current one left it (none before the first frame).
    std::vector<short> lastDepth(nPix, QEX_NO_DEPTH);
    long nDispatched = 0;
    for (auto& lane : lanes)
    {
        if (!bNextName)
            break;
        dispatch(*lane);
        ++nDispatched;
    }
    app.runStart = std::chrono::steady_clock::now();
    const long maxFrames = app.options.maxFrames;
    for (long n = 0; n < nDispatched; ++n)
    {
        QEXBatchLane& lane = *lanes[static_cast<std::size_t>(n % nJobs)];
        {
            std::unique_lock<std::mutex> lock(lane.mutex);
            lane.changed.wait(lock, [&] { return lane.bDone; });
            lane.bDone = false;
        }
        CQEXApp& laneApp = *lane.pApp;
        QEXDepthImage& depth = laneApp.VS.StereoVision.DepthImage;
        bool bProcess = lane.bComplete;
        if (!bProcess)
        {
            // Loaded again in order, over the depth the one-job run would hold here, with its messages.
            ResizeDepthImage(depth, w, h);
            std::copy(lastDepth.begin(), lastDepth.end(), depth.pData);
            bProcess = laneApp.Acquire();
            if (bProcess)
                laneApp.Process();
        }
        if (bProcess)
        {
            laneApp.stats.frame = static_cast<long>(app.frameMs.size());
            // The view shows the frame number, which only the order gives.
            if (laneApp.bComposeHeadless)
                laneApp.ComposeView();
            if (app.onFrame)
                app.onFrame(laneApp, laneApp.stats);
            if (app.pSaver && app.pSaver->SaveFrame(laneApp.VS, laneApp.pFigure->image, laneApp.stats) != 0)
            {
                app.exitCode = 1;
                app.bStopped = true;
            }
            laneApp.Report();
            app.frameMs.push_back(laneApp.stats.ms);
        }
        std::copy(depth.pData, depth.pData + nPix, lastDepth.begin());
        laneApp.VS.Mem.Clear();

        if (QEXStopRequested() || app.bStopped ||
            (maxFrames > 0 && static_cast<long>(app.frameMs.size()) >= maxFrames))
            break;
        if (bNextName)
        {
            dispatch(lane);
            ++nDispatched;
        }
    }

    for (auto& lane : lanes)
    {
        {
            std::lock_guard<std::mutex> lock(lane->mutex);
            lane->bQuit = true;
            lane->changed.notify_all();
        }
        lane->thread.join();
    }
    app.VS.Mem.Clear();
    return true;
}
