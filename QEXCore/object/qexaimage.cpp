/*
 * Sets up the workspace of the active image and empties it between frames. Init gives each class
 * its pools, offsets and list indices before calling that class's own Init, which copies from
 * them. Clear drops the object references but keeps this setup, so Init need not run again.
 */
#include "object/qexaimage.h"

#include "camera/qexcamera.h"

namespace
{
void BindPools(CQEXClass& objectClass, CQEXMem* pMem, CQEXMem* pMem2, CQEXMPtrChain* pShared)
{
    objectClass.pMem = pMem;
    objectClass.pMemArray = pMem;
    objectClass.pMem2 = pMem2;
    objectClass.pSharedChain = pShared;
}

// A pointer attribute placed at a chosen offset, as the class's own layout code does for the first
// attributes of a class.
void PlaceAttribute(int& offsetField, CQEXClass& objectClass, int kind, int offset)
{
    // ObjectSize is left alone, so the caller must set it to cover the placed attributes.
    offsetField = offset;
    objectClass.Layout[kind] = offset;
}
} // namespace

void CQEXAImage::Init()
{
    Width = pLeftCamera->Width;
    Height = pLeftCamera->Height;
    Objects.pMem = Mem;

    const int pointer = QEXAttributeSize(5);

    BindPools(RegionClass, Mem, Mem2, &Objects);
    PlaceAttribute(RegionClass.DataOffset5, RegionClass, 5, 0);
    PlaceAttribute(RegionClass.DataOffset7, RegionClass, 7, pointer);
    RegionClass.ObjectSize = 2 * pointer;
    // Appended at the current ObjectSize: with 8-byte pointers, kind 8 lands at 16 and the size
    // grows to 24.
    RegionClass.AddAttribute(8);
    RegionClass.NumLists = 1;
    RegionClass.ListIndex7 = 0;
    RegionClass.Init();

    BindPools(FaceClass, Mem, Mem2, &Objects);
    PlaceAttribute(FaceClass.DataOffset5, FaceClass, 5, 0);
    FaceClass.ObjectSize = pointer;
    FaceClass.NumLists = 2;
    FaceClass.ListIndex8 = 0;
    FaceClass.ListIndex10 = 1;
    FaceClass.Init();

    BindPools(SurfaceClass, Mem, Mem2, &Objects);
    SurfaceClass.NumLists = 2;
    SurfaceClass.ListIndex8 = 0;
    SurfaceClass.ListIndex9 = 1;
    SurfaceClass.Init();

    EDT.flags = 1;
    const int side = Width < Height ? Width : Height;
    // A 640 x 480 image gives 480 * 480 = 230400; a side of zero or less gives 0.
    EDT.maxDist2 = side > 0 ? static_cast<unsigned>(side) * static_cast<unsigned>(side) : 0u;
    EDTImage.Allocate(Width, Height);
}

void CQEXAImage::Clear()
{
    RegionClass.Clear();
    FaceClass.Clear();
    SurfaceClass.Clear();
    Objects.RemoveAll();
}
