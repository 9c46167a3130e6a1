#include "refine_support.h"

#include <cmath>
#include <random>

namespace segmira_test
{
std::vector<short> RenderFold(const FoldScene& s, std::vector<int>* pTruth)
{
    std::mt19937 random(s.seed);
    std::normal_distribution<double> noise(0.0, s.sigma > 0.0 ? s.sigma : 1.0);
    std::vector<short> depth(static_cast<std::size_t>(s.width) * s.height);
    if (pTruth)
        pTruth->assign(depth.size(), 0);
    for (int v = 0; v < s.height; ++v)
        for (int u = 0; u < s.width; ++u)
        {
            const double x = u - s.FoldAt(v);
            const double d = s.base + s.rowSlope * v + (x < 0.0 ? s.leftSlope : s.rightSlope) * x +
                             (s.sigma > 0.0 ? noise(random) : 0.0);
            const std::size_t p = static_cast<std::size_t>(v) * s.width + u;
            depth[p] = static_cast<short>(std::lround(d));
            if (pTruth)
                (*pTruth)[p] = x < 0.0 ? 1 : 2;
        }
    return depth;
}

std::vector<short> RenderNoisyPlane(int w, int h, double a, double b, double c, double sigma, unsigned seed,
                                    double step)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<short> depth(static_cast<std::size_t>(w) * h);
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u)
            depth[static_cast<std::size_t>(v) * w + u] =
                static_cast<short>(std::lround(a * u + b * v + c + (u >= w / 2 ? step : 0.0) + noise(random)));
    return depth;
}
} // namespace segmira_test
