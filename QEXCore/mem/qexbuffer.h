// A run of pointer-sized entries written by a producer, and the library's timer.
#pragma once

#include <cstddef>

class CQEXBuffer
{
  public:
    CQEXBuffer() = default;
    virtual ~CQEXBuffer()
    {
        if (bOwn)
            delete[] pData;
    }
    CQEXBuffer(const CQEXBuffer&) = delete;
    CQEXBuffer& operator=(const CQEXBuffer&) = delete;

    // Heap room for n entries, owned by the buffer; the write position starts at the data.
    void Allocate(std::size_t n)
    {
        if (bOwn)
            delete[] pData;
        bOwn = 1;
        pData = new void*[n];
        pWrite = pData;
        pEnd = pData + n;
    }

    int bOwn = 1;  // 1: pData is a heap array released by the destructor
    void** pData = nullptr;
    void** pWrite = nullptr;
    void** pEnd = nullptr;
};

class CQEXTimer
{
  public:
    virtual double GetTime() { return 0.0; }
    virtual ~CQEXTimer() = default;
};
