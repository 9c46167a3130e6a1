// Arbitrary bytes as a configuration file, checked for its form and for its values against a list
// with every parameter type; the messages go nowhere.
#include "config/qexconfigcheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/segmira-fuzz-configcheck-" + std::to_string(::getpid()) + ".cfg";
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || !sink)
    {
        if (f)
            std::fclose(f);
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    CQEXMem mem;
    mem.Create(1 << 16);
    CQEXParameterList list;
    list.pMem = &mem;
    list.Init();
    int flags = 0, choice = 0, integer = 0;
    double real = 0;
    char* text = nullptr;
    QEXParameter* p = list.AddParam("PSD.SegmentationType", QEX_PARAM_FLAGS, &flags);
    list.AddOption(p, "STRM", 1);
    list.AddOption(p, "PLANAR", 2);
    QEXParameter* c = list.AddParam("PSD.Mode", QEX_PARAM_CHOICE, &choice);
    list.AddOption(c, "A", 1);
    list.AddParam("VS.MemSize", QEX_PARAM_INT, &integer);
    list.AddParam("VS.Real", QEX_PARAM_REAL, &real);
    list.AddParam("VS.ImageFileName", QEX_PARAM_STRING, &text);
    CQEXParameterList* lists[] = {&list};
    ReportConfigFormat(path.c_str(), sink);
    ReportConfigValues(path.c_str(), lists, 1, sink);
    std::free(text);
    return 0;
}
