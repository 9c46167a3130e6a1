/*
 * Formats a warning and passes it on as one message, either to a stream or into a fixed text
 * buffer. Both variadic entry points hand their arguments to one helper, which decides by the
 * sink's stream pointer.
 */
#include "config/qexmessages.h"

#include <cstdarg>
#include <cstring>

namespace
{
// Longest single message, bytes; longer ones are cut (every engine message is one or two lines).
constexpr std::size_t kMessageSize = 512;

void ReportTo(CQEXMessages* pMessages, const char* format, std::va_list args)
{
    std::FILE* const pFile = pMessages ? pMessages->pFile : stderr;
    if (pFile)
    {
        std::vfprintf(pFile, format, args);
        return;
    }
    // Reached only with a non-null sink, because a null one has already taken stderr above.
    char line[kMessageSize];
    std::vsnprintf(line, sizeof line, format, args);
    pMessages->Append(line);
}
} // namespace

void CQEXMessages::Report(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    ReportTo(this, format, args);
    va_end(args);
}

void QEXReport(CQEXMessages* pMessages, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    ReportTo(pMessages, format, args);
    va_end(args);
}

void CQEXMessages::Append(const char* pText)
{
    const std::size_t n = std::strlen(pText);
    // The 1 is the terminator: with 2000 bytes held, 47 more characters fit and 48 are dropped
    // whole.
    if (nText + n + 1 > kCapacity)
    {
        ++nDropped;
        return;
    }
    std::memcpy(text + nText, pText, n + 1);
    nText += n;
}

void CQEXMessages::Clear()
{
    nText = 0;
    text[0] = '\0';
    nDropped = 0;
}
