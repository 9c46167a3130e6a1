// The one-line progress indicator of a run without window on a terminal, and the messages written
// while it stands. The line is rewritten in place ("\r" text "\033[K"), so a message written after it
// would continue the same line. While the indicator is active, stderr is therefore a stream of this
// class: every write to it clears the line first (when it is shown) and then goes to the terminal;
// the next update draws the line again. Every message of the run, the library's too, passes through
// that one place.
//
// Threads: the detectors of --jobs may write messages while the calling thread updates the line; one
// mutex orders the two.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <sys/types.h>

class CQEXProgress
{
  public:
    // The indicator on `pTerminal`. With bTakeStderr, stderr is Messages() until the destruction;
    // pTerminal is then the stream stderr was.
    CQEXProgress(std::FILE* pTerminal, bool bTakeStderr);
    // Clears the line when it is shown and gives stderr back.
    ~CQEXProgress();
    CQEXProgress(const CQEXProgress&) = delete;
    CQEXProgress& operator=(const CQEXProgress&) = delete;

    // Draws the line with `text` over the one shown.
    void Show(const std::string& text);
    // The stream of the messages: unbuffered, each write clears a shown line first.
    std::FILE* Messages() const { return pMessages; }
    // The line stands on the terminal: shown and not cleared by a message since.
    bool Shown();

  private:
    static ssize_t WriteMessage(void* pCookie, const char* pData, std::size_t n);

    std::FILE* pTerminal;
    std::FILE* pMessages = nullptr;
    std::FILE* pSavedStderr = nullptr; // the stderr given back; null when not taken
    std::mutex mutex;
    bool bShown = false; // the line stands on the terminal
};
