/*
 * Keeps a one-line progress display and ordinary messages apart on one terminal stream. Show draws
 * the line and sets bShown; a write to the message stream arrives in WriteMessage, which erases a
 * standing line, resets bShown and passes the bytes on.
 */
#include "qexprogress.h"

namespace
{
// Back to the start of the line and erased to its end.
constexpr const char* kClearLine = "\r\033[K";
} // namespace

CQEXProgress::CQEXProgress(std::FILE* pTerminalStream, bool bTakeStderr) : pTerminal(pTerminalStream)
{
    const cookie_io_functions_t functions = {nullptr, WriteMessage, nullptr, nullptr};
    pMessages = ::fopencookie(this, "w", functions);
    if (!pMessages)
        return;
    // Unbuffered like stderr: a message reaches the terminal when it is written.
    std::setvbuf(pMessages, nullptr, _IONBF, 0);
    if (bTakeStderr)
    {
        // Text still buffered in the old stream goes out before the exchange.
        std::fflush(stderr);
        pSavedStderr = stderr;
        stderr = pMessages;
    }
}

CQEXProgress::~CQEXProgress()
{
    if (pSavedStderr)
        stderr = pSavedStderr;
    // Closed before the lock is taken: a write during closing would enter WriteMessage, which
    // locks the same non-recursive mutex.
    if (pMessages)
        std::fclose(pMessages);
    std::lock_guard<std::mutex> lock(mutex);
    if (bShown)
        std::fputs(kClearLine, pTerminal);
    std::fflush(pTerminal);
}

void CQEXProgress::Show(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(pTerminal, "\r%s\033[K", text.c_str());
    std::fflush(pTerminal);
    bShown = true;
}

bool CQEXProgress::Shown()
{
    std::lock_guard<std::mutex> lock(mutex);
    return bShown;
}

ssize_t CQEXProgress::WriteMessage(void* pCookie, const char* pData, std::size_t n)
{
    CQEXProgress& progress = *static_cast<CQEXProgress*>(pCookie);
    std::lock_guard<std::mutex> lock(progress.mutex);
    if (progress.bShown)
    {
        std::fputs(kClearLine, progress.pTerminal);
        progress.bShown = false;
    }
    // A count below n tells stdio that the write failed.
    const std::size_t written = std::fwrite(pData, 1, n, progress.pTerminal);
    std::fflush(progress.pTerminal);
    return static_cast<ssize_t>(written);
}
