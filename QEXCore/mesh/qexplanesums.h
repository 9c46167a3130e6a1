// The least-squares plane d = a u + b v + c of pixel sums, shared by the steps that fit planes to
// segments' pixels from their own sums (the refinement, the joining and the border competition).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Moment sums of a set of pixels in (u, v, d): pixel column u, row v, disparity d. The terms are
// integers, and so are their sums, which doubles hold exactly below 2^53 (an image of up to
// 4096 x 4096 pixels with disparities below 32768 stays under 2^51 in every sum but dd, which stays
// under 2^53 up to 2^23 pixels): the order in which pixels are added does not change them.
struct QEXPlaneSums
{
    double n, u, v, d, uu, uv, ud, vv, vd, dd;

    void Add(const QEXPlaneSums& o)
    {
        n += o.n;
        u += o.u;
        v += o.v;
        d += o.d;
        uu += o.uu;
        uv += o.uv;
        ud += o.ud;
        vv += o.vv;
        vd += o.vd;
        dd += o.dd;
    }
};

// Adds (sign +1) or removes (sign -1) pixel (u, v) of disparity d. Every term is an integer and so
// is every sum: taking a pixel out again leaves the sums as if it had never been added, and adding
// pixels one by one gives the sums QEXRowRun gives.
inline void AddPlanePixel(QEXPlaneSums& s, double sign, double u, double v, double d)
{
    s.n += sign;
    s.u += sign * u;
    s.v += sign * v;
    s.d += sign * d;
    s.uu += sign * u * u;
    s.uv += sign * u * v;
    s.ud += sign * u * d;
    s.vv += sign * v * v;
    s.vd += sign * v * d;
    s.dd += sign * d * d;
}

// Sums of consecutive pixels of one row v and one set, in 64-bit integers, added to the set's
// QEXPlaneSums once per run.
struct QEXRowRun
{
    std::int64_t n = 0, u = 0, uu = 0, d = 0, ud = 0, dd = 0;

    void Add(std::int64_t pu, std::int64_t pd)
    {
        ++n;
        u += pu;
        uu += pu * pu;
        d += pd;
        ud += pu * pd;
        dd += pd * pd;
    }

    // Add without a branch: the pixel counts when on is 1, not when it is 0.
    void AddIf(std::int64_t on, std::int64_t pu, std::int64_t pd)
    {
        const std::int64_t ou = on * pu, od = on * pd;
        n += on;
        u += ou;
        uu += ou * pu;
        d += od;
        ud += ou * pd;
        dd += od * pd;
    }

    // Adds the run, of row v, to s and empties it.
    void MoveTo(QEXPlaneSums& s, std::int64_t v)
    {
        s.n += static_cast<double>(n);
        s.u += static_cast<double>(u);
        s.v += static_cast<double>(n * v);
        s.d += static_cast<double>(d);
        s.uu += static_cast<double>(uu);
        s.uv += static_cast<double>(u * v);
        s.ud += static_cast<double>(ud);
        s.vv += static_cast<double>(n * v * v);
        s.vd += static_cast<double>(d * v);
        s.dd += static_cast<double>(dd);
        *this = QEXRowRun{};
    }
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

// The residual of pixel (u, v) of disparity d from the plane d = plane[0] u + plane[1] v + plane[2],
// always summed in this order, so that every step that tests a pixel against a plane gets the same bits.
inline double PlaneResidual(const double plane[3], int u, int v, int d)
{
    return d - (plane[0] * u + plane[1] * v + plane[2]);
}

// The sum of the squared residuals d - (a u + b v + c) over the pixels of s, expanded in its moments
// (0 where rounding takes it below).
inline double PlaneSquaredResiduals(const QEXPlaneSums& s, const double plane[3])
{
    const double a = plane[0], b = plane[1], c = plane[2];
    const double rss = s.dd + a * a * s.uu + b * b * s.vv + c * c * s.n - 2.0 * a * s.ud - 2.0 * b * s.vd -
                       2.0 * c * s.d + 2.0 * a * b * s.uv + 2.0 * a * c * s.u + 2.0 * b * c * s.v;
    return std::max(rss, 0.0);
}

// Whether the plane's three coefficients are numbers (a plane that could not be fitted is NaN).
inline bool FinitePlane(const double plane[3])
{
    return std::isfinite(plane[0]) && std::isfinite(plane[1]) && std::isfinite(plane[2]);
}
