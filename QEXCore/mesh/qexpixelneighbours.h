// The four neighbours of a pixel and the row of a pixel, for the steps that walk label images pixel
// by pixel.
#pragma once

#include <cstdint>

// visit(q) for each neighbour q of pixel p = v * w + u that lies inside the w x h image, in the order
// right, left, below, above (the order the steps' queues depend on).
template <class Visit> inline void ForEachPixelNeighbour(int p, int u, int v, int w, int h, Visit&& visit)
{
    if (u + 1 < w)
        visit(p + 1);
    if (u > 0)
        visit(p - 1);
    if (v + 1 < h)
        visit(p + w);
    if (v > 0)
        visit(p - w);
}

// Row v = p / w of pixel p of a row-major image w pixels wide, by a multiplication instead of a
// division: the product with floor(2^32 / w) falls short of p / w by less than one for
// 0 <= p < 2^31, so one correction makes it exact.
class QEXRowDivider
{
  public:
    explicit QEXRowDivider(int width)
        : w(width), m(width > 0 ? (std::uint64_t{1} << 32) / static_cast<std::uint64_t>(width) : 0)
    {
    }

    int Row(int p) const
    {
        int v = static_cast<int>((static_cast<std::uint64_t>(p) * m) >> 32);
        if (p - v * w >= w)
            ++v;
        return v;
    }

  private:
    int w;
    std::uint64_t m;
};
