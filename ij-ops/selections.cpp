#include "ij-ops/selections.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "ij-core/parallel_chunks.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/watershed.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;
using core::RoiMask;
using core::RoiShape;

// The one number per pixel the wand compares: gray values, or the RGB channel mean.
struct PixelReader {
  const PlaneBuffer& plane;
  [[nodiscard]] double operator()(std::uint64_t x, std::uint64_t y) const {
    return plane.visit([&]<class T>(const core::PixelArray<T>& a) -> double {
      if constexpr (std::is_same_v<T, core::Rgb8>) {
        const auto p = a.at(x, y);
        return (double(p.r) + double(p.g) + double(p.b)) / 3.0;
      } else {
        return double(a.at(x, y));
      }
    });
  }
};

// Whether a pixel of type T lies in [lower, upper] and is finite. Integer samples compare with the whole
// bounds inside the range (ceil of the lower, floor of the upper), which vectorises; RGB pixels look their
// channel sum up in a table of the 766 possible sums; floats compare.
template <class T>
struct RangeTest {
  double lower, upper;
  std::int64_t first = 1, last = 0;  // integer types: the passing values, empty when first > last
  std::vector<std::uint8_t> table;   // RGB: by channel sum
  RangeTest(double lo, double hi) : lower(lo), upper(hi) {
    if constexpr (std::is_integral_v<T>) {
      const double top = double(std::numeric_limits<T>::max());
      if (lo <= hi && lo <= top && hi >= 0) {
        first = std::int64_t(std::ceil(std::max(lo, 0.0)));
        last = std::int64_t(std::floor(std::min(hi, top)));
      }
    } else if constexpr (std::is_same_v<T, core::Rgb8>) {
      table.resize(3 * 255 + 1);
      for (std::size_t sum = 0; sum < table.size(); ++sum) {
        const double v = double(sum) / 3.0;
        table[sum] = lower <= v && v <= upper;
      }
    }
  }
  [[nodiscard]] bool operator()(const T& v) const {
    if constexpr (std::is_integral_v<T>) {
      return std::int64_t(v) >= first && std::int64_t(v) <= last;
    } else if constexpr (std::is_same_v<T, core::Rgb8>) {
      return table[std::size_t(v.r) + v.g + v.b] != 0;
    } else {
      const double d = double(v);
      return std::isfinite(d) && lower <= d && d <= upper;
    }
  }
};

// The connected pixels of the seed whose values pass the range test. The test runs once per pixel, in
// parallel, into a byte map; the flood then works by runs on bytes: a run is widened along its row as far
// as the map allows, then the rows above and below are searched (eight pixels at a time where they are all
// open or all closed) for the runs that touch it, diagonally too with 8 neighbours. The seed passes.
template <class T>
std::vector<std::uint8_t> flood(std::span<const T> samples, std::uint64_t w, std::uint64_t h,
                                std::uint64_t x0, std::uint64_t y0, double lower, double upper,
                                bool eight_connected) {
  const RangeTest<T> in(lower, upper);
  // open: passes the test and not yet selected; selected pixels become 2, so the result is `open >> 1`.
  std::vector<std::uint8_t> map(w * h);
  core::for_ranges(0, h, 1, [&](core::IndexRange rows) {
    for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
      const T* values = samples.data() + y * w;
      std::uint8_t* out = map.data() + y * w;
      for (std::uint64_t x = 0; x < w; ++x) out[x] = std::uint8_t(in(values[x]));
    }
  });
  // The clicked pixel passed the caller's test already; it is selected whatever the table says.
  map[y0 * w + x0] = 1;
  constexpr std::uint64_t all_open = 0x0101010101010101ull;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seeds{{x0, y0}};
  while (!seeds.empty()) {
    const auto [sx, y] = seeds.back();
    seeds.pop_back();
    std::uint8_t* row = map.data() + y * w;
    if (row[sx] != 1) continue;
    std::uint64_t left = sx, right = sx;
    while (left > 0 && row[left - 1] == 1) --left;
    while (right + 1 < w && row[right + 1] == 1) ++right;
    std::fill(row + left, row + right + 1, std::uint8_t(2));
    const std::uint64_t from = eight_connected && left > 0 ? left - 1 : left;
    const std::uint64_t to = eight_connected && right + 1 < w ? right + 1 : right;
    for (const bool up : {true, false}) {
      if ((up && y == 0) || (!up && y + 1 == h)) continue;
      const std::uint64_t ny = up ? y - 1 : y + 1;
      const std::uint8_t* next = map.data() + ny * w;
      bool in_run = false;
      std::uint64_t x = from;
      while (x <= to) {
        if (x + 8 <= to + 1) {
          std::uint64_t word;
          std::memcpy(&word, next + x, sizeof word);
          if (word == all_open && in_run) {
            x += 8;
            continue;
          }
          if ((word & all_open) == 0) {
            in_run = false;
            x += 8;
            continue;
          }
        }
        const bool open = next[x] == 1;
        if (open && !in_run) seeds.emplace_back(x, ny);
        in_run = open;
        ++x;
      }
    }
  }
  std::uint8_t* bytes = map.data();
  core::for_ranges(0, map.size(), 1, [bytes](core::IndexRange range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) bytes[i] = std::uint8_t(bytes[i] >> 1);
  });
  return map;
}

RoiShape traced(std::vector<std::uint8_t> map, std::uint64_t w, std::uint64_t h) {
  return core::trace_mask_boundaries(RoiMask{std::move(map), 0, 0, w, h});
}

std::expected<RoiShape, std::string> wand(const SelectionJob& job) {
  const auto& doc = job.source;
  auto plane = doc.current_plane();
  if (!plane) return std::unexpected(plane.error().message());
  const PlaneBuffer& p = **plane;
  const std::uint64_t w = p.width(), h = p.height();
  if (job.x >= w || job.y >= h) return std::unexpected(std::string("Click inside the image."));
  if (!std::isfinite(job.tolerance) || job.tolerance < 0)
    return std::unexpected(std::string("Tolerance must be finite and nonnegative."));
  const PixelReader value{p};
  const double v = value(job.x, job.y);
  double lower = v - job.tolerance, upper = v + job.tolerance;
  if (doc.threshold && job.use_threshold) {
    lower = doc.threshold->lower;
    upper = doc.threshold->upper;
  }
  if (!std::isfinite(v) || v < lower || v > upper)
    return std::unexpected(std::string("The clicked pixel is outside the threshold or has no finite value."));
  std::vector<std::uint8_t> selected = p.visit([&]<class T>(const core::PixelArray<T>& a) {
    return flood<T>(a.samples(), w, h, job.x, job.y, lower, upper, job.eight_connected);
  });
  RoiShape shape = traced(std::move(selected), w, h);
  if (job.mode != 0 && doc.selection)
    return core::combine_rois(*doc.selection, shape, core::SelectionMode(job.mode), w, h);
  return shape;
}

std::expected<RoiShape, std::string> inverse(const SelectionJob& job) {
  const auto& s = *job.source.stack;
  const auto mask =
      job.source.selection ? core::to_mask(*job.source.selection, s.width(), s.height()) : std::nullopt;
  if (!mask) return std::unexpected(std::string("Select an area first."));
  std::vector<std::uint8_t> map(s.width() * s.height(), 1);
  core::for_ranges(0, mask->height, 1, [&](core::IndexRange rows) {
    for (std::uint64_t j = rows.begin(); j != rows.end(); ++j) {
      const std::uint8_t* inside = mask->data.data() + j * mask->width;
      std::uint8_t* out = map.data() + (mask->y + j) * s.width() + mask->x;
      for (std::uint64_t i = 0; i < mask->width; ++i) out[i] = std::uint8_t(inside[i] == 0);
    }
  });
  return traced(std::move(map), s.width(), s.height());
}

std::expected<RoiShape, std::string> enlarge(const SelectionJob& job) {
  if (!job.source.selection) return std::unexpected(std::string("Select an area first."));
  const double r = job.radius;
  const bool band = job.mode == 1;
  if (!std::isfinite(r) || (band && r <= 0))
    return std::unexpected(std::string("Enter a finite radius (positive for a band)."));
  const std::uint64_t w = job.source.stack->width(), h = job.source.stack->height();
  const auto mask = core::to_mask(*job.source.selection, w, h);
  if (!mask) return std::unexpected(std::string("Select an area first."));
  if (r == 0 || mask->count() == 0) return *job.source.selection;  // a copy is a deep copy
  const std::uint64_t pw = w + 2, ph = h + 2;
  std::vector<std::uint8_t> padded(pw * ph, r > 0 ? 255 : 0);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const bool in = mask->covers(x, y);
      padded[(y + 1) * pw + x + 1] = (r > 0) == in ? 0 : 255;
    }
  const auto d = euclidean_distance_map(padded, pw, ph);
  std::vector<std::uint8_t> map(w * h, 0);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const double dist = d[(y + 1) * pw + x + 1];
      const bool in = mask->covers(x, y);
      map[y * w + x] = band ? (dist <= r && !in) : r > 0 ? dist <= r : dist > -r;
    }
  return traced(std::move(map), w, h);
}

}  // namespace

std::expected<RoiShape, std::string> run_selection_job(const SelectionJob& job) {
  switch (job.kind) {
    case SelectionJobKind::Wand:
      return wand(job);
    case SelectionJobKind::Inverse:
      return inverse(job);
    default:
      return enlarge(job);
  }
}

}  // namespace ij::ops
