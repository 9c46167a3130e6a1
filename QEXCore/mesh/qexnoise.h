// Depth noise of one frame, estimated from the data: the median, over the 16 x 16 pixel blocks of the
// image, of each block's root-mean-square residual from its least-squares plane in (u, v, d).
//
// In:  the detector's pointDisparity (per pixel, disparity units) and its valid range
//      ((useMinDisparity ? minDisparity : 0) <= d <= maxDisparity), width and height.
// Out: the noise level n in disparity units (0 when no block has enough valid pixels).
//
// Blocks with fewer than QEX_NOISE_MIN_BLOCK_PIXELS valid pixels are left out. Blocks across depth
// steps or folds have large residuals, but they are a minority on a scene of planes, so the median
// stays with the planar blocks. Kinect noise is close to constant in disparity units over the range,
// so one level serves the whole frame.
//
// Storage: the block residuals go into the detector's noiseBlocks (sized by Init); nothing is
// allocated. Linear in the pixels.
#pragma once

class CQEXPlanarSurfaceDetector;

// Side of a noise block, pixels.
constexpr int QEX_NOISE_BLOCK = 16;
// Fewest valid pixels of a block that is used: half of it.
constexpr int QEX_NOISE_MIN_BLOCK_PIXELS = QEX_NOISE_BLOCK * QEX_NOISE_BLOCK / 2;

// The frame's noise level n (see above), also stored in detector.noiseLevel.
double EstimateDepthNoise(CQEXPlanarSurfaceDetector& detector);

// While it lives, and when bScale is set, the detector's uvdTol, mergeSignificantCost and
// mergeSignificantRise are the noise-relative values of one frame (uvdTol = max(noiseMinUvdTol,
// round(noiseUvdTol * n))), cost and rise = max(1, round(10 * noiseMergeCost * n)) and the same with noiseMergeRise,
// in tenths); the configured values come back when it goes. Without bScale it changes nothing.
class CQEXNoiseScaledSettings
{
  public:
    CQEXNoiseScaledSettings(CQEXPlanarSurfaceDetector& detector, bool bScale, double noise);
    ~CQEXNoiseScaledSettings();
    CQEXNoiseScaledSettings(const CQEXNoiseScaledSettings&) = delete;
    CQEXNoiseScaledSettings& operator=(const CQEXNoiseScaledSettings&) = delete;

  private:
    CQEXPlanarSurfaceDetector* pDetector; // null when nothing was changed
    int uvdTol = 0;
    int cost = 0;
    int rise = 0;
};
