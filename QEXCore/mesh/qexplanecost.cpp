// The plane cost, scalar and in four lanes. Built without contraction (no fused multiply-add): every
// step is one rounded IEEE operation, so the lanes and the scalar code give the same bits.
#include "mesh/qexplanecost.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEX_PLANE_COST_AVX2 1
#endif

namespace
{
// The smallest root of the characteristic polynomial of the points' covariance, before its last
// step: lambda0 - 2 rho cos(acos(ratio) / 3) when bTrig, else lambda0 (see SmallestVariance).
struct QEXSmallestRoot
{
    double lambda0;
    double rho;
    double ratio;
    bool bTrig;
};

// For m.n > 0.
[[gnu::always_inline]] inline QEXSmallestRoot SmallestRootOf(const QEXMoments& m)
{
    // 1. Covariance C = M / n - mean mean^T, upper triangle (a d e / . b f / . . c).
    const double inv = 1.0 / m.n;
    const double mu = m.S[0] * inv, mv = m.S[1] * inv, md = m.S[2] * inv;
    const double a = m.M[0][0] * inv - mu * mu;
    const double b = m.M[1][1] * inv - mv * mv;
    const double c = m.M[2][2] * inv - md * md;
    const double d = m.M[0][1] * inv - mu * mv;
    const double e = m.M[0][2] * inv - mu * md;
    const double f = m.M[1][2] * inv - mv * md;

    // 2. Characteristic polynomial l^3 + c2 l^2 + c1 l + c0: c2 = -trace, c1 = the sum of the
    // principal 2 x 2 minors, c0 = -det.
    const double c2 = -(a + b + c);
    const double c1 = a * b + a * c + b * c - d * d - e * e - f * f;
    const double c0 = -(a * b * c + 2.0 * d * e * f - a * f * f - b * e * e - c * d * d);
    const double q = c1 / 3.0 - c2 * c2 / 9.0;
    const double r = c0 / 2.0 + (c2 * c2 / 27.0 - c1 / 6.0) * c2;

    // The roots of a symmetric matrix are real, so q <= 0 and the discriminant q^3 + r^2 <= 0. Near a
    // double root (points on a line have two zero roots) rounding can push the discriminant above
    // zero, where the one-real-root formula would give the largest root instead; the trigonometric
    // form with its cosine argument clamped to [-1, 1] stays right there. q >= 0 is a triple root.
    // Of the roots -2 rho cos(theta/3), 2 rho cos((pi - theta)/3) and 2 rho cos((theta + pi)/3) (each
    // minus c2/3) the first is the smallest for every theta in [0, pi].
    QEXSmallestRoot root{-c2 / 3.0, 0.0, 0.0, q < 0.0};
    if (root.bTrig)
    {
        root.rho = std::sqrt(-q);
        root.ratio = std::clamp(r / (root.rho * root.rho * root.rho), -1.0, 1.0);
    }
    return root;
}

// 3. Rounding can leave the smallest root slightly negative.
inline double NotBelowZero(double lambda)
{
    return lambda > 0.0 ? lambda : 0.0;
}

// Smallest eigenvalue of the covariance of the summed points (see SmallestPlaneVariance).
inline double SmallestVariance(const QEXMoments& m)
{
    if (m.n <= 0)
        return 0.0;
    const QEXSmallestRoot root = SmallestRootOf(m);
    double lambda = root.lambda0;
    if (root.bTrig)
        lambda -= 2.0 * root.rho * std::cos(std::acos(root.ratio) / 3.0);
    return NotBelowZero(lambda);
}

// The cost of a smallest variance (see PlaneCost), min(floor(10 sqrt(variance) + 0.5), maxCost);
// never decreasing in `variance`. The sum is at least 0.5, where truncation is the floor and the
// comparison with an integer gives the same answer before and after it.
inline int CostOfVariance(double variance, int maxCost)
{
    const double scaled = 10.0 * std::sqrt(variance) + 0.5;
    return scaled < static_cast<double>(maxCost) ? static_cast<int>(scaled) : maxCost;
}

// Half-width of the bracket around CosineOfThirdAngle that holds the library's cos(acos(x) / 3): both
// lie within 1e-15 of the true value (the library's acos and cos are within an ulp or two).
constexpr double QEX_COS_BRACKET = 1e-12;

// Below this argument CosineOfThirdAngle takes its series in sqrt(1 + x): near -1 the root 1/2 of
// 4 y^3 - 3 y + 1 is double, so the steps above it converge slowly, and the value has a square-root
// branch point there.
constexpr double QEX_COS_SERIES_BELOW = -0.9;

// One Halley step towards the root of g(y) = 4 y^3 - 3 y - x.
[[gnu::always_inline]] inline double HalleyStep(double y, double x)
{
    const double g = (4.0 * y * y - 3.0) * y - x;
    const double slope = 12.0 * y * y - 3.0;
    return y - 2.0 * g * slope / (2.0 * slope * slope - 24.0 * g * y);
}

// See CosineOfThirdAngle.
[[gnu::always_inline]] inline double CosineOfThirdAngleOf(double x)
{
    if (x < QEX_COS_SERIES_BELOW)
    {
        // Chebyshev fit on 0 <= s <= 1.01 sqrt(0.1).
        const double s = std::sqrt(1.0 + x);
        return 0.5000000000000001 +
               s * (0.40824829046380595 +
                    s * (-0.05555555554740373 +
                         s * (0.01890038339785291 +
                              s * (-0.008230441884780693 +
                                   s * (0.004042421415106286 +
                                        s * (-0.002132323807277488 +
                                             s * (0.0011726944466244316 +
                                                  s * (-0.0006413406323817544 +
                                                       s * (0.0003053647385453504 +
                                                            s * -8.852454587184266e-05)))))))));
    }
    // The largest root y of 4 y^3 - 3 y = x (the triple-angle formula): two Halley steps from a
    // quartic fit on -0.9 <= x <= 1 (error below 5e-3).
    double y = 0.866304798782265 +
               x * (0.16097862478658947 +
                    x * (-0.04725853088185144 + x * (0.04836457957477714 + x * -0.028988851036670513)));
    y = HalleyStep(y, x);
    return HalleyStep(y, x);
}

// CostOfVariance(SmallestVariance(m)) bit for bit, mostly without acos and cos: the cost does not
// decrease as the cosine falls, so when the costs at both ends of the bracket around
// CosineOfThirdAngle agree, that is the cost the library's cosine gives (every step is one rounded
// IEEE operation: the file is built without contraction); otherwise (about one call in 10^5 on real
// frames) the library decides. Inlined into the merge's updates, which call it for every edge they touch.
[[gnu::always_inline]] inline int PlaneCostOf(const QEXMoments& m, int maxCost)
{
    if (m.n <= 0)
        return CostOfVariance(0.0, maxCost);
    const QEXSmallestRoot root = SmallestRootOf(m);
    if (!root.bTrig)
        return CostOfVariance(NotBelowZero(root.lambda0), maxCost);
    const double scale = 2.0 * root.rho;
    {
        const double y = CosineOfThirdAngleOf(root.ratio);
        const int low = CostOfVariance(NotBelowZero(root.lambda0 - scale * (y + QEX_COS_BRACKET)), maxCost);
        const int high = CostOfVariance(NotBelowZero(root.lambda0 - scale * (y - QEX_COS_BRACKET)), maxCost);
        if (low == high)
            return low;
    }
    return CostOfVariance(NotBelowZero(root.lambda0 - scale * std::cos(std::acos(root.ratio) / 3.0)),
                          maxCost);
}

// The moments record of a sums record (the lower triangle mirrored).
QEXMoments MomentsOfSums(const QEXCostSums& s)
{
    QEXMoments m;
    m.n = static_cast<int>(s.v[QEX_SUM_N]);
    m.S[0] = s.v[QEX_SUM_U];
    m.S[1] = s.v[QEX_SUM_V];
    m.S[2] = s.v[QEX_SUM_D];
    m.M[0][0] = s.v[QEX_SUM_UU];
    m.M[0][1] = m.M[1][0] = s.v[QEX_SUM_UV];
    m.M[0][2] = m.M[2][0] = s.v[QEX_SUM_UD];
    m.M[1][1] = s.v[QEX_SUM_VV];
    m.M[1][2] = m.M[2][1] = s.v[QEX_SUM_VD];
    m.M[2][2] = s.v[QEX_SUM_DD];
    return m;
}

void PlaneCosts4Scalar(const QEXCostSums sums[QEX_PLANE_COST_LANES], int maxCost,
                       int costs[QEX_PLANE_COST_LANES])
{
    for (int i = 0; i < QEX_PLANE_COST_LANES; ++i)
        costs[i] = PlaneCostOf(MomentsOfSums(sums[i]), maxCost);
}

#ifdef QEX_PLANE_COST_AVX2
bool g_bVectors = true;

bool HasAvx2()
{
    static const bool bAvx2 = __builtin_cpu_supports("avx2");
    return bAvx2;
}

// Lane by lane a < b ? x : y with the scalar comparison's answer for NaN (false).
__attribute__((target("avx2"))) inline __m256d SelectLess(__m256d a, __m256d b, __m256d x, __m256d y)
{
    return _mm256_blendv_pd(y, x, _mm256_cmp_pd(a, b, _CMP_LT_OQ));
}

__attribute__((target("avx2"))) inline __m256d Constant(double x)
{
    return _mm256_set1_pd(x);
}

// -x in four lanes: the sign flipped, as the scalar negation flips it (zeros included).
__attribute__((target("avx2"))) inline __m256d Negate(__m256d x)
{
    return _mm256_xor_pd(x, Constant(-0.0));
}

// NotBelowZero in four lanes (NaN gives 0, as there).
__attribute__((target("avx2"))) inline __m256d NotBelowZero4(__m256d x)
{
    return _mm256_and_pd(x, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ));
}

// CostOfVariance in four lanes, as 32-bit integers.
__attribute__((target("avx2"), always_inline)) inline __m128i CostOfVariance4(__m256d variance, __m256d vMaxCost,
                                                               __m128i iMaxCost)
{
    const __m256d scaled =
        _mm256_add_pd(_mm256_mul_pd(Constant(10.0), _mm256_sqrt_pd(variance)), Constant(0.5));
    const __m128i truncated = _mm256_cvttpd_epi32(scaled);
    const __m128i below = _mm256_cvtpd_epi32(_mm256_cmp_pd(scaled, vMaxCost, _CMP_LT_OQ));
    // The comparison's all-ones lanes are NaN and convert to 0x80000000: the sign bit selects.
    return _mm_castps_si128(
        _mm_blendv_ps(_mm_castsi128_ps(iMaxCost), _mm_castsi128_ps(truncated), _mm_castsi128_ps(below)));
}

__attribute__((target("avx2"), always_inline)) inline __m256d HalleyStep4(__m256d y, __m256d x)
{
    const __m256d g = _mm256_sub_pd(
        _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(Constant(4.0), y), y), Constant(3.0)), y), x);
    const __m256d slope = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(Constant(12.0), y), y), Constant(3.0));
    const __m256d num = _mm256_mul_pd(_mm256_mul_pd(Constant(2.0), g), slope);
    const __m256d den = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(Constant(2.0), slope), slope),
                                      _mm256_mul_pd(_mm256_mul_pd(Constant(24.0), g), y));
    return _mm256_sub_pd(y, _mm256_div_pd(num, den));
}

// The series branch of CosineOfThirdAngleOf in four lanes.
__attribute__((target("avx2"), always_inline)) inline __m256d CosineSeries4(__m256d x)
{
    static constexpr double kSeries[] = {0.5000000000000001,    0.40824829046380595,   -0.05555555554740373,
                                         0.01890038339785291,   -0.008230441884780693, 0.004042421415106286,
                                         -0.002132323807277488, 0.0011726944466244316, -0.0006413406323817544,
                                         0.0003053647385453504, -8.852454587184266e-05};
    const __m256d s = _mm256_sqrt_pd(_mm256_add_pd(Constant(1.0), x));
    __m256d series = _mm256_mul_pd(s, Constant(kSeries[10]));
    for (int i = 9; i >= 1; --i)
        series = _mm256_mul_pd(s, _mm256_add_pd(Constant(kSeries[i]), series));
    return _mm256_add_pd(Constant(kSeries[0]), series);
}

// The Halley branch of CosineOfThirdAngleOf in four lanes.
__attribute__((target("avx2"), always_inline)) inline __m256d CosineHalley4(__m256d x)
{
    __m256d y = _mm256_mul_pd(x, Constant(-0.028988851036670513));
    y = _mm256_mul_pd(x, _mm256_add_pd(Constant(0.04836457957477714), y));
    y = _mm256_mul_pd(x, _mm256_add_pd(Constant(-0.04725853088185144), y));
    y = _mm256_mul_pd(x, _mm256_add_pd(Constant(0.16097862478658947), y));
    y = _mm256_add_pd(Constant(0.866304798782265), y);
    return HalleyStep4(HalleyStep4(y, x), x);
}

// CosineOfThirdAngleOf in four lanes: each lane takes its own branch; a branch that no lane takes
// is not computed (most sets of four take only the Halley steps).
__attribute__((target("avx2"), always_inline)) inline __m256d CosineOfThirdAngle4(__m256d x)
{
    const __m256d bSeries = _mm256_cmp_pd(x, Constant(QEX_COS_SERIES_BELOW), _CMP_LT_OQ);
    const int seriesMask = _mm256_movemask_pd(bSeries);
    if (seriesMask == 0)
        return CosineHalley4(x);
    if (seriesMask == 0xF)
        return CosineSeries4(x);
    return _mm256_blendv_pd(CosineHalley4(x), CosineSeries4(x), bSeries);
}

// Four records to one register per sum: three 4 x 4 transposes of the rows r[4 g] ... r[4 g + 3].
__attribute__((target("avx2"), always_inline)) inline void Transpose4(const __m256d rows[12], __m256d col[12])
{
    for (int g = 0; g < 3; ++g)
    {
        const __m256d t0 = _mm256_unpacklo_pd(rows[4 * g], rows[4 * g + 1]);
        const __m256d t1 = _mm256_unpackhi_pd(rows[4 * g], rows[4 * g + 1]);
        const __m256d t2 = _mm256_unpacklo_pd(rows[4 * g + 2], rows[4 * g + 3]);
        const __m256d t3 = _mm256_unpackhi_pd(rows[4 * g + 2], rows[4 * g + 3]);
        col[4 * g] = _mm256_permute2f128_pd(t0, t2, 0x20);
        col[4 * g + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        col[4 * g + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        col[4 * g + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
}

// PlaneCostOf in four lanes of the sums col[QEX_SUM_N ...]; a lane whose bracket does not decide (or
// whose count is not positive) is left to scalar(i), which returns its PlaneCostOf.
template <class Scalar>
__attribute__((target("avx2"), always_inline)) inline void CostsOfColumns4(const __m256d col[12], int maxCost,
                                                           int costs[QEX_PLANE_COST_LANES], Scalar scalar)
{
    // 1. SmallestRootOf, operation for operation.
    const __m256d inv = _mm256_div_pd(Constant(1.0), col[QEX_SUM_N]);
    const __m256d mu = _mm256_mul_pd(col[QEX_SUM_U], inv);
    const __m256d mv = _mm256_mul_pd(col[QEX_SUM_V], inv);
    const __m256d md = _mm256_mul_pd(col[QEX_SUM_D], inv);
    const __m256d a = _mm256_sub_pd(_mm256_mul_pd(col[QEX_SUM_UU], inv), _mm256_mul_pd(mu, mu));
    const __m256d b = _mm256_sub_pd(_mm256_mul_pd(col[QEX_SUM_VV], inv), _mm256_mul_pd(mv, mv));
    const __m256d c = _mm256_sub_pd(_mm256_mul_pd(col[QEX_SUM_DD], inv), _mm256_mul_pd(md, md));
    const __m256d d = _mm256_sub_pd(_mm256_mul_pd(col[QEX_SUM_UV], inv), _mm256_mul_pd(mu, mv));
    const __m256d e = _mm256_sub_pd(_mm256_mul_pd(col[QEX_SUM_UD], inv), _mm256_mul_pd(mu, md));
    const __m256d f = _mm256_sub_pd(_mm256_mul_pd(col[QEX_SUM_VD], inv), _mm256_mul_pd(mv, md));
    const __m256d zero = _mm256_setzero_pd();

    const __m256d c2 = Negate(_mm256_add_pd(_mm256_add_pd(a, b), c));
    __m256d c1 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, b), _mm256_mul_pd(a, c)), _mm256_mul_pd(b, c));
    c1 = _mm256_sub_pd(_mm256_sub_pd(_mm256_sub_pd(c1, _mm256_mul_pd(d, d)), _mm256_mul_pd(e, e)),
                       _mm256_mul_pd(f, f));
    __m256d det = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a, b), c),
                                _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(Constant(2.0), d), e), f));
    det = _mm256_sub_pd(det, _mm256_mul_pd(_mm256_mul_pd(a, f), f));
    det = _mm256_sub_pd(det, _mm256_mul_pd(_mm256_mul_pd(b, e), e));
    det = _mm256_sub_pd(det, _mm256_mul_pd(_mm256_mul_pd(c, d), d));
    const __m256d c0 = Negate(det);
    const __m256d c2c2 = _mm256_mul_pd(c2, c2);
    const __m256d q = _mm256_sub_pd(_mm256_div_pd(c1, Constant(3.0)), _mm256_div_pd(c2c2, Constant(9.0)));
    const __m256d r = _mm256_add_pd(
        _mm256_mul_pd(c0, Constant(0.5)), // c0 / 2 exactly
        _mm256_mul_pd(_mm256_sub_pd(_mm256_div_pd(c2c2, Constant(27.0)), _mm256_div_pd(c1, Constant(6.0))),
                      c2));
    const __m256d lambda0 = _mm256_div_pd(Negate(c2), Constant(3.0));
    const __m256d bTrig = _mm256_cmp_pd(q, zero, _CMP_LT_OQ);
    const __m256d rho = _mm256_sqrt_pd(Negate(q));
    __m256d ratio = _mm256_div_pd(r, _mm256_mul_pd(_mm256_mul_pd(rho, rho), rho));
    // std::clamp(ratio, -1, 1): a NaN stays NaN.
    ratio = SelectLess(ratio, Constant(-1.0), Constant(-1.0), ratio);
    ratio = SelectLess(Constant(1.0), ratio, Constant(1.0), ratio);

    // 2. PlaneCostOf's bracket; without the trigonometric form the cost of lambda0.
    const __m256d vMaxCost = _mm256_set1_pd(static_cast<double>(maxCost));
    const __m128i iMaxCost = _mm_set1_epi32(maxCost);
    const __m256d scale = _mm256_mul_pd(Constant(2.0), rho);
    const __m256d y = CosineOfThirdAngle4(ratio);
    const __m128i low =
        CostOfVariance4(NotBelowZero4(_mm256_sub_pd(
                            lambda0, _mm256_mul_pd(scale, _mm256_add_pd(y, Constant(QEX_COS_BRACKET))))),
                        vMaxCost, iMaxCost);
    const __m128i high =
        CostOfVariance4(NotBelowZero4(_mm256_sub_pd(
                            lambda0, _mm256_mul_pd(scale, _mm256_sub_pd(y, Constant(QEX_COS_BRACKET))))),
                        vMaxCost, iMaxCost);
    const int trigMask = _mm256_movemask_pd(bTrig);
    const int countMask = _mm256_movemask_pd(_mm256_cmp_pd(col[QEX_SUM_N], zero, _CMP_GT_OQ));
    const int sameMask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(low, high)));
    if ((trigMask & countMask & sameMask) == 0xF)
    {
        // The common case: every lane decided by its bracket.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(costs), low);
        return;
    }
    alignas(16) int lowCosts[QEX_PLANE_COST_LANES];
    alignas(16) int highCosts[QEX_PLANE_COST_LANES];
    _mm_store_si128(reinterpret_cast<__m128i*>(lowCosts), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(highCosts), high);
    alignas(16) int plainCosts[QEX_PLANE_COST_LANES] = {};
    if (trigMask != 0xF)
        _mm_store_si128(reinterpret_cast<__m128i*>(plainCosts),
                        CostOfVariance4(NotBelowZero4(lambda0), vMaxCost, iMaxCost));
    for (int i = 0; i < QEX_PLANE_COST_LANES; ++i)
    {
        if (!(countMask >> i & 1))
            costs[i] = CostOfVariance(0.0, maxCost);
        else if (!(trigMask >> i & 1))
            costs[i] = plainCosts[i];
        else if (lowCosts[i] == highCosts[i])
            costs[i] = lowCosts[i];
        else
            costs[i] = scalar(i);
    }
}

__attribute__((target("avx2"))) void PlaneCosts4Avx2(const QEXCostSums sums[QEX_PLANE_COST_LANES],
                                                     int maxCost, int costs[QEX_PLANE_COST_LANES])
{
    __m256d rows[12];
    __m256d col[12];
    for (int g = 0; g < 3; ++g)
    {
        rows[4 * g] = _mm256_loadu_pd(&sums[0].v[4 * g]);
        rows[4 * g + 1] = _mm256_loadu_pd(&sums[1].v[4 * g]);
        rows[4 * g + 2] = _mm256_loadu_pd(&sums[2].v[4 * g]);
        rows[4 * g + 3] = _mm256_loadu_pd(&sums[3].v[4 * g]);
    }
    Transpose4(rows, col);
    CostsOfColumns4(col, maxCost, costs, [&](int i) { return PlaneCostOf(MomentsOfSums(sums[i]), maxCost); });
}

// The unions' sums are added in the registers, entry by entry as AddCostSums adds them.
__attribute__((target("avx2"))) void UnionCosts4Avx2(const QEXCostSums* const a[QEX_PLANE_COST_LANES],
                                                     const QEXCostSums* const b[QEX_PLANE_COST_LANES],
                                                     int maxCost, int costs[QEX_PLANE_COST_LANES])
{
    __m256d rows[12];
    __m256d col[12];
    const double* const a0 = a[0]->v;
    const double* const a1 = a[1]->v;
    const double* const a2 = a[2]->v;
    const double* const a3 = a[3]->v;
    const double* const b0 = b[0]->v;
    const double* const b1 = b[1]->v;
    const double* const b2 = b[2]->v;
    const double* const b3 = b[3]->v;
    for (int g = 0; g < 12; g += 4)
    {
        rows[g] = _mm256_add_pd(_mm256_loadu_pd(a0 + g), _mm256_loadu_pd(b0 + g));
        rows[g + 1] = _mm256_add_pd(_mm256_loadu_pd(a1 + g), _mm256_loadu_pd(b1 + g));
        rows[g + 2] = _mm256_add_pd(_mm256_loadu_pd(a2 + g), _mm256_loadu_pd(b2 + g));
        rows[g + 3] = _mm256_add_pd(_mm256_loadu_pd(a3 + g), _mm256_loadu_pd(b3 + g));
    }
    Transpose4(rows, col);
    CostsOfColumns4(col, maxCost, costs,
                    [&](int i)
                    {
                        QEXCostSums sum;
                        AddCostSums(*a[i], *b[i], sum);
                        return PlaneCostOf(MomentsOfSums(sum), maxCost);
                    });
}
#endif
} // namespace

QEXCostSums CostSumsOf(const QEXMoments& m)
{
    return QEXCostSums{{static_cast<double>(m.n), m.S[0], m.S[1], m.S[2], m.M[0][0], m.M[0][1], m.M[0][2],
                         m.M[1][1], m.M[1][2], m.M[2][2], 0.0, 0.0}};
}

double SmallestPlaneVariance(const QEXMoments& m)
{
    return SmallestVariance(m);
}

double CosineOfThirdAngle(double x)
{
    return CosineOfThirdAngleOf(x);
}

int PlaneCost(const QEXMoments& m, int maxCost)
{
    return PlaneCostOf(m, maxCost);
}

void PlaneCosts4(const QEXCostSums sums[QEX_PLANE_COST_LANES], int maxCost, int costs[QEX_PLANE_COST_LANES])
{
#ifdef QEX_PLANE_COST_AVX2
    if (g_bVectors && HasAvx2())
    {
        PlaneCosts4Avx2(sums, maxCost, costs);
        return;
    }
#endif
    PlaneCosts4Scalar(sums, maxCost, costs);
}

void UnionCosts4(const QEXCostSums* const a[QEX_PLANE_COST_LANES], const QEXCostSums* const b[QEX_PLANE_COST_LANES],
                 int maxCost, int costs[QEX_PLANE_COST_LANES])
{
#ifdef QEX_PLANE_COST_AVX2
    if (g_bVectors && HasAvx2())
    {
        UnionCosts4Avx2(a, b, maxCost, costs);
        return;
    }
#endif
    QEXCostSums sums[QEX_PLANE_COST_LANES];
    for (int i = 0; i < QEX_PLANE_COST_LANES; ++i)
        AddCostSums(*a[i], *b[i], sums[i]);
    PlaneCosts4Scalar(sums, maxCost, costs);
}

bool SetPlaneCostVectors(bool bOn)
{
#ifdef QEX_PLANE_COST_AVX2
    const bool bWas = g_bVectors;
    g_bVectors = bOn;
    return bWas;
#else
    (void)bOn;
    return false;
#endif
}
