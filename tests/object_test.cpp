/*
 * Checks how an object class describes its objects and how prototypes are copied into it.
 * AddAttribute and the list settings fix the layout, Init completes it, and NewIn then copies a
 * prototype, gives the copy its attribute block and list heads, and appends it to the class chain.
 * The later tests run the same path through an image whose Init sets up three classes over common
 * pools and one shared chain. Clearing a class or the image leaves it ready for new objects.
 */
#include "camera/qexcamera.h"
#include "object/qexaimage.h"
#include "object/qexobject.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <vector>

namespace
{
// Expected offsets are counted in pointer sizes so that they hold on 32-bit and 64-bit builds
// alike.
constexpr int kPtr = static_cast<int>(sizeof(void*));

// A class bound to its own pool, with the layout a test gives it.
struct ObjectCreation : testing::Test
{
    // Init is left to each test, because attributes, list counts and flags are set before it.
    ObjectCreation()
    {
        mem.Create(1 << 16);
        objects.pMem = &mem;
        objects.pMemArray = &mem;
        objects.pMem2 = &mem;
    }

    // Collects the chain in order through its built-in cursor: Start rewinds it and GetNext
    // advances it until pNext is null. A walk therefore moves state inside the class, and two
    // walks of one chain cannot be interleaved.
    std::vector<CQEXObject2*> Walk()
    {
        std::vector<CQEXObject2*> out;
        objects.Chain.Start();
        while (objects.Chain.pNext)
            out.push_back(static_cast<CQEXObject2*>(objects.Chain.GetNext()));
        return out;
    }

    // Declared before the class so that the pool is destroyed after it.
    CQEXMem mem;
    CQEXC2D objects;
};

std::vector<CQEXObject2*> WalkChain(CQEXClass& objectClass)
{
    std::vector<CQEXObject2*> out;
    objectClass.Chain.Start();
    while (objectClass.Chain.pNext)
        out.push_back(static_cast<CQEXObject2*>(objectClass.Chain.GetNext()));
    return out;
}
} // namespace

TEST(ObjectClass, ConstructionSetsDefaults)
{
    CQEXClass c;
    EXPECT_EQ(c.ObjectSize, 0);
    EXPECT_EQ(c.flags, 8u);
    EXPECT_EQ(c.Count, 0);
    EXPECT_EQ(c.NumLists, 0);
    // Absence is marked by -1 because 0 is a valid offset and a valid list index.
    for (int v : {c.ListIndex7, c.ListIndex8, c.ListIndex9, c.ListIndex10, c.DataOffset1, c.DataOffset5,
                  c.DataOffset6, c.DataOffset7, c.DataOffset8, c.DataOffset9})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(c.Chain.count, 0);
    EXPECT_EQ(c.Chain.pFirst, nullptr);
}

TEST(ObjectClass, AddAttributePlacesPointerAttributeAtCurrentSize)
{
    CQEXClass c;
    // Stands for 8 bytes already taken: the new pointer goes at offset 8 and the size grows to 16
    // with 8-byte pointers.
    c.ObjectSize = 8;
    c.AddAttribute(8);
    EXPECT_EQ(c.DataOffset8, 8);
    EXPECT_EQ(c.Layout[8], 8);
    EXPECT_EQ(c.ObjectSize, 8 + kPtr);
}

TEST(ObjectClass, AddAttributeOfKindOneTakesTwentyFourBytes)
{
    CQEXClass c;
    c.AddAttribute(5);
    // Attributes are packed in the order they are added, so this one starts behind the pointer of
    // kind 5; with 8-byte pointers the total is 8 + 24 = 32.
    c.AddAttribute(1);
    EXPECT_EQ(c.DataOffset5, 0);
    EXPECT_EQ(c.DataOffset1, kPtr);
    EXPECT_EQ(c.ObjectSize, kPtr + 24);
}

TEST(ObjectClass, AddAttributeIgnoresUnknownKinds)
{
    // Kind 10 is refused here although Layout has an entry 10; that entry is filled from a list
    // index.
    for (int kind : {0, 2, 3, 4, 10, -1})
    {
        SCOPED_TRACE(kind);
        CQEXClass c;
        c.ObjectSize = 8;
        c.AddAttribute(kind);
        EXPECT_EQ(c.ObjectSize, 8);
        EXPECT_EQ(c.DataOffset1, -1);
        EXPECT_EQ(c.DataOffset5, -1);
        EXPECT_EQ(c.DataOffset8, -1);
    }
}

TEST(ObjectClass, InitFillsLayoutFromListIndicesOverAttributeOffsets)
{
    CQEXMem mem;
    mem.Create(4096);
    CQEXClass c;
    c.pMem = &mem;
    c.AddAttribute(5);
    c.AddAttribute(7);
    c.AddAttribute(8);
    c.ListIndex8 = 0;
    c.ListIndex10 = 1;
    // For kinds 7 to 10 Init writes the list index into Layout, even when it is -1. Kind 8 had
    // offset 2 * kPtr and now reads 0, and kind 7 reads -1 although its attribute exists, so
    // attribute access has to go through DataOffset7. Kind 5 keeps its offset.
    c.Init();
    EXPECT_EQ(c.Chain.pMem, &mem);
    EXPECT_EQ(c.Layout[5], 0);
    EXPECT_EQ(c.Layout[7], -1);
    EXPECT_EQ(c.Layout[8], 0);
    EXPECT_EQ(c.Layout[9], -1);
    EXPECT_EQ(c.Layout[10], 1);
    EXPECT_EQ(c.DataOffset7, kPtr);
}

TEST_F(ObjectCreation, ObjectOfEmptyLayoutGetsNoAttributeBlockAndNoLists)
{
    objects.Init();
    static const CQEX2DRegion2 prototype;
    CQEX2DRegion2* r = prototype.NewIn(&objects);
    EXPECT_EQ(r->pClass, &objects);
    // With size 0 and no lists both pointers stay null, so code that handles objects of any class
    // must check before following them.
    EXPECT_EQ(r->pData, nullptr);
    EXPECT_EQ(r->pLists, nullptr);
}

TEST_F(ObjectCreation, NewInCopiesPrototypeIntoPoolAndAppends)
{
    objects.AddAttribute(5);
    objects.NumLists = 2;
    objects.Init();
    CQEX2DRegion2 prototype;
    prototype.Plane[0] = 1.5;
    prototype.nPts = 7;
    prototype.iLabel = -1;

    CQEX2DRegion2* a = prototype.NewIn(&objects);
    CQEX2DRegion2* b = prototype.NewIn(&objects);

    ASSERT_NE(a, b);
    EXPECT_NE(a, &prototype);
    EXPECT_EQ(a->Plane[0], 1.5);
    EXPECT_EQ(a->nPts, 7);
    EXPECT_EQ(a->iLabel, -1);
    EXPECT_EQ(a->flags, 0u);
    EXPECT_EQ(a->flags2, 0u);
    ASSERT_NE(a->pData, nullptr);
    ASSERT_NE(b->pData, nullptr);
    // Blocks and list heads belong to one object each; sharing them would let a write to one copy
    // show up in the other.
    EXPECT_NE(a->pData, b->pData);
    ASSERT_NE(a->pLists, nullptr);
    EXPECT_NE(a->pLists, b->pLists);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(a->pLists[i].head.pFirst, nullptr);
        EXPECT_EQ(a->pLists[i].head.pLast, nullptr);
    }
    // The copy is completed in the pool and the prototype stays unbound, which is why one const
    // static prototype can serve many calls.
    EXPECT_EQ(prototype.pData, nullptr);
    EXPECT_EQ(prototype.pClass, nullptr);
    EXPECT_EQ(Walk(), (std::vector<CQEXObject2*>{a, b}));
    EXPECT_EQ(objects.Chain.count, 2);
}

TEST_F(ObjectCreation, CreateKeepsDynamicClassOfEveryPrototype)
{
    objects.Init();
    static const CQEXObject2 object;
    static const CQEX2DObject object2D;
    static const CQEX2DRegion2 region;
    static const CQEX2DContour contour2D;
    static const CQEX2DLine3 line2D;
    static const CQEX3DObject object3D;
    static const CQEX3DMeshObject mesh;
    static const CQEX3DSurface2 surface;
    static const CQEX3DContour contour3D;
    static const CQEX3DLine2 line3D;
    const CQEXObject2* prototypes[] = {&object,   &object2D, &region,  &contour2D, &line2D,
                                       &object3D, &mesh,     &surface, &contour3D, &line3D};
    for (const CQEXObject2* p : prototypes)
    {
        SCOPED_TRACE(typeid(*p).name());
        // The call goes through the base pointer, and typeid of the dereferenced pointer gives the
        // dynamic type, so a class that failed to override the copying would show up as its base
        // here.
        CQEXObject2* copy = p->NewIn(&objects);
        EXPECT_EQ(typeid(*copy), typeid(*p));
    }
}

TEST_F(ObjectCreation, SurfaceCopyKeepsItsConstructionDefaults)
{
    objects.Init();
    static const CQEX3DSurface2 prototype;
    CQEX3DSurface2* s = prototype.Create(&objects);
    EXPECT_EQ(s->limit1, 11.34);
    EXPECT_EQ(s->limit2, 11.34);
    EXPECT_EQ(s->nVertices, 0);
    EXPECT_EQ(s->vertexList.pFirst, nullptr);
    EXPECT_EQ(s->Pose.R[1][1], 1.0);
}

TEST_F(ObjectCreation, AttributesOfAnObjectAreReadAtTheClassOffsets)
{
    objects.AddAttribute(5);
    objects.AddAttribute(7);
    objects.Init();
    static const CQEX2DRegion2 prototype;
    CQEX2DRegion2* a = prototype.NewIn(&objects);
    CQEX2DRegion2* b = prototype.NewIn(&objects);
    // The class offset selects the slot: 0 for kind 5 and kPtr for kind 7. Writing null to the
    // second slot must leave the first one intact.
    a->SetAttribute(objects.DataOffset5, b);
    a->SetAttribute(objects.DataOffset7, nullptr);
    EXPECT_EQ(a->GetAttribute(objects.DataOffset5), b);
    EXPECT_EQ(a->GetAttribute(objects.DataOffset7), nullptr);
}

TEST_F(ObjectCreation, ClearOfClassLeavesNothingToWalk)
{
    objects.Init();
    static const CQEX2DRegion2 prototype;
    prototype.NewIn(&objects);
    prototype.NewIn(&objects);
    objects.Clear();
    EXPECT_TRUE(Walk().empty());
    EXPECT_EQ(objects.Chain.count, 0);
    EXPECT_EQ(objects.Count, 0);
    // The cleared class takes new objects without another Init, and the chain starts again with
    // this one.
    CQEX2DRegion2* c = prototype.NewIn(&objects);
    EXPECT_EQ(Walk(), (std::vector<CQEXObject2*>{c}));
}

TEST_F(ObjectCreation, ArrayBitAlsoListsObjectsInArray)
{
    // Or-ing keeps the default flags. The array is an additional listing: the objects still enter
    // the chain, and Count numbers the array entries.
    objects.flags |= CQEXClass::kInArray;
    objects.Init();
    objects.ReserveArray(4);
    static const CQEX2DRegion2 prototype;
    CQEX2DRegion2* a = prototype.NewIn(&objects);
    CQEX2DRegion2* b = prototype.NewIn(&objects);
    EXPECT_EQ(objects.Count, 2);
    EXPECT_EQ(objects.ppObjects[0], a);
    EXPECT_EQ(objects.ppObjects[1], b);
    EXPECT_EQ(objects.Chain.count, 2);
    objects.Clear();
    EXPECT_EQ(objects.Count, 0);
}

TEST_F(ObjectCreation, ClearOfObjectResetsFlagsAndLists)
{
    objects.NumLists = 1;
    objects.Init();
    static const CQEX2DRegion2 prototype;
    CQEX2DRegion2* r = prototype.NewIn(&objects);
    CQEXMPtrChain2 list;
    // Binds the chain to the head inside the object's own list slot, the same head that is checked
    // after Clear.
    list.Init(&r->pLists[0].head, &mem);
    list.Add(r);
    r->flags = 0x40;
    r->flags2 = 3;
    r->Clear();
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->flags2, 0u);
    EXPECT_EQ(r->pLists[0].head.pFirst, nullptr);
    EXPECT_EQ(r->pLists[0].head.pLast, nullptr);
}

namespace
{
struct ActiveImage : testing::Test
{
    // Pools and cameras are assigned before Init, since Init reads the image size from the left
    // camera and passes the pools on to the classes.
    ActiveImage()
    {
        mem.Create(1 << 16);
        mem2.Create(1 << 12);
        left.Width = 320;
        left.Height = 240;
        image.Mem = &mem;
        image.Mem2 = &mem2;
        image.pLeftCamera = &left;
        image.pRightCamera = &right;
        image.Init();
    }
    CQEXMem mem;
    CQEXMem mem2;
    CQEXCamera left;
    CQEXCamera right;
    CQEXAImage image;
};
} // namespace

TEST_F(ActiveImage, InitTakesSizeFromLeftCamera)
{
    EXPECT_EQ(image.Width, 320);
    EXPECT_EQ(image.Height, 240);
}

TEST_F(ActiveImage, InitGivesTheThreeClassLayouts)
{
    struct Case
    {
        const char* name;
        CQEXClass* pClass;
        int objectSize;
        int numLists;
        int offset5, offset7, offset8;
        int list7, list8, list9, list10;
    };
    // With 8-byte pointers a region has kinds 5, 7 and 8 at 0, 8 and 16, hence size 24, and one
    // list for kind 7. A face has one pointer and lists for kinds 8 and 10. A surface has no
    // attributes, just lists for kinds 8 and 9.
    const Case cases[] = {
        {"RegionClass", &image.RegionClass, 3 * kPtr, 1, 0, kPtr, 2 * kPtr, 0, -1, -1, -1},
        {"FaceClass", &image.FaceClass, kPtr, 2, 0, -1, -1, -1, 0, -1, 1},
        {"SurfaceClass", &image.SurfaceClass, 0, 2, -1, -1, -1, -1, 0, 1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pClass->ObjectSize, c.objectSize);
        EXPECT_EQ(c.pClass->NumLists, c.numLists);
        EXPECT_EQ(c.pClass->DataOffset5, c.offset5);
        EXPECT_EQ(c.pClass->DataOffset7, c.offset7);
        EXPECT_EQ(c.pClass->DataOffset8, c.offset8);
        EXPECT_EQ(c.pClass->ListIndex7, c.list7);
        EXPECT_EQ(c.pClass->ListIndex8, c.list8);
        EXPECT_EQ(c.pClass->ListIndex9, c.list9);
        EXPECT_EQ(c.pClass->ListIndex10, c.list10);
        // For regions this is list index 0, not the attribute offset kPtr, because kind 7 is both
        // an attribute and a list there.
        EXPECT_EQ(c.pClass->Layout[7], c.list7);
        EXPECT_EQ(c.pClass->Layout[10], c.list10);
        EXPECT_EQ(c.pClass->pMem, &mem);
        EXPECT_EQ(c.pClass->pMemArray, &mem);
        EXPECT_EQ(c.pClass->pMem2, &mem2);
        EXPECT_EQ(c.pClass->pSharedChain, &image.Objects);
        EXPECT_EQ(c.pClass->Chain.pMem, &mem);
        EXPECT_EQ(c.pClass->flags, 8u);
    }
}

TEST_F(ActiveImage, ClearEmptiesClassesAndSharedChain)
{
    static const CQEX2DRegion2 prototype;
    for (CQEXClass* c : {static_cast<CQEXClass*>(&image.RegionClass), static_cast<CQEXClass*>(&image.FaceClass),
                         static_cast<CQEXClass*>(&image.SurfaceClass)})
        prototype.NewIn(c);
    // Puts an entry into the shared chain directly, so that it is not empty before Clear.
    image.Objects.Add(&image);
    image.Clear();
    EXPECT_TRUE(WalkChain(image.RegionClass).empty());
    EXPECT_TRUE(WalkChain(image.FaceClass).empty());
    EXPECT_TRUE(WalkChain(image.SurfaceClass).empty());
    EXPECT_EQ(image.Objects.count, 0);
    EXPECT_EQ(image.Objects.pFirst, nullptr);
}

TEST_F(ActiveImage, ObjectsOfEarlierFrameAreUnreachableAfterPoolClearAndClear)
{
    static const CQEX2DRegion2 prototype;
    prototype.NewIn(&image.RegionClass);
    // The pool is emptied while the chains still refer to objects in it. Clearing the image
    // afterwards resets the chains, so the next NewIn begins a chain of one instead of appending
    // to stale memory.
    mem.Clear();
    image.Clear();
    CQEX2DRegion2* fresh = prototype.NewIn(&image.RegionClass);
    EXPECT_EQ(WalkChain(image.RegionClass), (std::vector<CQEXObject2*>{fresh}));
    EXPECT_EQ(image.RegionClass.Chain.count, 1);
}

TEST_F(ActiveImage, RegionObjectsHaveThreePointerSlotsAndOneList)
{
    static const CQEX2DRegion2 prototype;
    CQEX2DRegion2* r = prototype.NewIn(&image.RegionClass);
    // The extra blocks follow the class passed in, not the C++ type: this region gets the surface
    // layout, with lists but no attribute block.
    CQEX2DRegion2* s = prototype.NewIn(&image.SurfaceClass);
    // Three different values, another object, the object itself and null, reveal slots that
    // overlap.
    r->SetAttribute(image.RegionClass.DataOffset5, s);
    r->SetAttribute(image.RegionClass.DataOffset7, r);
    r->SetAttribute(image.RegionClass.DataOffset8, nullptr);
    EXPECT_EQ(r->GetAttribute(image.RegionClass.DataOffset5), s);
    EXPECT_EQ(r->GetAttribute(image.RegionClass.DataOffset7), r);
    EXPECT_EQ(r->GetAttribute(image.RegionClass.DataOffset8), nullptr);
    ASSERT_NE(r->pLists, nullptr);
    EXPECT_EQ(s->pData, nullptr);
    ASSERT_NE(s->pLists, nullptr);
}
