#include "qexdepthfile.h"

#include "qeximagecheck.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// A message about the file on `pMessages`; none when it is null.
[[gnu::format(printf, 2, 3)]] void Say(std::FILE* pMessages, const char* format, ...)
{
    if (!pMessages)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(pMessages, format, args);
    va_end(args);
}

// The grey-level stand-in: each value is four times the grey level.
int LoadGreyImage(const char* fileName, QEXDepthImage& image, std::FILE* pMessages)
{
    const std::size_t length = std::strlen(fileName);
    if (length < 3)
    {
        Say(pMessages, "Segmira: depth image \"%s\" cannot be opened\n", fileName);
        return 0;
    }
    std::string greyName(fileName, length - 3);
    greyName += "bmp";

    // A missing stand-in keeps the message of old: neither file is there.
    std::FILE* pGrey = std::fopen(greyName.c_str(), "rb");
    if (!pGrey)
    {
        Say(pMessages, "Segmira: depth image \"%s\" cannot be opened, nor can \"%s\" be read\n", fileName,
            greyName.c_str());
        return 0;
    }
    std::fclose(pGrey);
    cv::Mat grey;
    QEXImageFormat format = QEX_IMAGE_UNKNOWN;
    std::string error;
    if (!ReadCheckedImage(greyName, QEX_GREY_STAND_IN_FORMATS, cv::IMREAD_GRAYSCALE, grey, format, error) ||
        grey.type() != CV_8UC1)
    {
        if (error.empty())
            error = "\"" + greyName + "\" does not decode to grey levels";
        Say(pMessages, "Segmira: depth image \"%s\" cannot be opened, and %s\n", fileName, error.c_str());
        return 0;
    }
    if (ResizeDepthImage(image, grey.cols, grey.rows) != 0)
    {
        Say(pMessages, "Segmira: image \"%s\": size %d x %d is not usable\n", greyName.c_str(),
                     grey.cols, grey.rows);
        return 0;
    }
    // Row by row through the image's own step, so every width is exact.
    for (int v = 0; v < grey.rows; ++v)
    {
        const unsigned char* pRow = grey.ptr<unsigned char>(v);
        short* pOut = image.pData + static_cast<std::size_t>(v) * image.width;
        for (int u = 0; u < grey.cols; ++u)
            pOut[u] = static_cast<short>(4 * pRow[u]);
    }
    return 1;
}

// Low 16 bits, as a signed value (40000 becomes -25536).
short DepthValue(int value)
{
    return static_cast<short>(static_cast<unsigned short>(static_cast<unsigned>(value) & 0xFFFFu));
}

// The values of the common form, "-" or nothing, one to nine digits and white space or the end of
// the file after them, read straight from the file's bytes into pOut: many times faster than a
// formatted read per value. At anything else (another sign, a longer number, a character that ends
// no number, the end of the file) the file is left positioned at that value, so the formatted read
// goes on from there with the outcome and message it has always had. Returns the values read.
std::size_t ReadPlainValues(std::FILE* file, short* pOut, std::size_t nPix)
{
    constexpr std::size_t kChunk = 1 << 16;
    // Room left before a refill: more than the longest value the loop takes whole.
    constexpr std::size_t kMargin = 32;
    char buffer[kChunk];
    long offset = std::ftell(file); // file position of buffer[0]
    if (offset < 0)
        return 0;
    std::size_t length = 0;
    std::size_t pos = 0;
    bool bEnd = false;
    std::size_t i = 0;
    // White space as the formatted read takes it; the separators files hold are decided without the
    // locale's table.
    const auto isSpace = [](char c)
    { return c == ' ' || c == '\n' || (!(c >= '0' && c <= '9') && std::isspace(static_cast<unsigned char>(c)) != 0); };
    while (i < nPix)
    {
        if (length - pos < kMargin && !bEnd)
        {
            std::memmove(buffer, buffer + pos, length - pos);
            offset += static_cast<long>(pos);
            length -= pos;
            pos = 0;
            const std::size_t got = std::fread(buffer + length, 1, kChunk - length, file);
            bEnd = got == 0;
            length += got;
        }
        while (pos < length && isSpace(buffer[pos]))
            ++pos;
        if (length - pos < kMargin && !bEnd)
            continue;
        std::size_t p = pos;
        const bool bNegative = p < length && buffer[p] == '-';
        p += bNegative ? 1 : 0;
        const std::size_t digits = p;
        int value = 0;
        // At most nine digits fit an int; a tenth digit stops here and hands the value over.
        while (p < length && p - digits < 9 && buffer[p] >= '0' && buffer[p] <= '9')
            value = value * 10 + (buffer[p++] - '0');
        if (p == digits || (p < length && !isSpace(buffer[p])))
            break;
        pOut[i++] = DepthValue(bNegative ? -value : value);
        pos = p;
    }
    if (i < nPix)
        std::fseek(file, offset + static_cast<long>(pos), SEEK_SET);
    return i;
}
} // namespace

int LoadDepthImage(const char* fileName, QEXDepthImage& image, std::FILE* pMessages)
{
    std::FILE* file = std::fopen(fileName, "r");
    if (!file)
        return LoadGreyImage(fileName, image, pMessages);

    char line[200];
    bool bWidthLine = false;
    while (std::fgets(line, sizeof(line), file))
    {
        if (std::strstr(line, "width"))
        {
            bWidthLine = true;
            break;
        }
    }
    int width = 0;
    int height = 0;
    if (!bWidthLine || std::sscanf(line, "width %d", &width) != 1)
    {
        Say(pMessages, "Segmira: depth image \"%s\": no line \"width N\"\n", fileName);
        std::fclose(file);
        return 0;
    }
    if (std::fscanf(file, "height %d\n", &height) != 1)
    {
        Say(pMessages, "Segmira: depth image \"%s\": no line \"height N\" after the width\n", fileName);
        std::fclose(file);
        return 0;
    }
    // A replaced array holds no earlier frame: whatever the file does not give must still be defined.
    const bool bNewArray = !image.pData || static_cast<std::int64_t>(image.width) * image.height !=
                                               static_cast<std::int64_t>(width) * height;
    if (!IsSaneImageSize(width, height) || ResizeDepthImage(image, width, height) != 0)
    {
        Say(
            pMessages,
            "Segmira: depth image \"%s\": size %d x %d is not usable (positive, at most %lld pixels)\n",
            fileName, width, height, static_cast<long long>(QEX_MAX_IMAGE_PIXELS));
        std::fclose(file);
        return 0;
    }

    const std::size_t nPix = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    int result = 1;
    for (std::size_t i = ReadPlainValues(file, image.pData, nPix); i < nPix; ++i)
    {
        int value = 0;
        if (std::fscanf(file, "%d ", &value) != 1)
        {
            if (std::feof(file))
                Say(pMessages, "Segmira: depth image \"%s\" ends after %zu of %zu values\n", fileName,
                             i, nPix);
            else
                Say(pMessages, "Segmira: depth image \"%s\": value %zu of %zu is not a whole number\n",
                             fileName, i + 1, nPix);
            if (bNewArray)
                std::fill(image.pData + i, image.pData + nPix, QEX_NO_DEPTH);
            result = 0;
            break;
        }
        image.pData[i] = DepthValue(value);
    }
    std::fclose(file);
    return result;
}

int NextFileInSequence(char* fileName, const char* pattern, int limit)
{
    const std::size_t nameLength = std::strlen(fileName);
    const std::size_t patternLength = std::strlen(pattern);
    if (nameLength < patternLength || patternLength < 5)
        return 0;
    // Five digits are all the name has room for.
    if (limit > 99999)
        limit = 99999;
    char* pNumber = fileName + (nameLength - patternLength);

    int n = 0;
    for (int k = 0; k < 5 && pNumber[k] >= '0' && pNumber[k] <= '9'; ++k)
        n = n * 10 + (pNumber[k] - '0');

    for (int i = n + 1; i <= limit; ++i)
    {
        // "%05d" into exactly the five digit places (i <= 99999).
        for (int k = 4, rest = i; k >= 0; --k, rest /= 10)
            pNumber[k] = static_cast<char>('0' + rest % 10);
        if (std::FILE* file = std::fopen(fileName, "r"))
        {
            std::fclose(file);
            return 1;
        }
    }
    return 0;
}

void DepthToDisplay(const QEXDepthImage& image, cv::Mat& display)
{
    display.create(image.height, image.width, CV_8UC3);
    if (!image.pData || image.width <= 0 || image.height <= 0)
        return;

    const std::size_t nPix = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    int min = 2048;
    int max = 0;
    for (std::size_t i = 0; i < nPix; ++i)
    {
        const int value = image.pData[i];
        if (value < 0 || value >= QEX_NO_DEPTH)
            continue;
        if (value < min)
            min = value;
        if (value > max)
            max = value;
    }
    const int range = max - min;

    for (int v = 0; v < image.height; ++v)
    {
        const short* pRow = image.pData + static_cast<std::size_t>(v) * image.width;
        unsigned char* pOut = display.ptr<unsigned char>(v);
        for (int u = 0; u < image.width; ++u, pOut += 3)
        {
            const int value = pRow[u];
            unsigned char grey = 0;
            if (value >= 0 && value < QEX_NO_DEPTH)
                grey = static_cast<unsigned char>(range > 0 ? (value - min) * 191 / range + 64 : 64);
            pOut[0] = grey;
            pOut[1] = grey;
            pOut[2] = grey;
        }
    }
}
