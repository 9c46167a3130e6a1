#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>

namespace
{
std::atomic<std::uint64_t> g_nAllocations{0};

using MallocFn = void* (*)(std::size_t);
MallocFn RealMalloc()
{
    static MallocFn fn = reinterpret_cast<MallocFn>(::dlsym(RTLD_NEXT, "malloc"));
    return fn;
}
} // namespace

namespace segmira_bench
{
std::uint64_t HeapAllocations() { return g_nAllocations.load(std::memory_order_relaxed); }
} // namespace segmira_bench

// malloc is interposed so that allocations of C code and of OpenCV are seen too.
extern "C" void* malloc(std::size_t n)
{
    static thread_local bool inside = false;
    MallocFn fn = RealMalloc();
    if (!fn)
    {
        // dlsym itself may allocate before the real malloc is known.
        extern void* __libc_malloc(std::size_t);
        return __libc_malloc(n);
    }
    if (!inside)
    {
        inside = true;
        g_nAllocations.fetch_add(1, std::memory_order_relaxed);
        inside = false;
    }
    return fn(n);
}

void* operator new(std::size_t n)
{
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
