// Arbitrary bytes as a configuration file, read into a list with every parameter type.
#include "config/qexparameterlist.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/segmira-fuzz-paramlist-" + std::to_string(::getpid()) + ".cfg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    CQEXMem mem;
    mem.Create(1 << 16);
    CQEXParameterList list;
    list.pMem = &mem;
    list.Init();
    int flags = 1, choice = 0, integer = 0;
    double real = 0;
    char* text = nullptr;
    QEXParameter* p = list.AddParam("StereoVision.Method", QEX_PARAM_FLAGS, &flags);
    list.AddOption(p, "KINECT", 8);
    QEXParameter* c = list.AddParam("PSD.Mode", QEX_PARAM_CHOICE, &choice);
    list.AddOption(c, "A", 1);
    list.AddParam("VS.MemSize", QEX_PARAM_INT, &integer);
    list.AddParam("VS.Real", QEX_PARAM_REAL, &real);
    list.AddParam("VS.ImageFileName", QEX_PARAM_STRING, &text);
    list.Load(path.c_str());
    std::free(text);
    return 0;
}
