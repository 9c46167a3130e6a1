// Chain of fixed-size record copies taken from a pool.
#pragma once

#include "mem/qexmem.h"

#include <cstring>

// Element: the link first, then a copy of the record. Callers only see the record part.
struct QEXChainElement
{
    QEXChainElement* pNext;
    void* Record() { return this + 1; }
};

class CQEXMChain
{
  public:
    CQEXMChain() = default;
    CQEXMChain(CQEXMem* pPool, int recordSize) { Init(pPool, recordSize); }
    virtual ~CQEXMChain() = default;

    // Binds the chain to a pool and a record size, and empties it.
    void Init(CQEXMem* pPool, int nRecordSize)
    {
        pMem = pPool;
        recordSize = nRecordSize;
        elementSize = nRecordSize + static_cast<int>(sizeof(QEXChainElement));
        RemoveAll();
    }
    // Copies `recordSize` bytes from `pRecord` (when not null) and returns the stored copy.
    void* Add(const void* pRecord)
    {
        QEXChainElement* e = static_cast<QEXChainElement*>(pMem->AllocAligned(elementSize));
        e->pNext = nullptr;
        if (pRecord)
            std::memcpy(e->Record(), pRecord, static_cast<std::size_t>(recordSize));
        if (pFirst)
            pLast->pNext = e;
        else
            pFirst = e;
        pLast = e;
        ++count;
        return e->Record();
    }
    void* GetLast() { return pLast->Record(); }
    void Start()
    {
        pNext = pFirst;
        pCurrent = nullptr;
    }
    void* GetNext()
    {
        pCurrent = pNext;
        pNext = pCurrent->pNext;
        return pCurrent->Record();
    }
    void RemoveAll()
    {
        count = 0;
        pFirst = nullptr;
    }

    int count = 0;
    int recordSize = 0;
    QEXChainElement* pFirst = nullptr;
    QEXChainElement* pLast = nullptr;
    QEXChainElement* pCurrent = nullptr;
    QEXChainElement* pNext = nullptr;
    CQEXMem* pMem = nullptr;
    int elementSize = 0;  // recordSize plus one pointer
};
