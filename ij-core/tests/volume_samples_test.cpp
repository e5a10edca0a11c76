/*
 * Checks that sample_volume reduces one T position of a stack to a grid of floats by taking the
 * maximum over each cell's footprint of source pixels, with NaN left out. The tests build a
 * Hyperstack from planes in memory or from providers that count loads, fail or run hooks, then ask
 * for a grid and compare the arrays with hand-worked numbers or with the brute-force reference
 * function. Refusals are compared by their text. Hooks and failure flags must be set before
 * sampling begins, because planes may be read on pool threads.
 */
#include "ij-core/volume_samples.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

#include "ij-core/tests/plane_values.hpp"

namespace ij::core {
namespace {

using testing::plane_of;
using testing::shared_plane_of;

// NaN compares unequal to itself, so expected NaN cells are tested with std::isnan or
// same_samples, not with EXPECT_EQ.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Dimensions run width, height, C, Z, T, and planes are listed with C varying fastest, then Z,
// then T. The result of create is dereferenced unchecked, so callers must pass dimensions it
// accepts. It does accept planes whose own layout differs from the dimensions; one test below
// depends on that.
SharedStack memory_stack(std::vector<SharedPlane> planes, StackDims dims, PixelType type) {
  std::vector<PlaneSlot> slots;
  for (auto& p : planes) slots.push_back(PlaneSlot::memory(std::move(p)));
  return std::move(*Hyperstack::create(std::move(slots), dims, type));
}

// A file-like provider: optionally reads regions, counts whole and region reads, records the largest
// region asked for, can fail, and can run a hook when loaded.
class FileLikeProvider final : public PlaneProvider {
 public:
  FileLikeProvider(SharedPlane plane, bool regions) : plane_(std::move(plane)), regions_(regions) {}
  // The count goes up before the hook and the failure test, so attempts that fail are counted too.
  // The hook runs on whichever thread does the loading.
  std::expected<SharedPlane, std::string> load() const override {
    ++whole_loads;
    if (hook) hook();
    if (fail) return std::unexpected(std::string("disk gone"));
    return plane_;
  }
  std::string describe() const override { return "scan.tif"; }
  bool cacheable() const override { return false; }
  bool supports_region_reads() const override { return regions_; }
  // The two layers of the answer mean different things: an empty optional says that regions cannot
  // be read at all, while an error inside it says that this read failed. That is why the error is
  // wrapped in an expected first.
  RegionRead load_region(const SelRect& rect) const override {
    if (!regions_) return std::nullopt;
    ++region_loads;
    {
      // Taking the maximum is a read followed by a write, so tiles read in parallel could lose an
      // update without the lock. The inner block releases it before the hook runs, so a slow hook
      // does not hold up other readers.
      std::scoped_lock lock(mutex_);
      // Counts pixels, not bytes. Tests read this without the lock, which works because they do so
      // after sample_volume has returned.
      largest_region = std::max(largest_region, rect.w * rect.h);
    }
    if (hook) hook();
    if (fail) return std::expected<SharedPlane, std::string>(std::unexpected(std::string("disk gone")));
    return std::expected<SharedPlane, std::string>(crop_plane(*plane_, rect).share());
  }

  mutable std::atomic<int> whole_loads{0};
  mutable std::atomic<int> region_loads{0};
  mutable std::uint64_t largest_region = 0;
  // Neither the hook nor the fail flag is synchronised, so both have to be set before the provider
  // is sampled.
  std::function<void()> hook;
  bool fail = false;

 private:
  SharedPlane plane_;
  bool regions_;
  mutable std::mutex mutex_;
};

// A provider that must never be asked for anything: for requests refused before any plane access.
class UntouchableProvider final : public PlaneProvider {
 public:
  // ADD_FAILURE marks the test as failed but lets the function go on to return a value. The
  // failure is therefore recorded even where the test expects the request to be refused anyway.
  std::expected<SharedPlane, std::string> load() const override {
    ADD_FAILURE() << "plane loaded";
    return std::unexpected(std::string("untouchable"));
  }
  std::string describe() const override { return "untouchable"; }
};

// One provider stands behind all the slots, so a stack of 512 planes of 512 × 512 takes no pixel
// memory. The plane count is dereferenced unchecked and must exist for the given dimensions.
SharedStack untouchable_stack(StackDims dims, PixelType type) {
  auto provider = std::make_shared<UntouchableProvider>();
  std::vector<PlaneSlot> slots(*dims.plane_count(), PlaneSlot::lazy(provider));
  return std::move(*Hyperstack::create(std::move(slots), dims, type));
}

// Copies into a vector so that one EXPECT_EQ compares length and contents and prints both on a
// mismatch.
std::vector<float> values(const SampleArray& a) { return {a->begin(), a->end()}; }

// Three columns onto two cells: cell 0 covers columns 0 to 1 and cell 1 columns 1 to 2. Footprints
// overlap where the division is uneven, so the 50 in the middle is the maximum of both cells.
TEST(VolumeSamples, RowOfThreeKeepsTheSharedMiddlePixel) {
  auto stack =
      memory_stack({shared_plane_of<std::uint8_t>(3, 1, {10, 50, 20})}, {3, 1, 1, 1, 1}, PixelType::U8);
  const std::uint64_t ch[] = {0};
  auto two = sample_volume(*stack, ch, 0, {2, 1, 1}, {});
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->arrays.size(), 1u);
  EXPECT_EQ(values(two->arrays[0]), (std::vector<float>{50, 50}));
  auto one = sample_volume(*stack, ch, 0, {1, 1, 1}, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(values(one->arrays[0]), (std::vector<float>{50}));
}

// The same overlap along Z: grid slice 0 takes slices 0 and 1, giving max(1, 5) = 5 and max(9, 5)
// = 9; grid slice 1 takes slices 1 and 2, giving 7 and 5.
TEST(VolumeSamples, ThreeSlicesToTwoShareTheMiddleSlice) {
  auto stack = memory_stack(
      {shared_plane_of<std::uint16_t>(2, 1, {1, 9}), shared_plane_of<std::uint16_t>(2, 1, {5, 5}),
       shared_plane_of<std::uint16_t>(2, 1, {7, 2})},
      {2, 1, 1, 3, 1}, PixelType::U16);
  const std::uint64_t ch[] = {0};
  auto r = sample_volume(*stack, ch, 0, {2, 1, 2}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(values(r->arrays[0]), (std::vector<float>{5, 9, 7, 5}));
}

// Four slices onto three: footprints {0, 1}, {1, 2}, {2, 3}. Each grid slice is written by the first slice
// of its footprint and merged with the rest, NaN taking no part, whatever the first one held.
TEST(VolumeSamples, FourSlicesToThreeMergeAfterTheFirstOfEachFootprint) {
  auto floats =
      memory_stack({shared_plane_of<float>(2, 1, {nan_f, 1}), shared_plane_of<float>(2, 1, {2, nan_f}),
                    shared_plane_of<float>(2, 1, {nan_f, nan_f}), shared_plane_of<float>(2, 1, {nan_f, -4})},
                   {2, 1, 1, 4, 1}, PixelType::F32);
  const std::uint64_t ch[] = {0};
  auto r = sample_volume(*floats, ch, 0, {2, 1, 3}, {});
  ASSERT_TRUE(r) << r.error();
  const auto v = values(r->arrays[0]);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 2.0f);
  EXPECT_EQ(v[1], 1.0f);
  // Slice 1 belongs to the first two footprints, so its 2 must turn up in both, here merged with a
  // NaN from slice 2.
  EXPECT_EQ(v[2], 2.0f);
  EXPECT_TRUE(std::isnan(v[3])) << "slices 1 and 2 hold nothing but NaN in this column";
  EXPECT_TRUE(std::isnan(v[4]));
  // A negative maximum shows that merging starts from NaN; starting from 0 would leave 0 here.
  EXPECT_EQ(v[5], -4.0f);

  // The same footprints with whole numbers. In the first grid slice the opening slice wins one
  // column (9 over 1) and loses the other (0 against 3), so both keeping and replacing are
  // covered.
  auto words = memory_stack(
      {shared_plane_of<std::uint16_t>(2, 1, {9, 0}), shared_plane_of<std::uint16_t>(2, 1, {1, 3}),
       shared_plane_of<std::uint16_t>(2, 1, {4, 2}), shared_plane_of<std::uint16_t>(2, 1, {0, 8})},
      {2, 1, 1, 4, 1}, PixelType::U16);
  auto w = sample_volume(*words, ch, 0, {2, 1, 3}, {});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(values(w->arrays[0]), (std::vector<float>{9, 3, 4, 3, 4, 8}));
}

// With the grid as large as the source each footprint is a single pixel, so values come back in
// order, x fastest, then y, then z. 65535 must not be scaled to a display range; a float holds it
// exactly.
TEST(VolumeSamples, FullSizeIsTheVolumeItselfUnscaled) {
  auto stack = memory_stack({shared_plane_of<std::uint16_t>(2, 2, {0, 65535, 300, 7}),
                             shared_plane_of<std::uint16_t>(2, 2, {1, 2, 3, 4})},
                            {2, 2, 1, 2, 1}, PixelType::U16);
  const std::uint64_t ch[] = {0};
  auto r = sample_volume(*stack, ch, 0, {2, 2, 2}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(values(r->arrays[0]), (std::vector<float>{0, 65535, 300, 7, 1, 2, 3, 4}));
}

// Columns 0 and 1 fall to the first cell and are all NaN. The second cell holds NaN and -3.5, and
// the number wins although it is negative.
TEST(VolumeSamples, NanTakesNoPartAndAnEmptyFootprintStaysNan) {
  auto stack = memory_stack({shared_plane_of<float>(4, 1, {nan_f, nan_f, nan_f, -3.5f})}, {4, 1, 1, 1, 1},
                            PixelType::F32);
  const std::uint64_t ch[] = {0};
  auto r = sample_volume(*stack, ch, 0, {2, 1, 1}, {});
  ASSERT_TRUE(r);
  const auto v = values(r->arrays[0]);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], -3.5f);
}

// Each RGB channel yields three arrays, so two channels give six. Channel 2 holds 30, 31, 32 and
// was asked for first, so its components lead.
TEST(VolumeSamples, RgbChannelsGiveRedGreenBlueInRequestOrder) {
  auto plane = [](std::uint8_t base) {
    return shared_plane_of<Rgb8>(1, 1, {Rgb8{base, std::uint8_t(base + 1), std::uint8_t(base + 2)}});
  };
  // C = 3: channel 2 is asked for before channel 0.
  auto stack = memory_stack({plane(10), plane(20), plane(30)}, {1, 1, 3, 1, 1}, PixelType::Rgb);
  const std::uint64_t ch[] = {2, 0};
  auto r = sample_volume(*stack, ch, 0, {1, 1, 1}, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->arrays.size(), 6u);
  std::vector<float> firsts;
  for (const auto& a : r->arrays) firsts.push_back(a->at(0));
  EXPECT_EQ(firsts, (std::vector<float>{30, 31, 32, 10, 11, 12}));
}

// No channels is a success with no arrays, not an error, and no plane is loaded on the way.
TEST(VolumeSamples, EmptyChannelListAnswersNothing) {
  auto stack = untouchable_stack({8, 8, 2, 2, 1}, PixelType::U8);
  auto r = sample_volume(*stack, {}, 0, {8, 8, 2}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->arrays.empty());
}

// Each row breaks one limit of a 5000 × 20 stack with C = 2, Z = 3 and T = 2: a zero, one past the
// size, or one past the last C or T. The width 4097 still fits within 5000, so that row tests the
// grid's own cap and not the source width.
TEST(VolumeSamples, BrokenLimitsAreRefusedBeforeAnyPlaneIsRead) {
  auto stack = untouchable_stack({5000, 20, 2, 3, 2}, PixelType::U8);
  struct Case {
    VolumeGrid grid;
    std::uint64_t channel;
    std::uint64_t t;
  };
  const Case cases[] = {
      {{0, 1, 1}, 0, 0}, {{4097, 1, 1}, 0, 0}, {{1, 0, 1}, 0, 0}, {{1, 21, 1}, 0, 0},
      {{1, 1, 0}, 0, 0}, {{1, 1, 4}, 0, 0},    {{1, 1, 1}, 2, 0}, {{1, 1, 1}, 0, 2},
  };
  for (const Case& c : cases) {
    const std::uint64_t ch[] = {c.channel};
    auto r = sample_volume(*stack, ch, c.t, c.grid, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid volume sample dimensions or C/T position");
  }
  // A grid larger than a small source is refused the same way.
  auto small = untouchable_stack({3, 3, 1, 1, 1}, PixelType::U8);
  const std::uint64_t ch[] = {0};
  // Here the width of 4 is far below the grid's cap but exceeds the 3 source columns; the grid may
  // not enlarge the source.
  auto r = sample_volume(*small, ch, 0, {4, 3, 1}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), volume_sample_dimensions_error());
}

// 512 × 512 × 256 cells of 4 bytes are exactly 256 MiB for one channel, so two channels need 512
// MiB. The budget covers the whole request, not each array.
TEST(VolumeSamples, ByteBudgetRefusesHalfAGibibyteAndPassesExactlyTheLimit) {
  auto stack = untouchable_stack({512, 512, 2, 256, 1}, PixelType::U16);
  const std::uint64_t two[] = {0, 1};
  auto over = sample_volume(*stack, two, 0, {512, 512, 256}, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Volume samples exceed the 256 MiB display limit");

  // Exactly 256 MiB passes the budget; the cancel test then stops it before anything is allocated.
  const std::uint64_t one[] = {0};
  // Getting "Cancelled" and not the budget text shows that the limit itself is still allowed.
  auto exact = sample_volume(*stack, one, 0, {512, 512, 256}, [] { return true; });
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error(), "Cancelled");

  // RGB cells cost 12 bytes: a third of the cells fit.
  auto rgb = untouchable_stack({4096, 4096, 1, 2, 1}, PixelType::Rgb);
  // 4096 × 4096 × 2 is 33,554,432 cells. At 4 bytes they would take 128 MiB and pass; at 12 bytes
  // they take 384 MiB.
  auto rgb_over = sample_volume(*rgb, one, 0, {4096, 4096, 2}, {});
  ASSERT_FALSE(rgb_over);
  EXPECT_EQ(rgb_over.error(), volume_sample_budget_error());
}

TEST(VolumeSamples, CancellationDropsPartialWork) {
  std::vector<PlaneSlot> slots;
  std::vector<std::shared_ptr<FileLikeProvider>> providers;
  // Atomic because the hook may set it on a pool thread while the cancel test reads it elsewhere.
  std::atomic<bool> stop{false};
  for (int c = 0; c < 2; ++c) {
    auto p = std::make_shared<FileLikeProvider>(shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4}), false);
    // Reading channel 0 makes the work unwanted: channel 1 must not be started.
    if (c == 0) p->hook = [&] { stop = true; };
    providers.push_back(p);
    slots.push_back(PlaneSlot::lazy(p));
  }
  auto stack = std::move(*Hyperstack::create(std::move(slots), {2, 2, 2, 1, 1}, PixelType::U8));
  const std::uint64_t ch[] = {0, 1};
  // Channel 0 is read successfully, yet the answer is an error and not a result holding one
  // finished array.
  auto r = sample_volume(*stack, ch, 0, {2, 2, 1}, [&] { return stop.load(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cancelled");
  EXPECT_EQ(providers[1]->whole_loads.load(), 0);

  // Cancelled from the start: nothing is read at all.
  stop = true;
  // The first request has already loaded this provider, so the counter must go back to 0 for the
  // check below to mean anything.
  providers[0]->whole_loads = 0;
  auto again = sample_volume(*stack, ch, 0, {1, 1, 1}, [&] { return stop.load(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Cancelled");
  EXPECT_EQ(providers[0]->whole_loads.load(), 0);
}

// Region reads and whole loads must report a failure in the same words: the provider's
// description, then its own error text.
TEST(VolumeSamples, PlaneLoadFailureEndsTheRequestWithItsText) {
  for (bool regions : {false, true}) {
    auto p = std::make_shared<FileLikeProvider>(shared_plane_of<std::uint8_t>(2, 1, {1, 2}), regions);
    p->fail = true;
    auto stack = std::move(*Hyperstack::create({PlaneSlot::lazy(p)}, {2, 1, 1, 1, 1}, PixelType::U8));
    const std::uint64_t ch[] = {0};
    auto r = sample_volume(*stack, ch, 0, {1, 1, 1}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to load scan.tif: disk gone");
  }
}

// A plane that fails to load with its own name, after an optional wait for an event.
class NamedFailingProvider final : public PlaneProvider {
 public:
  NamedFailingProvider(std::string name, bool fails) : name_(std::move(name)), fails_(fails) {}
  std::expected<SharedPlane, std::string> load() const override {
    ++loads;
    // The first hook runs on each load, the second only when the load fails and just before the
    // error is returned. This lets a test fix the order in which parallel loads fail.
    if (before) before();
    if (fails_) {
      if (after_failing) after_failing();
      return std::unexpected(std::string("disk gone"));
    }
    return shared_plane_of<std::uint8_t>(2, 1, {1, 2});
  }
  std::string describe() const override { return name_; }

  mutable std::atomic<int> loads{0};
  std::function<void()> before, after_failing;

 private:
  std::string name_;
  bool fails_;
};

// Failures are reported by slice order and not by the moment they happen, so the answer does not
// depend on thread timing.
TEST(VolumeSamples, AFailingBatchAnswersItsFirstSliceInOrderAndReadsNoLaterBatch) {
  // Eight tiny slices go in two batches of four. Slices 1 and 3 fail, slice 1 only once slice 3 has failed:
  // the answer is slice 1's, and no slice of the second batch is read, merged grid or not.
  for (const std::uint64_t grid_z : {4u, 8u}) {
    SCOPED_TRACE(grid_z);
    // The hooks hold references to these three, so they are declared ahead of the providers and
    // the stack and outlive them.
    std::mutex mutex;
    std::condition_variable failed;
    bool third_failed = false;
    std::vector<std::shared_ptr<NamedFailingProvider>> providers;
    std::vector<PlaneSlot> slots;
    for (int z = 0; z < 8; ++z) {
      auto p = std::make_shared<NamedFailingProvider>("slice" + std::to_string(z) + ".tif", z == 1 || z == 3);
      if (z == 1)
        p->before = [&] {
          std::unique_lock lock(mutex);
          // Bounded only so that a pool of one thread, which reads slice 3 after this, still ends.
          failed.wait_for(lock, std::chrono::seconds(5), [&] { return third_failed; });
        };
      if (z == 3)
        p->after_failing = [&] {
          {
            // The flag changes under the mutex so that slice 1 cannot test it, miss the
            // notification and then sleep through the whole timeout.
            std::scoped_lock lock(mutex);
            third_failed = true;
          }
          failed.notify_all();
        };
      providers.push_back(p);
      slots.push_back(PlaneSlot::lazy(p));
    }
    auto stack = std::move(*Hyperstack::create(std::move(slots), {2, 1, 1, 8, 1}, PixelType::U8));
    const std::uint64_t ch[] = {0};
    auto r = sample_volume(*stack, ch, 0, {1, 1, grid_z}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to load slice1.tif: disk gone");
    for (int z = 4; z < 8; ++z) EXPECT_EQ(providers[z]->loads.load(), 0) << "slice " << z;
  }
}

// The mismatch only comes to light when sampling. Trusting the stack's dimensions would read 16
// pixels from a plane holding 4.
TEST(VolumeSamples, MemoryPlaneOfAnotherLayoutIsAnErrorNotARead) {
  // The stack claims 4 × 4 but holds a 2 × 2 plane.
  auto stack =
      memory_stack({shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4})}, {4, 4, 1, 1, 1}, PixelType::U8);
  const std::uint64_t ch[] = {0};
  auto r = sample_volume(*stack, ch, 0, {4, 4, 1}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plane 0 is 2×2 8-bit, expected 4×4 8-bit (all planes in a stack must match)");
  // Of the stack's size but another type: refused too, not sampled as though it were what the stack says.
  auto typed = memory_stack({shared_plane_of<std::uint8_t>(4, 4, std::vector<std::uint8_t>(16, 1))},
                            {4, 4, 1, 1, 1}, PixelType::F32);
  // The plane holds 16 bytes, while a 4 × 4 float plane would need 64, so the type has to be
  // compared as well as the size.
  auto t = sample_volume(*typed, ch, 0, {4, 4, 1}, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "plane 0 is 4×4 8-bit, expected " + layout_text(4, 4, PixelType::F32) +
                           " (all planes in a stack must match)");
}

// The footprint rule written out cell by cell, as the reference for the tiled and batched code.
std::vector<float> reference(const std::vector<std::vector<float>>& slices, std::uint64_t W, std::uint64_t H,
                             VolumeGrid g) {
  const std::uint64_t Z = slices.size();
  // First source index of cell k, rounded down. For 1100 columns onto 37 cells, cell 1 starts at
  // 1100 / 37 = 29.
  const auto lo = [](std::uint64_t k, std::uint64_t N, std::uint64_t n) { return k * N / n; };
  // Last source index of cell k: the cell's end rounded up, minus one. Cell 0 of 37 over 1100
  // columns ends at 30 - 1 = 29, so it shares column 29 with cell 1. As long as n is not above N,
  // a footprint holds at least one index.
  const auto hi = [](std::uint64_t k, std::uint64_t N, std::uint64_t n) {
    return ((k + 1) * N + n - 1) / n - 1;
  };
  std::vector<float> out(g.x * g.y * g.z, nan_f);
  for (std::uint64_t kz = 0; kz < g.z; ++kz)
    for (std::uint64_t ky = 0; ky < g.y; ++ky)
      for (std::uint64_t kx = 0; kx < g.x; ++kx) {
        // Starting from NaN lets the first real number in, whatever its sign, and leaves NaN if
        // the footprint has none.
        float best = nan_f;
        for (std::uint64_t z = lo(kz, Z, g.z); z <= hi(kz, Z, g.z); ++z)
          for (std::uint64_t y = lo(ky, H, g.y); y <= hi(ky, H, g.y); ++y)
            for (std::uint64_t x = lo(kx, W, g.x); x <= hi(kx, W, g.x); ++x) {
              const float v = slices[z][y * W + x];
              if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
            }
        out[kx + g.x * (ky + g.y * kz)] = best;
      }
  return out;
}

// Compares exactly, which is fair because a maximum copies a source value without arithmetic. Two
// NaN cells count as equal; plain vector equality would reject them.
bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

TEST(VolumeSamples, TiledRegionReadsAndBatchesMatchTheFootprintRule) {
  // 1100 × 600 spans three by two tiles; some pixels are NaN.
  constexpr std::uint64_t W = 1100, H = 600, Z = 5;
  // A fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  std::vector<std::vector<float>> data(Z, std::vector<float>(W * H));
  for (auto& s : data)
    for (auto& v : s) v = rng() % 17 == 0 ? nan_f : dist(rng);

  for (bool regions : {false, true}) {
    std::vector<std::shared_ptr<FileLikeProvider>> providers;
    std::vector<PlaneSlot> slots;
    for (const auto& s : data) {
      auto p = std::make_shared<FileLikeProvider>(shared_plane_of<float>(W, H, s), regions);
      providers.push_back(p);
      slots.push_back(PlaneSlot::lazy(p));
    }
    auto stack = std::move(*Hyperstack::create(std::move(slots), {W, H, 1, Z, 1}, PixelType::F32));
    const std::uint64_t ch[] = {0};
    // The Z sizes cover one slice per cell (5 onto 5) and shared slices: 5 onto 2 gives slices 0
    // to 2 and 2 to 4.
    for (VolumeGrid g :
         {VolumeGrid{37, 23, 5}, VolumeGrid{37, 23, 2}, VolumeGrid{W, H, 3}, VolumeGrid{512, 7, 4}}) {
      auto r = sample_volume(*stack, ch, 0, g, {});
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->arrays.size(), 1u);
      EXPECT_TRUE(same_samples(values(r->arrays[0]), reference(data, W, H, g)))
          << "grid " << g.x << "×" << g.y << "×" << g.z << (regions ? " by regions" : " whole");
    }
    // The stack is shared by the four grids, so these counters hold the sum over all of them.
    for (const auto& p : providers) {
      if (regions) {
        // Region-readable planes are never loaded whole, and tiles stay within 512 × 512.
        EXPECT_EQ(p->whole_loads.load(), 0);
        // Four grids times 3 × 2 tiles. A slice that lies in two footprints, such as slice 2 of 5
        // onto 2, is still read only once per grid.
        EXPECT_EQ(p->region_loads.load(), 4 * 6);
        EXPECT_LE(p->largest_region, 512u * 512u);
      } else {
        EXPECT_EQ(p->region_loads.load(), 0);
      }
    }
  }
}

TEST(VolumeSamples, WholeNumberTypesMatchTheFootprintRuleAcrossTiles) {
  // 16-bit and RGB planes reduce in their own type; the result must be the same rule as for floats.
  constexpr std::uint64_t W = 1100, H = 600, Z = 3;
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint16_t>> words(Z, std::vector<std::uint16_t>(W * H));
  std::vector<std::vector<Rgb8>> colours(Z, std::vector<Rgb8>(W * H));
  for (std::uint64_t z = 0; z < Z; ++z)
    for (std::uint64_t i = 0; i < W * H; ++i) {
      words[z][i] = static_cast<std::uint16_t>(rng());
      colours[z][i] = Rgb8{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
    }
  const std::uint64_t ch[] = {0};
  // Footprints here span from about 2.1 to 29.7 columns, and the last grid folds all three slices
  // into one.
  for (VolumeGrid g : {VolumeGrid{37, 23, 2}, VolumeGrid{394, 600, 3}, VolumeGrid{513, 7, 1}}) {
    std::vector<PlaneSlot> word_slots, colour_slots;
    for (std::uint64_t z = 0; z < Z; ++z) {
      word_slots.push_back(PlaneSlot::lazy(
          std::make_shared<FileLikeProvider>(shared_plane_of<std::uint16_t>(W, H, words[z]), true)));
      colour_slots.push_back(PlaneSlot::memory(shared_plane_of<Rgb8>(W, H, colours[z])));
    }
    auto word_stack = std::move(*Hyperstack::create(std::move(word_slots), {W, H, 1, Z, 1}, PixelType::U16));
    auto colour_stack =
        std::move(*Hyperstack::create(std::move(colour_slots), {W, H, 1, Z, 1}, PixelType::Rgb));
    const std::string grid = std::to_string(g.x) + "×" + std::to_string(g.y) + "×" + std::to_string(g.z);

    std::vector<std::vector<float>> as_floats(Z);
    // Conversion to float is exact for 16-bit values, so the float reference can be compared
    // without a tolerance.
    for (std::uint64_t z = 0; z < Z; ++z) as_floats[z].assign(words[z].begin(), words[z].end());
    auto r = sample_volume(*word_stack, ch, 0, g, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(same_samples(values(r->arrays[0]), reference(as_floats, W, H, g))) << "16-bit " << grid;

    auto c = sample_volume(*colour_stack, ch, 0, g, {});
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->arrays.size(), 3u);
    // Each colour component is copied out as a slice set of its own; r, g and b are reduced
    // separately, so one cell may combine values from different pixels.
    for (int k = 0; k < 3; ++k) {
      for (std::uint64_t z = 0; z < Z; ++z)
        for (std::uint64_t i = 0; i < W * H; ++i) {
          const Rgb8 p = colours[z][i];
          as_floats[z][i] = k == 0 ? p.r : k == 1 ? p.g : p.b;
        }
      EXPECT_TRUE(same_samples(values(c->arrays[k]), reference(as_floats, W, H, g)))
          << "RGB component " << k << " " << grid;
    }
  }
}

// Grids up to twice coarser than the source read each cell's footprint (at most three columns) from the
// row maxima of one, two or three neighbouring columns: 8- and 16-bit, across tiles, tiles cut mid-cell.
TEST(VolumeSamples, WholeNumbersOnGridsUpToTwiceCoarserMatchTheFootprintRule) {
  constexpr std::uint64_t W = 1100, H = 600, Z = 4;
  std::mt19937 rng(23);
  std::vector<std::vector<std::uint16_t>> words(Z, std::vector<std::uint16_t>(W * H));
  std::vector<std::vector<std::uint8_t>> bytes(Z, std::vector<std::uint8_t>(W * H));
  for (std::uint64_t z = 0; z < Z; ++z)
    for (std::uint64_t i = 0; i < W * H; ++i) {
      words[z][i] = static_cast<std::uint16_t>(rng());
      bytes[z][i] = static_cast<std::uint8_t>(rng());
    }
  const std::uint64_t ch[] = {0};
  // 700 cells over 1100 columns give footprints of two or three columns (cell 1 covers 1 to 3),
  // 825 give two, and 1100 give one. Cell 325 of 700 covers columns 510 to 512, so a tile edge at
  // 512 cuts it.
  for (VolumeGrid g : {VolumeGrid{700, 450, 3}, VolumeGrid{825, 600, 4}, VolumeGrid{1100, 301, 2}}) {
    std::vector<PlaneSlot> word_slots, byte_slots;
    for (std::uint64_t z = 0; z < Z; ++z) {
      word_slots.push_back(PlaneSlot::lazy(
          std::make_shared<FileLikeProvider>(shared_plane_of<std::uint16_t>(W, H, words[z]), true)));
      byte_slots.push_back(PlaneSlot::memory(shared_plane_of<std::uint8_t>(W, H, bytes[z])));
    }
    auto word_stack = std::move(*Hyperstack::create(std::move(word_slots), {W, H, 1, Z, 1}, PixelType::U16));
    auto byte_stack = std::move(*Hyperstack::create(std::move(byte_slots), {W, H, 1, Z, 1}, PixelType::U8));
    const std::string grid = std::to_string(g.x) + "×" + std::to_string(g.y) + "×" + std::to_string(g.z);
    std::vector<std::vector<float>> as_floats(Z);
    for (std::uint64_t z = 0; z < Z; ++z) as_floats[z].assign(words[z].begin(), words[z].end());
    auto r = sample_volume(*word_stack, ch, 0, g, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(same_samples(values(r->arrays[0]), reference(as_floats, W, H, g))) << "16-bit " << grid;
    for (std::uint64_t z = 0; z < Z; ++z) as_floats[z].assign(bytes[z].begin(), bytes[z].end());
    auto b = sample_volume(*byte_stack, ch, 0, g, {});
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(same_samples(values(b->arrays[0]), reference(as_floats, W, H, g))) << "8-bit " << grid;
  }
}

// Frame 1 makes channel 1 plane 1 + 2 = 3, holding 30, and channel 0 plane 2, holding 20. The
// arrays follow the order of the request.
TEST(VolumeSamples, SecondFrameAndChannelAreAddressedByTheIndexRule) {
  // C = 2, Z = 1, T = 2: plane index c + 2·t; each plane holds its own index.
  std::vector<SharedPlane> planes;
  for (std::uint8_t i = 0; i < 4; ++i)
    planes.push_back(shared_plane_of<std::uint8_t>(1, 1, {std::uint8_t(i * 10)}));
  auto stack = memory_stack(planes, {1, 1, 2, 1, 2}, PixelType::U8);
  const std::uint64_t ch[] = {1, 0};
  auto r = sample_volume(*stack, ch, 1, {1, 1, 1}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->arrays[0]->at(0), 30.0f);
  EXPECT_EQ(r->arrays[1]->at(0), 20.0f);
}

TEST(VolumeSamples, CallFromInsideThePoolWorksInPlace) {
  auto inner = memory_stack({shared_plane_of<std::uint8_t>(2, 1, {4, 8})}, {2, 1, 1, 1, 1}, PixelType::U8);
  auto p = std::make_shared<FileLikeProvider>(shared_plane_of<std::uint8_t>(1, 1, {1}), false);
  // Stays empty if the hook did not run or the inner request failed, so the assertion below tells
  // both from a wrong value.
  std::optional<float> nested;
  // The provider is read on the pool; it asks for another volume there.
  p->hook = [&] {
    // This request starts while the outer one waits for the same load, so waiting here for a free
    // pool thread could block both.
    const std::uint64_t ch[] = {0};
    auto r = sample_volume(*inner, ch, 0, {1, 1, 1}, {});
    if (r) nested = r->arrays[0]->at(0);
  };
  auto outer = std::move(*Hyperstack::create({PlaneSlot::lazy(p)}, {1, 1, 1, 1, 1}, PixelType::U8));
  const std::uint64_t ch[] = {0};
  auto r = sample_volume(*outer, ch, 0, {1, 1, 1}, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 8.0f);
}

// With one thread in the whole process the NaN fill beside the sampler gets no thread of its own and the
// dedicated pool none beyond the caller: the sampling still answers, every cell right, whether a slice is
// merged into or written in place, and ending it does not wait on fills that never start.
TEST(VolumeSamples, WithOneThreadInTheProcessTheSamplingStillAnswers) {
  // The limit holds for the whole process while this object lives, so it must span both requests.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<SharedPlane> planes;
  for (int z = 0; z < 6; ++z)
    planes.push_back(shared_plane_of<std::uint16_t>(4, 2, std::vector<std::uint16_t>(8, 7)));
  auto stack = memory_stack(std::move(planes), {4, 2, 1, 6, 1}, PixelType::U16);
  const std::uint64_t ch[] = {0};
  // The first grid merges slices in pairs and the second gives each slice its own grid slice. All
  // pixels are 7, so a cell left unfilled stands out.
  for (const VolumeGrid grid : {VolumeGrid{2, 1, 3}, VolumeGrid{4, 2, 6}}) {
    auto r = sample_volume(*stack, ch, 0, grid, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(values(r->arrays[0]), std::vector<float>(grid.x * grid.y * grid.z, 7.0f));
  }
}

TEST(VolumeSamples, PoolHasOneToFourThreads) {
  EXPECT_GE(volume_pool_threads(), 1);
  EXPECT_LE(volume_pool_threads(), 4);
}

}  // namespace
}  // namespace ij::core
