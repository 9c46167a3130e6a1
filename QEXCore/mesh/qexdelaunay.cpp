#include "mesh/qexdelaunay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
// Marks of the build, one byte per pixel.
constexpr unsigned char kMarkTraced = 2;     // the pixel was the current pixel of a boundary trace
constexpr unsigned char kMarkConnected = 1;  // the vertex already has an edge from the vertex being built

// Directions of the boundary trace: 0 right, 1 up, 2 left, 3 down.
constexpr int kStepU[4] = {1, 0, -1, 0};
constexpr int kStepV[4] = {0, -1, 0, 1};

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The Voronoi diagram as the build reads it.
struct VoronoiView
{
    const QEXEDTCell* pCells;
    int width;
    int height;

    bool Reached(long p) const { return pCells[p].dist != QEX_EDT_FRESH; }
    bool IsVertex(long p) const { return pCells[p].dist == QEX_EDT_SEED; }

    // The seed pixel of a reached pixel, p - dx - dy * width, or -1 when its vector points outside
    // the image (only an image that no transform made can hold one).
    long SeedOf(long p) const
    {
        const long u = p % width - pCells[p].dx;
        const long v = p / width - pCells[p].dy;
        if (u < 0 || u >= width || v < 0 || v >= height)
            return -1;
        return v * width + u;
    }

    // The neighbour of p in a trace direction, or -1 when the step leaves the image or meets a cell
    // that the transform did not reach.
    long Step(long p, int dir) const
    {
        const long u = p % width + kStepU[dir];
        const long v = p / width + kStepV[dir];
        if (u < 0 || u >= width || v < 0 || v >= height)
            return -1;
        const long q = v * width + u;
        return Reached(q) ? q : -1;
    }
};

// Quadrant of (du, dv) around the reference vector (rx, ry): 0 to 3 in the sense of growing angle.
int Quadrant(long long dot, long long cross)
{
    if (dot >= 0)
        return cross >= 0 ? 0 : 3;
    return cross >= 0 ? 1 : 2;
}

QEXRect ClippedRect(const QEXRect* pROI, int width, int height)
{
    QEXRect r = pROI ? *pROI : QEXRect{0, width - 1, 0, height - 1};
    r.firstCol = std::max(r.firstCol, 0);
    r.firstRow = std::max(r.firstRow, 0);
    r.lastCol = std::min(r.lastCol, width - 1);
    r.lastRow = std::min(r.lastRow, height - 1);
    return r;
}

void ClearGraph(QEXTriangulation& tri)
{
    const std::size_t n = static_cast<std::size_t>(std::max(tri.width, 0)) * static_cast<std::size_t>(std::max(tri.height, 0));
    if (tri.ppVertex)
        std::fill(tri.ppVertex, tri.ppVertex + n, nullptr);
    // The graph's blocks go into the map after this.
    tri.bVertexMapClear = false;
    if (tri.edgeBlocks)
        tri.edgeBlocks[0].nEdges = 0;
    tri.nBlockEdges = 0;
}

// Phase 1: for every vertex of the rectangle, row by row, the record (vertex, count, boundary entries)
// in `list`, ended by -1. Each entry is the pixel just outside the region met by the trace, or -1 where
// the trace met the image border or an unreached cell. Returns false when the list ran full.
bool TraceBoundaries(const VoronoiView& vd, const QEXRect& rect, std::vector<int>& list, std::vector<unsigned char>& marks)
{
    const long capacity = static_cast<long>(list.size()) - 1;  // the last place is kept for the end mark
    long pos = 0;
    const int w = vd.width;
    for (int v = rect.firstRow; v <= rect.lastRow; ++v)
    {
        for (int u = rect.firstCol; u <= rect.lastCol; ++u)
        {
            const long j = static_cast<long>(v) * w + u;
            if (!vd.IsVertex(j))
                continue;
            if (pos + 2 > capacity)
            {
                list[pos] = -1;
                return false;
            }
            list[pos++] = static_cast<int>(j);
            const long countPos = pos++;

            // The rightmost pixel of j's region on its row, walking right from j (never past the row).
            long s = j;
            const long rowEnd = static_cast<long>(v) * w + (w - 1);
            for (long p = j + 1; p <= rowEnd && vd.Reached(p) && vd.SeedOf(p) == j; ++p)
                s = p;

            // Follow the region's boundary from (s, right) until that state comes round again. The
            // state always has a blocked side in the current direction; each repetition turns to the
            // right of it on screen, walks along the region and records the cell that blocks.
            long cur = s;
            int dir = 0;
            long nEntries = 0;
            do
            {
                marks[cur] = kMarkTraced;
                dir = (dir + 3) & 3;
                long nb;
                for (;;)
                {
                    nb = vd.Step(cur, dir);
                    if (nb < 0 || vd.SeedOf(nb) != j)
                        break;
                    cur = nb;
                    dir = (dir + 1) & 3;
                }
                if (pos >= capacity)
                {
                    list[countPos] = static_cast<int>(nEntries);
                    list[pos] = -1;
                    return false;
                }
                list[pos++] = static_cast<int>(nb);
                ++nEntries;
            } while (!(cur == s && dir == 0));
            list[countPos] = static_cast<int>(nEntries);
        }
    }
    list[pos] = -1;
    return true;
}
} // namespace

std::size_t QEXEdgeStorageBytes(const QEXTriangulation& tri)
{
    if (!tri.edgeBlocks || tri.width <= 0 || tri.height <= 0)
        return 0;
    const std::size_t n = static_cast<std::size_t>(tri.width) * static_cast<std::size_t>(tri.height);
    return (n + 1) * sizeof(QEXEdgeBlock);
}

const QEXEdgeBlock* QEXVertexBlock(const QEXTriangulation& tri, long i)
{
    if (!tri.ppVertex || !tri.edgeBlocks || i < 0 || i >= static_cast<long>(tri.width) * tri.height)
        return nullptr;
    const void* p = tri.ppVertex[i];
    const char* pBegin = reinterpret_cast<const char*>(tri.edgeBlocks);
    const char* pEnd = pBegin + QEXEdgeStorageBytes(tri);
    const std::less<const void*> before;
    if (!p || before(p, pBegin) || !before(p, pEnd))
        return nullptr;
    return static_cast<const QEXEdgeBlock*>(p);
}

QEXEdgeBlock* QEXVertexBlock(QEXTriangulation& tri, long i)
{
    return const_cast<QEXEdgeBlock*>(QEXVertexBlock(static_cast<const QEXTriangulation&>(tri), i));
}

int BuildFromEDT(QEXTriangulation& tri, const QEXEDTImage& image)
{
    return BuildFromEDT(tri, image, QEXEdgeStorageBytes(tri));
}

int BuildFromEDT(QEXTriangulation& tri, const QEXEDTImage& image, std::size_t storageBytes,
                 CQEXMessages* pMessages)
{
    const std::size_t storage = std::min(storageBytes, QEXEdgeStorageBytes(tri));
    if (!tri.ppVertex || !tri.scratch || storage < QEX_BLOCK_EDGE_OFFSET || !image.pCells ||
        image.width != tri.width || image.height != tri.height)
    {
        ClearGraph(tri);
        return -1;
    }
    ClearGraph(tri);

    const int w = image.width;
    const long n = static_cast<long>(w) * image.height;
    const VoronoiView vd = {image.pCells, w, image.height};
    const QEXRect rect = ClippedRect(tri.pROI, w, image.height);

    // Work data of this build: the boundary list (room for six entries per pixel: each region's trace
    // records at most four per pixel of it, plus two words per vertex), one mark byte per pixel, and
    // the neighbours whose connected mark must be cleared.
    std::vector<int> list(static_cast<std::size_t>(6 * n + 1));
    std::vector<unsigned char> marks(static_cast<std::size_t>(n), 0);
    std::vector<long> connected;
    int result = 0;
    if (!TraceBoundaries(vd, rect, list, marks))
    {
        QEXReport(pMessages, "Segmira: Delaunay triangulation: the list of region boundaries is full; "
                             "later vertices get no edges\n");
        result = 1;
    }

    // Phase 2, vertex by vertex in list order. `used` is the byte offset of the next block.
    char* const pStorage = reinterpret_cast<char*>(tri.edgeBlocks);
    QEXTriScratch* const pScratch = tri.scratch;
    const long scratchCapacity = 2 * n;
    std::size_t used = 0;
    long pos = 0;
    while (list[pos] >= 0)
    {
        const long j = list[pos];
        const long nEntries = list[pos + 1];
        const int* const pEntries = &list[pos + 2];
        pos += 2 + nEntries;

        QEXEdgeBlock* const pBlock = reinterpret_cast<QEXEdgeBlock*>(pStorage + used);
        QEXEdge* const pEdges = QEXBlockEdges(pBlock);
        const long ju = j % w;
        const long jv = j / w;
        long long rx = 0;
        long long ry = 0;
        int k = 0;
        bool bFull = false;

        // A neighbour's vertex, from a boundary entry: -1 unless the entry lies on a traced boundary and
        // its seed is a vertex other than j.
        auto neighbourOf = [&](long q) -> long {
            if (q < 0 || marks[q] != kMarkTraced)
                return -1;
            const long t = vd.SeedOf(q);
            return (t >= 0 && t != j && vd.IsVertex(t)) ? t : -1;
        };

        auto addEdge = [&](long t) {
            const std::size_t needed = used + QEX_BLOCK_EDGE_OFFSET + sizeof(QEXEdge) * static_cast<std::size_t>(k + 1) +
                                       QEX_BLOCK_EDGE_OFFSET;
            if (needed > storage || k + 1 > scratchCapacity || k + 1 > 0x7FFF)
            {
                bFull = true;
                return;
            }
            const int du = static_cast<int>(t % w - ju);
            const int dv = static_cast<int>(t / w - jv);
            int quadrant = 0;
            int slot = 0;
            if (k == 0)
            {
                rx = du;
                ry = dv;
            }
            else
            {
                const long long dot = du * rx + dv * ry;
                const long long cross = -du * ry + dv * rx;
                quadrant = Quadrant(dot, cross);
                // Back from the last edge: the new one goes after the first edge that precedes it.
                for (int i = k - 1; i >= 0; --i)
                {
                    const int* sk = pScratch[i].word;
                    const long long turn = static_cast<long long>(sk[0]) * dv - static_cast<long long>(sk[1]) * du;
                    if (quadrant > sk[2] || (quadrant == sk[2] && turn > 0))
                    {
                        slot = i + 1;
                        break;
                    }
                }
                std::memmove(pEdges + slot + 1, pEdges + slot, sizeof(QEXEdge) * static_cast<std::size_t>(k - slot));
                std::memmove(pScratch + slot + 1, pScratch + slot, sizeof(QEXTriScratch) * static_cast<std::size_t>(k - slot));
            }
            QEXEdge& e = pEdges[slot];
            std::memset(&e, 0, sizeof e);
            e.iDest = static_cast<int>(t);
            e.iPix = static_cast<int>(j);
            e.du = du;
            e.dv = dv;
            pScratch[slot].word[0] = du;
            pScratch[slot].word[1] = dv;
            pScratch[slot].word[2] = quadrant;
            ++k;
            marks[t] |= kMarkConnected;
            connected.push_back(t);
        };

        // The boundary is a cycle: a run of one neighbour may wrap from the last entry to the first.
        // Its edge is made where the run is met after another neighbour.
        const long initialPrevious = nEntries > 0 ? neighbourOf(pEntries[nEntries - 1]) : -1;
        long previous = initialPrevious;
        for (long m = 0; m < nEntries && !bFull; ++m)
        {
            const long t = neighbourOf(pEntries[m]);
            if (t < 0 || (marks[t] & kMarkConnected) || t == previous)
                continue;
            addEdge(t);
            previous = t;
        }
        // A region whose whole boundary meets one neighbour never sees another one before it; that
        // neighbour still gets its edge.
        if (k == 0 && !bFull && initialPrevious >= 0)
            addEdge(initialPrevious);

        for (long t : connected)
            marks[t] &= static_cast<unsigned char>(~kMarkConnected);
        connected.clear();

        if (bFull)
        {
            QEXReport(pMessages,
                         "Segmira: Delaunay triangulation: the edge storage (%zu bytes) is full at vertex (%ld, %ld); "
                         "it and the later vertices get no edges\n",
                         storage, ju, jv);
            result = 1;
            break;
        }
        if (k == 0)
            continue;  // no block: an empty one would end the storage

        pBlock->nEdges = static_cast<short>(k);
        tri.ppVertex[j] = pBlock;
        tri.nBlockEdges += k;
        for (int i = 0; i < k; ++i)
        {
            pEdges[i].pNext = &pEdges[i + 1 < k ? i + 1 : 0];
            pEdges[i].pPrev = &pEdges[i > 0 ? i - 1 : k - 1];
        }
        // Twins with the vertices built before (smaller pixel index), found in their blocks.
        for (int i = 0; i < k; ++i)
        {
            const long t = pEdges[i].iDest;
            if (t >= j)
                continue;
            QEXEdgeBlock* pOther = static_cast<QEXEdgeBlock*>(tri.ppVertex[t]);
            if (!pOther)
                continue;
            QEXEdge* pOtherEdges = QEXBlockEdges(pOther);
            for (int m = 0; m < pOther->nEdges; ++m)
            {
                if (pOtherEdges[m].iDest != j)
                    continue;
                pEdges[i].pTwin = &pOtherEdges[m];
                pOtherEdges[m].pTwin = &pEdges[i];
                pEdges[i].iTwinSlot = static_cast<short>(m);
                pOtherEdges[m].iTwinSlot = static_cast<short>(i);
                break;
            }
        }
        used += QEX_BLOCK_EDGE_OFFSET + sizeof(QEXEdge) * static_cast<std::size_t>(k);
    }

    // The end of the storage.
    reinterpret_cast<QEXEdgeBlock*>(pStorage + used)->nEdges = 0;
    return result;
}

int WriteEdges(const QEXTriangulation& tri, std::FILE* pFile, unsigned mask)
{
    if (!pFile)
        return 0;
    const int w = tri.width;
    const long n = static_cast<long>(w) * tri.height;
    int nLines = 0;
    for (long i = 0; i < n; ++i)
    {
        const QEXEdgeBlock* pBlock = QEXVertexBlock(tri, i);
        if (!pBlock)
            continue;
        const long u = i % w;
        const long v = i / w;
        const QEXEdge* pEdges = QEXBlockEdges(pBlock);
        for (int m = 0; m < pBlock->nEdges; ++m)
        {
            const QEXEdge& e = pEdges[m];
            if (mask != 255 && !(mask & e.flags))
                continue;
            const long uDest = u + e.du;
            const long vDest = v + e.dv;
            if (vDest * w + uDest <= i)
                continue;
            std::fprintf(pFile, "%d\t%d\t%d\t%d\n", static_cast<int>(u), static_cast<int>(v), static_cast<int>(uDest),
                         static_cast<int>(vDest));
            ++nLines;
        }
    }
    return nLines;
}

int CheckOrder(const QEXTriangulation& tri)
{
    const long n = static_cast<long>(tri.width) * tri.height;
    for (long i = 0; i < n; ++i)
    {
        const QEXEdgeBlock* pBlock = QEXVertexBlock(tri, i);
        if (!pBlock || pBlock->nEdges < 1)
            continue;
        const QEXEdge* pEdges = QEXBlockEdges(pBlock);
        const QEXEdge& first = pEdges[0];

        const QEXEdgeBlock* pDest = QEXVertexBlock(tri, first.iDest);
        if (!pDest || first.iTwinSlot < 0 || first.iTwinSlot >= pDest->nEdges)
            return 0;
        const QEXEdge& back = QEXBlockEdges(pDest)[first.iTwinSlot];
        if (back.iDest != i || back.iTwinSlot != 0)
            return 0;

        const double len = std::sqrt(static_cast<double>(first.du) * first.du + static_cast<double>(first.dv) * first.dv);
        if (!(len > 0.0))
            return 0;
        const double rx = first.du / len;
        const double ry = first.dv / len;
        double previous = 0.0;
        for (int m = 1; m < pBlock->nEdges; ++m)
        {
            const double du = pEdges[m].du;
            const double dv = pEdges[m].dv;
            const double dot = du * rx + dv * ry;
            const double cross = -du * ry + dv * rx;
            double angle = std::atan2(cross, dot);
            if (angle < 0.0)
                angle += kTwoPi;
            if (!(angle > previous))
                return 0;
            previous = angle;
        }
    }
    return 1;
}

void TriangulateDepthPoints(const QEXDepthPoint* pPoints, int nPoints, CQEXAImage& image, QEXTriangulation& tri,
                            CQEXMem& pool, const char* pFileName, CQEXMessages* pMessages)
{
    QEXEDTImage& cells = image.EDTImage;
    const int w = cells.width;
    const int h = cells.height;
    if (!cells.pCells || w != tri.width || h != tri.height || !tri.ppVertex || !pool.pFirst)
    {
        QEXReport(pMessages, "Segmira: triangulation of the depth points skipped: the distance-transform image "
                             "(%d x %d), the triangulation (%d x %d) or the scratch pool is not set up\n",
                     w, h, tri.width, tri.height);
        return;
    }
    const long n = static_cast<long>(w) * h;

    // The seeds: the cells of the points' pixels, in point order.
    CQEXMPtrChain seeds(&pool);
    for (int i = 0; i < nPoints; ++i)
        if (pPoints[i].iPix >= 0 && pPoints[i].iPix < n)
            seeds.Add(&cells.pCells[pPoints[i].iPix]);

    // Buckets and output list of one pointer per pixel, as much of it as one pool block holds; they
    // grow in the pool when a run needs more.
    const long room = (static_cast<long>(pool.blockSize) - 64) / 5;
    const long bucketEntries = std::max(1L, std::min(n, room / static_cast<long>(sizeof(QEXEDTEntry))));
    QEXEDTEntry* ppBuckets[4];
    for (QEXEDTEntry*& p : ppBuckets)
        p = pool.NewUninitialised<QEXEDTEntry>(static_cast<std::size_t>(bucketEntries));
    const long outputEntries = std::max(1L, std::min(n, room / static_cast<long>(sizeof(void*))));
    CQEXBuffer output;
    output.bOwn = 0;
    output.pData = pool.NewUninitialised<void*>(static_cast<std::size_t>(outputEntries));
    output.pWrite = output.pData;
    output.pEnd = output.pData + outputEntries;

    CQEXEDT edt = image.EDT;
    edt.maxDist2 = static_cast<unsigned>(w) * static_cast<unsigned>(w) + static_cast<unsigned>(h) * static_cast<unsigned>(h);
    edt.SetBuckets(ppBuckets, static_cast<int>(bucketEntries));
    edt.pMem = &pool;
    edt.pOutput = nullptr;
    CQEXEDT::InitImage(cells);
    edt.Run(&seeds, cells, &output);
    if (edt.nDropped > 0)
        QEXReport(pMessages, "Segmira: distance transform: %ld updates found no room in the scratch pool; "
                             "the triangulation may lack edges\n",
                     edt.nDropped);

    BuildFromEDT(tri, cells, QEXEdgeStorageBytes(tri), pMessages);

    if (std::FILE* pFile = std::fopen(pFileName, "w"))
    {
        WriteEdges(tri, pFile, 255);
        std::fclose(pFile);
    }
    CheckOrder(tri);

    pool.Clear();
}
