// A mark in a region pool that gives back, when it goes, everything allocated after it.
//
// Plane sampling and the "3D" segmentation loop need buffers for one step only, many times per frame;
// taking them from the scratch pool without giving them back would grow the pool with every step. The
// mark records the pool's current block and free pointer and restores them on destruction (constant
// time, no heap call). Blocks that the pool obtained meanwhile stay in its chain and are reused. Only
// for allocations that nobody reads after the mark has gone.
#pragma once

#include "mem/qexmem.h"

#include <cstddef>

class CQEXMemMark
{
  public:
    explicit CQEXMemMark(CQEXMem* pPool)
        : pMem(pPool), pFree(pPool->pFree), pBlockEnd(pPool->pBlockEnd), pCurrent(pPool->pCurrent)
    {
    }
    ~CQEXMemMark()
    {
        // Under AddressSanitizer the given-back bytes of the marked block are poisoned again, so a
        // buffer read after its step is reported.
        if (pMem->pCurrent == pCurrent && pMem->pFree > pFree)
            QEX_POISON(pFree, static_cast<std::size_t>(pMem->pFree - pFree));
        pMem->pFree = pFree;
        pMem->pBlockEnd = pBlockEnd;
        pMem->pCurrent = pCurrent;
    }
    CQEXMemMark(const CQEXMemMark&) = delete;
    CQEXMemMark& operator=(const CQEXMemMark&) = delete;

  private:
    CQEXMem* pMem;
    char* pFree;
    char* pBlockEnd;
    void** pCurrent;
};
