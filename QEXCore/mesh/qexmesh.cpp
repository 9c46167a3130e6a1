#include "mesh/qexmesh.h"

#include "mem/qexpages.h"

#include <cstddef>

QEXTriangulation::QEXTriangulation()
{
    QListInit(edges);
    QListInit(vertices);
}

void QEXTriangulation::Init()
{
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    vertexStore = std::make_unique<void*[]>(n);
    // The edge blocks are large (eight half-edges per pixel) and written by the EDT-based
    // triangulation before anything reads them, so their pages are left untouched here; the first
    // block is marked as the end so that unbuilt storage reads as empty.
    blockStore = std::make_unique_for_overwrite<QEXEdgeBlock[]>(n + 1);
    blockStore[0].nEdges = 0;
    scratchStore = std::make_unique_for_overwrite<QEXTriScratch[]>(2 * n);
    QEXAdviseHugePages(vertexStore.get(), n * sizeof(void*), true);
    ppVertex = vertexStore.get();
    edgeBlocks = blockStore.get();
    scratch = scratchStore.get();
    nBlockEdges = 0;
    vertexNodes = nullptr;
    ClearLists();
}
