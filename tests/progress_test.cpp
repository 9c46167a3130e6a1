// The progress line and the messages written while it stands: what reaches the terminal, byte for
// byte, and stderr taken for the run and given back.
#include "qexprogress.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using segmira_test::Capture;

// Everything written to `file`.
std::string Text(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(ProgressLine, MessagesClearTheLineAndTheNextUpdateDrawsItAgain)
{
    // Steps: "S text" shows the line, "M text" writes a message.
    const struct
    {
        const char* name;
        std::vector<std::string> steps;
        const char* terminal; // after the indicator has ended
    } cases[] = {
        {"no line shown: messages pass as they are", {"M a\n", "M b\n"}, "a\nb\n"},
        {"updates rewrite the line, the end clears it", {"S frame 1", "S frame 2"},
         "\rframe 1\033[K\rframe 2\033[K\r\033[K"},
        {"a message clears the shown line once", {"S frame 1", "M a\n", "M b\n"},
         "\rframe 1\033[K\r\033[Ka\nb\n"},
        {"the next update draws the line again", {"S frame 1", "M a\n", "S frame 2", "M b\n", "S frame 3"},
         "\rframe 1\033[K\r\033[Ka\n\rframe 2\033[K\r\033[Kb\n\rframe 3\033[K\r\033[K"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Capture terminal;
        {
            CQEXProgress progress(terminal.File(), false);
            ASSERT_NE(progress.Messages(), nullptr);
            for (const std::string& step : c.steps)
            {
                if (step[0] == 'S')
                    progress.Show(step.substr(2));
                else
                    std::fputs(step.substr(2).c_str(), progress.Messages());
            }
        }
        EXPECT_EQ(Text(terminal.File()), c.terminal);
    }
}

// Every message of the run, whoever writes it, goes through stderr: while the indicator is active,
// stderr is its message stream; afterwards the stream it was.
TEST(ProgressLine, TakesStderrForTheRunAndGivesItBack)
{
    std::FILE* const pStderr = stderr;
    Capture terminal;
    {
        CQEXProgress progress(terminal.File(), true);
        EXPECT_EQ(stderr, progress.Messages());
        progress.Show("frame 1");
        std::fprintf(stderr, "Segmira: %s\n", "a message");
    }
    EXPECT_EQ(stderr, pStderr);
    EXPECT_EQ(Text(terminal.File()), "\rframe 1\033[K\r\033[KSegmira: a message\n");
}
} // namespace
