// Huge pages for the large work areas of a frame.
//
// The per-frame pools and the per-pixel arrays are tens to hundreds of megabytes, walked through
// pointers (mesh records) or in long passes (point records). Backed by ordinary 4 KiB pages, those
// walks miss the address translation caches at nearly every step; 2 MiB pages cover the same memory
// with a few hundred entries. Where the system offers transparent huge pages on request (Linux), the
// owners of these areas ask for them; elsewhere, or when the system declines, nothing changes. The
// contents of the memory are never affected.
#pragma once

#include <cstddef>
#include <vector>

// Asks for huge pages behind every whole 2 MiB page of [p, p + bytes). Memory that has not been
// written yet gets them as it is first touched; with bTouched the pages already written are merged
// at once (a copy of the range, so for start-up, not for every frame). Ranges below 2 MiB are left
// alone.
void QEXAdviseHugePages(void* p, std::size_t bytes, bool bTouched);

// The storage of a work array, already written (as std::vector's constructors and assign do).
template <class T> void QEXAdviseHugePages(std::vector<T>& v)
{
    QEXAdviseHugePages(static_cast<void*>(v.data()), v.size() * sizeof(T), true);
}
