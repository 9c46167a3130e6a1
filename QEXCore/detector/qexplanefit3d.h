// Least-squares planes of point sets from their running moment sums: the 3D plane of points in the
// depth camera frame (millimetres), and the plane d = a*u + b*v + c of (u, v, d) image points.
#pragma once

// Sums of 3-vectors about a reference point (the first one added), so that the centred second
// moments are formed from small numbers: millimetre coordinates thousands away from the origin would
// otherwise lose the plane's thin spread to cancellation.
struct QEXPointMoments
{
    int n = 0;
    double ref[3] = {0.0, 0.0, 0.0};
    double s[3] = {0.0, 0.0, 0.0};                 // sum of (x - ref)
    double ss[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}; // sums of xx, xy, xz, yy, yz, zz about ref

    void Add(const double x[3]);
    // The mean and the covariance (divided by n) of the added vectors; n must be at least 1.
    void MeanAndCovariance(double mean[3], double C[3][3]) const;
};

// Least-squares plane of points in the depth camera frame.
struct QEXPlaneFit3D
{
    bool bValid = false;           // three or more points, not all on one line
    double n[3] = {0.0, 0.0, 0.0}; // unit normal, n . centroid <= 0 (towards the camera centre)
    double dist = 0.0;             // -n . centroid >= 0: the plane's distance from the camera centre, mm
    double rms = 0.0;              // root mean square of n . P + dist over the points, mm
    double centroid[3] = {0.0, 0.0, 0.0}; // mean of the points, mm
};

// The plane through the centroid whose normal is the covariance's eigenvector of the smallest
// eigenvalue (the RMS is the square root of that eigenvalue). Invalid for fewer than three points or
// points on one line.
QEXPlaneFit3D FitPlane3D(const QEXPointMoments& m);

// Least-squares plane d = a*u + b*v + c of (u, v, d) vectors; false (plane untouched) for fewer than
// three vectors or (u, v) on one line.
bool FitDisparityPlane(const QEXPointMoments& m, double plane[3]);

// Eigenvalues w (ascending) and unit eigenvectors (columns of V) of the symmetric matrix A, by cyclic
// Jacobi rotations.
void SymmetricEigen3(const double A[3][3], double w[3], double V[3][3]);
