// Synthetic depth frames of known planes for the noise estimate and the pixel refinement, generated in
// code: two planes meeting along a slanted fold line, with Gaussian disparity noise.
//
//   FoldScene s;                 // 320 x 240, fold at u = 131.3 + 0.21 v
//   s.sigma = 0.5;
//   std::vector<int> truth;
//   std::vector<short> depth = RenderFold(s, &truth);   // truth: 1 left of the fold, 2 right of it
#pragma once

#include <vector>

namespace segmira_test
{
struct FoldScene
{
    int width = 320;
    int height = 240;
    double foldU0 = 131.3;    // fold column at row 0
    double foldSlope = 0.21;  // fold columns per row
    double base = 700.0;      // disparity on the fold at row 0
    double rowSlope = 0.15;   // disparity per row on both planes
    double leftSlope = -0.3;  // disparity per column left of the fold
    double rightSlope = 0.5;  // disparity per column right of the fold
    double sigma = 0.0;       // Gaussian noise added before rounding, disparity units
    unsigned seed = 7;

    double FoldAt(double v) const { return foldU0 + foldSlope * v; }
};

// The scene's disparities (rounded to whole units) and, in pTruth when given, 1 for pixels left of
// the fold (u < FoldAt(v)) and 2 for the others.
std::vector<short> RenderFold(const FoldScene& scene, std::vector<int>* pTruth = nullptr);

// Per row, the first column (left to right) whose label is the right-hand plane's, the labels of the
// two planes taken as the most common ones well inside each side. The mean distance of that column
// from the true fold, over the rows where both planes are found (1e9 when they are not).
double MeanBorderError(const FoldScene& scene, const std::vector<int>& labels);

// Disparities of one plane d = a*u + b*v + c over a w x h image with Gaussian noise sigma (rounded),
// seeded; with a step of `step` units added right of column w / 2 when step is not 0.
std::vector<short> RenderNoisyPlane(int w, int h, double a, double b, double c, double sigma, unsigned seed,
                                    double step = 0.0);
} // namespace segmira_test
