#pragma once
// The chunked parallel loops of the whole-plane kernels (rendering, conversions, minimum and maximum, the
// operations' per-pixel and per-row loops).
//
// The pool's loop is instantiated once, in parallel_chunks.cpp: each kernel hands it a plain function that
// runs one range, so a kernel compiled for many sample types and operations costs the compiler its own loop
// only, not a copy of the pool's task machinery per variant. The call through the pointer is made once per
// range the pool cuts, never per pixel.

#include <algorithm>
#include <cstddef>

namespace ij::core {

/// The indices [begin(), end()) one task of `for_ranges` runs.
struct IndexRange {
  std::size_t first;
  std::size_t last;
  [[nodiscard]] std::size_t begin() const noexcept { return first; }
  [[nodiscard]] std::size_t end() const noexcept { return last; }
  [[nodiscard]] std::size_t size() const noexcept { return last - first; }
};

namespace detail {

using RangeTask = void (*)(const void* body, std::size_t first, std::size_t last);

/// tbb::parallel_for over blocked_range(first, last, grain), calling task(body, begin, end) for each range;
/// `simple` selects the simple partitioner (ranges split down to `grain`), else the automatic one.
void run_ranges(std::size_t first, std::size_t last, std::size_t grain, bool simple, RangeTask task,
                const void* body);

template <class Body>
void range_task(const void* body, std::size_t first, std::size_t last) {
  (*static_cast<const Body*>(body))(IndexRange{first, last});
}

}  // namespace detail

/// Calls body(range) for ranges that cover [first, last) on the pool, none shorter than `grain` unless
/// [first, last) is; how they are cut is the pool's choice (its automatic partitioning).
template <class Body>
void for_ranges(std::size_t first, std::size_t last, std::size_t grain, const Body& body) {
  detail::run_ranges(first, last, grain, false, &detail::range_task<Body>, &body);
}

/// As `for_ranges`, with the ranges split until none is longer than `grain` (the simple partitioning).
template <class Body>
void for_short_ranges(std::size_t first, std::size_t last, std::size_t grain, const Body& body) {
  detail::run_ranges(first, last, grain, true, &detail::range_task<Body>, &body);
}

// Runs body(first, last) over [0, count) in chunks of `chunk` on the pool; the split never shows in the
// result because each pixel is independent.
template <class Body>
void for_chunks(std::size_t count, std::size_t chunk, const Body& body) {
  if (count == 0) return;
  const std::size_t chunks = (count + chunk - 1) / chunk;
  for_ranges(0, chunks, 1, [&](IndexRange r) {
    for (std::size_t k = r.first; k != r.last; ++k) body(k * chunk, std::min(count, (k + 1) * chunk));
  });
}

}  // namespace ij::core
