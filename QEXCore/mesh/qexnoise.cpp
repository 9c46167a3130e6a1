// Per block, the moments of (x, y, z) = (u - block column, v - block row, d - first d of the block)
// are summed in 64-bit integers (exact), then centred in doubles: the residual sum of squares of the
// best plane is Czz - c' inv(Cxy) c with c = (Cxz, Cyz), which leaves out the plane's offset.
#include "mesh/qexnoise.h"

#include "detector/qexplanarsurfacedetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{
struct QEXBlockSums
{
    std::int64_t n = 0, x = 0, y = 0, z = 0, xx = 0, xy = 0, yy = 0, xz = 0, yz = 0, zz = 0;
};

// Root-mean-square residual of the block's best plane (three degrees of freedom taken off), or a
// negative value when its points lie on a line.
double BlockRms(const QEXBlockSums& s)
{
    const double n = static_cast<double>(s.n);
    const double cxx = s.xx - s.x * static_cast<double>(s.x) / n;
    const double cxy = s.xy - s.x * static_cast<double>(s.y) / n;
    const double cyy = s.yy - s.y * static_cast<double>(s.y) / n;
    const double cxz = s.xz - s.x * static_cast<double>(s.z) / n;
    const double cyz = s.yz - s.y * static_cast<double>(s.z) / n;
    const double czz = s.zz - s.z * static_cast<double>(s.z) / n;
    const double det = cxx * cyy - cxy * cxy;
    if (det <= 1e-9 * (cxx * cyy + 1.0))
        return -1.0;
    const double explained = (cyy * cxz * cxz - 2.0 * cxy * cxz * cyz + cxx * cyz * cyz) / det;
    return std::sqrt(std::max(czz - explained, 0.0) / (n - 3.0));
}
} // namespace

double EstimateDepthNoise(CQEXPlanarSurfaceDetector& detector)
{
    detector.noiseLevel = 0.0;
    const int w = detector.width;
    const int h = detector.height;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const int nBlocksU = (w + QEX_NOISE_BLOCK - 1) / QEX_NOISE_BLOCK;
    const int nBlocksV = (h + QEX_NOISE_BLOCK - 1) / QEX_NOISE_BLOCK;
    if (w <= 0 || h <= 0 || detector.pointDisparity.size() < n ||
        detector.noiseBlocks.size() < static_cast<std::size_t>(nBlocksU) * static_cast<std::size_t>(nBlocksV))
        return 0.0;
    const int dMin = detector.useMinDisparity ? detector.minDisparity : 0;
    const int dMax = detector.maxDisparity;
    const short* const pDisp = detector.pointDisparity.data();
    float* const pRms = detector.noiseBlocks.data();
    int nRms = 0;
    for (int bv = 0; bv < nBlocksV; ++bv)
    {
        const int v0 = bv * QEX_NOISE_BLOCK;
        const int v1 = std::min(v0 + QEX_NOISE_BLOCK, h);
        for (int bu = 0; bu < nBlocksU; ++bu)
        {
            const int u0 = bu * QEX_NOISE_BLOCK;
            const int u1 = std::min(u0 + QEX_NOISE_BLOCK, w);
            QEXBlockSums s;
            int dRef = -1;
            for (int v = v0; v < v1; ++v)
            {
                const short* row = pDisp + static_cast<std::size_t>(v) * w;
                const std::int64_t y = v - v0;
                for (int u = u0; u < u1; ++u)
                {
                    const int d = row[u];
                    if (d < dMin || d > dMax)
                        continue;
                    if (dRef < 0)
                        dRef = d;
                    const std::int64_t x = u - u0;
                    const std::int64_t z = d - dRef;
                    ++s.n;
                    s.x += x;
                    s.y += y;
                    s.z += z;
                    s.xx += x * x;
                    s.xy += x * y;
                    s.yy += y * y;
                    s.xz += x * z;
                    s.yz += y * z;
                    s.zz += z * z;
                }
            }
            if (s.n < QEX_NOISE_MIN_BLOCK_PIXELS)
                continue;
            const double rms = BlockRms(s);
            if (rms >= 0.0)
                pRms[nRms++] = static_cast<float>(rms);
        }
    }
    if (nRms == 0)
        return 0.0;
    float* const pMid = pRms + nRms / 2;
    std::nth_element(pRms, pMid, pRms + nRms);
    detector.noiseLevel = *pMid;
    return detector.noiseLevel;
}

namespace
{
int ScaledSetting(double factor, double noise)
{
    const double x = std::floor(factor * noise + 0.5);
    return !(x >= 1.0) ? 1 : x > 1e6 ? 1000000 : static_cast<int>(x);
}
} // namespace

CQEXNoiseScaledSettings::CQEXNoiseScaledSettings(CQEXPlanarSurfaceDetector& detector, bool bScale, double noise)
    : pDetector(bScale ? &detector : nullptr)
{
    if (!pDetector)
        return;
    uvdTol = detector.uvdTol;
    cost = detector.mergeSignificantCost;
    rise = detector.mergeSignificantRise;
    // On nearly noise-free depth a tolerance of one unit meshes every quantisation step: the floor
    // keeps the mesh, and the frame time, bounded there.
    detector.uvdTol = std::max(detector.noiseMinUvdTol, ScaledSetting(detector.noiseUvdTol, noise));
    detector.mergeSignificantCost = ScaledSetting(10.0 * detector.noiseMergeCost, noise);
    detector.mergeSignificantRise = ScaledSetting(10.0 * detector.noiseMergeRise, noise);
}

CQEXNoiseScaledSettings::~CQEXNoiseScaledSettings()
{
    if (!pDetector)
        return;
    pDetector->uvdTol = uvdTol;
    pDetector->mergeSignificantCost = cost;
    pDetector->mergeSignificantRise = rise;
}
