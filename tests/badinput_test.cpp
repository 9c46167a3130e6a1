// Messages for damaged input that the readers would otherwise take in silence: configuration files
// (form and values), calibration files with missing numbers, and depth text files that end early or
// hold a non-number.
#include "camera/qexstereovision.h"
#include "config/qexconfigcheck.h"
#include "qexdepthfile.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Messages written to a temporary file, read back as text.
class Messages
{
  public:
    // std::tmpfile opens the file for both writing and reading, and the file disappears when it is
    // closed.
    Messages() : pFile(std::tmpfile()) {}
    ~Messages() { std::fclose(pFile); }
    // A copy would hold the same FILE pointer, and the second destructor would close it again.
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    std::FILE* file() const { return pFile; }
    std::string Text() const
    {
        // The C library requires a flush or a repositioning between writing and reading on one
        // stream. Although the method is const it moves the file position, so it is called once
        // the messages are complete.
        std::fflush(pFile);
        std::rewind(pFile);
        std::string text;
        // `c` is an int because EOF lies outside the range of byte values; in a char, the byte
        // 0xff could be taken for the end.
        for (int c; (c = std::fgetc(pFile)) != EOF;)
            text.push_back(static_cast<char>(c));
        return text;
    }

  private:
    std::FILE* pFile;
};

// One list of each parameter type, as the components register them.
struct ConfigFixture : testing::Test
{
    ConfigFixture()
    {
        // The pool has to exist before the list gets it, and the list needs pMem set before Init
        // and AddParam. The order of these lines must stay.
        mem.Create(1 << 14);
        list.pMem = &mem;
        list.Init();
        QEXParameter* p = list.AddParam("PSD.SegmentationType", QEX_PARAM_FLAGS, &flags);
        list.AddOption(p, "STRM", 1);
        list.AddOption(p, "PLANAR", 2);
        QEXParameter* c = list.AddParam("VS.Choice", QEX_PARAM_CHOICE, &choice);
        list.AddOption(c, "A", 1);
        list.AddParam("VS.MemSize", QEX_PARAM_INT, &integer);
        list.AddParam("VS.Real", QEX_PARAM_REAL, &real);
        list.AddParam("VS.ImageFileName", QEX_PARAM_STRING, &text);
        list.AddParam("StereoVision.Kinect.Intrinsics", QEX_PARAM_STRING, &intrinsics);
    }
    ~ConfigFixture() override
    {
        // The two strings are plain C memory and are released apart from the list. std::free
        // accepts the null they start with, so a test that never stores a string needs no special
        // case.
        list.Clear();
        std::free(text);
        std::free(intrinsics);
    }

    // Runs only the check of the file's form, while Values checks keys and values against the
    // registered list. Both write the same file name and overwrite nProblems, so a test has to
    // read the count before its next call.
    std::string Format(const std::string& content)
    {
        Messages messages;
        nProblems = ReportConfigFormat(dir.Write("Segmira.cfg", content).c_str(), messages.file());
        return messages.Text();
    }
    std::string Values(const std::string& content)
    {
        Messages messages;
        CQEXParameterList* lists[] = {&list};
        nProblems = ReportConfigValues(dir.Write("Segmira.cfg", content).c_str(), lists, 1, messages.file());
        return messages.Text();
    }

    segmira_test::TempDir dir;
    CQEXMem mem;
    CQEXParameterList list;
    int flags = 0;
    int choice = 0;
    int integer = 0;
    double real = 0.0;
    char* text = nullptr;
    char* intrinsics = nullptr;
    int nProblems = 0;
};

// Gathers what must pass without a message: a comment, an empty line, a Windows line ending, free
// text after "end", and a flags key given twice. For a flags key repetition adds a value, whereas
// a repeated integer key is reported.
const char* const kCleanConfig = "% comment\n"
                                 "\n"
                                 "PSD.SegmentationType: STRM\n"
                                 "PSD.SegmentationType: PLANAR\n"
                                 "VS.Choice: A\r\n"
                                 "VS.MemSize: 1000000\n"
                                 "VS.Real: 2.5\n"
                                 "VS.ImageFileName: depth/00000-D.txt\n"
                                 "StereoVision.Kinect.Intrinsics: 525,525,319.5,239.5\n"
                                 "end\n"
                                 "anything after the end line\n";

// An array, not a pointer, because the text contains a zero byte at which a C string would stop.
// The escape for that byte ends at the "g" of "garbage", which is no hexadecimal digit. The user
// takes sizeof minus 1 to drop only the closing zero.
const char kBinary[] = "VS.MemSize: 5\n\x01\x02\xff\x00garbage\nend\n";

struct ConfigCase
{
    const char* name;
    std::string content;
    const char* message; // expected within the messages
};
} // namespace

TEST_F(ConfigFixture, CleanFileReportsNothing)
{
    EXPECT_EQ(Format(kCleanConfig), "");
    EXPECT_EQ(nProblems, 0);
    EXPECT_EQ(Values(kCleanConfig), "");
    EXPECT_EQ(nProblems, 0);
}

TEST_F(ConfigFixture, FormatProblemsNameFileAndLine)
{
    // The long line is 18 characters of key, colon and blank plus 10000 times "x", which makes
    // 10018. In the last case the blank after the colon is missing, and that alone makes the line
    // invalid.
    const ConfigCase cases[] = {
        {"long line", "VS.MemSize: 5\nVS.ImageFileName: " + std::string(10000, 'x') + "\nend\n",
         "line 2: 10018 characters long"},
        {"binary bytes", std::string(kBinary, sizeof kBinary - 1),
         "line 2: holds bytes that do not belong in a text file"},
        {"no end line", "VS.MemSize: 5\n", "no \"end\" line"},
        {"not key and value", "VS.MemSize:5\nend\n", "line 1: \"VS.MemSize:5\" is not \"key: value\""},
    };
    for (const ConfigCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string messages = Format(c.content);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        EXPECT_NE(messages.find(dir.File("Segmira.cfg")), std::string::npos) << messages;
        // Exactly one problem for each file: a damaged line must not set off further messages
        // about itself or the lines after it.
        EXPECT_EQ(nProblems, 1) << messages;
    }
}

TEST_F(ConfigFixture, ValueProblemsNameFileAndLine)
{
    // "nan" is listed apart from "x" because C number parsing accepts it, so it needs a check of
    // its own for finite values. In the last case the message names both lines, and the later
    // value is the one that counts.
    const ConfigCase cases[] = {
        {"unknown key", "VS.NoSuchKey: 3\nend\n", "line 1: unknown key \"VS.NoSuchKey\"; ignored"},
        {"unknown flags word", "PSD.SegmentationType: BOGUS\nend\n",
         "line 1: \"BOGUS\" is not a value of \"PSD.SegmentationType\" (values: \"STRM\", \"PLANAR\")"},
        {"unknown choice word", "VS.Choice: B\nend\n", "\"B\" is not a value of \"VS.Choice\""},
        {"integer not a number", "VS.MemSize: seven\nend\n",
         "\"VS.MemSize\" needs a whole number, not \"seven\""},
        {"real not a number", "VS.Real: x\nend\n", "\"VS.Real\" needs a number, not \"x\""},
        {"real not finite", "VS.Real: nan\nend\n", "line 1: \"VS.Real\" needs a finite number, not \"nan\""},
        {"intrinsics of three numbers", "StereoVision.Kinect.Intrinsics: 525,525,319.5\nend\n",
         "line 1: \"StereoVision.Kinect.Intrinsics\" needs \"fx,fy,cx,cy\""},
        {"key given twice", "VS.MemSize: 5\nVS.MemSize: 6\nend\n",
         "line 2: \"VS.MemSize\" given again (first on line 1); this later value counts"},
    };
    for (const ConfigCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string messages = Values(c.content);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        EXPECT_EQ(nProblems, 1) << messages;
    }
}

TEST_F(ConfigFixture, MessagesStopAtTheLimitAndCountTheRest)
{
    std::string content;
    for (int i = 0; i < QEX_CONFIG_MAX_MESSAGES + 5; ++i)
        content += "VS.Unknown" + std::to_string(i) + ": 1\n";
    const std::string messages = Values(content);
    // The count goes on past the limit, so it includes the five problems that are not shown. The
    // missing "end" line adds nothing here, as Values does not check the form.
    EXPECT_EQ(nProblems, QEX_CONFIG_MAX_MESSAGES + 5);
    EXPECT_NE(messages.find(": 5 further problems not shown"), std::string::npos) << messages;
    // The keys are numbered from 0, so the last one shown is the limit minus 1, and the key
    // carrying the limit itself is the first to be left out.
    EXPECT_EQ(messages.find("VS.Unknown" + std::to_string(QEX_CONFIG_MAX_MESSAGES)), std::string::npos);
}

TEST_F(ConfigFixture, QuotedTextShowsOnlyPrintableCharacters)
{
    // The value starts with the escape character, which a terminal would take as the beginning of
    // a command. One question mark replaces it and the printable rest "[2J" stays.
    const std::string messages = Values("VS.MemSize: \x1b[2J\nend\n");
    EXPECT_EQ(messages.find('\x1b'), std::string::npos) << messages;
    EXPECT_NE(messages.find("\"?[2J\""), std::string::npos) << messages;
}

TEST(DepthFileMessages, IncompleteValuesAreReported)
{
    const struct
    {
        const char* name;
        const char* content;
        const char* message;
    } cases[] = {
        {"file ends early", "width 2\nheight 2\n1 2 3\n", "ends after 3 of 4 values"},
        {"non-number", "width 2\nheight 2\n1 x 3 4\n", "value 2 of 4 is not a whole number"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        segmira_test::TempDir dir;
        QEXDepthImage image;
        const std::string file = dir.Write("00000-D.txt", c.content);
        testing::internal::CaptureStderr();
        // The loader still returns 0: an incomplete file is reported but does not count as a
        // failure. Both files promise 2 x 2 = 4 values; the first stops after three, the second
        // has a word in second place.
        EXPECT_EQ(LoadDepthImage(file.c_str(), image), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("\"" + file + "\""), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        ReleaseDepthImage(image);
    }
}

// A new array has no earlier frame to keep: the pixels the file does not give have no depth.
TEST(DepthFileMessages, NewArrayIsCompletedWithoutDepth)
{
    segmira_test::TempDir dir;
    QEXDepthImage image;
    // The image starts at 1 x 1, so the 2 x 2 file forces a new array.
    ASSERT_EQ(ResizeDepthImage(image, 1, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadDepthImage(dir.Write("f-D.txt", "width 2\nheight 2\n7 8\n").c_str(), image), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(image.width * image.height, 4);
    // 7 and 8 come from the file and the two missing pixels become 2047, the value for no depth,
    // so no uninitialised memory is read as depth.
    EXPECT_EQ(std::vector<short>(image.pData, image.pData + 4), (std::vector<short>{7, 8, 2047, 2047}));
    ReleaseDepthImage(image);
}

TEST(CalibrationMessages, MissingNumbersAreReported)
{
    const struct
    {
        const char* name;
        const char* content;
        const char* message;
    } cases[] = {
        {"short projection block",
         "[left camera]\npwidth 8\npheight 6\nproj \n 100 0 4 0\n 0 100\n[right camera]\npwidth 8\npheight "
         "6\n",
         "line 4: the left camera's \"proj\" block has 6 of its 12 numbers"},
        {"right camera without size", "[left camera]\npwidth 8\npheight 6\n[right camera]\npwidth\n",
         "line 4: no \"pwidth N\" and \"pheight N\" after the right camera header"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        segmira_test::TempDir dir;
        CQEXCamera left;
        CQEXCamera right;
        CQEXStereoVision stereo;
        // The stereo object works on these two cameras through pointers, so both have to be set
        // before the file is loaded. The cameras are declared first and therefore outlive it.
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        const std::string file = dir.Write("camera.calib", c.content);
        testing::internal::CaptureStderr();
        EXPECT_EQ(stereo.LoadCameraFile(file.c_str()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("\"" + file + "\""), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // What was read before the damaged place is kept: the left camera has its width although
        // the load was incomplete.
        EXPECT_EQ(left.Width, 8);
    }
}
