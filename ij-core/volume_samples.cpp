#include "ij-core/volume_samples.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"

namespace ij::core {

namespace {

constexpr std::uint64_t tile_edge = 512;
// Source reads and target slices in flight per channel stay near this, and never exceed four slices.
constexpr std::uint64_t batch_budget_bytes = 32ull << 20;
constexpr std::uint64_t max_batch_slices = 4;
// What one slice of a region-readable plane costs to read: tiles of at most this many bytes.
constexpr std::uint64_t region_slice_estimate_bytes = 1ull << 20;

constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();

using Wide = unsigned __int128;

// The footprint rule of one axis (source size N ≥ grid size n ≥ 1).
struct Axis {
  std::uint64_t source;
  std::uint64_t grid;

  [[nodiscard]] bool is_identity() const noexcept { return source == grid; }
  // The first and last grid cell whose footprint holds source cell i: floor(i·n/N) and
  // ceil((i+1)·n/N) − 1. A source cell lies in at most two footprints.
  [[nodiscard]] std::uint64_t first_cell(std::uint64_t i) const noexcept {
    return static_cast<std::uint64_t>(Wide{i} * grid / source);
  }
  [[nodiscard]] std::uint64_t last_cell(std::uint64_t i) const noexcept {
    return static_cast<std::uint64_t>((Wide{i + 1} * grid + source - 1) / source) - 1;
  }
  // The first and last source cell of grid cell k's footprint: floor(k·N/n) and ceil((k+1)·N/n) − 1.
  [[nodiscard]] std::uint64_t first_source(std::uint64_t k) const noexcept {
    return static_cast<std::uint64_t>(Wide{k} * source / grid);
  }
  [[nodiscard]] std::uint64_t last_source(std::uint64_t k) const noexcept {
    return static_cast<std::uint64_t>((Wide{k + 1} * source + grid - 1) / grid) - 1;
  }
};

// The larger value; NaN never wins, and a NaN cell takes any value. A select, so the compiler can run it
// on whole rows at once.
inline float merged_max(float cell, float v) noexcept {
  return (v > cell || (cell != cell && v == v)) ? v : cell;
}

inline void keep_max(float& cell, float v) noexcept { cell = merged_max(cell, v); }

bool cancelled(const CancelTest& cancel) { return cancel && cancel(); }

// The value of component k of a sample in its own type (RGB components are bytes).
template <class T>
inline T component_value(const T& s, int) noexcept {
  return s;
}
inline std::uint8_t component_value(const Rgb8& s, int k) noexcept {
  return k == 0 ? s.r : k == 1 ? s.g : s.b;
}

template <class T>
inline float component(const T& s, int k) noexcept {
  return static_cast<float>(component_value(s, k));
}

// One tile: source rows [gy0, gy0 + h), columns [gx0, gx0 + w) of the slice, found in `src` at (lx, ly).
// `targets` holds one tx × ty slice per component.
template <Sample T, int Components>
void reduce_tile(const PixelArray<T>& src, std::uint64_t lx, std::uint64_t ly, std::uint64_t gx0,
                 std::uint64_t gy0, std::uint64_t w, std::uint64_t h, const Axis& ax, const Axis& ay,
                 float* const* targets) {
  const std::uint64_t tx = ax.grid;
  if (ax.is_identity() && ay.is_identity()) {
    for (std::uint64_t r = 0; r < h; ++r) {
      const auto row = src.row(ly + r).subspan(lx, w);
      for (int k = 0; k < Components; ++k) {
        float* out = targets[k] + (gy0 + r) * tx + gx0;
        for (std::uint64_t i = 0; i < w; ++i) out[i] = component(row[i], k);
      }
    }
    return;
  }

  // The grid columns the tile reaches; the source columns of each form one run [lo, hi] (footprints are
  // contiguous and each source column lies in at most two of them).
  const std::uint64_t k_lo = ax.first_cell(gx0), k_hi = ax.last_cell(gx0 + w - 1);
  const std::uint64_t span = k_hi - k_lo + 1;
  std::vector<std::uint32_t> lo(span, std::numeric_limits<std::uint32_t>::max()), hi(span, 0);
  for (std::uint64_t i = 0; i < w; ++i) {
    const auto first = ax.first_cell(gx0 + i) - k_lo, last = ax.last_cell(gx0 + i) - k_lo;
    for (std::uint64_t j = first; j <= last; ++j) {
      lo[j] = std::min(lo[j], static_cast<std::uint32_t>(i));
      hi[j] = static_cast<std::uint32_t>(i);
    }
  }
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
    // Whole numbers have no NaN and their maximum is the same in any order, so each grid row takes the
    // maximum of its footprint's rows first, column by column (a loop over whole rows), and then runs
    // along x once, instead of once per source row.
    std::uint32_t widest = 0;
    for (std::uint64_t j = 0; j < span; ++j) widest = std::max(widest, hi[j] - lo[j] + 1);
    // Footprints up to three columns wide (the usual ones when the grid is between one and a half and
    // three times coarser than the source) read one value each: the combined row, the maxima of two and
    // of three neighbouring columns lie one after the other, and each cell has its place among them.
    const bool narrow = widest <= 3;
    std::vector<T> lanes(narrow ? 3 * w : w);
    std::vector<std::uint32_t> pick(narrow ? span : 0);
    for (std::uint64_t j = 0; j < pick.size(); ++j)
      pick[j] = static_cast<std::uint32_t>((hi[j] - lo[j]) * w + lo[j]);
    const std::uint64_t ky_lo = ay.first_cell(gy0), ky_hi = ay.last_cell(gy0 + h - 1);
    for (std::uint64_t ky = ky_lo; ky <= ky_hi; ++ky) {
      const std::uint64_t first = std::max(ay.first_source(ky), gy0) - gy0;
      const std::uint64_t last = std::min(ay.last_source(ky), gy0 + h - 1) - gy0;
      T* __restrict rows = lanes.data();
      const T* top = src.row(ly + first).subspan(lx, w).data();
      std::copy(top, top + w, rows);
      for (std::uint64_t r = first + 1; r <= last; ++r) {
        const T* __restrict next = src.row(ly + r).subspan(lx, w).data();
        for (std::uint64_t i = 0; i < w; ++i) rows[i] = std::max(rows[i], next[i]);
      }
      // The cell is NaN or holds whole numbers, never -0.0, and the value is never NaN: the larger of
      // the two, NaN giving way, is a plain maximum.
      float* __restrict out = targets[0] + ky * tx + k_lo;
      if (narrow) {
        T* __restrict pairs = lanes.data() + w;
        T* __restrict triples = lanes.data() + 2 * w;
        for (std::uint64_t i = 0; i + 1 < w; ++i) pairs[i] = std::max(rows[i], rows[i + 1]);
        for (std::uint64_t i = 0; i + 2 < w; ++i) triples[i] = std::max(pairs[i], rows[i + 2]);
        const T* all = lanes.data();
        for (std::uint64_t j = 0; j < span; ++j) {
          const float v = static_cast<float>(all[pick[j]]);
          out[j] = out[j] > v ? out[j] : v;
        }
        continue;
      }
      for (std::uint64_t j = 0; j < span; ++j) {
        T m = rows[lo[j]];
        for (std::uint32_t i = lo[j] + 1; i <= hi[j]; ++i) m = std::max(m, rows[i]);
        const float v = static_cast<float>(m);
        out[j] = out[j] > v ? out[j] : v;
      }
    }
    return;
  }
  std::vector<float> reduced(span * Components);
  for (std::uint64_t r = 0; r < h; ++r) {
    const auto row = src.row(ly + r).subspan(lx, w);
    for (int k = 0; k < Components; ++k) {
      float* red = reduced.data() + k * span;
      for (std::uint64_t j = 0; j < span; ++j) {
        if constexpr (std::is_same_v<T, float>) {
          float m = quiet_nan;
          for (std::uint32_t i = lo[j]; i <= hi[j]; ++i) keep_max(m, row[i]);
          red[j] = m;
        } else {
          // Whole numbers: never NaN, so the plain maximum, taken before the one conversion.
          auto m = component_value(row[lo[j]], k);
          for (std::uint32_t i = lo[j] + 1; i <= hi[j]; ++i) m = std::max(m, component_value(row[i], k));
          red[j] = static_cast<float>(m);
        }
      }
    }
    const std::uint64_t gy = gy0 + r;
    for (std::uint64_t ky = ay.first_cell(gy); ky <= ay.last_cell(gy); ++ky) {
      for (int k = 0; k < Components; ++k) {
        const float* red = reduced.data() + k * span;
        float* out = targets[k] + ky * tx + k_lo;
        for (std::uint64_t i = 0; i < span; ++i) out[i] = merged_max(out[i], red[i]);
      }
    }
  }
}

void reduce_tile_any(const PlaneBuffer& plane, std::uint64_t lx, std::uint64_t ly, std::uint64_t gx0,
                     std::uint64_t gy0, std::uint64_t w, std::uint64_t h, const Axis& ax, const Axis& ay,
                     float* const* targets) {
  plane.visit([&](const auto& src) {
    using T = typename std::decay_t<decltype(src)>::value_type;
    constexpr int components = std::is_same_v<T, Rgb8> ? 3 : 1;
    reduce_tile<T, components>(src, lx, ly, gx0, gy0, w, h, ax, ay, targets);
  });
}

// Samples slice z of channel c, frame t into one tx × ty slice per component. Answers an error text or
// nothing.
std::optional<std::string> sample_slice(const Hyperstack& stack, std::uint64_t c, std::uint64_t z,
                                        std::uint64_t t, const Axis& ax, const Axis& ay,
                                        float* const* targets, const CancelTest& cancel) {
  if (cancelled(cancel)) return volume_sample_cancelled_error();
  const std::uint64_t index = stack.dims().plane_index(c, z, t);

  // A plane available without file access is used whole; so is one the provider can only load whole.
  SharedPlane whole = stack.resident_plane_at(c, z, t);
  const bool by_regions = !whole && stack.supports_region_reads(c, z, t);
  if (!whole && !by_regions) {
    auto loaded = stack.plane_at(index);
    if (!loaded) return loaded.error().message();
    whole = std::move(*loaded);
  }
  // Memory slots are not inspected when a stack is built; a plane of another layout must not be indexed
  // as if it had the stack's.
  if (whole && (whole->width() != stack.width() || whole->height() != stack.height() ||
                whole->pixel_type() != stack.pixel_type()))
    return StackError::mismatch(index, stack.layout_text(), whole->layout_text()).message();

  for (std::uint64_t y0 = 0; y0 < stack.height(); y0 += tile_edge) {
    const std::uint64_t h = std::min(tile_edge, stack.height() - y0);
    for (std::uint64_t x0 = 0; x0 < stack.width(); x0 += tile_edge) {
      const std::uint64_t w = std::min(tile_edge, stack.width() - x0);
      if (cancelled(cancel)) return volume_sample_cancelled_error();
      if (whole) {
        reduce_tile_any(*whole, x0, y0, x0, y0, w, h, ax, ay, targets);
        continue;
      }
      auto tile = stack.plane_region(index, SelRect{x0, y0, w, h});
      if (!tile) return tile.error().message();
      reduce_tile_any(**tile, 0, 0, x0, y0, w, h, ax, ay, targets);
    }
  }
  return std::nullopt;
}

struct VolumePool {
  tbb::task_arena arena;
  VolumePool() : arena(volume_pool_threads()) {
    try {
      arena.initialize();
    } catch (...) {
      invariant_failure("the volume preparation worker pool could not start");
    }
  }
};

// Built at the first request and kept for the life of the process.
tbb::task_arena& volume_pool() {
  static VolumePool pool;
  return pool.arena;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// How many slices of channel c are worked on at once.
std::uint64_t batch_slices(const Hyperstack& stack, std::uint64_t c, std::uint64_t t,
                           std::uint64_t components, const VolumeGrid& grid) {
  bool all_regions = true;
  for (std::uint64_t z = 0; z < stack.slices() && all_regions; ++z)
    all_regions = stack.supports_region_reads(c, z, t);
  const std::uint64_t read_bytes =
      all_regions ? region_slice_estimate_bytes
                  : checked_product({stack.width(), stack.height(), bytes_per_pixel(stack.pixel_type())})
                        .value_or(std::numeric_limits<std::uint64_t>::max());
  // The grid limits keep this product small.
  const std::uint64_t target_bytes = 4 * components * grid.x * grid.y;
  const std::uint64_t u = saturating_add(read_bytes, target_bytes);
  if (u > batch_budget_bytes) return 1;
  return std::min(max_batch_slices, batch_budget_bytes / u);
}

// The arrays of one channel, or an error text.
std::expected<std::vector<SampleArray>, std::string> sample_channel(const Hyperstack& stack, std::uint64_t c,
                                                                    std::uint64_t t, const VolumeGrid& grid,
                                                                    const CancelTest& cancel) {
  const int components = stack.pixel_type() == PixelType::Rgb ? 3 : 1;
  const std::uint64_t slice_cells = grid.x * grid.y;
  const Axis ax{stack.width(), grid.x}, ay{stack.height(), grid.y};
  const std::uint64_t depth = stack.slices();
  // The arrays are left unset here: each slice is first written by the pool thread that computes it (at
  // the source's own size every cell from its pixel, else after a NaN fill of that slice, or by the first
  // source slice of its footprint along z), so the pages are touched once, by every thread at once.
  const bool every_cell_written = ax.is_identity() && ay.is_identity();
  std::vector<Samples<float>> arrays(static_cast<std::size_t>(components));
  for (auto& a : arrays) a.resize(slice_cells * grid.z);
  const std::uint64_t batch = batch_slices(stack, c, t, static_cast<std::uint64_t>(components), grid);

  // Runs the slices [z0, z0 + n) in parallel, each into the targets `targets_of(i)` gives; the first
  // error in slice order wins, whatever order the slices finish in.
  const auto run_batch = [&](std::uint64_t z0, std::uint64_t n,
                             const auto& targets_of) -> std::optional<std::string> {
    std::vector<std::optional<std::string>> errors(n);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                        for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
                          const auto targets = targets_of(i);
                          errors[i] = sample_slice(stack, c, z0 + i, t, ax, ay, targets.data(), cancel);
                        }
                      });
    for (auto& e : errors)
      if (e) return std::move(e);
    return std::nullopt;
  };

  if (grid.z == depth) {
    // One source slice per grid slice, written in place.
    for (std::uint64_t z0 = 0; z0 < depth; z0 += batch) {
      if (cancelled(cancel)) return std::unexpected(volume_sample_cancelled_error());
      const std::uint64_t n = std::min(batch, depth - z0);
      auto error = run_batch(z0, n, [&](std::uint64_t i) {
        std::array<float*, 3> targets{};
        for (int k = 0; k < components; ++k) {
          targets[k] = arrays[k].data() + (z0 + i) * slice_cells;
          if (!every_cell_written) std::fill(targets[k], targets[k] + slice_cells, quiet_nan);
        }
        return targets;
      });
      if (error) return std::unexpected(std::move(*error));
    }
  } else {
    // Each source slice is sampled into a plane of its own, merged in slice order into every grid slice
    // whose footprint holds it. The first source slice of a footprint (each slice is the first of at most
    // one, its last grid slice) takes that grid slice itself as its plane: nothing was merged into it
    // before, and every later slice of the footprint merges into it afterwards. The others take a private
    // plane. Each task fills its own plane with NaN first unless every cell of it is written.
    const Axis az{depth, grid.z};
    const auto writes_in_place = [&](std::uint64_t s) { return az.first_source(az.last_cell(s)) == s; };
    std::vector<float> scratch(batch * static_cast<std::uint64_t>(components) * slice_cells);
    for (std::uint64_t z0 = 0; z0 < depth; z0 += batch) {
      if (cancelled(cancel)) return std::unexpected(volume_sample_cancelled_error());
      const std::uint64_t n = std::min(batch, depth - z0);
      const auto plane_of = [&](std::uint64_t i, int k) -> float* {
        const std::uint64_t s = z0 + i;
        if (writes_in_place(s)) return arrays[k].data() + az.last_cell(s) * slice_cells;
        return scratch.data() +
               (i * static_cast<std::uint64_t>(components) + static_cast<std::uint64_t>(k)) * slice_cells;
      };
      auto error = run_batch(z0, n, [&](std::uint64_t i) {
        std::array<float*, 3> targets{};
        for (int k = 0; k < components; ++k) {
          targets[k] = plane_of(i, k);
          if (!every_cell_written) std::fill(targets[k], targets[k] + slice_cells, quiet_nan);
        }
        return targets;
      });
      if (error) return std::unexpected(std::move(*error));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (cancelled(cancel)) return std::unexpected(volume_sample_cancelled_error());
        const std::uint64_t s = z0 + i;
        const bool in_place = writes_in_place(s);
        for (std::uint64_t kz = az.first_cell(s); kz <= az.last_cell(s); ++kz) {
          if (in_place && kz == az.last_cell(s)) continue;
          for (int k = 0; k < components; ++k) {
            // A plane in place is read before any later slice merges into it: those come after in order.
            const float* from = plane_of(i, k);
            float* to = arrays[k].data() + kz * slice_cells;
            // Cells are independent, so the merge of one slice is split over the pool; every cell still
            // sees the slices in order.
            tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, slice_cells, 1u << 16),
                              [&](const tbb::blocked_range<std::uint64_t>& r) {
                                for (std::uint64_t j = r.begin(); j < r.end(); ++j) keep_max(to[j], from[j]);
                              });
          }
        }
      }
    }
  }

  std::vector<SampleArray> out;
  out.reserve(arrays.size());
  for (auto& a : arrays) out.push_back(std::make_shared<const Samples<float>>(std::move(a)));
  return out;
}

}  // namespace

std::string volume_sample_dimensions_error() { return "Invalid volume sample dimensions or C/T position"; }
std::string volume_sample_budget_error() { return "Volume samples exceed the 256 MiB display limit"; }
std::string volume_sample_cancelled_error() { return "Cancelled"; }

int volume_pool_threads() noexcept {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 1;
  return static_cast<int>(std::min<long>(online, 4));
}

std::expected<VolumeSamples, std::string> sample_volume(const Hyperstack& stack,
                                                        std::span<const std::uint64_t> channels,
                                                        std::uint64_t t, VolumeGrid grid,
                                                        const CancelTest& cancel) {
  const auto within = [](std::uint64_t n, std::uint64_t source) {
    return n >= 1 && n <= std::min(max_volume_grid_extent, source);
  };
  if (!within(grid.x, stack.width()) || !within(grid.y, stack.height()) || !within(grid.z, stack.slices()) ||
      t >= stack.frames())
    return std::unexpected(volume_sample_dimensions_error());
  for (std::uint64_t c : channels)
    if (c >= stack.channels()) return std::unexpected(volume_sample_dimensions_error());
  const std::uint64_t cell_bytes = stack.pixel_type() == PixelType::Rgb ? 12 : 4;
  const auto bytes = checked_product({channels.size(), grid.x, grid.y, grid.z, cell_bytes});
  if (!bytes || *bytes > max_volume_sample_bytes) return std::unexpected(volume_sample_budget_error());

  std::expected<VolumeSamples, std::string> result = VolumeSamples{};
  // execute runs in place when this thread already works in the pool.
  volume_pool().execute([&] {
    for (std::uint64_t c : channels) {
      if (cancelled(cancel)) {
        result = std::unexpected(volume_sample_cancelled_error());
        return;
      }
      auto arrays = sample_channel(stack, c, t, grid, cancel);
      if (!arrays) {
        result = std::unexpected(std::move(arrays).error());
        return;
      }
      for (auto& a : *arrays) result->arrays.push_back(std::move(a));
    }
  });
  return result;
}

}  // namespace ij::core
