/*
 * Spreads squared distances from seed cells over an image, leaving in each reached cell the vector
 * from its seed. InitImage has to set the starting state and SetBuckets the four arrays before
 * Run. Run takes queued cells from the buckets in turn and offers their vectors to the four
 * neighbours; Append queues the changed cells and Record lists them. Both move to a larger pool
 * array when full, and nDropped counts what found no room.
 */
#include "mesh/qexedt.h"

#include "camera/qexmath.h"
#include "camera/qexstereovision.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace
{
// Largest side whose vectors (cell minus seed, plus one step) fit the 16-bit vector fields.
constexpr int kMaxSide = 32767;

// Room for `n` records of T from the pool, or null when the pool has no block or one block cannot
// hold them (the pool would end the program on such a request).
template <class T> T* PoolArray(CQEXMem* pMem, long n)
{
    if (!pMem || !pMem->pFirst || n <= 0)
        return nullptr;
    const long long bytes = static_cast<long long>(n) * static_cast<long long>(sizeof(T));
    const long long room = static_cast<long long>(pMem->blockSize) - static_cast<long long>(sizeof(void*)) -
                           static_cast<long long>(alignof(T));
    if (bytes > room)
        return nullptr;
    return pMem->NewUninitialised<T>(static_cast<std::size_t>(n));
}

// Twice the room (at least 16 entries), capped at what an int counts.
long GrownCapacity(long capacity)
{
    const long grown = std::max(16L, 2 * capacity);
    return std::min(grown, 0x7FFFFFFFL);
}
} // namespace

// The earlier cells are released first, so a refused size leaves an empty image.
int QEXEDTImage::Allocate(int w, int h)
{
    store.reset();
    pCells = nullptr;
    width = 0;
    height = 0;
    if (w > kMaxSide || h > kMaxSide || !IsSaneImageSize(w, h))
        return -1;
    store = std::make_unique_for_overwrite<QEXEDTCell[]>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    pCells = store.get();
    width = w;
    height = h;
    return 0;
}

void CQEXEDT::InitImage(QEXEDTImage& image, const QEXRect* pRegion)
{
    if (!image.pCells || image.width <= 0 || image.height <= 0)
        return;
    // The default leaves a frame one cell wide outside the region. An image 2 wide gets columns 1
    // to 0, so no cell is inside.
    QEXRect r = pRegion ? *pRegion : QEXRect{1, image.width - 2, 1, image.height - 2};
    r.firstCol = std::max(r.firstCol, 0);
    r.firstRow = std::max(r.firstRow, 0);
    r.lastCol = std::min(r.lastCol, image.width - 1);
    r.lastRow = std::min(r.lastRow, image.height - 1);

    // Distance 0 cannot be lowered, so Run leaves these cells as they are, and it does not queue
    // them unless the seed chain names them.
    const QEXEDTCell outside = {QEX_EDT_SEED, 0, 0};
    const QEXEDTCell inside = {QEX_EDT_FRESH, -1, -1};
    for (int v = 0; v < image.height; ++v)
    {
        QEXEDTCell* row = image.pCells + static_cast<long>(v) * image.width;
        const bool bRowInside = v >= r.firstRow && v <= r.lastRow;
        for (int u = 0; u < image.width; ++u)
            row[u] = (bRowInside && u >= r.firstCol && u <= r.lastCol) ? inside : outside;
    }
}

// The arrays are used in place. A null one makes Run skip the transform, while capacity 0 only
// sends the first Append to the pool.
void CQEXEDT::SetBuckets(QEXEDTEntry* const ppArrays[4], int capacity)
{
    for (int b = 0; b < 4; ++b)
    {
        pBucket[b] = ppArrays[b];
        bucketCapacity[b] = ppArrays[b] ? std::max(capacity, 0) : 0;
        bucketEnd[b] = 0;
    }
}

unsigned CQEXEDT::RoundedSqrt(unsigned e)
{
    if (e <= kTableLimit)
        return static_cast<unsigned>(SqrtTable[e]);
    unsigned j = 0;
    while (e > kTableLimit)
    {
        e >>= 2;
        ++j;
    }
    // Each shift by two bits halved the root, so it is scaled back to the top of its range: table
    // value 10 after one shift gives (10 + 1) * 2 - 1 = 21.
    return ((static_cast<unsigned>(SqrtTable[e]) + 1u) << j) - 1u;
}

bool CQEXEDT::Append(int bucket, QEXEDTCell* pCell, int dx, int dy)
{
    if (bucketEnd[bucket] >= bucketCapacity[bucket])
    {
        const long grown = GrownCapacity(bucketCapacity[bucket]);
        QEXEDTEntry* pGrown = grown > bucketCapacity[bucket] ? PoolArray<QEXEDTEntry>(pMem, grown) : nullptr;
        if (!pGrown)
        {
            // The cell keeps its new distance but does not pass it on, since Run ignores the
            // result.
            ++nDropped;
            return false;
        }
        if (bucketEnd[bucket] > 0)
            std::memcpy(pGrown, pBucket[bucket], sizeof(QEXEDTEntry) * static_cast<std::size_t>(bucketEnd[bucket]));
        pBucket[bucket] = pGrown;
        bucketCapacity[bucket] = static_cast<int>(grown);
    }
    QEXEDTEntry& entry = pBucket[bucket][bucketEnd[bucket]++];
    entry.pCell = pCell;
    entry.dx = static_cast<short>(dx);
    entry.dy = static_cast<short>(dy);
    return true;
}

void CQEXEDT::Record(QEXEDTCell* pCell)
{
    if (!pOutput)
        return;
    if (pOutput->pWrite >= ppOutputLimit)
    {
        const long used = static_cast<long>(pOutput->pWrite - pOutput->pData);
        const long grown = GrownCapacity(static_cast<long>(ppOutputLimit - pOutput->pData));
        // Only a list that does not own its array may move to pool memory.
        void** pGrown = (!pOutput->bOwn && grown > used) ? PoolArray<void*>(pMem, grown) : nullptr;
        if (!pGrown)
        {
            ++nDropped;
            return;
        }
        if (used > 0)
            std::memcpy(pGrown, pOutput->pData, sizeof(void*) * static_cast<std::size_t>(used));
        pOutput->pData = pGrown;
        pOutput->pWrite = pGrown + used;
        ppOutputLimit = pGrown + grown;
    }
    *pOutput->pWrite++ = pCell;
}

void CQEXEDT::Run(CQEXMPtrChain* pSeeds, QEXEDTImage& image, CQEXBuffer* pOut)
{
    nUpdates = 0;
    nDropped = 0;
    if (pOut)
    {
        pOutput = pOut;
        pOutput->pWrite = pOutput->pData;
        ppOutputLimit = pOutput->pEnd;
    }
    else if (pOutput)
    {
        // The room is still ppOutputLimit from the earlier run, because pEnd was cut back to the
        // last record when that run ended.
        pOutput->pWrite = pOutput->pData;
    }
    freshMarker = QEX_EDT_FRESH;

    const int w = image.width;
    const int h = image.height;
    const bool bUsable = image.pCells && w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && pBucket[0] &&
                         pBucket[1] && pBucket[2] && pBucket[3];
    if (bUsable)
    {
        // Left, right, up, down, with the vector increments that go with them.
        neighbourOffset[0] = -1;
        neighbourOffset[1] = 1;
        neighbourOffset[2] = -w;
        neighbourOffset[3] = w;
        static constexpr int kIncU[4] = {-1, 1, 0, 0};
        static constexpr int kIncV[4] = {0, 0, -1, 1};

        for (int& end : bucketEnd)
            end = 0;

        QEXEDTCell* const pCells = image.pCells;
        const long nCells = static_cast<long>(w) * h;
        if (pSeeds)
        {
            for (QEXPtrChainElement* el = pSeeds->pFirst; el; el = el->pNext)
            {
                QEXEDTCell* pCell = static_cast<QEXEDTCell*>(el->pRecord);
                // Only cells of this image can be seeds.
                const long i = pCell - pCells;
                if (!pCell || i < 0 || i >= nCells)
                    continue;
                pCell->dist = QEX_EDT_SEED;
                pCell->dx = 0;
                pCell->dy = 0;
                Append(0, pCell, 0, 0);
            }
        }

        for (long pass = 0;; ++pass)
        {
            // Buckets hold roots modulo 4: a cell with root 6 queued during pass 5 waits in bucket
            // 2 for pass 6.
            const int b = static_cast<int>(pass & 3);
            // Entries appended to this bucket during the pass are taken in the same pass.
            for (int k = 0; k < bucketEnd[b]; ++k)
            {
                // Copied because Append may replace this bucket's array during the loop. The
                // vector can be older than the cell's own if the cell was lowered after being
                // queued.
                const QEXEDTEntry entry = pBucket[b][k];
                QEXEDTCell* const pCell = entry.pCell;
                const long i = pCell - pCells;
                const int u = static_cast<int>(i % w);
                const int v = static_cast<int>(i / w);
                // At column 0 the offset -1 would reach the row above, for example from index 20
                // to 19 when w is 10.
                const bool bInside[4] = {u > 0, u < w - 1, v > 0, v < h - 1};
                for (int n = 0; n < 4; ++n)
                {
                    if (!bInside[n])
                        continue;
                    QEXEDTCell* const pNb = pCell + neighbourOffset[n];
                    const unsigned old = pNb->dist;
                    // A seed spreads only into cells that nothing has reached yet.
                    if (pCell->dist == QEX_EDT_SEED && old != freshMarker && old != QEX_EDT_NO_SPREAD)
                        continue;
                    const int c = entry.dx + kIncU[n];
                    const int d = entry.dy + kIncV[n];
                    // From a seed at (5, 5), cell (4, 5) gets (-1, 0) and distance 1; the cell
                    // above it can then get (-1, -1) and 2. Sides up to kMaxSide keep the sum
                    // within unsigned.
                    const unsigned e = static_cast<unsigned>(c * c) + static_cast<unsigned>(d * d);
                    // A tie keeps the vector that came first, so the order of the seeds can decide
                    // which seed a cell belongs to.
                    if (e >= old || e > maxDist2)
                        continue;
                    pNb->dist = e;
                    pNb->dx = static_cast<short>(c);
                    pNb->dy = static_cast<short>(d);
                    ++nUpdates;
                    // A QEX_EDT_NO_SPREAD cell takes the distance but is not queued for it, so the
                    // wave stops there.
                    if (old != QEX_EDT_NO_SPREAD)
                        Append(static_cast<int>(RoundedSqrt(e) & 3u), pNb, c, d);
                    // A cell is listed again each time it is lowered, so the list can hold
                    // duplicates.
                    Record(pNb);
                }
            }
            // Tested before this bucket is emptied, so the loop ends only after a pass that itself
            // found nothing.
            if (bucketEnd[0] == 0 && bucketEnd[1] == 0 && bucketEnd[2] == 0 && bucketEnd[3] == 0)
                break;
            bucketEnd[b] = 0;
        }
    }

    // Also reached when the transform was skipped, which leaves the list empty.
    if (pOutput)
        pOutput->pEnd = pOutput->pWrite;
}
