// Per block, the moments of (x, y, z) = (u - block column, v - block row, d - first d of the block)
// are summed exactly in integers, then centred in doubles: the residual sum of squares of the best
// plane is Czz - c' inv(Cxy) c with c = (Cxz, Cyz), which leaves out the plane's offset. The sums
// are taken with z measured from the lowest valid disparity (full blocks sixteen columns at a time)
// and moved to the first d of the block at the end, which leaves them exactly as they are.
#include "mesh/qexnoise.h"

#include "detector/qexplanarsurfacedetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Sums of the valid pixels of one row of a block, x from the block's first column, z = d - dMin.
struct QEXRowSums
{
    std::int64_t n = 0, x = 0, xx = 0, z = 0, xz = 0, zz = 0;
};

// The valid pixels of row[0, nCols) (dMin <= d <= dMin + range).
QEXRowSums SumRow(const short* row, int nCols, int dMin, unsigned range)
{
    QEXRowSums s;
    for (int x = 0; x < nCols; ++x)
    {
        const unsigned z = static_cast<unsigned>(row[x] - dMin);
        if (z > range)
            continue;
        ++s.n;
        s.x += x;
        s.xx += x * x;
        s.z += z;
        s.xz += x * static_cast<std::int64_t>(z);
        s.zz += static_cast<std::int64_t>(z) * z;
    }
    return s;
}

// The first valid d of the block in row-major order, dMin when there is none.
int FirstValid(const short* pDisp, int w, int u0, int nCols, int v0, int v1, int dMin, unsigned range)
{
    for (int v = v0; v < v1; ++v)
    {
        const short* row = pDisp + static_cast<std::size_t>(v) * w + u0;
        for (int x = 0; x < nCols; ++x)
            if (static_cast<unsigned>(row[x] - dMin) <= range)
                return row[x];
    }
    return dMin;
}

// Moves the sums, with z = d - dMin, to z = d - dRef.
void MoveToReference(QEXBlockSums& s, int dMin, int dRef)
{
    const std::int64_t c = dMin - dRef;
    s.zz += 2 * c * s.z + s.n * c * c;
    s.z += s.n * c;
    s.xz += c * s.x;
    s.yz += c * s.y;
}

// The sums of the block [u0, u0 + nCols) x [v0, v1), any size and range.
QEXBlockSums BlockSums(const short* pDisp, int w, int u0, int nCols, int v0, int v1, int dMin, unsigned range)
{
    QEXBlockSums s;
    for (int v = v0; v < v1; ++v)
    {
        const QEXRowSums r = SumRow(pDisp + static_cast<std::size_t>(v) * w + u0, nCols, dMin, range);
        const std::int64_t y = v - v0;
        s.n += r.n;
        s.x += r.x;
        s.y += y * r.n;
        s.z += r.z;
        s.xx += r.xx;
        s.xy += y * r.x;
        s.yy += y * y * r.n;
        s.xz += r.xz;
        s.yz += y * r.z;
        s.zz += r.zz;
    }
    MoveToReference(s, dMin, FirstValid(pDisp, w, u0, nCols, v0, v1, dMin, range));
    return s;
}

#if defined(__SSE2__)
// The largest dMax - dMin of FullBlockSums: z = d - dMin fits 16 bits, and a lane's sum of two
// squares over sixteen rows (32 * 8191^2) fits 31.
constexpr unsigned kFullBlockRange = 8191;

// The same for a full block of QEX_NOISE_BLOCK x QEX_NOISE_BLOCK pixels, eight columns at a time and
// without a branch on the pixels: counts in 16-bit lanes, the z moments by pairs of columns in 32.
QEXBlockSums FullBlockSums(const short* pDisp, int w, int u0, int v0, int dMin, int dMax)
{
    static_assert(QEX_NOISE_BLOCK == 16, "a block row is two groups of eight columns");
    const __m128i vMin = _mm_set1_epi16(static_cast<short>(dMin));
    const __m128i vMax = _mm_set1_epi16(static_cast<short>(dMax));
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i x[2] = {_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15)};
    __m128i n[2] = {}, yn[2] = {}, yyn[2] = {}, z = {}, yz = {}, xz = {}, zz = {};
    for (int y = 0; y < QEX_NOISE_BLOCK; ++y)
    {
        const short* row = pDisp + static_cast<std::size_t>(v0 + y) * w + u0;
        const __m128i vy = _mm_set1_epi16(static_cast<short>(y));
        const __m128i vyy = _mm_set1_epi16(static_cast<short>(y * y));
        for (int g = 0; g < 2; ++g)
        {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * g));
            // -1 in the lanes with dMin <= d <= dMax.
            const __m128i valid = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi16(d, vMin), _mm_cmpgt_epi16(d, vMax)),
                                                   _mm_set1_epi16(-1));
            const __m128i zm = _mm_and_si128(_mm_sub_epi16(d, vMin), valid);
            n[g] = _mm_sub_epi16(n[g], valid);
            yn[g] = _mm_add_epi16(yn[g], _mm_and_si128(vy, valid));
            yyn[g] = _mm_add_epi16(yyn[g], _mm_and_si128(vyy, valid));
            z = _mm_add_epi32(z, _mm_madd_epi16(zm, ones));
            yz = _mm_add_epi32(yz, _mm_madd_epi16(zm, vy));
            xz = _mm_add_epi32(xz, _mm_madd_epi16(zm, x[g]));
            zz = _mm_add_epi32(zz, _mm_madd_epi16(zm, zm));
        }
    }
    alignas(16) short counts[3][QEX_NOISE_BLOCK];
    alignas(16) std::int32_t moments[4][4];
    for (int g = 0; g < 2; ++g)
    {
        _mm_store_si128(reinterpret_cast<__m128i*>(counts[0] + 8 * g), n[g]);
        _mm_store_si128(reinterpret_cast<__m128i*>(counts[1] + 8 * g), yn[g]);
        _mm_store_si128(reinterpret_cast<__m128i*>(counts[2] + 8 * g), yyn[g]);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(moments[0]), z);
    _mm_store_si128(reinterpret_cast<__m128i*>(moments[1]), yz);
    _mm_store_si128(reinterpret_cast<__m128i*>(moments[2]), xz);
    _mm_store_si128(reinterpret_cast<__m128i*>(moments[3]), zz);
    QEXBlockSums s;
    for (int i = 0; i < QEX_NOISE_BLOCK; ++i)
    {
        s.n += counts[0][i];
        s.x += i * counts[0][i];
        s.xx += i * i * counts[0][i];
        s.y += counts[1][i];
        s.xy += i * counts[1][i];
        s.yy += counts[2][i];
    }
    for (int i = 0; i < 4; ++i)
    {
        s.z += moments[0][i];
        s.yz += moments[1][i];
        s.xz += moments[2][i];
        s.zz += moments[3][i];
    }
    const unsigned range = static_cast<unsigned>(dMax - dMin);
    MoveToReference(s, dMin, FirstValid(pDisp, w, u0, QEX_NOISE_BLOCK, v0, v0 + QEX_NOISE_BLOCK, dMin, range));
    return s;
}
#endif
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
    if (dMax < dMin)
        return 0.0;
    const unsigned range = static_cast<unsigned>(dMax - dMin);
#if defined(__SSE2__)
    const bool bLanes = range <= kFullBlockRange;
#endif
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
            const int nCols = std::min(QEX_NOISE_BLOCK, w - u0);
#if defined(__SSE2__)
            const QEXBlockSums s = bLanes && nCols == QEX_NOISE_BLOCK && v1 - v0 == QEX_NOISE_BLOCK
                                       ? FullBlockSums(pDisp, w, u0, v0, dMin, dMax)
                                       : BlockSums(pDisp, w, u0, nCols, v0, v1, dMin, range);
#else
            const QEXBlockSums s = BlockSums(pDisp, w, u0, nCols, v0, v1, dMin, range);
#endif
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
