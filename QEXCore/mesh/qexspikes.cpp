#include "mesh/qexspikes.h"

#include "detector/qexplanarsurfacedetector.h"

#include <cstddef>
#include <cstdlib>

const unsigned char* MarkSpikes(const CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, double limit,
                                int* pCount)
{
    if (pCount)
        *pCount = 0;
    const int w = detector.width;
    const int h = detector.height;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (detector.refineSpikes <= 0.0 || !pScratch || n == 0 || detector.pointDisparity.size() < n ||
        !(limit > 0.0))
        return nullptr;
    const int dMin = detector.useMinDisparity ? detector.minDisparity : 0;
    const int dMax = detector.maxDisparity;
    const short* const pDisp = detector.pointDisparity.data();
    unsigned char* const pSpike = pScratch->New<unsigned char>(n);
    // Integer disparities: |a - b| > limit exactly when |a - b| > floor(limit).
    const int jump = limit < 65536.0 ? static_cast<int>(limit) : 65536;
    auto valid = [&](int d) { return d >= dMin && d <= dMax; };
    int nSpikes = 0;
    for (int v = 0; v < h; ++v)
    {
        const short* const row = pDisp + static_cast<std::size_t>(v) * static_cast<std::size_t>(w);
        for (int u = 0; u < w; ++u)
        {
            const int d = row[u];
            if (!valid(d))
                continue;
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
            if (nFar >= 2 && nFar + 1 >= nValid)
            {
                pSpike[static_cast<std::size_t>(v) * static_cast<std::size_t>(w) +
                       static_cast<std::size_t>(u)] = 0xff;
                ++nSpikes;
            }
        }
    }
    if (pCount)
        *pCount = nSpikes;
    return pSpike;
}
