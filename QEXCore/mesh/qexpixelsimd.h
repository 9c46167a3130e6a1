// Sixteen pixels at a time over the label and disparity images (SSE2), for the steps after the
// grouping that pass over every pixel. Comparison results are bytes of 0 or 0xff, byte i for pixel i.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

// Sixteen bytes from p, any alignment.
template <class T> inline __m128i Load16(const T* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// How many of the sixteen bytes of a comparison's result are set.
inline int SetBytes(__m128i mask)
{
    const __m128i sums = _mm_sad_epu8(_mm_and_si128(mask, _mm_set1_epi8(1)), _mm_setzero_si128());
    return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

// How many bits of a 16-bit mask are set, in a few instructions (without the popcount instruction,
// which the baseline x86-64 target lacks, the builtin is a library call).
inline int CountBits16(unsigned m)
{
    m = m - ((m >> 1) & 0x5555u);
    m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
    m = (m + (m >> 4)) & 0x0f0fu;
    return static_cast<int>((m + (m >> 8)) & 0x1fu);
}

// Byte i set when pL[i] == k, i < 16.
inline __m128i LabelBytes(const int* pL, int k)
{
    const __m128i vk = _mm_set1_epi32(k);
    return _mm_packs_epi16(_mm_packs_epi32(_mm_cmpeq_epi32(Load16(pL), vk), _mm_cmpeq_epi32(Load16(pL + 4), vk)),
                           _mm_packs_epi32(_mm_cmpeq_epi32(Load16(pL + 8), vk), _mm_cmpeq_epi32(Load16(pL + 12), vk)));
}

// Whether pL[0 .. 15] all equal k.
inline bool SameLabel(const int* pL, int k)
{
    const __m128i vk = _mm_set1_epi32(k);
    const __m128i eq = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(Load16(pL), vk), _mm_cmpeq_epi32(Load16(pL + 4), vk)),
                                     _mm_and_si128(_mm_cmpeq_epi32(Load16(pL + 8), vk), _mm_cmpeq_epi32(Load16(pL + 12), vk)));
    return _mm_movemask_epi8(eq) == 0xffff;
}

// Bit i set when pA[i] != pB[i], i < 16.
inline unsigned ChangeBits(const int* pA, const int* pB)
{
    const __m128i eq0 = _mm_cmpeq_epi32(Load16(pA), Load16(pB));
    const __m128i eq1 = _mm_cmpeq_epi32(Load16(pA + 4), Load16(pB + 4));
    const __m128i eq2 = _mm_cmpeq_epi32(Load16(pA + 8), Load16(pB + 8));
    const __m128i eq3 = _mm_cmpeq_epi32(Load16(pA + 12), Load16(pB + 12));
    const __m128i eq = _mm_packs_epi16(_mm_packs_epi32(eq0, eq1), _mm_packs_epi32(eq2, eq3));
    return ~static_cast<unsigned>(_mm_movemask_epi8(eq)) & 0xffffu;
}

// Byte i set when pL[i] < 0 (no segment), i < 16.
inline __m128i UnlabelledBytes(const int* pL)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_packs_epi16(_mm_packs_epi32(_mm_cmplt_epi32(Load16(pL), zero), _mm_cmplt_epi32(Load16(pL + 4), zero)),
                           _mm_packs_epi32(_mm_cmplt_epi32(Load16(pL + 8), zero), _mm_cmplt_epi32(Load16(pL + 12), zero)));
}

// Byte i set when pD[i] lies outside [lo, hi], i < 16.
inline __m128i OutsideBytes(const short* pD, short lo, short hi)
{
    const __m128i vLo = _mm_set1_epi16(lo);
    const __m128i vHi = _mm_set1_epi16(hi);
    const __m128i d0 = Load16(pD);
    const __m128i d1 = Load16(pD + 8);
    return _mm_packs_epi16(_mm_or_si128(_mm_cmplt_epi16(d0, vLo), _mm_cmpgt_epi16(d0, vHi)),
                           _mm_or_si128(_mm_cmplt_epi16(d1, vLo), _mm_cmpgt_epi16(d1, vHi)));
}
#endif
