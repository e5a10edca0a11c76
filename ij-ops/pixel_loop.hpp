#pragma once
// The scaffolding of per-pixel operations: a flat run of samples cut into fixed chunks on the data-parallel
// pool. Chunks depend only on the count, so results never depend on how the pool splits the work.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ij-core/parallel_chunks.hpp"

namespace ij::ops {

/// Samples per task: large enough to amortise scheduling, small enough to balance 4096² planes.
inline constexpr std::size_t pixel_chunk = std::size_t{1} << 16;

/// Calls body(first, last) for consecutive chunks of [0, count) on the pool; body writes only its range.
template <class Body>
void for_pixel_chunks(std::size_t count, const Body& body) {
  core::for_chunks(count, pixel_chunk, body);
}

/// Calls body(first_row, last_row) for blocks of rows of a plane `height` rows tall, `width` wide, with
/// about `pixel_chunk` samples per block.
template <class Body>
void for_row_blocks(std::uint64_t width, std::uint64_t height, const Body& body) {
  core::for_chunks(height, std::max<std::uint64_t>(1, pixel_chunk / std::max<std::uint64_t>(width, 1)), body);
}

/// Calls body(y) for each row y of [0, rows) on the pool, in tasks of `rows_per_task` rows or more.
template <class Body>
void for_rows(std::uint64_t rows, std::uint64_t rows_per_task, const Body& body) {
  core::for_ranges(0, rows, rows_per_task, [&](core::IndexRange r) {
    for (std::uint64_t y = r.first; y < r.last; ++y) body(y);
  });
}

}  // namespace ij::ops
