// A rigid transformation: translation t and rotation R (row by row). As the depth-to-colour pose,
// a colour-camera point is R * (p - t) for a depth-camera point p.
#pragma once

class CQEX3DPose
{
  public:
    CQEX3DPose() = default;
    virtual ~CQEX3DPose() = default;

    double t[3] = {};
    double R[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    // Bookkeeping carried with a pose; nothing in this system reads it.
    unsigned flags = 0;
    int i1 = 0;
    int i2 = 0;
    double s = 1.0;
};
