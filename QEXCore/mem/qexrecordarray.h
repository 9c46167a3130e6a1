// A heap array of records whose pages stay untouched until the records are written.
//
// std::vector<T>(n) value-initialises all n records, which makes every page of the array resident at
// once, however few records a frame uses. The per-pixel work areas that a frame fills only in part
// (one point record per valid pixel, the refinement entries the mesh needs) live here instead: the
// storage is obtained but not written, so only the pages of the records a frame writes become
// resident, and a frame with every pixel valid still finds room for all of them.
//
// Records start without a value: the owner writes each one before anything reads it (a type with a
// constructor or hidden members is constructed in place with placement new). Records are never
// destroyed, so T must need no destructor beyond releasing the memory. Movable, not copyable.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

template <class T> class CQEXRecordArray
{
  public:
    CQEXRecordArray() = default;
    CQEXRecordArray(const CQEXRecordArray&) = delete;
    CQEXRecordArray& operator=(const CQEXRecordArray&) = delete;
    CQEXRecordArray(CQEXRecordArray&& other) noexcept
        : pStore(std::move(other.pStore)), nRecords(std::exchange(other.nRecords, 0))
    {
    }
    CQEXRecordArray& operator=(CQEXRecordArray&& other) noexcept
    {
        pStore = std::move(other.pStore);
        nRecords = std::exchange(other.nRecords, 0);
        return *this;
    }

    // Room for n records (none for 0), releasing the previous storage; no record is written.
    void Allocate(std::size_t n)
    {
        pStore.reset();
        nRecords = 0;
        if (n == 0)
            return;
        pStore.reset(static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)})));
        nRecords = n;
    }

    T* data() { return pStore.get(); }
    const T* data() const { return pStore.get(); }
    std::size_t size() const { return nRecords; }
    bool empty() const { return nRecords == 0; }
    T& operator[](std::size_t i) { return pStore.get()[i]; }
    const T& operator[](std::size_t i) const { return pStore.get()[i]; }
    T* begin() { return pStore.get(); }
    T* end() { return pStore.get() + nRecords; }
    const T* begin() const { return pStore.get(); }
    const T* end() const { return pStore.get() + nRecords; }

  private:
    // Frees what Allocate obtained; runs no destructor.
    struct Release
    {
        void operator()(T* p) const { ::operator delete(static_cast<void*>(p), std::align_val_t{alignof(T)}); }
    };

    std::unique_ptr<T, Release> pStore;
    std::size_t nRecords = 0;
};
