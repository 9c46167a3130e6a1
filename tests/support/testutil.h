// Small helpers shared by the tests: temporary folders, the real data beside the repository, files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace segmira_test
{
// A fresh folder under the system's temporary directory, removed when the object goes.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::string File(const std::string& name) const { return (dir / name).string(); }
    // Writes `content` byte for byte and returns the full file name.
    std::string Write(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path dir;
};

// The repository root and the real data folder beside it (../shared/data).
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();
std::filesystem::path SharedData();

// Everything a run writes to an output stream, read back line by line (line ends removed).
class Capture
{
  public:
    Capture() : pFile(std::tmpfile()) {}
    ~Capture() { std::fclose(pFile); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* File() const { return pFile; }
    std::vector<std::string> Lines() const;

  private:
    std::FILE* pFile;
};

// Value of the field `name` in a headless frame line "frame=0 source=... ms=..."; empty when absent.
std::string LineField(const std::string& line, const std::string& name);

// Runs a shell command, returns its exit status; its stdout goes into `out` when given.
int Run(const std::string& command, std::string* out = nullptr);
} // namespace segmira_test

// Skips the current test with a clear message when a file of the real data is absent.
#define SEGMIRA_REQUIRE_DATA(relpath)                                                                          \
    do                                                                                                          \
    {                                                                                                           \
        if (!std::filesystem::exists(segmira_test::SharedData() / (relpath)))                                   \
            GTEST_SKIP() << "real data not found: " << (segmira_test::SharedData() / (relpath)).string();       \
    } while (0)
