// Arbitrary bytes as one image given to segmira-import. The first byte chooses the file name's
// extension (bits 0-1: ".png", ".pgm", ".tiff", ".bmp") and whether the full size is kept (bit 2);
// the rest is the file. Decoding goes by the contents, so every format reaches every reader.
#include "fuzz_support.h"
#include "qeximport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const char* const extensions[4] = {".png", ".pgm", ".tiff", ".bmp"};
    const std::string path = FuzzFileName("import", extensions[data[0] & 3]);
    const bool bFull = (data[0] & 4) != 0;
    if (!WriteFuzzFile(path, data + 1, size - 1))
        return 0;

    std::vector<short> out;
    int w = 0;
    int h = 0;
    std::string error;
    ImportDepthFile(path, QEX_IMPORT_MILLIMETRES, bFull, out, w, h, error);
    std::remove(path.c_str());
    return 0;
}
