// segmira --headless --jobs N against the same run with one job: the per-frame lines, the messages,
// frames.csv and every saved file must be the same apart from the times.
#include "qexapp.h"
#include "qexsynth.h"

#include "saved_run.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using segmira_test::Capture;
using segmira_test::ExpectSameSavedFiles;
using segmira_test::LinesWithoutTimes;
using segmira_test::ReadFile;
using segmira_test::RunApp;
using segmira_test::RunOutput;
using segmira_test::TempDir;

constexpr int kFrames = 7;

// The damage done to the sample's depth files before the runs.
using Damage = std::function<void(const TempDir& sample)>;

void NoDamage(const TempDir&) {}

// Frames whose image owes something to the frame before it, or that are skipped: a file cut short
// (its last values come from the previous frame), one of another size, one with a word among the
// numbers, and a missing number in the sequence.
void DamagedFrames(const TempDir& sample)
{
    const fs::path depth = sample.path() / kSynthDepthDir;
    const std::string second = ReadFile(depth / "00001-D.txt");
    std::ofstream(depth / "00001-D.txt", std::ios::binary) << second.substr(0, second.size() / 2);
    std::ofstream(depth / "00003-D.txt", std::ios::binary) << "width 4\nheight 2\n1 2 3 4 5 6 7 8\n";
    std::string fifth = ReadFile(depth / "00004-D.txt");
    fifth.replace(fifth.size() * 2 / 3, 3, " x ");
    std::ofstream(depth / "00004-D.txt", std::ios::binary) << fifth;
    fs::remove(depth / "00005-D.txt");
}

struct BatchCase
{
    const char* name;
    int jobs;
    long maxFrames;
    const char* modeLines;
    Damage damage;
    bool bFallsBack; // the run goes frame by frame, with a message
};

void PrintTo(const BatchCase& c, std::ostream* os)
{
    *os << c.name;
}

const char* const kStrmPlanar = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                "PSD.SegmentationType: PLANAR\n";

const BatchCase kCases[] = {
    {"four jobs, whole sample", 4, 0, kStrmPlanar, NoDamage, false},
    {"three jobs, damaged and missing files", 3, 0, kStrmPlanar, DamagedFrames, false},
    // Fewer detectors than frames: each takes several items, damaged ones among them.
    {"two jobs, damaged and missing files", 2, 0, kStrmPlanar, DamagedFrames, false},
    {"more jobs than frames", 12, 0, kStrmPlanar, NoDamage, false},
    {"frame limit below the sequence", 4, 3, kStrmPlanar, NoDamage, false},
    {"3D draws from one random sequence", 2, 3, "PSD.SegmentationType: 3D\n", NoDamage, true},
};

// The synthetic sample of kFrames frames in `sample`.
void WriteSample(const TempDir& sample)
{
    QEXSynthSettings settings;
    settings.nFrames = kFrames;
    testing::internal::CaptureStderr();
    ASSERT_EQ(WriteSynthSample(sample.path().string(), settings), 0);
    testing::internal::GetCapturedStderr();
}

// A configuration in `work` that runs the sequence of `sample` with the segmentation of `modeLines`.
std::string SampleConfig(const TempDir& sample, const TempDir& work, const char* modeLines)
{
    return work.Write("run.cfg", "VS.ImageFileName: " + sample.File(std::string(kSynthDepthDir) + "/00000-D.txt") +
                                     "\nStereoVision.CameraFileName: " + sample.File(kSynthCalibFileName) +
                                     "\nStereoVision.Method: KINECT\n" + modeLines + "end\n");
}

class BatchTest : public ::testing::TestWithParam<BatchCase>
{
  protected:
    void SetUp() override
    {
        WriteSample(sample);
        GetParam().damage(sample);
    }

    RunOutput Run(int jobs, const std::string& saveDir)
    {
        const BatchCase& c = GetParam();
        QEXAppOptions options;
        options.configFile = SampleConfig(sample, work, c.modeLines);
        options.bHeadless = true;
        options.maxFrames = c.maxFrames;
        options.saveDir = saveDir;
        options.jobs = jobs;
        return RunApp(options);
    }

    TempDir sample;
    TempDir work;
};

// The many-job run's output against the one-job run's: lines, messages (but the one saying why
// the run goes frame by frame), frames.csv and the saved files, apart from the times.
void ExpectOneJobOutput(const RunOutput& one, const RunOutput& many, const std::string& oneDir,
                        const std::string& manyDir, int jobs, bool bFallsBack)
{
    ASSERT_EQ(one.code, 0) << one.err;
    ASSERT_EQ(many.code, 0) << many.err;

    EXPECT_EQ(LinesWithoutTimes(many.out, false), LinesWithoutTimes(one.out, false));
    ASSERT_FALSE(many.out.empty());
    const std::string summary = many.out.substr(many.out.rfind("frames="));
    EXPECT_NE(summary.find(" wall_s="), std::string::npos) << summary;
    EXPECT_NE(summary.find(" fps="), std::string::npos) << summary;

    const std::string fallBack = "--jobs " + std::to_string(jobs) + ": ";
    const std::size_t at = many.err.find(fallBack);
    EXPECT_EQ(at != std::string::npos, bFallsBack) << many.err;
    std::string manyErr = many.err;
    if (at != std::string::npos)
    {
        const std::size_t begin = at == 0 ? 0 : manyErr.rfind('\n', at) + 1;
        manyErr.erase(begin, manyErr.find('\n', at) + 1 - begin);
    }
    EXPECT_EQ(manyErr, one.err);

    ExpectSameSavedFiles(oneDir, manyDir);
}

TEST_P(BatchTest, OutputEqualsTheOneJobRun)
{
    const BatchCase& c = GetParam();
    const std::string oneDir = work.File("one");
    const std::string manyDir = work.File("many");
    const RunOutput one = Run(1, oneDir);
    const RunOutput many = Run(c.jobs, manyDir);
    ExpectOneJobOutput(one, many, oneDir, manyDir, c.jobs, c.bFallsBack);
}

// An image list with files that cannot be read among the recorded frames: those are skipped, with
// their messages in their place.
TEST(BatchImages, ImageListEqualsTheOneJobRun)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(segmira_test::SharedData() / "kinect-oni/depth-png"))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 8u);
    files.resize(8);
    TempDir work;
    files.insert(files.begin() + 3, work.Write("junk.png", "not an image"));
    files.insert(files.begin() + 6, work.Write("grey8.pgm", "P5\n2 2\n255\n\x01\x02\x03\x04"));
    QEXAppOptions options;
    options.configFile = work.File("none.cfg");
    options.bHeadless = true;
    options.images = files;
    options.saveDir = work.File("one");
    const RunOutput one = RunApp(options);
    options.jobs = 3;
    options.saveDir = work.File("many");
    const RunOutput many = RunApp(options);
    ExpectOneJobOutput(one, many, work.File("one"), work.File("many"), 3, false);
    EXPECT_NE(one.err.find("junk.png"), std::string::npos) << one.err;
}

// The progress indicator of a many-job run counts the frames as they are written, in frame order:
// the first one at once, the count rising to the end of the sequence at the most, the line cleared
// at the end.
TEST(BatchProgress, CountsTheFramesAsTheyAreWritten)
{
    TempDir sample;
    TempDir work;
    WriteSample(sample);
    QEXAppOptions options;
    options.configFile = SampleConfig(sample, work, kStrmPlanar);
    options.bHeadless = true;
    options.jobs = 3;
    Capture progress;
    const RunOutput r = RunApp(options, progress.File());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = progress.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // "\rframe N  F fps\033[K" per update, "\r\033[K" last.
    std::vector<std::string> updates;
    std::istringstream in(lines[0]);
    for (std::string update; std::getline(in, update, '\r');)
        updates.push_back(update);
    ASSERT_GE(updates.size(), 3u) << lines[0];
    EXPECT_TRUE(updates.front().empty());
    EXPECT_EQ(updates.back(), "\033[K");
    long last = 0;
    for (std::size_t i = 1; i + 1 < updates.size(); ++i)
    {
        SCOPED_TRACE(updates[i]);
        long count = 0;
        ASSERT_EQ(std::sscanf(updates[i].c_str(), "frame %ld ", &count), 1);
        if (i == 1)
        {
            EXPECT_EQ(count, 1);
        }
        EXPECT_GT(count, last);
        EXPECT_LE(count, kFrames);
        last = count;
    }
    EXPECT_EQ(r.err.find("fps"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Jobs, BatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BatchCase>& info)
                         {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(BatchOptions, JobsTakesAWholeNumberWithinTheLimit)
{
    struct Case
    {
        const char* value;
        int expected; // exit code, -1 to run
        int jobs;
    };
    const Case cases[] = {{"1", -1, 1}, {"12", -1, 12}, {"64", -1, 64}, {"0", 2, 1},
                          {"65", 2, 1},  {"3x", 2, 1},   {"", 2, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        std::string arg = std::string("--jobs=") + c.value;
        char* argv[] = {const_cast<char*>("segmira"), arg.data()};
        QEXAppOptions options;
        Capture out, err;
        EXPECT_EQ(ParseAppOptions(2, argv, options, out.File(), err.File()), c.expected);
        EXPECT_EQ(options.jobs, c.jobs);
    }
}
} // namespace
