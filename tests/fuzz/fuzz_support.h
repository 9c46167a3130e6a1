// What the fuzz targets share: the input written to a file of the process's own, a parameter list with
// every parameter type, and a depth image read the way the frame loop reads it.
#pragma once

#include "config/qexparameterlist.h"
#include "qexdepthfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// "/tmp/segmira-fuzz-<what>-<pid><suffix>", so parallel fuzzing processes never share a file.
inline std::string FuzzFileName(const char* what, const char* suffix)
{
    return "/tmp/segmira-fuzz-" + std::string(what) + "-" + std::to_string(::getpid()) + suffix;
}

// False when the file cannot be written (the input is then skipped).
inline bool WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    return true;
}

// A list holding one parameter of each type; its targets live in the record.
struct FuzzParameters
{
    explicit FuzzParameters(const char* flagsKey)
    {
        mem.Create(1 << 16);
        list.pMem = &mem;
        list.Init();
        QEXParameter* p = list.AddParam(flagsKey, QEX_PARAM_FLAGS, &flags);
        list.AddOption(p, "KINECT", 8);
        list.AddOption(p, "STRM", 1);
        list.AddOption(p, "PLANAR", 2);
        QEXParameter* c = list.AddParam("PSD.Mode", QEX_PARAM_CHOICE, &choice);
        list.AddOption(c, "A", 1);
        list.AddParam("VS.MemSize", QEX_PARAM_INT, &integer);
        list.AddParam("VS.Real", QEX_PARAM_REAL, &real);
        list.AddParam("VS.ImageFileName", QEX_PARAM_STRING, &text);
    }
    ~FuzzParameters() { std::free(text); }

    CQEXMem mem;
    CQEXParameterList list;
    int flags = 1, choice = 0, integer = 0;
    double real = 0;
    char* text = nullptr;
};

// Loads `textName` over a small image holding no depth and renders it for display, as the frame loop
// does with whatever the file left in the image.
inline void LoadAndDisplayDepth(const std::string& textName)
{
    QEXDepthImage image;
    if (ResizeDepthImage(image, 32, 24) != 0)
        return;
    for (int i = 0; i < 32 * 24; ++i)
        image.pData[i] = QEX_NO_DEPTH;
    LoadDepthImage(textName.c_str(), image);
    cv::Mat display;
    DepthToDisplay(image, display);
    ReleaseDepthImage(image);
}
