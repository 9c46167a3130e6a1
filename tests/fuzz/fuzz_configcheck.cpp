// Arbitrary bytes as a configuration file, checked for its form and for its values against a list
// with every parameter type; the messages go nowhere.
#include "config/qexconfigcheck.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = FuzzFileName("configcheck", ".cfg");
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    if (!sink || !WriteFuzzFile(path, data, size))
        return 0;
    FuzzParameters parameters("PSD.SegmentationType");
    CQEXParameterList* lists[] = {&parameters.list};
    ReportConfigFormat(path.c_str(), sink);
    ReportConfigValues(path.c_str(), lists, 1, sink);
    return 0;
}
