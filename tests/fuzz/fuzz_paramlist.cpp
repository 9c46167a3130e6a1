// Arbitrary bytes as a configuration file, read into a list with every parameter type.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = FuzzFileName("paramlist", ".cfg");
    if (!WriteFuzzFile(path, data, size))
        return 0;
    FuzzParameters parameters("StereoVision.Method");
    parameters.list.Load(path.c_str());
    return 0;
}
