/*
 * Hands index ranges to the pool through a function pointer and an untyped body pointer;
 * tbb::parallel_for blocks until the loop ends, so the body may live on the caller's stack.
 */
#include "ij-core/parallel_chunks.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace ij::core::detail {

void run_ranges(std::size_t first, std::size_t last, std::size_t grain, bool simple, RangeTask task,
                const void* body) {
  const tbb::blocked_range<std::size_t> range(first, last, grain);
  const auto run = [task, body](const tbb::blocked_range<std::size_t>& r) { task(body, r.begin(), r.end()); };
  if (simple)
    tbb::parallel_for(range, run, tbb::simple_partitioner());
  else
    tbb::parallel_for(range, run);
}

}  // namespace ij::core::detail
