#include "ij-core/histogram.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "ij-core/buffer.hpp"

namespace ij::core {
namespace {

// Pixels per task. Each task counts into the table of the thread running it; integer counts add up to
// the same totals whatever the split, so the result is deterministic.
constexpr std::size_t chunk_pixels = 262'144;

using Table = std::vector<std::uint64_t>;

std::size_t chunk_count(std::size_t pixels) { return (pixels + chunk_pixels - 1) / chunk_pixels; }

// Counts `bin_of(sample)` for every sample into a table of `size` entries: sequentially for one chunk,
// else over the pool with one table per thread, added element by element at the end.
template <class T, class BinOf>
Table count_samples(std::span<const T> samples, std::size_t size, const BinOf& bin_of) {
  auto count_range = [&](Table& table, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++table[bin_of(samples[i])];
  };
  Table total(size, 0);
  const std::size_t chunks = chunk_count(samples.size());
  if (chunks <= 1) {
    count_range(total, 0, samples.size());
    return total;
  }
  tbb::enumerable_thread_specific<Table> tables([size] { return Table(size, 0); });
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        Table& table = tables.local();
        for (std::size_t c = r.begin(); c != r.end(); ++c)
          count_range(table, c * chunk_pixels, std::min(samples.size(), (c + 1) * chunk_pixels));
      });
  for (const Table& table : tables)
    for (std::size_t i = 0; i < size; ++i) total[i] += table[i];
  return total;
}

std::uint32_t saturate_count(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

PlaneHistogram unit_histogram(const Table& table) {
  PlaneHistogram h;
  for (std::size_t i = 0; i < histogram_bins; ++i) h.counts[i] = saturate_count(table[i]);
  h.lower = 0.0;
  h.upper = 255.0;
  h.unit_bins = true;
  return h;
}

// Bin of a value already offset by the range's lower edge: ⌊offset × scale⌋ clamped to [0, 255], with a
// NaN or negative product in bin 0.
std::size_t scaled_bin(double offset, double scale) {
  const double x = offset * scale;
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(histogram_bins - 1)) return histogram_bins - 1;
  return static_cast<std::size_t>(x);
}

PlaneHistogram histogram_u8(std::span<const std::uint8_t> s) {
  return unit_histogram(count_samples(s, 256, [](std::uint8_t v) { return v; }));
}

PlaneHistogram histogram_rgb(std::span<const Rgb8> s) {
  return unit_histogram(count_samples(s, 256, [](Rgb8 p) {
    return static_cast<std::size_t>((unsigned{p.r} + unsigned{p.g} + unsigned{p.b}) / 3);
  }));
}

PlaneHistogram histogram_u16(std::span<const std::uint16_t> s) {
  const Table full = count_samples(s, 65536, [](std::uint16_t v) { return v; });
  PlaneHistogram h;  // empty bins over [0, 1] unless a value is present
  std::size_t lo = 0;
  while (lo < full.size() && full[lo] == 0) ++lo;
  if (lo == full.size()) return h;
  std::size_t hi = full.size() - 1;
  while (full[hi] == 0) --hi;
  const double scale = hi > lo ? 256.0 / static_cast<double>(hi - lo) : 1.0;
  Table bins(histogram_bins, 0);
  for (std::size_t v = lo; v <= hi; ++v) bins[scaled_bin(static_cast<double>(v - lo), scale)] += full[v];
  for (std::size_t i = 0; i < histogram_bins; ++i) h.counts[i] = saturate_count(bins[i]);
  h.lower = static_cast<double>(lo);
  h.upper = hi > lo ? static_cast<double>(hi) : static_cast<double>(lo) + 1.0;
  return h;
}

struct FloatExtent {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  bool any = false;
};

FloatExtent extent_of(std::span<const float> s) {
  FloatExtent e;
  for (float v : s) {
    if (std::isnan(v)) continue;
    if (!e.any || v < e.min) e.min = v;
    if (!e.any || v > e.max) e.max = v;
    e.any = true;
  }
  return e;
}

// NaN-free minimum and maximum: one partial per chunk, combined in chunk order so that even the choice
// between −0 and +0 is that of a sequential pass.
FloatExtent float_extent(std::span<const float> s) {
  const std::size_t chunks = chunk_count(s.size());
  if (chunks <= 1) return extent_of(s);
  std::vector<FloatExtent> partial(chunks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        const std::size_t begin = c * chunk_pixels;
                        partial[c] = extent_of(s.subspan(begin, std::min(chunk_pixels, s.size() - begin)));
                      }
                    });
  FloatExtent e;
  for (const FloatExtent& p : partial) {
    if (!p.any) continue;
    if (!e.any || p.min < e.min) e.min = p.min;
    if (!e.any || p.max > e.max) e.max = p.max;
    e.any = true;
  }
  return e;
}

PlaneHistogram histogram_f32(std::span<const float> s) {
  PlaneHistogram h;  // empty bins over [0, 1] unless a non-NaN value is present
  const FloatExtent e = float_extent(s);
  if (!e.any) return h;
  const double lower = e.min;
  const double upper = e.max > e.min ? static_cast<double>(e.max) : lower + 1.0;
  // An infinite bound makes this 0 (or NaN), and scaled_bin then puts every pixel in bin 0.
  const double scale = 256.0 / (upper - lower);
  // NaN pixels go to a spare entry that is not part of the result.
  const Table table = count_samples(s, histogram_bins + 1, [lower, scale](float v) {
    return std::isnan(v) ? histogram_bins : scaled_bin(static_cast<double>(v) - lower, scale);
  });
  for (std::size_t i = 0; i < histogram_bins; ++i) h.counts[i] = saturate_count(table[i]);
  h.lower = lower;
  h.upper = upper;
  return h;
}

}  // namespace

PlaneHistogram histogram(const PlaneBuffer& plane) {
  return plane.visit([](const auto& array) -> PlaneHistogram {
    using T = typename std::remove_cvref_t<decltype(array)>::value_type;
    const std::span<const T> s = array.samples();
    if constexpr (std::is_same_v<T, std::uint8_t>)
      return histogram_u8(s);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
      return histogram_u16(s);
    else if constexpr (std::is_same_v<T, float>)
      return histogram_f32(s);
    else
      return histogram_rgb(s);
  });
}

}  // namespace ij::core
