#include "qeximagecheck.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
std::uint32_t BigEndian32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::int32_t LittleEndian32(const unsigned char* p)
{
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                                     (std::uint32_t(p[3]) << 24));
}

// The next decimal number of a PNM header, skipping white space and "#" comments.
bool NextPnmNumber(const unsigned char* p, std::size_t n, std::size_t& i, long long& value)
{
    for (;;)
    {
        while (i < n && std::isspace(p[i]))
            ++i;
        if (i < n && p[i] == '#')
        {
            while (i < n && p[i] != '\n')
                ++i;
            continue;
        }
        break;
    }
    if (i >= n || !std::isdigit(p[i]))
        return false;
    value = 0;
    while (i < n && std::isdigit(p[i]) && value < (1LL << 40))
        value = value * 10 + (p[i++] - '0');
    return true;
}
} // namespace

bool ReadImageHeaderSize(const std::string& path, long long& width, long long& height)
{
    unsigned char head[512];
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);

    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 24 && std::memcmp(head, kPng, 8) == 0)
    {
        width = BigEndian32(head + 16);
        height = BigEndian32(head + 20);
        return true;
    }
    if (n >= 26 && head[0] == 'B' && head[1] == 'M')
    {
        width = LittleEndian32(head + 18);
        height = LittleEndian32(head + 22);
        if (height < 0)
            height = -height;  // top-down bitmap
        return true;
    }
    if (n >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6')
    {
        std::size_t i = 2;
        return NextPnmNumber(head, n, i, width) && NextPnmNumber(head, n, i, height);
    }
    return false;
}

bool ImageHeaderSizeAcceptable(const std::string& path, long long maxPixels, std::string& error)
{
    long long width = 0;
    long long height = 0;
    if (!ReadImageHeaderSize(path, width, height))
        return true;
    if (width <= 0 || height <= 0 || width > maxPixels || height > maxPixels || width * height > maxPixels)
    {
        error = "\"" + path + "\" declares an image of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, outside 1 to " + std::to_string(maxPixels) + " pixels";
        return false;
    }
    return true;
}
