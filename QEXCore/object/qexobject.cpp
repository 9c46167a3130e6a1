/*
 * Creates result objects in pool memory and keeps the classes that hold them. Create copies a
 * prototype into the class's pool, Init then attaches its attribute block and list heads, and Add
 * registers it. Block sizes are read from the class at that moment, so its layout must be complete
 * before the first object is created.
 */
#include "object/qexobject.h"

#include <cassert>

void CQEXObject2::Clear()
{
    flags = 0;
    flags2 = 0;
    if (pLists && pClass && pClass->NumLists > 0)
        std::memset(static_cast<void*>(pLists), 0, sizeof(QEXObjectList) * static_cast<std::size_t>(pClass->NumLists));
}

void CQEXObject2::Init(CQEXClass* pOwner)
{
    // The copy arrives with the prototype's pointers; they are replaced below only where the class
    // defines attributes or lists.
    pClass = pOwner;
    if (pOwner->ObjectSize > 0)
        pData = pOwner->pMem->AllocAligned(pOwner->ObjectSize);
    if (pOwner->NumLists > 0)
        pLists = pOwner->pMem->New<QEXObjectList>(static_cast<std::size_t>(pOwner->NumLists));
}

// Each class needs its own override, because CreateCopy takes the size and copy constructor from
// the static type of *this.
CQEXObject2* CQEXObject2::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX2DObject* CQEX2DObject::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX2DRegion2* CQEX2DRegion2::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX2DContour* CQEX2DContour::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX2DLine3* CQEX2DLine3::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX3DObject* CQEX3DObject::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX3DMeshObject* CQEX3DMeshObject::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX3DSurface2* CQEX3DSurface2::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX3DContour* CQEX3DContour::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }
CQEX3DLine2* CQEX3DLine2::Create(CQEXClass* pOwner) const { return CreateCopy(*this, pOwner); }

CQEXClass::CQEXClass()
{
    // 0 is a valid offset and list index, so -1 marks an unset entry.
    for (int& entry : Layout)
        entry = -1;
}

void CQEXClass::AddAttribute(int kind)
{
    int* pOffset = nullptr;
    switch (kind)
    {
    case 1: pOffset = &DataOffset1; break;
    case 5: pOffset = &DataOffset5; break;
    case 6: pOffset = &DataOffset6; break;
    case 7: pOffset = &DataOffset7; break;
    case 8: pOffset = &DataOffset8; break;
    case 9: pOffset = &DataOffset9; break;
    default: return;
    }
    *pOffset = ObjectSize;
    Layout[kind] = ObjectSize;
    ObjectSize += QEXAttributeSize(kind);
}

void CQEXClass::Init()
{
    Chain.pMem = pMem;
    // From here on slots 7 to 9 hold list indices instead of attribute offsets; the offsets remain
    // in the DataOffset fields.
    Layout[7] = ListIndex7;
    Layout[8] = ListIndex8;
    Layout[9] = ListIndex9;
    Layout[10] = ListIndex10;
}

void CQEXClass::ReserveArray(int n)
{
    // Reserving does not set kInArray; without that bit Add leaves the array empty.
    ppObjects = pMemArray->New<CQEXObject2*>(static_cast<std::size_t>(n));
    ArrayCapacity = n;
    Count = 0;
}

void CQEXClass::Add(CQEXObject2* pObject)
{
    if (flags & kInArray)
    {
        // Without room the object is still reachable through Chain; the array just stops growing.
        assert(Count < ArrayCapacity && "object array of the class is full");
        if (Count < ArrayCapacity)
            ppObjects[Count++] = pObject;
    }
    if (flags & kInChain)
        Chain.Add(pObject);
}

void CQEXClass::Clear()
{
    if (flags & kInChain)
        Chain.RemoveAll();
    // ppObjects and ArrayCapacity stay, so new entries overwrite the array from its start.
    Count = 0;
}
