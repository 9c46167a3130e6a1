// The four neighbours of a pixel, for the steps that walk label images pixel by pixel.
#pragma once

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
