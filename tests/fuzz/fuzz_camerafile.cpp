// Arbitrary bytes as a stereo calibration file, read into two cameras; a file that reads is then
// taken through the start-up that sizes the depth image from it.
#include "camera/qexstereovision.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = FuzzFileName("camerafile", ".calib");
    if (!WriteFuzzFile(path, data, size))
        return 0;

    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    stereo.LeftCamera = &left;
    stereo.RightCamera = &right;
    stereo.Method = QEX_SVS_WARP | QEX_KINECT;
    if (stereo.LoadCameraFile(path.c_str()) == 0)
        stereo.Init();
    return 0;
}
