// Depth values of other sensors and files turned into the Kinect disparities the detector reads, and
// the halving of a frame to the working size. The importer and the library share them, so that a
// frame gives the same disparities whichever way it comes in.
//
// Disparity d relates to depth z in millimetres by d = trunc(2842.5 * (atan(z / 123.6) - 1.1863));
// QEX_NO_DEPTH (2047) marks a pixel without depth.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries of a table over every 16-bit sample value.
constexpr int QEX_SAMPLE_TABLE_SIZE = 65536;

// Kinect disparity of a depth in millimetres; QEX_NO_DEPTH for z <= 0 and for NaN (no depth).
short MillimetresToDisparity(double z);

// The disparity of every 16-bit sample value of an image in which `unitsPerMetre` units make one metre
// (1000 for millimetres): table[value] = MillimetresToDisparity(value * 1000 / unitsPerMetre), one
// conversion per value instead of one per pixel. `table` has QEX_SAMPLE_TABLE_SIZE entries.
void MakeDisparityTable(double unitsPerMetre, short* table);

// A raw Kinect 11-bit disparity sample; values above 2047 become QEX_NO_DEPTH.
inline short ClampDisparity(unsigned value)
{
    return static_cast<short>(value > 2047u ? 2047u : value);
}

// The size of a halved frame: (width + 1) / 2 x (height + 1) / 2.
inline int HalvedSize(int n)
{
    return (n + 1) / 2;
}

// Takes a width x height frame (row-major, `rowStride` elements from row to row) into the working
// image dst, row-major: with step 1 every pixel; with step 2 the frame halved to HalvedSize(width) x
// HalvedSize(height), every second pixel of every second row, starting at (0, 0), no averaging, no
// mirroring. Each taken value goes through `convert` (a sample to its disparity).
template <class T, class Convert>
void SampleFrame(const T* src, int width, int height, std::ptrdiff_t rowStride, int step, short* dst,
                 Convert convert)
{
    const int outW = step == 2 ? HalvedSize(width) : width;
    const int outH = step == 2 ? HalvedSize(height) : height;
    for (int i = 0; i < outH; ++i)
    {
        const T* pRow = src + static_cast<std::ptrdiff_t>(step * i) * rowStride;
        short* pOut = dst + static_cast<std::ptrdiff_t>(i) * outW;
        for (int j = 0; j < outW; ++j)
            pOut[j] = convert(pRow[step * j]);
    }
}
