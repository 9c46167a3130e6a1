// Arbitrary bytes as a depth text file, read over an image of the sample's working size and then
// rendered for display, as the frame loop does with whatever the file left in the image.
#include "qexdepthfile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/segmira-fuzz-depthtext-" + std::to_string(::getpid()) + "-D.txt";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    QEXDepthImage image;
    if (ResizeDepthImage(image, 32, 24) != 0)
        return 0;
    for (int i = 0; i < 32 * 24; ++i)
        image.pData[i] = QEX_NO_DEPTH;
    LoadDepthImage(path.c_str(), image);
    cv::Mat display;
    DepthToDisplay(image, display);
    ReleaseDepthImage(image);
    return 0;
}
