/*
 * Casts a ray through every pixel of a pinhole camera at a list of unbounded planes and keeps the
 * nearest hit as the pixel's depth. The millimetre image is made from the floating-point one, so a
 * change to the hit test shows in both.
 */
#include "plane_scene.h"

#include <cmath>
#include <algorithm>
#include <limits>

namespace segmira_test
{
PinholeScene PinholeScene::Room()
{
    PinholeScene scene;
    scene.planes = {
        {{0.0, 0.0, -1.0}, 3000.0}, // back wall: z = 3000
        {{0.0, -1.0, 0.0}, 800.0},  // floor: y = 800
        {{1.0, 0.0, 0.0}, 1200.0},  // side wall: x = -1200
    };
    return scene;
}

std::vector<double> PinholeScene::RenderDepth(int width, int height, const PinholeIntrinsics& camera) const
{
    std::vector<double> depth(static_cast<std::size_t>(width) * height, 0.0);
    for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u)
        {
            // The ray through the pixel, z = 1: P = z * r; n . (z r) + d = 0.
            const double r[3] = {(u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1.0};
            double best = std::numeric_limits<double>::infinity();
            for (const ScenePlane& p : planes)
            {
                const double dot = p.n[0] * r[0] + p.n[1] * r[1] + p.n[2] * r[2];
                // Only a ray running against the normal can meet the plane in front of the camera.
                // With r = (0, 0, 1) the back wall gives dot = -1 and z = 3000; the floor gives
                // dot = 0 and is passed over.
                if (dot < 0.0)
                    best = std::min(best, -p.d / dot);
            }
            if (std::isfinite(best))
                depth[static_cast<std::size_t>(v) * width + u] = best;
        }
    return depth;
}

std::vector<std::uint16_t> PinholeScene::RenderMillimetres(int width, int height,
                                                         const PinholeIntrinsics& camera) const
{
    const std::vector<double> depth = RenderDepth(width, height, camera);
    std::vector<std::uint16_t> mm(depth.size());
    // Depths that do not fit 16 bits become 0, the same value as no plane.
    for (std::size_t i = 0; i < depth.size(); ++i)
        mm[i] = depth[i] > 0.0 && depth[i] < 65535.0 ? static_cast<std::uint16_t>(std::lround(depth[i])) : 0;
    return mm;
}
} // namespace segmira_test
