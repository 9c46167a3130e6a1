/*
 * Converts millimetre depths to Kinect disparities, singly or as a table over all 16-bit samples.
 */
#include "camera/qexdepthunits.h"

#include "camera/qexstereovision.h"

#include <cmath>

short MillimetresToDisparity(double z)
{
    // Written negated because NaN fails every comparison.
    if (!(z > 0.0))
        return QEX_NO_DEPTH;
    return static_cast<short>(2842.5 * (std::atan(z / 123.6) - 1.1863));
}

void MakeDisparityTable(double unitsPerMetre, short* table)
{
    const double mmPerUnit = 1000.0 / unitsPerMetre;
    for (int value = 0; value < QEX_SAMPLE_TABLE_SIZE; ++value)
        table[value] = MillimetresToDisparity(value * mmPerUnit);
}
