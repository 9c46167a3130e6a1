#include "camera/qexmath.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int SqrtTable[QEX_SQRT_TABLE_SIZE];
int Chi2Table[QEX_CHI2_TABLE_SIZE];

void MulMatVec3(const double A[3][3], const double x[3], double y[3])
{
    for (int i = 0; i < 3; ++i)
        y[i] = A[i][0] * x[0] + A[i][1] * x[1] + A[i][2] * x[2];
}

void SubVec3(const double a[3], const double b[3], double c[3])
{
    for (int i = 0; i < 3; ++i)
        c[i] = a[i] - b[i];
}

void AddMoments(const QEXMoments& m1, const QEXMoments& m2, QEXMoments& m3)
{
    m3.n = m1.n + m2.n;
    for (int i = 0; i < 3; ++i)
        m3.S[i] = m1.S[i] + m2.S[i];
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j)
            m3.M[i][j] = m1.M[i][j] + m2.M[i][j];
    m3.M[1][0] = m3.M[0][1];
    m3.M[2][0] = m3.M[0][2];
    m3.M[2][1] = m3.M[1][2];
}

int RandomInt(int low, int high)
{
    // r takes the generator's values 0..32767: on libraries whose RAND_MAX is larger, its low 15 bits.
    // r * (high - low) exceeds 32 bits for ranges of image-pixel size (32767 * 307199).
    const std::int64_t r = std::rand() % 32768;
    const std::int64_t range = static_cast<std::int64_t>(high) - low;
    return static_cast<int>(low + r * range / 32767);
}

void InitTables()
{
    InitTables(QEX_CHI2_FILE_NAME);
}

void InitTables(const char* chi2FileName)
{
    for (int i = 0; i < QEX_SQRT_TABLE_SIZE; ++i)
        SqrtTable[i] = static_cast<int>(std::floor(std::sqrt(static_cast<double>(i)) + 0.5));

    for (int& entry : Chi2Table)
        entry = 0;
    std::FILE* file = std::fopen(chi2FileName, "r");
    if (!file)
        return;
    for (int i = 0; i < QEX_CHI2_TABLE_SIZE; ++i)
    {
        double x = 0.0;
        double p = 0.0;
        if (std::fscanf(file, "%lf %lf\n", &x, &p) != 2)
            break;
        // A number outside the int range (or not a number) would make the conversion undefined.
        const double level = std::floor(100.0 * p + 0.5);
        if (!(level > -2147483648.0 && level < 2147483647.0))
            break;
        Chi2Table[i] = static_cast<int>(level);
    }
    std::fclose(file);
}

const int* GetSqrtTable()
{
    return SqrtTable;
}
