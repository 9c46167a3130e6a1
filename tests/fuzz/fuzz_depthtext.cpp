// Arbitrary bytes as a depth text file, read over an image of the sample's working size and then
// rendered for display, as the frame loop does with whatever the file left in the image.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = FuzzFileName("depthtext", "-D.txt");
    if (WriteFuzzFile(path, data, size))
        LoadAndDisplayDepth(path);
    return 0;
}
