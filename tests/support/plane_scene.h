// Depth images of a few known planes seen by a pinhole camera, for tests of the public library.
//
//   const PinholeScene scene = PinholeScene::Room();
//   std::vector<std::uint16_t> mm = scene.RenderMillimetres(320, 240, {260, 260, 160, 120});
//
// Camera frame: x right, y down, z forward, millimetres; plane n . P + d = 0 with n towards the
// camera (d > 0). Each pixel sees the nearest plane in front of it; 0 where none is.
#pragma once

#include <cstdint>
#include <vector>

namespace segmira_test
{
struct PinholeIntrinsics
{
    double fx;
    double fy;
    double cx;
    double cy;
};

struct ScenePlane
{
    double n[3];
    double d; // mm
};

struct PinholeScene
{
    std::vector<ScenePlane> planes;

    // A back wall 3 m ahead, the floor 0.8 m below the camera and a side wall 1.2 m to the left.
    static PinholeScene Room();

    // Depth z in mm of every pixel (row-major), 0 where no plane is in front.
    std::vector<double> RenderDepth(int width, int height, const PinholeIntrinsics& camera) const;
    // The same rounded to whole millimetres.
    std::vector<std::uint16_t> RenderMillimetres(int width, int height, const PinholeIntrinsics& camera) const;
};
} // namespace segmira_test
