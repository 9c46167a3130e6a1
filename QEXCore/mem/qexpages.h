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

// Bytes of one huge page.
inline constexpr std::size_t QEX_HUGE_PAGE_BYTES = std::size_t{2} << 20;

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

// Huge pages behind the filled part of an area that frames fill from its start (a pool block, the
// point records): the whole 2 MiB pages of [p, p + filled), merged at once, when `filled` has grown
// by at least one huge page past `advised` (the filled bytes of the last merge, 0 at first; updated).
// Pages beyond what the frames have filled keep their small size, so the area's resident memory
// stays what the frames wrote, rounded to 4 KiB rather than 2 MiB. A system call (and a copy of the
// range) only when the filled part grew by a huge page: during the first frames, not in a steady run.
void QEXAdviseFilledHugePages(void* p, std::size_t filled, std::size_t& advised);
