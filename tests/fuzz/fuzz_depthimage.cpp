// Arbitrary bytes as the grey-level image that stands in for a missing depth text file: the text
// name does not exist, so the loader decodes "<name>.bmp" (by its contents, whatever the format).
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string textName = FuzzFileName("depthimage", "-D.txt");
    static const std::string imageName = FuzzFileName("depthimage", "-D.bmp");
    std::remove(textName.c_str());
    if (WriteFuzzFile(imageName, data, size))
        LoadAndDisplayDepth(textName);
    return 0;
}
