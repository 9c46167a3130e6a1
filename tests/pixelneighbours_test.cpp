// Pixel walking helpers of the steps after the grouping (mesh/qexpixelneighbours.h).
#include "mesh/qexpixelneighbours.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace
{
// The row by multiplication is p / w for every pixel, where a row starts, where it ends and far
// beyond any image, where the product falls furthest short.
TEST(RowDivider, GivesTheRowOfEveryPixel)
{
    const int widths[] = {1, 2, 3, 7, 320, 512, 564, 640, 4095, 4096, 65535, 1 << 20, INT_MAX};
    for (const int w : widths)
    {
        SCOPED_TRACE("width " + std::to_string(w));
        const QEXRowDivider rows(w);
        // The first rows and the last rows below 2^31, each at its first pixel and either side.
        const long long nLast = INT_MAX / w;
        for (long long v = 0; v <= nLast; v = v + 1 == 2000 && nLast > 4000 ? nLast - 2000 : v + 1)
        {
            for (long long p = v * w - 1; p <= v * w + 1; ++p)
            {
                if (p >= 0 && p <= INT_MAX)
                {
                    ASSERT_EQ(rows.Row(static_cast<int>(p)), static_cast<int>(p / w)) << "pixel " << p;
                }
            }
        }
        for (int p = INT_MAX; p > INT_MAX - 5000; --p)
            ASSERT_EQ(rows.Row(p), p / w) << "pixel " << p;
    }
}
} // namespace
