// The least-squares plane d = a u + b v + c of pixel sums, shared by the steps that fit planes to
// segments' pixels from their own sums (the refinement, the joining and the border competition).
#pragma once

#include <cstdint>

// Moment sums of a segment's valid pixels in (u, v, d) for the least-squares plane d = a*u + b*v + c,
// and dd for its residuals. The terms are integers, and so are their sums, which doubles hold exactly
// below 2^53 (an image of up to 4096 x 4096 pixels with disparities below 32768 keeps all but dd
// under 2^51): the order in which pixels are added does not change the planes. dd is exact up to
// about 8 million pixels of the largest disparities and serves only the residuals' spread.
struct QEXPlaneSums
{
    double n, u, v, d, uu, uv, ud, vv, vd, dd;
};

// The centred second moments of a set of pixels in (u, v, d), from its count n and its sums u, v, d,
// uu, uv, vv, ud, vd (any struct with those members); bPlane when the pixels span a plane: three or
// more, not on one line.
struct QEXCentredSums
{
    double cuu = 0.0, cuv = 0.0, cvv = 0.0, cud = 0.0, cvd = 0.0;
    double det = 0.0; // cuu cvv - cuv^2
    bool bPlane = false;
};

template <class Sums> QEXCentredSums CentreSums(const Sums& s)
{
    QEXCentredSums c;
    if (s.n < 3.0)
        return c;
    c.cuu = s.uu - s.u * s.u / s.n;
    c.cuv = s.uv - s.u * s.v / s.n;
    c.cvv = s.vv - s.v * s.v / s.n;
    c.cud = s.ud - s.u * s.d / s.n;
    c.cvd = s.vd - s.v * s.d / s.n;
    c.det = c.cuu * c.cvv - c.cuv * c.cuv;
    c.bPlane = c.det > 1e-9 * (c.cuu * c.cvv + 1.0);
    return c;
}

// The plane d = plane[0] u + plane[1] v + plane[2] of the sums; false when there are fewer than three
// pixels or they lie on one line.
template <class Sums> bool SolvePlane(const Sums& s, double plane[3])
{
    const QEXCentredSums c = CentreSums(s);
    if (!c.bPlane)
        return false;
    plane[0] = (c.cud * c.cvv - c.cvd * c.cuv) / c.det;
    plane[1] = (c.cvd * c.cuu - c.cud * c.cuv) / c.det;
    plane[2] = (s.d - plane[0] * s.u - plane[1] * s.v) / s.n;
    return true;
}
