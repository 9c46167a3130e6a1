#include "config/qexconfigcheck.h"

#include "camera/qexstereovision.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Pieces of a line as the reader gets them (fgets into 200 bytes), with the bytes counted, so that
// zero bytes are seen as well.
constexpr int kPieceSize = 200;

class ConfigLines
{
  public:
    explicit ConfigLines(const char* fileName) : file(std::fopen(fileName, "rb")) {}
    ~ConfigLines()
    {
        if (file)
            std::fclose(file);
    }
    ConfigLines(const ConfigLines&) = delete;
    ConfigLines& operator=(const ConfigLines&) = delete;

    bool IsOpen() const { return file != nullptr; }

    // The next piece: at most 199 bytes, up to and including a line feed. False at the end.
    bool Next()
    {
        bLineStart = bLineEnded;
        if (bLineStart)
            ++lineNo;
        nBytes = 0;
        int c = EOF;
        while (nBytes < kPieceSize - 1 && (c = std::fgetc(file)) != EOF)
        {
            piece[nBytes++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        piece[nBytes] = '\0';
        if (nBytes == 0)
            return false;
        bLineEnded = piece[nBytes - 1] == '\n';
        if (!bLineEnded)
        {
            // The line goes on unless the file ends here.
            const int next = std::fgetc(file);
            if (next == EOF)
                bLineEnded = true;
            else
                std::ungetc(next, file);
        }
        return true;
    }

    char piece[kPieceSize] = {};
    int nBytes = 0;
    int lineNo = 0;          // line of the current piece, from 1
    bool bLineStart = false; // the piece begins a line (otherwise it continues a long one)
    bool bLineEnded = true;  // the piece ends its line

  private:
    std::FILE* file;
};

class Reporter
{
  public:
    Reporter(const char* fileName, std::FILE* err) : fileName(fileName), err(err) {}

    // One problem; lineNo 0 for the file as a whole.
    __attribute__((format(printf, 3, 4))) void operator()(int lineNo, const char* format, ...)
    {
        ++nProblems;
        if (nProblems > QEX_CONFIG_MAX_MESSAGES)
            return;
        if (lineNo > 0)
            std::fprintf(err, "Segmira: configuration file \"%s\", line %d: ", fileName, lineNo);
        else
            std::fprintf(err, "Segmira: configuration file \"%s\": ", fileName);
        va_list args;
        va_start(args, format);
        std::vfprintf(err, format, args);
        va_end(args);
        std::fputc('\n', err);
    }

    int Finish() const
    {
        if (nProblems > QEX_CONFIG_MAX_MESSAGES)
            std::fprintf(err, "Segmira: configuration file \"%s\": %d further problems not shown\n", fileName,
                         nProblems - QEX_CONFIG_MAX_MESSAGES);
        return nProblems;
    }

  private:
    const char* fileName;
    std::FILE* err;
    int nProblems = 0;
};

bool IsBlank(const char* text)
{
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n')
            return false;
    return true;
}

// Bytes below the space other than tab, carriage return and line feed, and DEL, are no text.
bool HasNonText(const char* bytes, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
            return true;
    }
    return false;
}

// File text fit for a message: at most 60 characters, bytes other than printable ASCII as '?', and
// "..." when cut.
struct Quoted
{
    explicit Quoted(const char* text)
    {
        std::size_t n = 0;
        for (; text[n] && n < 60; ++n)
        {
            const unsigned char c = static_cast<unsigned char>(text[n]);
            buffer[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        if (text[n])
            for (int k = 0; k < 3; ++k)
                buffer[n++] = '.';
        buffer[n] = '\0';
    }
    const char* c_str() const { return buffer; }
    char buffer[64];
};

// "A, B, C" of a flags or choice parameter, cut to fit `size` bytes.
void OptionWords(const QEXParameter* p, char* text, std::size_t size)
{
    text[0] = '\0';
    std::size_t used = 0;
    for (QEXChainElement* e = p->pOptions->pFirst; e && used + 1 < size; e = e->pNext)
    {
        const QEXOption* o = static_cast<const QEXOption*>(e->Record());
        const int n = std::snprintf(text + used, size - used, "%s\"%s\"", used ? ", " : "", o->word);
        if (n < 0)
            break;
        used += static_cast<std::size_t>(n);
    }
}
} // namespace

std::string ConfigValueProblem(const char* key, const char* value, CQEXParameterList* const* ppLists, int nLists,
                               QEXParameter** ppFound)
{
    QEXParameter* p = nullptr;
    for (int i = 0; i < nLists && !p; ++i)
        p = ppLists[i]->Find(key);
    if (ppFound)
        *ppFound = p;
    char message[320];
    message[0] = '\0';
    if (!p)
    {
        std::snprintf(message, sizeof message, "unknown key \"%s\"", Quoted(key).c_str());
        return message;
    }
    switch (p->type)
    {
    case QEX_PARAM_FLAGS:
    case QEX_PARAM_CHOICE:
    {
        bool bKnown = false;
        for (QEXChainElement* e = p->pOptions->pFirst; e && !bKnown; e = e->pNext)
            bKnown = std::strcmp(static_cast<const QEXOption*>(e->Record())->word, value) == 0;
        if (!bKnown)
        {
            char words[160];
            OptionWords(p, words, sizeof words);
            std::snprintf(message, sizeof message, "\"%s\" is not a value of \"%s\" (values: %s)",
                          Quoted(value).c_str(), key, words);
        }
        break;
    }
    case QEX_PARAM_INT:
    {
        int number = 0;
        if (std::sscanf(value, "%d", &number) != 1)
            std::snprintf(message, sizeof message, "\"%s\" needs a whole number, not \"%s\"", key,
                          Quoted(value).c_str());
        break;
    }
    case QEX_PARAM_REAL:
    {
        double number = 0.0;
        if (std::sscanf(value, "%lf", &number) != 1)
            std::snprintf(message, sizeof message, "\"%s\" needs a number, not \"%s\"", key,
                          Quoted(value).c_str());
        // The reader stores "nan" and "inf" as they are; no setting means either.
        else if (!std::isfinite(number))
            std::snprintf(message, sizeof message, "\"%s\" needs a finite number, not \"%s\"", key,
                          Quoted(value).c_str());
        break;
    }
    case QEX_PARAM_STRING:
        // Text keys with a form of their own; the program refuses to start with a bad one.
        if (std::strcmp(key, "StereoVision.Kinect.Intrinsics") == 0)
        {
            QEXCameraIntrinsics intrinsics;
            if (!ParseIntrinsics(value, intrinsics))
                std::snprintf(message, sizeof message,
                              "\"%s\" needs \"fx,fy,cx,cy\" (four numbers in pixels of the input image, fx "
                              "and fy positive), not \"%s\"",
                              key, Quoted(value).c_str());
        }
        break;
    default:
        break;
    }
    return message;
}

int ReportConfigFormat(const char* fileName, std::FILE* err)
{
    ConfigLines lines(fileName);
    if (!lines.IsOpen())
        return 0;
    Reporter report(fileName, err);
    bool bEnd = false;
    long lineLength = 0; // characters of the current line so far, line end excluded
    while (!bEnd && lines.Next())
    {
        if (HasNonText(lines.piece, lines.nBytes))
        {
            // Nothing further in such a file is worth a message line of its own.
            report(lines.lineNo,
                   "holds bytes that do not belong in a text file; is it a configuration file?");
            return report.Finish();
        }
        lineLength = lines.bLineStart ? 0 : lineLength;
        lineLength += lines.nBytes;
        if (lines.bLineEnded)
        {
            for (int k = lines.nBytes - 1; k >= 0 && (lines.piece[k] == '\n' || lines.piece[k] == '\r'); --k)
                --lineLength;
            if (lineLength > kPieceSize - 1)
                report(lines.lineNo,
                       "%ld characters long; lines are read in pieces of %d characters, so this one is cut",
                       lineLength, kPieceSize - 1);
        }

        bool bComment = false;
        char* pValue = nullptr;
        const bool bPieceBeginsLine = lines.bLineStart;
        if (!SplitConfigLine(lines.piece, bComment, pValue))
        {
            bEnd = true;
            break;
        }
        // Continuation pieces are covered by the message on the line's length.
        if (bPieceBeginsLine && !bComment && !pValue && !IsBlank(lines.piece))
            report(lines.lineNo, "\"%s\" is not \"key: value\" (nor a \"%%\" comment); ignored",
                   Quoted(lines.piece).c_str());
    }
    if (!bEnd)
        report(0, "no \"end\" line; read to the end of the file");
    return report.Finish();
}

int ReportConfigValues(const char* fileName, CQEXParameterList* const* ppLists, int nLists, std::FILE* err)
{
    ConfigLines lines(fileName);
    if (!lines.IsOpen())
        return 0;
    Reporter report(fileName, err);
    std::vector<std::pair<std::string, int>> given; // non-flags keys with the line that set them first
    while (lines.Next())
    {
        bool bComment = false;
        char* pValue = nullptr;
        if (!SplitConfigLine(lines.piece, bComment, pValue))
            break;
        if (bComment || !pValue)
            continue;
        const char* key = lines.piece;
        QEXParameter* p = nullptr;
        const std::string problem = ConfigValueProblem(key, pValue, ppLists, nLists, &p);
        // A bad text value is not ignored: the program refuses to start with it.
        if (!problem.empty() && p && p->type == QEX_PARAM_STRING)
            report(lines.lineNo, "%s", problem.c_str());
        else if (!problem.empty())
        {
            report(lines.lineNo, "%s; ignored", problem.c_str());
            continue;
        }
        // Flags add up over their lines; any other key takes the value of its last line.
        if (p->type == QEX_PARAM_FLAGS)
            continue;
        bool bAgain = false;
        for (const auto& [name, firstLine] : given)
        {
            if (name == key)
            {
                report(lines.lineNo, "\"%s\" given again (first on line %d); this later value counts", key,
                       firstLine);
                bAgain = true;
                break;
            }
        }
        if (!bAgain)
            given.emplace_back(key, lines.lineNo);
    }
    return report.Finish();
}
