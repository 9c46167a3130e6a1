// Queue lists (a head with an append address) and arrays of them used as bucket queues.
//
// Bucket queue pattern: Reset, append each item to bucket k by its key, then walk the buckets in the
// order the user needs; items with equal keys come out in the order in which they were appended.
#pragma once

#include "mem/qexmem.h"

#include <cstring>
#include <memory>

// T is the entry type; each entry has a link field of type T* somewhere inside it.
template <class T> struct QEXQList
{
    T* pFirst;
    T** ppAppend;  // the head's own pFirst while empty, else the link field of the last entry
};

template <class T> inline void QListInit(QEXQList<T>& list)
{
    list.pFirst = nullptr;
    list.ppAppend = &list.pFirst;
}

// Constant time: never walks the list.
template <class T> inline void QListAppend(QEXQList<T>& list, T* pEntry, T*& link)
{
    *list.ppAppend = pEntry;
    link = nullptr;
    list.ppAppend = &link;
}

template <class T> class CQEXQListArray
{
  public:
    CQEXQListArray() = default;
    virtual ~CQEXQListArray() = default;
    CQEXQListArray(const CQEXQListArray&) = delete;
    CQEXQListArray& operator=(const CQEXQListArray&) = delete;

    // 2 x n heads from the pool, or from the heap when no pool is given; the second half are the
    // empty templates of the first. The buckets themselves are left for Reset.
    void Init(CQEXMem* pPool, int n)
    {
        size = n;
        ownedHeads.reset();
        if (pPool)
        {
            pHeads = pPool->New<QEXQList<T>>(2 * static_cast<std::size_t>(n));
        }
        else
        {
            ownedHeads = std::make_unique<QEXQList<T>[]>(2 * static_cast<std::size_t>(n));
            pHeads = ownedHeads.get();
        }
        pTemplates = pHeads + n;
        InitHeads(pTemplates, pHeads, n);
    }

    // Empties every bucket with one block copy of the templates.
    void Reset() { std::memcpy(static_cast<void*>(pHeads), pTemplates, sizeof(QEXQList<T>) * size); }

    // Head i becomes empty with its append address at target i's first field.
    static void InitHeads(QEXQList<T>* heads, QEXQList<T>* targets, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            heads[i].pFirst = nullptr;
            heads[i].ppAppend = &targets[i].pFirst;
        }
    }

    QEXQList<T>& operator[](int i) { return pHeads[i]; }

    QEXQList<T>* pHeads = nullptr;
    int size = 0;
    QEXQList<T>* pTemplates = nullptr;

  private:
    std::unique_ptr<QEXQList<T>[]> ownedHeads;
};
