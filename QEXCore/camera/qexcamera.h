// One camera of a calibrated stereo pair: image size, pinhole intrinsics of the rectified image and
// the 3x4 projection matrix [KRect | pRect].
//
// Pinhole model (pixels, u to the right, v downwards; X, Y, Z in the calibration frame's unit):
//   u = uc + fu * X / Z,  v = vc + fv * Y / Z.
// The left camera's Width x Height is the working image size of the whole system.
#pragma once

// An 8-bit single-channel image: width * height bytes, rows one after another.
struct QEXImageDesc
{
    int width = 0;
    int height = 0;
    unsigned char* pData = nullptr; // allocated with std::malloc when bOwnsData is 1
    int bOwnsData = 0;              // 1 when the descriptor releases pData
    int flags = 0;
};

class CQEXCamera
{
  public:
    CQEXCamera() = default;
    virtual ~CQEXCamera();

    CQEXCamera(const CQEXCamera&) = delete;
    CQEXCamera& operator=(const CQEXCamera&) = delete;

    // A camera of a w x h image without a calibration file: its size, that of its input and of its
    // rectified image.
    void SetImageSize(int w, int h)
    {
        Width = w;
        Height = h;
        InputImage.width = w;
        InputImage.height = h;
        RectifiedImage.width = w;
        RectifiedImage.height = h;
    }

    int Width = 0;
    int Height = 0;
    double fu = 0.0; // focal lengths, pixels
    double fv = 0.0;
    double uc = 0.0; // principal point, pixels
    double vc = 0.0;
    double KRect[3][3] = {}; // left 3x3 block of the projection matrix, row by row
    double pRect[3] = {};    // fourth column; unit of the calibration file
    QEXImageDesc InputImage;
    QEXImageDesc RectifiedImage; // its size is the working size the detector reads
};
