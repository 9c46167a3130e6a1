#include "mem/qexpages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace
{
constexpr std::uintptr_t kHugePage = QEX_HUGE_PAGE_BYTES;

#if defined(__linux__)
// madvise advice of Linux 6.1 and later (not yet named by every C library): merge the small pages
// of the range into huge pages now. Older kernels reject it, which leaves the range as it was.
constexpr int kAdviceCollapse = 25;
#endif
} // namespace

void QEXAdviseHugePages(void* p, std::size_t bytes, bool bTouched)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (!p || end <= first)
        return;
    void* const pFirst = reinterpret_cast<void*>(first);
    const std::size_t length = end - first;
    // Failures (no transparent huge pages, an old kernel) are no error: the pages stay small.
    if (madvise(pFirst, length, MADV_HUGEPAGE) == 0 && bTouched)
        madvise(pFirst, length, kAdviceCollapse);
#else
    (void)p;
    (void)bytes;
    (void)bTouched;
#endif
}

void QEXAdviseFilledHugePages(void* p, std::size_t filled, std::size_t& advised)
{
    if (filled < advised + QEX_HUGE_PAGE_BYTES)
        return;
    QEXAdviseHugePages(p, filled, true);
    advised = filled;
}
