/*
 * Marks isolated disparity spikes in a byte mask of the image, 0xff for a spike and 0 otherwise,
 * and counts them. A valid pixel is judged against its four direct neighbours by a scalar test or,
 * inside the image, by an SSE2 version of the same rule. Both read the disparities and never the
 * mask, so the result does not depend on the order in which pixels are visited.
 */
#include "mesh/qexspikes.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexpixelsimd.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

// The mask comes from pScratch and is not released here. A null result means that no mask was
// made, with *pCount at 0; AddSmallPlanes accepts such a null as no spikes.
const unsigned char* MarkSpikes(const CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, double limit,
                                int* pCount)
{
    if (pCount)
        *pCount = 0;
    const int w = detector.width;
    const int h = detector.height;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // The negated comparison also turns away a NaN limit.
    if (detector.refineSpikes <= 0.0 || !pScratch || n == 0 || detector.pointDisparity.size() < n ||
        !(limit > 0.0))
        return nullptr;
    const int dMin = detector.useMinDisparity ? detector.minDisparity : 0;
    const int dMax = detector.maxDisparity;
    const short* const pDisp = detector.pointDisparity.data();
    // The scalar path writes only the 0xff marks, so the other bytes have to be zero from the
    // start.
    unsigned char* const pSpike = pScratch->New<unsigned char>(n);
    // Integer disparities: |a - b| > limit exactly when |a - b| > floor(limit).
    const int jump = limit < 65536.0 ? static_cast<int>(limit) : 65536;
    auto valid = [&](int d) { return d >= dMin && d <= dMax; };
    int nSpikes = 0;
    // The pixel at (u, v), d = its disparity, against its neighbours within the image.
    auto test = [&](const short* row, int u, int v, int d)
    {
        int nValid = 0;
        int nFar = 0;
        auto neighbour = [&](int e)
        {
            const int b = valid(e) ? 1 : 0;
            nValid += b;
            nFar += b & (std::abs(e - d) > jump ? 1 : 0);
        };
        if (u > 0)
            neighbour(row[u - 1]);
        if (u + 1 < w)
            neighbour(row[u + 1]);
        if (v > 0)
            neighbour(row[u - w]);
        if (v + 1 < h)
            neighbour(row[u + w]);
        // At least two valid neighbours must be far and at most one near: with four valid
        // neighbours three must be far, with two both. A pixel with fewer than two valid
        // neighbours is never marked.
        return nFar >= 2 && nFar + 1 >= nValid;
    };
#if defined(__SSE2__)
    // Inside the image, eight pixels at a time in 16-bit lanes: the differences saturate at 32767,
    // which is above every jump the lanes look at.
    const bool bLanes = jump < 32767 && w >= 18 && h >= 3 && dMin >= -32768 && dMax <= 32767 && dMin <= dMax;
    const __m128i vLo = _mm_set1_epi16(static_cast<short>(std::clamp(dMin, -32768, 32767)));
    const __m128i vHi = _mm_set1_epi16(static_cast<short>(std::clamp(dMax, -32768, 32767)));
    const __m128i vJump = _mm_set1_epi16(static_cast<short>(jump));
    auto validLanes = [&](__m128i x)
    {
        return _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi16(x, vLo), _mm_cmpgt_epi16(x, vHi)),
                                _mm_set1_epi16(-1));
    };
    // 0xffff in lane i when pixel p + i is a spike.
    auto lanes = [&](const short* p)
    {
        const __m128i d = Load16(p);
        __m128i nValid = _mm_setzero_si128();
        __m128i nFar = _mm_setzero_si128();
        for (const short* q : {p - 1, p + 1, p - w, p + w})
        {
            const __m128i e = Load16(q);
            const __m128i b = validLanes(e);
            const __m128i diff = _mm_max_epi16(_mm_subs_epi16(e, d), _mm_subs_epi16(d, e));
            // A true lane is -1, so subtracting the mask counts up by one.
            nValid = _mm_sub_epi16(nValid, b);
            nFar = _mm_sub_epi16(nFar, _mm_and_si128(b, _mm_cmpgt_epi16(diff, vJump)));
        }
        // In integers nFar + 2 > nValid is the scalar nFar + 1 >= nValid.
        return _mm_and_si128(validLanes(d),
                             _mm_and_si128(_mm_cmpgt_epi16(nFar, _mm_set1_epi16(1)),
                                           _mm_cmpgt_epi16(_mm_add_epi16(nFar, _mm_set1_epi16(2)), nValid)));
    };
#endif
    for (int v = 0; v < h; ++v)
    {
        const short* const row = pDisp + static_cast<std::size_t>(v) * static_cast<std::size_t>(w);
        unsigned char* const out = pSpike + static_cast<std::size_t>(v) * static_cast<std::size_t>(w);
        int u = 0;
#if defined(__SSE2__)
        if (bLanes && v > 0 && v + 1 < h)
        {
            // The first column has no left neighbour: on its own.
            if (valid(row[0]) && test(row, 0, v, row[0]))
            {
                out[0] = 0xff;
                ++nSpikes;
            }
            u = 1;
            // The last lane, u + 15, reads its right neighbour at u + 16, which must stay in the
            // row. With w = 20 one block covers columns 1 to 16 and the scalar loop takes 17 to
            // 19.
            for (; u + 17 <= w; u += 16)
            {
                // Signed packing keeps -1 as 0xff and 0 as 0, so each pixel gets one mask byte.
                const __m128i m = _mm_packs_epi16(lanes(row + u), lanes(row + u + 8));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + u), m);
                nSpikes += __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(m)));
            }
        }
#endif
        // Takes the columns left over by the blocks, and whole rows at the top and bottom, where a
        // neighbour is missing.
        for (; u < w; ++u)
        {
            const int d = row[u];
            if (valid(d) && test(row, u, v, d))
            {
                out[u] = 0xff;
                ++nSpikes;
            }
        }
    }
    if (pCount)
        *pCount = nSpikes;
    return pSpike;
}
