/*
 * Generates disparity images with a known geometry and measures how well a labelling recovers it.
 * RenderFold writes two planes that meet along a slanted line, and MeanBorderError takes labels of
 * the same scene and compares their border with that line. RenderNoisyPlane makes a single plane,
 * optionally with a step. The generators are seeded, so equal arguments repeat the same image.
 */
#include "refine_support.h"

#include <cmath>
#include <map>
#include <random>

namespace segmira_test
{
std::vector<short> RenderFold(const FoldScene& s, std::vector<int>* pTruth)
{
    std::mt19937 random(s.seed);
    // std::normal_distribution needs a positive deviation, so 1.0 is passed for a scene without
    // noise; nothing is drawn from it then.
    std::normal_distribution<double> noise(0.0, s.sigma > 0.0 ? s.sigma : 1.0);
    std::vector<short> depth(static_cast<std::size_t>(s.width) * s.height);
    if (pTruth)
        pTruth->assign(depth.size(), 0);
    for (int v = 0; v < s.height; ++v)
        for (int u = 0; u < s.width; ++u)
        {
            // Signed columns from the fold; both planes have the same value at x = 0, so the
            // surface is continuous. In row 0 without noise, u = 141 gives x = 9.7 and 700 + 0.5 *
            // 9.7 = 704.85, stored as 705.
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

double MeanBorderError(const FoldScene& s, const std::vector<int>& labels)
{
    std::map<int, int> left, right;
    for (int v = 0; v < s.height; ++v)
        for (int u = 0; u < s.width; ++u)
        {
            const int L = labels[static_cast<std::size_t>(v) * s.width + u];
            if (L < 0)
                continue;
            // The 20 columns on each side of the fold do not vote, so a misplaced border cannot
            // change which label stands for a plane.
            if (u < s.FoldAt(v) - 20)
                ++left[L];
            else if (u > s.FoldAt(v) + 20)
                ++right[L];
        }
    auto most = [](const std::map<int, int>& m)
    {
        int best = -1, n = 0;
        for (const auto& [label, count] : m)
            if (count > n)
                best = label, n = count;
        return best;
    };
    const int A = most(left);
    const int B = most(right);
    if (A < 0 || B < 0 || A == B)
        return 1e9;
    double sum = 0.0;
    int nRows = 0;
    for (int v = 2; v < s.height - 2; ++v)
    {
        // Only the first B pixel of a row counts. In row 10 the fold is at 133.4, so the border
        // belongs at column 134, and a first B at 136 adds 2. Rows without B are left out of the
        // mean.
        for (int u = 0; u < s.width; ++u)
            if (labels[static_cast<std::size_t>(v) * s.width + u] == B)
            {
                // The fold lies between columns; the first right-hand pixel is ceil(fold).
                sum += std::fabs(u - std::ceil(s.FoldAt(v)));
                ++nRows;
                break;
            }
    }
    return nRows ? sum / nRows : 1e9;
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
