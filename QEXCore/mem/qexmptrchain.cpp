#include "mem/qexmptrchain.h"

void CQEXMPtrChain::RemoveAfter(QEXPtrChainElement* pAfter)
{
    QEXPtrChainElement* pGone = pAfter ? pAfter->pNext : pFirst;
    if (!pGone)
        return;
    if (pAfter)
        pAfter->pNext = pGone->pNext;
    else
        pFirst = pGone->pNext;
    if (pGone == pLast)
        pLast = pAfter;
    --count;
}
