// Shared 3-vector / 3x3-matrix helpers (double, matrices row by row), plane-fitting moments, the
// random integer used by plane sampling, and the start-up lookup tables.
#pragma once

// Sums over accumulated 3-vectors: count, sum S and sum of outer products M (symmetric).
struct QEXMoments
{
    int n = 0;
    double S[3] = {};
    double M[3][3] = {};
};

// y = A * x; y must not overlap x.
void MulMatVec3(const double A[3][3], const double x[3], double y[3]);

// c = a - b element by element (c may be a or b).
void SubVec3(const double a[3], const double b[3], double c[3]);

// m3 = m1 + m2. Only the upper triangle of M is summed; the lower one is mirrored from it, so m3.M
// is symmetric whatever the inputs' lower triangles hold. m3 may be m1 or m2.
void AddMoments(const QEXMoments& m1, const QEXMoments& m2, QEXMoments& m3);

// low + trunc(r * (high - low) / 32767) with r the next value of the process's rand() reduced to
// 0..32767 (rand() % 32768; never seeded, so every run draws the same sequence). The product is formed in 64
// bits. The result lies in low..high; high only for r = 32767.
int RandomInt(int low, int high);

// Entries of the tables below.
constexpr int QEX_SQRT_TABLE_SIZE = 65281; // i = 0..65280
constexpr int QEX_CHI2_TABLE_SIZE = 1201;  // i = 0..1200

// floor(sqrt(i) + 0.5).
extern int SqrtTable[QEX_SQRT_TABLE_SIZE];
// floor(100 * p_i + 0.5), p_i the second number on line i + 1 of the chi-square file; zero where the
// file is missing or short.
extern int Chi2Table[QEX_CHI2_TABLE_SIZE];

// The chi-square file read by InitTables, an ordinary name in the working directory.
inline constexpr const char* QEX_CHI2_FILE_NAME = "C:\\QEX\\chi2cdf3D.dat";

// Fills SqrtTable, then Chi2Table from the chi-square file. A missing or short file leaves the rest
// of Chi2Table zero, silently (nothing reads that table).
void InitTables();

// Same, reading the chi-square table from `chi2FileName`.
void InitTables(const char* chi2FileName);

const int* GetSqrtTable();
