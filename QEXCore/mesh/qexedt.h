// Euclidean distance transform by vector propagation: for every cell of an image, the vector to its
// nearest seed cell and the squared length of that vector, which makes a discrete Voronoi diagram of
// the seeds (the seed of cell p is p - dx - dy * width).
//
// In:  a QEXEDTImage prepared by InitImage, and a chain of cell addresses (the seeds).
// Out: the cells: squared distance, (dx, dy) = cell minus its seed, columns to the right, rows down.
//
// Vectors spread from the seeds to the 4-neighbours in order of their distance rounded to the nearest
// integer, through a cyclic queue of four buckets (bucket R(e) mod 4), so nothing is sorted. All
// arithmetic is on 32-bit integers; the square root is a lookup in SqrtTable.
#pragma once

#include "mem/qexbuffer.h"
#include "mem/qexmem.h"
#include "mem/qexmptrchain.h"
#include "mesh/qexmesh.h"

#include <memory>

// Special squared distances of a cell.
constexpr unsigned QEX_EDT_SEED = 0;                // a seed, or a cell outside the computed region
constexpr unsigned QEX_EDT_FRESH = 0xFFFFFFFFu;     // not reached yet
constexpr unsigned QEX_EDT_NO_SPREAD = 0xFFFFFFFEu; // receives a vector when reached, never passes it on

// One cell of a distance-transform image.
struct QEXEDTCell
{
    unsigned dist;  // dx^2 + dy^2, or one of the special values above
    short dx;       // column of the cell minus column of its nearest seed
    short dy;       // row of the cell minus row of its nearest seed
};

// width x height cells, row by row. Owns its cells when made by Allocate.
struct QEXEDTImage
{
    int width = 0;
    int height = 0;
    QEXEDTCell* pCells = nullptr;

    // Replaces the cells by a new heap array of width * height cells (content undefined). A size that
    // the vectors cannot hold (a side above 32767) or that IsSaneImageSize refuses leaves an empty
    // 0 x 0 image and returns -1; otherwise 0.
    int Allocate(int w, int h);

    QEXEDTCell& At(int u, int v) { return pCells[static_cast<long>(v) * width + u]; }
    const QEXEDTCell& At(int u, int v) const { return pCells[static_cast<long>(v) * width + u]; }

  private:
    std::unique_ptr<QEXEDTCell[]> store;
};

// A queued propagation step: the cell and the vector with which it was reached.
struct QEXEDTEntry
{
    QEXEDTCell* pCell;
    short dx;
    short dy;
};

// The distance transform. Copyable: a run works on a copy that carries the caller's bucket arrays.
class CQEXEDT
{
  public:
    CQEXEDT() = default;
    CQEXEDT(const CQEXEDT&) = default;
    CQEXEDT& operator=(const CQEXEDT&) = default;
    virtual ~CQEXEDT() = default;

    // Cells inside the region (inclusive, clipped to the image) get QEX_EDT_FRESH and vector (-1, -1),
    // every other cell 0 and (0, 0). Without a region: columns 1 .. width-2, rows 1 .. height-2, so the
    // one-pixel frame stays at zero.
    static void InitImage(QEXEDTImage& image, const QEXRect* pRegion = nullptr);

    // The four bucket arrays, `capacity` entries each (the caller's memory, usually a pool).
    void SetBuckets(QEXEDTEntry* const ppArrays[4], int capacity);

    // Propagates from the seeds (cell addresses of `image`, in chain order). `pOutput`, when given,
    // becomes the output list: the address of every cell that receives a vector, once per update, in
    // [pData, pEnd) after the run; without one the previous output list is used again.
    //
    // A full bucket or output list grows into `pMem` (twice the room, the old array stays in the pool)
    // when a pool is set and the new array fits one of its blocks; otherwise the update is kept in the
    // cell but not queued (or not listed) and counted in nDropped. An output buffer that owns heap data
    // never grows. Nothing happens without bucket arrays, or for an image that the vectors cannot
    // address.
    void Run(CQEXMPtrChain* pSeeds, QEXEDTImage& image, CQEXBuffer* pOutput = nullptr);

    // floor(sqrt(e) + 0.5) from SqrtTable for e <= 65280; above, e is shifted right by 2 bits j times
    // until it is at most 65280 and the result is (table value + 1) * 2^j - 1.
    static unsigned RoundedSqrt(unsigned e);

    // Largest squared distance the table serves directly.
    static constexpr unsigned kTableLimit = 65280;

    unsigned flags = 0;
    unsigned maxDist2 = 0xFFFFFFFFu;  // cells farther than this from every seed keep their value
    int neighbourOffset[4] = {-1, 1, 0, 0};  // left, right, up, down (set from the width by Run)
    QEXEDTEntry* pBucket[4] = {nullptr, nullptr, nullptr, nullptr};
    CQEXMem* pMem = nullptr;           // pool into which full buckets and output lists grow; may be null
    unsigned freshMarker = QEX_EDT_FRESH;
    CQEXBuffer* pOutput = nullptr;

    int bucketCapacity[4] = {0, 0, 0, 0};  // entries of each bucket array
    int bucketEnd[4] = {0, 0, 0, 0};       // entries in each bucket
    void** ppOutputLimit = nullptr;        // room of the output list (its pEnd is moved to the last entry)
    long nUpdates = 0;                     // vectors stored by the last run
    long nDropped = 0;                     // updates of the last run that could not be queued or listed

  private:
    bool Append(int bucket, QEXEDTCell* pCell, int dx, int dy);
    void Record(QEXEDTCell* pCell);
};
