#pragma once
// Scaffolding shared by the measurement modules (stats, area_stats, feret): the value a statistic reads
// from a pixel, and a deterministic parallel fold over the rows of a mask. Included by their .cpp files
// only; not part of any public interface.

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "ij-core/buffer.hpp"
#include "ij-core/selection.hpp"

namespace ij::ops::detail {

/// The number a statistic reads from a pixel: the gray value, or (r + g + b) / 3 for RGB.
inline double pixel_number(std::uint8_t v) noexcept { return v; }
inline double pixel_number(std::uint16_t v) noexcept { return v; }
inline double pixel_number(float v) noexcept { return v; }
inline double pixel_number(core::Rgb8 v) noexcept { return (double(v.r) + double(v.g) + double(v.b)) / 3.0; }

/// The rows and columns of a mask that lie within a plane of width × height (all of them, for the masks
/// the measurement functions are given; a mask that pokes out is cut rather than read out of bounds).
struct MaskClip {
  std::uint64_t cols = 0;
  std::uint64_t rows = 0;
};
inline MaskClip clip_mask(const core::RoiMask& m, std::uint64_t width, std::uint64_t height) noexcept {
  if (m.x >= width || m.y >= height) return {};
  return {std::min(m.width, width - m.x), std::min(m.height, height - m.y)};
}

/// Rows per part of the folds: about 16 K mask pixels, so small regions run inline on the calling thread
/// and large ones spread over the pool. The split depends only on the mask's size, never on the number
/// of threads, so float sums come out the same on every run.
inline std::uint64_t fold_grain(const MaskClip& clip) noexcept {
  return std::max<std::uint64_t>(1, (std::uint64_t{1} << 14) / std::max<std::uint64_t>(clip.cols, 1));
}

/// Folds mask rows [0, clip.rows) in parallel: `fold(acc, r)` adds mask row r to an accumulator (the rows
/// of a part in order), `merge(left, right)` adds the right neighbour's accumulator into the left one, in
/// place (so large accumulators such as histograms are never copied). A part's accumulator starts as a
/// copy of `identity`.
template <class Acc, class Fold, class Merge>
Acc fold_mask_rows(const MaskClip& clip, const Acc& identity, const Fold& fold, const Merge& merge) {
  struct Body {
    const Acc* identity;
    const Fold* fold;
    const Merge* merge;
    Acc acc;
    Body(const Acc& i, const Fold& f, const Merge& m) : identity(&i), fold(&f), merge(&m), acc(i) {}
    Body(Body& other, tbb::split)
        : identity(other.identity), fold(other.fold), merge(other.merge), acc(*other.identity) {}
    void operator()(const tbb::blocked_range<std::uint64_t>& rows) {
      for (std::uint64_t r = rows.begin(); r != rows.end(); ++r) (*fold)(acc, r);
    }
    void join(Body& right) { (*merge)(acc, right.acc); }
  };
  Body body(identity, fold, merge);
  tbb::parallel_deterministic_reduce(tbb::blocked_range<std::uint64_t>(0, clip.rows, fold_grain(clip)), body);
  return std::move(body.acc);
}

/// The mask bytes of mask row r and the plane samples under them.
template <class T>
struct MaskRow {
  const std::uint8_t* mask;
  const T* pixels;
};
template <class T>
MaskRow<T> mask_row(const core::PixelArray<T>& array, const core::RoiMask& mask, std::uint64_t r) noexcept {
  return {mask.data.data() + r * mask.width, array.row(mask.y + r).data() + mask.x};
}

}  // namespace ij::ops::detail
