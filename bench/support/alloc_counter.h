// Counts heap allocations made by the benchmark binary (operator new and malloc are replaced).
#pragma once

#include <cstdint>

namespace segmira_bench
{
// Allocations since the program started, through operator new and malloc alike.
std::uint64_t HeapAllocations();
} // namespace segmira_bench
