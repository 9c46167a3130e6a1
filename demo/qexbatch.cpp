#include "qexbatch.h"

#include "qexdepthfile.h"
#include "qeximport.h"
#include "qexsave.h"

#include <algorithm>
#include <atomic>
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

// One detector of the batch. The calling thread hands it one item at a time (the name in its own
// VS.ImageFileName, or the entry of its image list) and takes the result back before the next.
struct QEXBatchLane
{
    CQEXApp* pApp = nullptr;
    std::unique_ptr<CQEXApp> pOwned; // the further detectors; the first is the program's own
    bool bDone = false;     // a thread has finished the item
    bool bComplete = false; // the item gave a complete image of the working size and was processed
};

// The items waiting for a thread, in frame order: a ring of at most one entry per detector, so that
// queuing allocates nothing. Guarded by `mutex`; `work` wakes the threads, `done` the calling thread.
struct QEXBatchQueue
{
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable done;
    std::vector<QEXBatchLane*> ring; // sized to the number of detectors
    std::size_t iFirst = 0;          // oldest waiting item
    std::size_t nWaiting = 0;
    bool bQuit = false;
};

bool CQEXBatch::ProcessLaneFrame(CQEXApp& app)
{
    app.stats = QEXFrameStats{};
    QEXDepthImage& depth = app.VS.StereoVision.DepthImage;
    const int w = app.VS.AImage.Width;
    const int h = app.VS.AImage.Height;
    if (!app.imageFiles.empty())
    {
        app.stats.source = app.imageFiles[app.iImage].c_str();
        std::string error;
        if (!ImportDepthFile(app.imageFiles[app.iImage], app.options.unitsPerMetre, app.options.bFull, app.imageFrame,
                             app.imageWidth, app.imageHeight, error) ||
            app.imageWidth != w || app.imageHeight != h || depth.width != w || depth.height != h)
            return false;
        std::copy(app.imageFrame.begin(), app.imageFrame.end(), depth.pData);
    }
    else
    {
        app.stats.source = app.VS.ImageFileName;
        if (LoadDepthImage(app.VS.ImageFileName, depth, nullptr) != 1 || depth.width != w || depth.height != h)
            return false;
    }
    app.Process();
    return true;
}

void CQEXBatch::WorkerThread(QEXBatchQueue& queue)
{
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;)
    {
        queue.work.wait(lock, [&] { return queue.nWaiting > 0 || queue.bQuit; });
        if (queue.bQuit)
            return;
        QEXBatchLane& lane = *queue.ring[queue.iFirst];
        queue.iFirst = (queue.iFirst + 1) % queue.ring.size();
        --queue.nWaiting;
        lock.unlock();
        const bool bComplete = ProcessLaneFrame(*lane.pApp);
        lock.lock();
        lane.bComplete = bComplete;
        lane.bDone = true;
        queue.done.notify_all();
    }
}

namespace
{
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
    else if (app.imageFiles.empty() && !app.VS.ImageFileName)
        pReason = "no depth image files (\"VS.ImageFileName\" or --images)";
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

    // More detectors than threads: a thread that has finished its item takes the next one while the
    // calling thread still waits for an earlier, slower frame.
    const int nLanes = nJobs * kLanesPerThread;
    std::vector<std::unique_ptr<QEXBatchLane>> lanes;
    lanes.reserve(static_cast<std::size_t>(nLanes));
    lanes.push_back(std::make_unique<QEXBatchLane>());
    lanes[0]->pApp = &app;
    {
        QEXAppOptions laneOptions = app.options;
        laneOptions.bLane = true;
        laneOptions.jobs = 1;
        laneOptions.saveDir.clear();
        laneOptions.bForce = false;
        // The further detectors start on the threads to come: most of a start-up is the kernel
        // clearing the memory of the detector's work areas, which goes as fast on every core.
        std::vector<std::unique_ptr<CQEXApp>> starting(static_cast<std::size_t>(nLanes - 1));
        std::vector<int> codes(starting.size(), 1);
        std::atomic<std::size_t> iNext{0};
        auto startLanes = [&]
        {
            for (std::size_t i = iNext++; i < starting.size(); i = iNext++)
            {
                starting[i] = std::make_unique<CQEXApp>(laneOptions);
                codes[i] = starting[i]->Startup();
            }
        };
        QEXQuietStderr quiet;
        std::vector<std::thread> starters;
        for (int i = 0; i < std::min(nJobs, nLanes - 1); ++i)
            starters.emplace_back(startLanes);
        for (std::thread& starter : starters)
            starter.join();
        for (std::size_t i = 0; i < starting.size(); ++i)
        {
            CQEXApp& laneApp = *starting[i];
            if (codes[i] != 0 || laneApp.imageFiles != app.imageFiles ||
                laneApp.VS.AImage.Width != app.VS.AImage.Width || laneApp.VS.AImage.Height != app.VS.AImage.Height)
                break;
            if (app.imageFiles.empty() && (!laneApp.VS.ImageFileName ||
                                           std::strlen(laneApp.VS.ImageFileName) != std::strlen(app.VS.ImageFileName)))
                break;
            auto lane = std::make_unique<QEXBatchLane>();
            lane->pOwned = std::move(starting[i]);
            lane->pApp = lane->pOwned.get();
            lane->pApp->pOut = app.pOut;
            lane->pApp->bComposeHeadless = app.bComposeHeadless;
            lane->pApp->bPlanarView = app.bPlanarView;
            lane->pApp->bMeshView = app.bMeshView;
            lanes.push_back(std::move(lane));
        }
    }
    if (static_cast<int>(lanes.size()) != nLanes)
    {
        std::fprintf(stderr, "Segmira: --jobs %d: a further detector could not be started; running one job\n",
                     nJobs);
        return false;
    }

    QEXBatchQueue queue;
    queue.ring.assign(lanes.size(), nullptr);
    auto post = [&](QEXBatchLane& lane)
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        lane.bDone = false;
        queue.ring[(queue.iFirst + queue.nWaiting) % queue.ring.size()] = &lane;
        ++queue.nWaiting;
        queue.work.notify_one();
    };
    auto await = [&](QEXBatchLane& lane)
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.done.wait(lock, [&] { return lane.bDone; });
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(nJobs));
    for (int i = 0; i < nJobs; ++i)
        threads.emplace_back(WorkerThread, std::ref(queue));

    // The items in order: the entries of the image list, or the names of the file sequence while there
    // is a next one.
    const bool bImages = !app.imageFiles.empty();
    const std::string firstName = bImages ? std::string() : std::string(app.VS.ImageFileName);
    std::string nextName = firstName;
    std::size_t iNextImage = 0;
    bool bNextName = true;
    auto dispatch = [&](QEXBatchLane& lane)
    {
        CQEXApp& laneApp = *lane.pApp;
        if (bImages)
        {
            // The first image, read at start-up, is read again like every other.
            laneApp.bImageFrameReady = false;
            laneApp.iImage = iNextImage++;
            bNextName = iNextImage < app.imageFiles.size();
        }
        else
        {
            std::memcpy(laneApp.VS.ImageFileName, nextName.c_str(), nextName.size() + 1);
            bNextName = NextFileInSequence(nextName.data(), QEX_SEQUENCE_PATTERN, QEX_SEQUENCE_LIMIT) != 0;
        }
        post(lane);
    };

    // Before the clock starts, every detector processes the first item once and forgets it: the pools
    // grow and the memory behind them is touched then, not in each detector's first frame of the run.
    for (auto& lane : lanes)
    {
        dispatch(*lane);
        iNextImage = 0;
        nextName = firstName;
        bNextName = true;
    }
    for (auto& lane : lanes)
    {
        await(*lane);
        lane->pApp->VS.Mem.Clear();
    }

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
    app.progressStart = app.runStart;
    const long maxFrames = app.options.maxFrames;
    for (long n = 0; n < nDispatched; ++n)
    {
        QEXBatchLane& lane = *lanes[static_cast<std::size_t>(n % nLanes)];
        await(lane);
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
        ++app.nInputFrames;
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
            app.UpdateProgress(false);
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

    // Items still queued are dropped; those being processed are finished first.
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.nWaiting = 0;
        queue.bQuit = true;
        queue.work.notify_all();
    }
    for (std::thread& thread : threads)
        thread.join();
    app.runEnd = std::chrono::steady_clock::now();
    app.VS.Mem.Clear();
    return true;
}
