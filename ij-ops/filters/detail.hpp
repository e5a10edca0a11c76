#pragma once
// What the filter module's sources share: the per-thread scratch of the blocked passes and the typed
// Gaussian that filter_plane runs on gray planes.

#include <cstddef>
#include <cstdint>
#include <vector>

// Kernels inlined into the functions built for each instruction set, so that they are compiled for it.
#define QV_FILTER_KERNEL inline __attribute__((always_inline))

namespace ij::ops::detail {

// Per-thread scratch that stays mapped between calls: fresh allocations of whole planes cost more in page
// faults than the filters cost in arithmetic. Requests above the retained size get a buffer of their own.
inline constexpr std::size_t max_retained_scratch = (8u << 20) / sizeof(float);

/// Scratch of at least `n` values for the calling thread in `slot` (0 to 2; one kernel's buffers take
/// different slots), or `own` resized when `n` is above the retained size. Valid until the next request of
/// the same slot on this thread.
template <class T>
T* scratch(std::vector<T>& own, std::size_t n, int slot) {
  thread_local std::vector<T> retained[3];
  if (n * sizeof(T) > max_retained_scratch * sizeof(float)) {
    own.resize(n);
    return own.data();
  }
  if (retained[slot].size() < n) retained[slot].resize(n);
  return retained[slot].data();
}

/// The Gaussian blur of a gray plane `src` (w × h ≥ 1 × 1, rows contiguous) into `out`, as the float blur
/// of its values with `accuracy`, converted back by rounding halves away from zero and clamping for 8- and
/// 16-bit samples. T is std::uint8_t, std::uint16_t or float.
template <class T>
void gaussian_plane(const T* src, T* out, std::uint64_t w, std::uint64_t h, double sigma, double accuracy);

}  // namespace ij::ops::detail
