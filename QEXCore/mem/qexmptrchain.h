// Pointer chains whose elements come from a pool: appending never walks, nothing frees an element.
#pragma once

#include "mem/qexmem.h"

// Element of CQEXMPtrChain and CQEXMPtrChain2: the record pointer, then the link.
struct QEXPtrChainElement
{
    void* pRecord;
    QEXPtrChainElement* pNext;
};

// Keeps pointers to records that live elsewhere. Iteration state lives in the chain:
//   chain.Start(); while (chain.pNext) { T* p = static_cast<T*>(chain.GetNext()); ... }
class CQEXMPtrChain
{
  public:
    CQEXMPtrChain() = default;
    explicit CQEXMPtrChain(CQEXMem* pPool) : pMem(pPool) {}
    virtual ~CQEXMPtrChain() = default;

    // One pool allocation of two pointers; constant time.
    void Add(void* pRecord)
    {
        QEXPtrChainElement* e = pMem->New<QEXPtrChainElement>();
        e->pRecord = pRecord;
        e->pNext = nullptr;
        if (pFirst)
            pLast->pNext = e;
        else
            pFirst = e;
        pLast = e;
        ++count;
    }
    void Start()
    {
        pNext = pFirst;
        pCurrent = nullptr;
    }
    // Callers test pNext for null before each call.
    void* GetNext()
    {
        pCurrent = pNext;
        pNext = pCurrent->pNext;
        return pCurrent->pRecord;
    }
    // Empties the chain; the elements stay in the pool.
    void RemoveAll()
    {
        count = 0;
        pFirst = nullptr;
    }
    // Unlinks the element after `pAfter` (the first element when null).
    void RemoveAfter(QEXPtrChainElement* pAfter);

    int count = 0;
    QEXPtrChainElement* pFirst = nullptr;
    QEXPtrChainElement* pLast = nullptr;     // meaningful only while pFirst is not null
    QEXPtrChainElement* pCurrent = nullptr;  // element returned by the latest GetNext
    QEXPtrChainElement* pNext = nullptr;     // element the next GetNext returns
    CQEXMem* pMem = nullptr;
};

// Two-word list head stored inside another record, bound by CQEXMPtrChain2.
struct QEXListHead
{
    QEXPtrChainElement* pFirst;
    QEXPtrChainElement* pLast;
};

// A pointer chain over a list head kept elsewhere; it has no count.
class CQEXMPtrChain2
{
  public:
    CQEXMPtrChain2() = default;
    virtual ~CQEXMPtrChain2() = default;

    void Init(QEXListHead* pListHead, CQEXMem* pPool)
    {
        pHead = pListHead;
        pMem = pPool;
    }
    void Add(void* pRecord)
    {
        QEXPtrChainElement* e = pMem->New<QEXPtrChainElement>();
        e->pRecord = pRecord;
        e->pNext = nullptr;
        if (pHead->pFirst)
            pHead->pLast->pNext = e;
        else
            pHead->pFirst = e;
        pHead->pLast = e;
    }
    void Start()
    {
        pNext = pHead->pFirst;
        pCurrent = nullptr;
    }
    void* GetNext()
    {
        pCurrent = pNext;
        pNext = pCurrent->pNext;
        return pCurrent->pRecord;
    }
    void RemoveAll() { pHead->pFirst = nullptr; }

    QEXListHead* pHead = nullptr;
    QEXPtrChainElement* pCurrent = nullptr;
    QEXPtrChainElement* pNext = nullptr;
    CQEXMem* pMem = nullptr;
};
