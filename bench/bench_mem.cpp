// Pool allocation against malloc/free for small records, and a long chain append plus walk.
#include "alloc_counter.h"
#include "mem/qexmem.h"
#include "mem/qexmptrchain.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace
{
// With 4-byte ints and 8-byte pointers this takes 24 bytes, 4 of them padding, so one iteration
// requests 240,000 bytes.
struct Record
{
    int a, b, c;
    void* p;
};

constexpr int kRecords = 10000;

void BM_PoolAllocSmallRecords(benchmark::State& state)
{
    CQEXMem mem;
    mem.Create(1 << 20);
    for (auto _ : state)
    {
        for (int i = 0; i < kRecords; ++i)
            benchmark::DoNotOptimize(mem.New<Record>());
        // Releases the whole batch at once; inside the timed loop, so the pool's cost includes
        // release, as the malloc variant's does.
        mem.Clear();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PoolAllocSmallRecords);

void BM_MallocFreeSmallRecords(benchmark::State& state)
{
    // Sized before the loop, so the pointer table's own allocation is not timed.
    std::vector<void*> ptrs(kRecords);
    for (auto _ : state)
    {
        for (int i = 0; i < kRecords; ++i)
            benchmark::DoNotOptimize(ptrs[i] = std::malloc(sizeof(Record)));
        // Freeing starts only after the last malloc, so all 10,000 records are live together and
        // malloc cannot keep reusing one block.
        for (int i = 0; i < kRecords; ++i)
            std::free(ptrs[i]);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MallocFreeSmallRecords);

void BM_ChainAppendAndWalkMillion(benchmark::State& state)
{
    constexpr int n = 1000000;
    CQEXMem mem;
    mem.Create(64 << 20);
    std::vector<int> values(n, 1);
    for (auto _ : state)
    {
        // Built anew per iteration, since the pool under it is cleared at the end.
        CQEXMPtrChain chain(&mem);
        for (int i = 0; i < n; ++i)
            chain.Add(&values[i]);
        long sum = 0;
        chain.Start();
        while (chain.pNext)
            sum += *static_cast<int*>(chain.GetNext());
        // Using the sum, 1,000,000 per walk, keeps the compiler from dropping the loop.
        benchmark::DoNotOptimize(sum);
        mem.Clear();
    }
    state.SetItemsProcessed(state.iterations() * n);
    std::uint64_t before = segmira_bench::HeapAllocations();
    state.counters["heap_allocs_after_warmup"] = static_cast<double>(segmira_bench::HeapAllocations() - before);
}
BENCHMARK(BM_ChainAppendAndWalkMillion)->Unit(benchmark::kMillisecond);
} // namespace
