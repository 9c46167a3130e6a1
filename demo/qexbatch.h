// Frames of a file sequence or image list in parallel (segmira --headless --jobs N): N threads and
// 2N detectors, each detector with its own vision system and pools, one frame each, and the per-frame
// lines, frames.csv rows and --save files written by the calling thread in frame order, as a run
// with one job writes them.
//
//   start-up, off the clock:        the further detectors started on N threads at once; every
//                                   detector processes the first item once and forgets it (its
//                                   pools grown, their memory touched)
//   item n of the sequence:         detector n % 2N, queued in order; the next free thread loads it
//                                   (messages held back) and runs points, segmentation, convex
//                                   segments, boundaries
//   calling thread, n = 0, 1, ...:  wait for item n, then frame number, view, line, row, files;
//                                   item n + 2N for that detector
//
// With two detectors per thread a thread that finishes early goes on with the next item while the
// calling thread still waits for a slower frame before it; with one, it would wait too.
//
// What makes the output the one-job output:
//  - a frame depends on the frames before it only through the depth image, and only when its file
//    does not give a complete image of the working size (the image keeps older values, or the frame
//    is skipped). Such an item is loaded again on the calling thread, in order, over the depth of
//    the item before it, with its messages; an image of the list either gives the whole image or
//    is skipped;
//  - the detectors are independent (pools, parameters, images each their own); frame numbers are
//    given in order by the calling thread.
// Modes that draw from the process's one random sequence ("3D", REGION/EDGE) cannot be split over
// threads with the same result: they, a sensor and windowed runs go frame by frame.
#pragma once

#include "qexapp.h"

struct QEXBatchLane;
struct QEXBatchQueue;

class CQEXBatch
{
  public:
    // `app` is started (its detector, its saver) and becomes the first of the detectors.
    explicit CQEXBatch(CQEXApp& app);
    CQEXBatch(const CQEXBatch&) = delete;
    CQEXBatch& operator=(const CQEXBatch&) = delete;

    // Processes the sequence with app.options.jobs detectors until it ends, the frame limit, a
    // stop signal or a file that cannot be saved; frame times go to app.frameMs. Returns false, with
    // a message and no frame processed, when the run must go frame by frame instead.
    bool Run();

  private:
    // The timed steps of a frame whose file gives a complete image of the working size: such a frame
    // owes nothing to the frames before it. Anything else is left to the calling thread (false).
    static bool ProcessLaneFrame(CQEXApp& app);
    // Takes the queue's items in order until it is told to end.
    static void WorkerThread(QEXBatchQueue& queue);
    // Detectors per thread.
    static constexpr int kLanesPerThread = 2;

    CQEXApp& app;
};
