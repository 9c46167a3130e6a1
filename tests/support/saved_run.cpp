/*
 * Runs the program inside the test process and compares what two runs produced, leaving out the
 * parts that depend on timing. RunApp collects the exit code, stdout and stderr of one run.
 * ExpectSameSavedFiles pairs the files of two folders by name and picks the comparison from the
 * name: text without time columns, pixels below the time text, or plain bytes.
 */
#include "saved_run.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace segmira_test
{
namespace
{
namespace fs = std::filesystem;

// Cuts the time fields off one line. A CSV row "3,a,12.5,14.0" becomes "3,a"; a line starting with
// "frames=" keeps its first word; other lines end before " ms=". A line without the searched mark
// is returned whole.
std::string WithoutTimes(const std::string& line, bool bCsv)
{
    if (bCsv)
    {
        const std::size_t last = line.rfind(',');
        const std::size_t before = last == std::string::npos ? last : line.rfind(',', last - 1);
        return before == std::string::npos ? line : line.substr(0, before);
    }
    if (line.rfind("frames=", 0) == 0)
        return line.substr(0, line.find(' '));
    return line.substr(0, line.find(" ms="));
}

std::vector<std::string> SortedNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted before two folders are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

RunOutput RunApp(const QEXAppOptions& options, std::FILE* pProgress)
{
    CQEXApp app(options);
    Capture out;
    app.pOut = out.File();
    app.pProgress = pProgress;
    std::srand(1);
    RunOutput r;
    testing::internal::CaptureStderr();
    r.code = app.Run();
    r.err = testing::internal::GetCapturedStderr();
    std::fflush(out.File());
    for (const std::string& line : out.Lines())
        r.out += line + "\n";
    return r;
}

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> LinesWithoutTimes(const std::string& text, bool bCsv)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(WithoutTimes(line, bCsv));
    return lines;
}

void ExpectSameSavedFiles(const std::string& dirA, const std::string& dirB)
{
    const std::vector<std::string> names = SortedNames(dirA);
    // A differing set of names ends the function here, so the loop opens only files present in
    // both folders.
    ASSERT_EQ(SortedNames(dirB), names);
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        const fs::path a = fs::path(dirA) / name;
        const fs::path b = fs::path(dirB) / name;
        if (name == "frames.csv")
        {
            EXPECT_EQ(LinesWithoutTimes(ReadFile(b), true), LinesWithoutTimes(ReadFile(a), true));
        }
        else if (name.find("-view.png") != std::string::npos)
        {
            const cv::Mat viewA = cv::imread(a.string(), cv::IMREAD_UNCHANGED);
            const cv::Mat viewB = cv::imread(b.string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(viewA.size(), viewB.size());
            // The sizes are asserted equal first because this rectangle, taken from view A, is
            // applied to both images. A maximum difference of 0 means that every channel of every
            // pixel below the text agrees.
            const cv::Rect below(0, kTimeTextRows, viewA.cols, viewA.rows - kTimeTextRows);
            EXPECT_EQ(cv::norm(viewA(below), viewB(below), cv::NORM_INF), 0.0);
        }
        else
        {
            // Compared as a bool so that a failure does not print the binary contents.
            EXPECT_TRUE(ReadFile(a) == ReadFile(b));
        }
    }
}
} // namespace segmira_test
