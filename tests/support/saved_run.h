// Runs of the program in the test process and their outputs compared apart from the times: the
// per-frame lines and the summary, frames.csv, and the files of --save.
//
//   const segmira_test::RunOutput a = segmira_test::RunApp(options);
//   segmira_test::ExpectSameSavedFiles(dirA, dirB);   // every file of dirA in dirB, the same
#pragma once

#include "qexapp.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace segmira_test
{
// Rows of the view image that hold the frame time ("Exec. Time = ..." on the first text line).
constexpr int kTimeTextRows = 24;

struct RunOutput
{
    int code = -1;
    std::string out;  // stdout, line by line
    std::string err;  // stderr
};

// The run of `options` (std::srand(1) first, so that the random modes repeat); its progress
// indicator on `pProgress` when given.
RunOutput RunApp(const QEXAppOptions& options, std::FILE* pProgress = nullptr);

// The whole file, bytes as they are; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// The lines of `text` without their time fields: " ms=..." of a frame line, the summary's figures,
// or with bCsv the last two columns (ms, wall_ms) of a frames.csv row.
std::vector<std::string> LinesWithoutTimes(const std::string& text, bool bCsv);

// The folders hold files of the same names, and each pair is the same: frames.csv apart from the
// time columns, a view image apart from its time rows, any other file byte for byte.
void ExpectSameSavedFiles(const std::string& dirA, const std::string& dirB);
} // namespace segmira_test
