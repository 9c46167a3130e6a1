// Arbitrary bytes as the grey-level image that stands in for a missing depth text file: the text
// name does not exist, so the loader decodes "<name>.bmp" (by its contents, whatever the format).
#include "qexdepthfile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string stem = "/tmp/segmira-fuzz-depthimage-" + std::to_string(::getpid()) + "-D.";
    static const std::string textName = stem + "txt";
    static const std::string imageName = stem + "bmp";
    std::remove(textName.c_str());
    std::FILE* f = std::fopen(imageName.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    QEXDepthImage image;
    if (ResizeDepthImage(image, 32, 24) != 0)
        return 0;
    for (int i = 0; i < 32 * 24; ++i)
        image.pData[i] = QEX_NO_DEPTH;
    LoadDepthImage(textName.c_str(), image);
    cv::Mat display;
    DepthToDisplay(image, display);
    ReleaseDepthImage(image);
    return 0;
}
