/*
 * Checks the message sink in its two modes. With a stream set, formatted text goes to that stream
 * and nothing is stored; with a null stream, text gathers inside the object until a message no
 * longer fits, which is then counted as dropped.
 */
#include "config/qexmessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The engine's message sink: a stream gets the text as formatted; without one the text is collected
// in whole messages up to the capacity, and Clear empties it.
TEST(Messages, StreamGetsTheTextCollectingKeepsWholeMessages)
{
    std::FILE* pFile = std::tmpfile();
    ASSERT_NE(pFile, nullptr);
    CQEXMessages toFile;
    toFile.pFile = pFile;
    toFile.Report("Segmira: %d of %s\n", 3, "four");
    QEXReport(&toFile, "second\n");
    std::rewind(pFile);
    char read[64] = {};
    const std::size_t nRead = std::fread(read, 1, sizeof read - 1, pFile);
    std::fclose(pFile);
    EXPECT_EQ(std::string(read, nRead), "Segmira: 3 of four\nsecond\n");
    EXPECT_EQ(toFile.Size(), 0u);

    CQEXMessages collected;
    collected.pFile = nullptr;
    testing::internal::CaptureStderr();
    collected.Report("Segmira: %d of %s\n", 3, "four");
    // Each of the ten repeats offers 301 characters with its newline, 3029 in all with the first
    // 19, so a capacity raised well above that would drop nothing and fail the check on Dropped.
    const std::string line(300, 'x');
    // Starts at 1 for the short first message.
    int nKept = 1;
    for (int i = 0; i < 10; ++i)
    {
        const std::size_t before = collected.Size();
        QEXReport(&collected, "%s\n", line.c_str());
        nKept += collected.Size() > before;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string text(collected.Text(), collected.Size());
    EXPECT_EQ(text.rfind("Segmira: 3 of four\n", 0), 0u);
    EXPECT_LT(text.size(), CQEXMessages::kCapacity);
    EXPECT_EQ(text.back(), '\n') << "a message is kept whole or not at all";
    EXPECT_EQ(nKept + collected.Dropped(), 11);
    EXPECT_GT(collected.Dropped(), 0);
    collected.Clear();
    EXPECT_EQ(collected.Size(), 0u);
    EXPECT_STREQ(collected.Text(), "");
    EXPECT_EQ(collected.Dropped(), 0);
}
