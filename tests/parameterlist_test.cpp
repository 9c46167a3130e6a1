/*
 * Checks a parameter list that binds names to variables and fills them from text. AddParam
 * registers a name, a kind and the address of a variable; Load splits a file into lines and
 * applies each value to the variable bound to its key, as SetParam does for a single pair. Input
 * that does not match leaves the variable as it was.
 */
#include "config/qexparameterlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
struct ParamTest : testing::Test
{
    ParamTest()
    {
        mem.Create(1 << 16);
        list.pMem = &mem;
        list.Init();
        // The list keeps the address of the member, so the fixture's variables change as soon as a
        // value is applied.
        QEXParameter* p = list.AddParam("StereoVision.Method", QEX_PARAM_FLAGS, &flags);
        list.AddOption(p, "SVS", 2);
        list.AddOption(p, "KINECT", 8);
        QEXParameter* c = list.AddParam("Mode", QEX_PARAM_CHOICE, &choice);
        list.AddOption(c, "A", 1);
        list.AddOption(c, "B", 2);
        list.AddParam("VS.MemSize", QEX_PARAM_INT, &integer);
        list.AddParam("Real", QEX_PARAM_REAL, &real);
        list.AddParam("Name", QEX_PARAM_STRING, &text);
        list.AddParam("endpoint", QEX_PARAM_INT, &other);
    }
    // The string value is heap memory that the owner of the variable releases with free; null is
    // fine if no name was set.
    ~ParamTest() override { std::free(text); }

    void LoadText(const std::string& content)
    {
        // Seed and test name keep the files of different tests apart.
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("segmira_param_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                      "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg");
        // Binary mode keeps CR and LF as given, and the temporary stream closes at the end of this
        // statement, so the text is on disk before Load opens it.
        std::ofstream(path, std::ios::binary) << content;
        list.Load(path.string().c_str());
        std::filesystem::remove(path);
    }

    CQEXMem mem;
    CQEXParameterList list;
    int flags = 1;
    int choice = 0;
    int integer = 7;
    double real = 0.5;
    char* text = nullptr;
    int other = 0;
};
} // namespace

TEST_F(ParamTest, FlagsOnlyAddBitsAcrossLines)
{
    LoadText("StereoVision.Method: KINECT\nStereoVision.Method: SVS\nend\n");
    // The initial 1 survives and both options are or-ed in: 1 | 8 | 2 = 11.
    EXPECT_EQ(flags, 11);
}

TEST_F(ParamTest, ValueTextIsAppliedExactlyAsWritten)
{
    struct Case
    {
        const char* line;
        int integer;
        int choice;
    };
    // The expected 7 and 0 are the values set before each load, so they mean that the line changed
    // nothing.
    const Case cases[] = {
        {"VS.MemSize:5", 7, 0},       // no space after the colon
        {" VS.MemSize: 5", 7, 0},     // leading space in the key
        {"VS.MemSize: 42abc", 42, 0}, // digits then letters
        {"VS.MemSize: abc", 7, 0},    // no number
        {"VS.MemSize:  -3", -3, 0},   // leading white space is skipped by the number reader
        {"Mode: B", 7, 2},
        {"Mode: B ", 7, 0},           // trailing space does not match the word
        {"Mode: b", 7, 0},            // case-sensitive
        {"% VS.MemSize: 5", 7, 0},    // comment
        {"VS.MemSize: 9\r", 9, 0},    // CR before LF belongs to the line end
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        integer = 7;
        choice = 0;
        LoadText(std::string(c.line) + "\nend\n");
        EXPECT_EQ(integer, c.integer);
        EXPECT_EQ(choice, c.choice);
    }
}

TEST_F(ParamTest, StringKeepsEverythingAfterFirstColonSpace)
{
    LoadText("Name: a: b  \nend\n");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "a: b  ");
    LoadText("Name: second\n");
    EXPECT_STREQ(text, "second");
}

TEST_F(ParamTest, AnyLineStartingWithEndStopsReading)
{
    // The first line is a registered key, but its first three letters end the reading, so the
    // second line is not applied either.
    LoadText("endpoint: 3\nVS.MemSize: 5\n");
    EXPECT_EQ(other, 0);
    EXPECT_EQ(integer, 7);
}

TEST_F(ParamTest, MissingFileAndMissingEndLineAreHarmless)
{
    list.Load("/nonexistent/segmira.cfg");
    EXPECT_EQ(integer, 7);
    LoadText("Real: 2.25");
    EXPECT_DOUBLE_EQ(real, 2.25);
}

TEST_F(ParamTest, LongLineIsReadInPiecesOf199)
{
    // The second piece of the line starts exactly with a key and is applied as a line of its own.
    std::string line(199, 'x');
    // The first piece is the 199 x's, which match no key; the next read begins at the V.
    LoadText(line + "VS.MemSize: 12\nend\n");
    EXPECT_EQ(integer, 12);
    integer = 7;
    LoadText(std::string(10000, 'y') + "\nend\n");
    EXPECT_EQ(integer, 7);
}

TEST_F(ParamTest, FirstRegistrationWins)
{
    int second = 0;
    list.AddParam("VS.MemSize", QEX_PARAM_INT, &second);
    // Both registrations share the name, and the lookup reaches the earlier one.
    list.SetParam("VS.MemSize", "4");
    EXPECT_EQ(integer, 4);
    EXPECT_EQ(second, 0);
}

TEST_F(ParamTest, NameTooLongIsRefused)
{
    std::string name(200, 'k');
    // 199 characters is the longest name accepted. A refused name gives null, which AddOption
    // tolerates, so the two calls can be chained without a check.
    EXPECT_EQ(list.AddParam(name.c_str(), QEX_PARAM_FLAGS, &other), nullptr);
    list.AddOption(nullptr, "x", 1);
    EXPECT_NE(list.AddParam(std::string(199, 'k').c_str(), QEX_PARAM_INT, &other), nullptr);
}

TEST_F(ParamTest, OptionOnPlainParameterIsIgnoredAndClearEmpties)
{
    QEXParameter* p = list.Find("VS.MemSize");
    ASSERT_NE(p, nullptr);
    list.AddOption(p, "x", 1);
    EXPECT_EQ(p->pOptions, nullptr);
    list.Clear();
    // Clear removes the registrations and leaves the bound variables alone; setting a name that is
    // no longer known does nothing.
    list.SetParam("VS.MemSize", "1");
    EXPECT_EQ(integer, 7);
}
