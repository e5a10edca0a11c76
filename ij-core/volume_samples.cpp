#include "ij-core/volume_samples.hpp"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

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

// The process-wide data-parallel pool, for work that must not take the dedicated pool's threads. Never
// destroyed: a sampling may still be under way while static destructors run.
tbb::task_arena& data_parallel_pool() {
  static auto* arena = new tbb::task_arena;
  return *arena;
}

// Fills the grid slices of a channel's fresh arrays with NaN from the front, on the data-parallel pool,
// while the dedicated pool samples into them from the front too. A fresh page costs the kernel's clearing
// of it on first touch, which would otherwise stall the slice that first writes it, and its whole batch
// with it. Each grid slice is claimed once, by this fill or by the slice that writes it first: a slice
// claimed here is NaN when the sampler gets it (the value every cell starts from), one claimed by the
// sampler is left to it. When it goes out of scope, fills not yet started are dropped and those under way
// end after their slice: where the pool had no thread to spare (two cores, the dedicated pool busy), its
// tasks would otherwise wait in the queue, holding the filler, until the process ends.
class SliceFiller {
 public:
  SliceFiller(std::vector<float*> arrays, std::uint64_t slice_cells, std::uint64_t slices, int tasks)
      : shared_(std::move(arrays), slice_cells, slices) {
    data_parallel_pool().execute([&] {
      for (int i = 0; i < tasks; ++i) fills_.run([this] { run(shared_); });
    });
  }
  SliceFiller(const SliceFiller&) = delete;
  SliceFiller& operator=(const SliceFiller&) = delete;
  ~SliceFiller() {
    shared_.stop.store(true);
    fills_.cancel();
    data_parallel_pool().execute([&] { fills_.wait(); });
  }

  // Claims grid slice k for the caller, who writes it first: true when it is the caller's to fill, false
  // when it has been filled with NaN here (waiting for a fill under way to end).
  bool claim(std::uint64_t k) {
    std::atomic<std::uint8_t>& state = shared_.states[k];
    std::uint8_t seen = unclaimed;
    if (state.compare_exchange_strong(seen, sampler_claimed)) return true;
    while (seen == filling) {
      state.wait(filling);
      seen = state.load(std::memory_order_acquire);
    }
    return false;
  }

 private:
  static constexpr std::uint8_t unclaimed = 0, filling = 1, filled = 2, sampler_claimed = 3;
  struct Shared {
    Shared(std::vector<float*> a, std::uint64_t cells, std::uint64_t n)
        : arrays(std::move(a)), slice_cells(cells), slices(n), states(n) {}
    std::vector<float*> arrays;
    std::uint64_t slice_cells;
    std::uint64_t slices;
    std::vector<std::atomic<std::uint8_t>> states;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
  };

  static void run(Shared& s) {
    while (!s.stop.load()) {
      const std::uint64_t k = s.next.fetch_add(1);
      if (k >= s.slices) return;
      std::uint8_t seen = unclaimed;
      if (s.states[k].compare_exchange_strong(seen, filling)) {
        for (float* array : s.arrays)
          std::fill(array + k * s.slice_cells, array + (k + 1) * s.slice_cells, quiet_nan);
        s.states[k].store(filled, std::memory_order_release);
        s.states[k].notify_all();
      }
    }
  }

  Shared shared_;
  tbb::task_group fills_;
};

// Tasks for a `SliceFiller`: the data-parallel pool's threads beyond the dedicated pool's, at least one.
int fill_tasks() { return std::max(1, tbb::info::default_concurrency() - volume_pool_threads()); }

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

// Waits until `done` reaches `count`. The slices of a batch end within a fraction of a millisecond of each
// other, less than it takes to put a thread to sleep and wake it again, so a waiting thread first stays
// awake for a while, giving its core to any other thread that wants it; only then does it sleep.
void wait_until(const std::atomic<std::uint32_t>& done, std::uint32_t count) {
  constexpr auto stay_awake = std::chrono::milliseconds(2);
  const auto until = std::chrono::steady_clock::now() + stay_awake;
  for (int round = 0; done.load(std::memory_order_acquire) < count; ++round) {
    if (round % 64 == 63 && std::chrono::steady_clock::now() > until) {
      for (std::uint32_t seen = done.load(std::memory_order_acquire); seen < count;
           seen = done.load(std::memory_order_acquire))
        done.wait(seen, std::memory_order_acquire);
      return;
    }
    std::this_thread::yield();
  }
}

// The work of one channel as one row of steps, each taken by whichever pool thread is free, in order: the
// slices of the first batch, the merge pieces of that batch, the slices of the next batch, and so on. Each
// stage (a batch's slices, or its merges) starts only when the stage before it is done, so batches and
// merges follow one another as they would one loop at a time; but the pool's threads stay in one parallel
// loop for the whole channel instead of being put to sleep and woken again for every batch and merge. A
// thread waits only for steps that other threads have taken and are doing, so the work progresses with any
// number of threads, one among them.
class StepRow {
 public:
  // `sizes`: the number of steps of each stage in order, each at least one.
  explicit StepRow(const std::vector<std::uint32_t>& sizes) : done_(sizes.size()) {
    begins_.reserve(sizes.size() + 1);
    std::uint64_t at = 0;
    for (std::uint32_t n : sizes) {
      begins_.push_back(at);
      at += n;
    }
    begins_.push_back(at);
  }

  // Runs `step(stage, index)` for every step, on the pool's threads; each step runs alone on its thread
  // (isolated), so a thread waiting inside one never takes up another step of the row.
  template <class Step>
  void run(const Step& step) {
    const int lanes = std::max(1, tbb::this_task_arena::max_concurrency());
    tbb::parallel_for(
        tbb::blocked_range<int>(0, lanes, 1),
        [&](const tbb::blocked_range<int>&) {
          for (std::uint64_t ticket = next_.fetch_add(1); ticket < begins_.back();
               ticket = next_.fetch_add(1)) {
            const std::size_t stage =
                static_cast<std::size_t>(std::upper_bound(begins_.begin(), begins_.end(), ticket) -
                                         begins_.begin()) -
                1;
            // Every stage before the previous one was done when the previous one started.
            if (stage > 0) wait_until(done_[stage - 1], size(stage - 1));
            tbb::this_task_arena::isolate([&] { step(stage, ticket - begins_[stage]); });
            done_[stage].fetch_add(1, std::memory_order_release);
            done_[stage].notify_all();
          }
        },
        tbb::simple_partitioner());
  }

 private:
  [[nodiscard]] std::uint32_t size(std::size_t stage) const {
    return static_cast<std::uint32_t>(begins_[stage + 1] - begins_[stage]);
  }

  std::vector<std::uint64_t> begins_;  // first ticket of each stage, then the total
  std::vector<std::atomic<std::uint32_t>> done_;
  std::atomic<std::uint64_t> next_{0};
};

// Cells merged by one step of a merge stage.
constexpr std::uint64_t merge_piece_cells = 16384;

// The arrays of one channel, or an error text.
std::expected<std::vector<SampleArray>, std::string> sample_channel(const Hyperstack& stack, std::uint64_t c,
                                                                    std::uint64_t t, const VolumeGrid& grid,
                                                                    const CancelTest& cancel) {
  const int components = stack.pixel_type() == PixelType::Rgb ? 3 : 1;
  const std::uint64_t slice_cells = grid.x * grid.y;
  const Axis ax{stack.width(), grid.x}, ay{stack.height(), grid.y};
  const std::uint64_t depth = stack.slices();
  // The arrays are left unset here: each grid slice is first written either by the fill beside the pool
  // or by the pool thread that computes it (at the source's own size every cell from its pixel, else after
  // a NaN fill of that slice, or by the first source slice of its footprint along z).
  const bool every_cell_written = ax.is_identity() && ay.is_identity();
  std::vector<Samples<float>> arrays(static_cast<std::size_t>(components));
  for (auto& a : arrays) a.resize(slice_cells * grid.z);
  std::vector<float*> storage;
  for (auto& a : arrays) storage.push_back(a.data());
  SliceFiller filler(std::move(storage), slice_cells, grid.z, fill_tasks());
  const std::uint64_t batch = batch_slices(stack, c, t, static_cast<std::uint64_t>(components), grid);

  // With fewer grid slices than source slices, each source slice is sampled into a plane of its own,
  // merged in slice order into every grid slice whose footprint holds it. The first source slice of a
  // footprint (each slice is the first of at most one, its last grid slice) takes that grid slice itself as
  // its plane: nothing was merged into it before, and every later slice of the footprint merges into it
  // afterwards. The others take a private plane. Each slice fills its own plane with NaN first unless every
  // cell of it is written. One source slice per grid slice is written in place and merged nowhere.
  const bool merged = grid.z != depth;
  const Axis az{depth, grid.z};
  const auto writes_in_place = [&](std::uint64_t s) {
    return !merged || az.first_source(az.last_cell(s)) == s;
  };
  std::vector<float> scratch(merged ? batch * static_cast<std::uint64_t>(components) * slice_cells : 0);
  const auto plane_of = [&](std::uint64_t s, int k) -> float* {
    if (writes_in_place(s)) return arrays[k].data() + az.last_cell(s) * slice_cells;
    return scratch.data() +
           ((s % batch) * static_cast<std::uint64_t>(components) + static_cast<std::uint64_t>(k)) *
               slice_cells;
  };

  // Per batch its slices, then (when merged) its merge pieces.
  const std::uint64_t batches = (depth + batch - 1) / batch;
  const std::uint64_t pieces = (slice_cells + merge_piece_cells - 1) / merge_piece_cells;
  const std::uint64_t stages_per_batch = merged ? 2 : 1;
  std::vector<std::uint32_t> stages;
  for (std::uint64_t b = 0; b < batches; ++b) {
    stages.push_back(static_cast<std::uint32_t>(std::min(batch, depth - b * batch)));
    if (merged) stages.push_back(static_cast<std::uint32_t>(pieces));
  }
  // The first error in slice order wins, whatever order the slices end in: every slice of a batch runs,
  // and a batch with an error ends the channel; every step after it only counts itself done.
  std::vector<std::optional<std::string>> errors(depth);
  std::atomic<bool> merge_cancelled{false};
  std::atomic<std::size_t> failed_stage{stages.size()};  // the first stage that failed
  const auto fail = [&](std::size_t stage) {
    std::size_t seen = failed_stage.load();
    while (stage < seen && !failed_stage.compare_exchange_weak(seen, stage)) {
    }
  };
  StepRow row(stages);
  row.run([&](std::size_t stage, std::uint64_t index) {
    const std::uint64_t z0 = stage / stages_per_batch * batch;
    if (stage % stages_per_batch == 0) {
      if (failed_stage.load() < stage) return;
      const std::uint64_t s = z0 + index;
      // A grid slice written in place is claimed from the fill first, even when every cell of it is
      // written; it is NaN already when the fill claimed it before.
      const bool own = !writes_in_place(s) || filler.claim(az.last_cell(s));
      const bool fill = !every_cell_written && own;
      std::array<float*, 3> targets{};
      for (int k = 0; k < components; ++k) {
        targets[k] = plane_of(s, k);
        if (fill) std::fill(targets[k], targets[k] + slice_cells, quiet_nan);
      }
      errors[s] = sample_slice(stack, c, s, t, ax, ay, targets.data(), cancel);
      if (errors[s]) fail(stage);
      return;
    }
    if (failed_stage.load() <= stage) return;
    if (cancelled(cancel)) {
      merge_cancelled.store(true);
      fail(stage);
      return;
    }
    // Cells are independent, so the merges of a batch are split into pieces of cells; within a piece every
    // cell sees the slices in order. A plane in place is read before any later slice merges into it: those
    // come after in order.
    const std::uint64_t first = index * merge_piece_cells;
    const std::uint64_t last = std::min(slice_cells, first + merge_piece_cells);
    for (std::uint64_t s = z0; s < std::min(depth, z0 + batch); ++s) {
      const bool in_place = writes_in_place(s);
      for (std::uint64_t kz = az.first_cell(s); kz <= az.last_cell(s); ++kz) {
        if (in_place && kz == az.last_cell(s)) continue;
        for (int k = 0; k < components; ++k) {
          const float* from = plane_of(s, k);
          float* to = arrays[k].data() + kz * slice_cells;
          for (std::uint64_t j = first; j < last; ++j) keep_max(to[j], from[j]);
        }
      }
    }
  });
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  if (merge_cancelled.load()) return std::unexpected(volume_sample_cancelled_error());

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
