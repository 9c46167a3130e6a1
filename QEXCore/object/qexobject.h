// Result objects and the classes (containers) they live in.
//
// Every object is carved out of its class's pool and never destroyed one by one: the pool is cleared
// once per frame, and the class is emptied before it is walked again. Stages create objects by copying
// a static prototype into the class (`NewIn`), which runs a copy constructor into pool memory, gives
// the copy its attribute block and list heads, and appends it to the class's chain.
//
// Per-object layout beyond the fixed fields, defined by the class:
//   pData  -> ObjectSize bytes of attributes; the attribute of kind k lies at DataOffset<k>.
//   pLists -> NumLists list heads of two pointers each; ListIndex<n> says which head serves purpose n.
// Attributes of kinds 5 to 9 hold one object pointer each; kind 1 is a 24-byte record.
#pragma once

#include "camera/qex3dpose.h"
#include "mem/qexmem.h"
#include "mem/qexmptrchain.h"

#include <cstring>
#include <new>

class CQEXClass;
struct QEXEdge;
struct QEXDepthPoint;
struct QEXRefineNode;

// Bytes of the attribute of a kind: 24 for kind 1, one pointer for kinds 5 to 9, 0 for any other.
constexpr int QEXAttributeSize(int kind)
{
    if (kind == 1)
        return 24;
    if (kind >= 5 && kind <= 9)
        return static_cast<int>(sizeof(void*));
    return 0;
}

// A (begin, end) slice of an array of object pointers held in a list head instead of a chain.
struct QEXObjectRange
{
    void** ppBegin;
    void** ppEnd;
};

// One per-object list head: either a pointer chain (bound by CQEXMPtrChain2) or a slice of an array;
// the stage that owns the list index decides which, and reads the member it wrote.
union QEXObjectList
{
    QEXListHead head;
    QEXObjectRange range;
};

class CQEXObject2
{
  public:
    CQEXObject2() = default;
    CQEXObject2(const CQEXObject2&) = default;
    CQEXObject2& operator=(const CQEXObject2&) = default;
    virtual ~CQEXObject2() = default;

    // flags = 0, flags2 = 0, and the object's NumLists list heads zeroed.
    virtual void Clear();

    // Joins the object to a class: pClass set; attribute block and zeroed list heads from the class's
    // pMem when the class defines any (otherwise pData and pLists keep their values).
    virtual void Init(CQEXClass* pOwner);

    // A copy of this object (of its own dynamic class) in the class's pool, initialised for the class
    // and appended to it. One pool allocation per block and one chain append.
    virtual CQEXObject2* Create(CQEXClass* pOwner) const;

    // The way stages create objects: calls Create on this prototype.
    CQEXObject2* NewIn(CQEXClass* pOwner) const { return Create(pOwner); }

    // Pointer attribute (kinds 5 to 9) at a byte offset of the attribute block; offset must be >= 0.
    void* GetAttribute(int offset) const
    {
        void* p;
        std::memcpy(&p, static_cast<const char*>(pData) + offset, sizeof p);
        return p;
    }
    void SetAttribute(int offset, void* p) { std::memcpy(static_cast<char*>(pData) + offset, &p, sizeof p); }

    void* pData = nullptr;          // attribute block of the class's ObjectSize bytes
    CQEXClass* pClass = nullptr;    // the class the object belongs to
    short Index = 0;                // position in its class, where a stage numbers its objects
    unsigned flags = 0;             // bits owned by the stages that use the object
    unsigned flags2 = 0;
    QEXObjectList* pLists = nullptr;  // NumLists list heads

  protected:
    // Shared body of every Create: copy construction into pool memory, Init, Add.
    template <class T> static T* CreateCopy(const T& prototype, CQEXClass* pOwner);
};

class CQEX2DObject : public CQEXObject2
{
  public:
    CQEX2DObject* Create(CQEXClass* pOwner) const override;
};

// Link between two adjacent regions; each region lists the relations it takes part in.
struct QEXRegionRelation
{
    class CQEX2DRegion2* pRegion1;
    class CQEX2DRegion2* pRegion2;
    // The region of the pair that is not `pSelf`.
    CQEX2DRegion2* Other(const CQEX2DRegion2* pSelf) const { return pRegion1 == pSelf ? pRegion2 : pRegion1; }
};

// Image region: segment, mesh triangle, hull face or planar surface.
class CQEX2DRegion2 : public CQEX2DObject
{
  public:
    CQEX2DRegion2* Create(CQEXClass* pOwner) const override;
    CQEX2DRegion2* NewIn(CQEXClass* pOwner) const { return Create(pOwner); }

    double Plane[3] = {0.0, 0.0, 0.0};  // d = a*u + b*v + c in (column, row, disparity)
    QEXEdge* pEdge = nullptr;           // one half-edge of a mesh triangle or hull face
    int nPix = 0;                       // pixels of the region
    int nPts = 0;                       // points of the region
    QEXDepthPoint** ppPts = nullptr;    // its nPts points
    double PlaneThr = 0.0;              // inlier threshold (disparity) kept with a segment or surface
    int N[3] = {0, 0, 0};               // integer normal in (u, v, d)
    int lenN = 0;                       // floor(|N| + 0.5)
    int offset = 0;                     // N . (u, v, d) of a vertex
    QEXRefineNode* pQueueNode = nullptr;  // refinement-queue entry; null when none
    int area2 = 0;                      // twice the image area, square pixels
    int iLabel = 0;                     // segment the triangle belongs to; stages use -1 for none
    int* piPix = nullptr;               // pixel indices (nPix of them) of a region given by its pixels
    QEXListHead relations = {nullptr, nullptr};  // chain of QEXRegionRelation* with adjacent regions
};

// A closed polyline of image points, three 32-bit words per vertex (u, v and a spare word).
struct QEXContourVertex
{
    int u;
    int v;
    int w;
};

class CQEX2DContour : public CQEX2DObject
{
  public:
    CQEX2DContour* Create(CQEXClass* pOwner) const override;
    CQEX2DContour* NewIn(CQEXClass* pOwner) const { return Create(pOwner); }

    QEXContourVertex* pVertices = nullptr;
    int nVertices = 0;
};

class CQEX2DLine3 : public CQEX2DObject
{
  public:
    CQEX2DLine3* Create(CQEXClass* pOwner) const override;
};

class CQEX3DObject : public CQEXObject2
{
  public:
    CQEX3DObject* Create(CQEXClass* pOwner) const override;
};

// Triangle-mesh object; construction leaves it empty.
class CQEX3DMeshObject : public CQEX3DObject
{
  public:
    CQEX3DMeshObject* Create(CQEXClass* pOwner) const override;

    int nVertices = 0;
    int nTriangles = 0;
    QEXListHead vertexList = {nullptr, nullptr};
    QEXListHead triangleList = {nullptr, nullptr};
};

// Planar surface object with its pose (plane frame in the camera frame).
class CQEX3DSurface2 : public CQEX3DMeshObject
{
  public:
    CQEX3DSurface2* Create(CQEXClass* pOwner) const override;

    CQEX3DPose Pose;
    double limit1 = 11.34;
    double limit2 = 11.34;
};

class CQEX3DContour : public CQEX3DObject
{
  public:
    CQEX3DContour* Create(CQEXClass* pOwner) const override;
};

class CQEX3DLine2 : public CQEX3DObject
{
  public:
    CQEX3DLine2* Create(CQEXClass* pOwner) const override;
};

// Object class: owns the layout of its objects and keeps them in creation order.
class CQEXClass
{
  public:
    // Bits of flags.
    static constexpr unsigned kInArray = 0x4;  // objects also go into ppObjects
    static constexpr unsigned kInChain = 0x8;  // objects go into Chain

    CQEXClass();
    virtual ~CQEXClass() = default;
    CQEXClass(const CQEXClass&) = delete;
    CQEXClass& operator=(const CQEXClass&) = delete;

    // Appends an attribute of kind 1 (24 bytes) or 5..9 (one pointer) at offset ObjectSize; records
    // the offset in its DataOffset field and in Layout[kind]. Other kinds are ignored.
    void AddAttribute(int kind);

    // Binds Chain to pMem and fills Layout[7..10] from the list indices. Called by the owner after it
    // has set the pools, the attributes and the list indices.
    void Init();

    // Room for n object pointers in ppObjects, from pMemArray; Add fills it while bit kInArray is set.
    void ReserveArray(int n);

    // Appends to ppObjects (bit kInArray, while room is left) and to Chain (bit kInChain).
    void Add(CQEXObject2* pObject);

    // Empties the class in constant time; the objects' memory stays in the pools.
    void Clear();

    int ObjectSize = 0;
    unsigned flags = kInChain;
    int Count = 0;        // objects in ppObjects
    int NumLists = 0;     // list heads per object
    CQEXMem* pMem = nullptr;       // objects, attribute blocks, list heads, chain elements
    CQEXMem* pMemArray = nullptr;  // the pointer array
    CQEXMem* pMem2 = nullptr;      // for the stages' own use
    CQEXMPtrChain Chain;           // the objects in creation order
    CQEXObject2** ppObjects = nullptr;
    int ArrayCapacity = 0;         // room in ppObjects
    CQEXMPtrChain* pSharedChain = nullptr;  // chain shared by several classes
    int ListIndex7 = -1;
    int ListIndex8 = -1;
    int ListIndex9 = -1;
    int ListIndex10 = -1;
    int DataOffset6 = -1;
    int DataOffset1 = -1;
    int DataOffset5 = -1;
    int DataOffset7 = -1;
    int DataOffset8 = -1;
    int DataOffset9 = -1;
    int Layout[11];
};

// Class of image-plane objects.
class CQEXC2D : public CQEXClass
{
  public:
    CQEXC2D() = default;
    ~CQEXC2D() override = default;
};

template <class T> T* CQEXObject2::CreateCopy(const T& prototype, CQEXClass* pOwner)
{
    static_assert(alignof(T) <= alignof(void*), "pool blocks only guarantee pointer alignment");
    void* pBlock = pOwner->pMem->AllocAligned(static_cast<int>(sizeof(T)), alignof(T));
    T* pCopy = ::new (pBlock) T(prototype);
    pCopy->Init(pOwner);
    pOwner->Add(pCopy);
    return pCopy;
}
