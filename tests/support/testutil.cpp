/*
 * Implements the tests' helpers for temporary folders, captured output, fields of output lines and
 * shell commands. The source and binary folders come from build definitions and fall back to the
 * current directory, and the shared data path is derived from the source folder.
 */
#include "testutil.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace segmira_test
{
TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once and the counter separates objects
    // within one. A folder left by an earlier process with the same id is cleared before use.
    dir = std::filesystem::temp_directory_path() /
          ("segmira-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const
{
    std::string file = File(name);
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the name is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

#ifndef SEGMIRA_SOURCE_DIR
#define SEGMIRA_SOURCE_DIR "."
#endif
#ifndef SEGMIRA_BINARY_DIR
#define SEGMIRA_BINARY_DIR "."
#endif

std::filesystem::path SourceDir() { return SEGMIRA_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return SEGMIRA_BINARY_DIR; }
std::filesystem::path SharedData() { return SourceDir() / ".." / "shared" / "data"; }

std::vector<std::string> Capture::Lines() const
{
    // A stream that was written must be flushed or repositioned before it is read.
    std::fflush(pFile);
    std::rewind(pFile);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pFile))
    {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string LineField(const std::string& line, const std::string& name)
{
    std::istringstream words(line);
    std::string word;
    // The match is anchored at the start of a word, so "ms" does not pick up "wall_ms=5".
    while (words >> word)
        if (word.rfind(name + "=", 0) == 0)
            return word.substr(name.size() + 1);
    return "";
}

int Run(const std::string& command, std::string* out)
{
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buf;
    std::size_t n;
    // The pipe is drained even when the output is not wanted, so the command cannot stall on a
    // full pipe.
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        if (out)
            out->append(buf.data(), n);
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace segmira_test
