// Where the engine's warnings go: one sink per detector, so that detectors share nothing.
//
// The program's sink writes to stderr, byte for byte what the engine has always printed. The
// library's sink has no stream: it collects the text in a fixed buffer, which the owner reads after
// each frame and empties; collecting makes no heap allocation, so warnings do not break the
// allocation-free frame. Text is taken in whole messages: one that no longer fits is dropped and
// counted.
#pragma once

#include <cstddef>
#include <cstdio>

class CQEXMessages
{
  public:
    static constexpr std::size_t kCapacity = 2048; // bytes of collected text, terminator included

    // The stream that receives the messages; null: collect them.
    std::FILE* pFile = stderr;

    // One message, formatted as by printf; the text carries its own line ends.
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The text collected since the last Clear ("" for none), its length, and the messages dropped
    // because the buffer was full.
    const char* Text() const { return text; }
    std::size_t Size() const { return nText; }
    int Dropped() const { return nDropped; }
    void Clear();

    // Adds one message to the buffer (or counts it as dropped); what Report does without a stream.
    void Append(const char* pText);

  private:
    char text[kCapacity] = {};
    std::size_t nText = 0;
    int nDropped = 0;
};

// Reports through pMessages, or to stderr when there is none (callers outside a detector).
void QEXReport(CQEXMessages* pMessages, const char* format, ...) __attribute__((format(printf, 2, 3)));
