// The active image: the per-frame workspace of the working image with the three result classes that
// segmentation fills and the convex segmentation and the display read.
//
// Set up once by Init (after the owner has set Mem, Mem2 and the camera links), emptied by Clear at
// the start of every frame. Objects live in Mem, which the owner clears at the end of the frame.
#pragma once

#include "mem/qexmem.h"
#include "mem/qexmptrchain.h"
#include "mesh/qexedt.h"
#include "object/qexobject.h"

class CQEXCamera;

class CQEXAImage
{
  public:
    CQEXAImage() = default;
    virtual ~CQEXAImage() = default;
    CQEXAImage(const CQEXAImage&) = delete;
    CQEXAImage& operator=(const CQEXAImage&) = delete;

    // Working size from the left camera, then the layouts of the three classes:
    //   RegionClass  attributes of kinds 5, 7, 8 at offsets 0, P, 2P (P = one pointer); one list (7).
    //   FaceClass    attribute of kind 5 at offset 0; two lists (8 = 0, 10 = 1).
    //   SurfaceClass no attribute; two lists (8 = 0, 9 = 1).
    // The distance transform gets flags 1 and the limit min(Width, Height)^2, EDTImage a new array of
    // Width x Height cells.
    void Init();

    // Per-frame reset in constant time: empties the three classes and Objects.
    void Clear();

    CQEXMem* Mem = nullptr;   // objects, attribute blocks, object arrays (the owner's per-frame pool)
    CQEXMem* Mem2 = nullptr;  // the classes' second pool (the owner's scratch pool)
    int Width = 0;
    int Height = 0;
    CQEXCamera* pLeftCamera = nullptr;
    CQEXCamera* pRightCamera = nullptr;
    CQEXC2D RegionClass;   // segments, or the mesh triangles of STRM
    CQEXC2D FaceClass;     // faces of convex segments, polygons, merged regions
    CQEXC2D SurfaceClass;  // planar segments and surfaces
    CQEXMPtrChain Objects; // chain shared by the three classes; its pool is Mem
    CQEXEDT EDT;           // distance transform of the working image (copied for each run)
    QEXEDTImage EDTImage;  // its cells; no array until Init
};
