/*
 * Exercises Hyperstack from construction through plane lookup, lazy loading and region reads to
 * several threads reading at once. Scripted providers count their calls, which lets a test tell a
 * plane taken from the cache from one loaded again. The plane cache is shared by the whole
 * process, and some tests compare its total number of entries with an exact value; this works
 * because a stack's entries leave the cache with the stack, so no test may keep one alive. The
 * tests with two readers use a latch and the load counter to make the second reader arrive after
 * the first has begun loading.
 */
#include "ij-core/stack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>

#include "ij-core/cache.hpp"

namespace ij::core {
namespace {

// One byte per sample, so a 4×3 plane takes 12 bytes, the figure the cache statistics are checked
// against.
SharedPlane gray8(std::uint64_t w, std::uint64_t h, std::uint8_t value) {
  Samples<std::uint8_t> s(w * h, value);
  return std::move(*PlaneBuffer::from_samples<std::uint8_t>(w, h, std::move(s))).share();
}

// Sample (x, y) is y·w + x, so in an 8×4 plane (2, 1) is 10. This makes the origin of a cropped
// region readable from its values.
SharedPlane ramp16(std::uint64_t w, std::uint64_t h) {
  Samples<std::uint16_t> s(w * h);
  for (std::uint64_t i = 0; i < w * h; ++i) s[i] = static_cast<std::uint16_t>(i);
  return std::move(*PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(s))).share();
}

// A provider with scripted answers that counts its loads.
class FakeProvider final : public PlaneProvider {
 public:
  // The flags are independent: cacheable decides whether a loaded plane is kept, lazy only what
  // the stack reports about itself.
  FakeProvider(std::function<std::expected<SharedPlane, std::string>()> load, std::string name = "fake",
               bool cacheable = true, bool lazy = true)
      : load_(std::move(load)), name_(std::move(name)), cacheable_(cacheable), lazy_(lazy) {}
  std::expected<SharedPlane, std::string> load() const override {
    // Counted before the script runs, so loads that fail or throw are included. The tests with two
    // readers also wait for this counter to leave zero as the sign that the first load has begun.
    ++loads;
    return load_();
  }
  std::string describe() const override { return name_; }
  bool is_lazy() const override { return lazy_; }
  bool cacheable() const override { return cacheable_; }
  mutable std::atomic<int> loads{0};

 private:
  std::function<std::expected<SharedPlane, std::string>()> load_;
  std::string name_;
  bool cacheable_;
  bool lazy_;
};

// Plane i is filled with the value i, so a sample shows which slot was read. The value wraps from
// 256 planes on.
std::vector<PlaneSlot> memory_slots(std::size_t n, std::uint64_t w = 4, std::uint64_t h = 3) {
  std::vector<PlaneSlot> slots;
  for (std::size_t i = 0; i < n; ++i) slots.push_back(PlaneSlot::memory(gray8(w, h, std::uint8_t(i))));
  return slots;
}

TEST(Hyperstack, IdentitiesStartAtOneAndIncrease) {
  // The counter is process-wide, so the first identity is checked in a fresh process: the "threadsafe"
  // death-test style runs this test again in a new instance of the binary, whatever ran here before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code, since a failed EXPECT inside it would not
  // reach this process.
  EXPECT_EXIT(
      {
        auto a = Hyperstack::create(memory_slots(1), {4, 3, 1, 1, 1}, PixelType::U8);
        auto b = Hyperstack::create(memory_slots(1), {4, 3, 1, 1, 1}, PixelType::U8);
        std::exit(a && b && (*a)->id() == 1 && (*b)->id() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // In this process, whatever ran before: each new stack takes the next identity.
  auto a = Hyperstack::create(memory_slots(1), {4, 3, 1, 1, 1}, PixelType::U8);
  auto b = Hyperstack::create(memory_slots(1), {4, 3, 1, 1, 1}, PixelType::U8);
  ASSERT_TRUE(a && b);
  // Holds only while nothing else in the process creates a stack between the two calls.
  EXPECT_EQ((*b)->id(), (*a)->id() + 1);
}

TEST(Hyperstack, CreateRefusesEmptyAndMiscountedSlots) {
  // The dimensions multiply to 0, which agrees with the empty slot list. A check of the count
  // alone would let this through, so emptiness needs its own.
  auto empty = Hyperstack::create({}, {4, 3, 0, 0, 0}, PixelType::U8);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), StackError::Kind::Empty);
  EXPECT_EQ(empty.error().message(), "stack requires at least one plane");

  // Five slots cannot fill 2·3·1 = 6 positions. Create compares only the count, as no provider has
  // been asked for a plane yet.
  auto five = Hyperstack::create(memory_slots(5), {4, 3, 2, 3, 1}, PixelType::U8);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind(), StackError::Kind::Mismatch);
  EXPECT_EQ(five.error().message(),
            "plane 0 is 5 loaders, expected 6 planes (all planes in a stack must match)");

  // C·Z·T overflowing 64 bits must not wrap around to the slot count.
  auto overflow = Hyperstack::create(memory_slots(1), {4, 3, 1ull << 32, 1ull << 32, 1}, PixelType::U8);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), StackError::Kind::Mismatch);
}

TEST(Hyperstack, IndexRuleAndPositionErrors) {
  StackDims dims{4, 3, 2, 3, 4};
  // Channels vary fastest, then slices, then frames: 1 + 2·(2 + 3·3) = 23. Backwards, 7 leaves c =
  // 1 and 3, and 3 leaves z = 0 and t = 1.
  EXPECT_EQ(dims.plane_index(1, 2, 3), 23u);
  EXPECT_EQ(dims.position(23), (PlanePosition{1, 2, 3}));
  EXPECT_EQ(dims.position(7), (PlanePosition{1, 0, 1}));
  auto stack = Hyperstack::create(memory_slots(24), dims, PixelType::U8);
  ASSERT_TRUE(stack);
  auto p = (*stack)->plane_at_czt(1, 2, 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<PixelValue::Gray>((*p)->pixel_value(0, 0).value).value, 23.0);

  // Channel 2 is past the end of two. Lookup by C, Z and T gives OutOfPosition, lookup by index
  // gives OutOfRange, and both messages count from zero.
  auto out = (*stack)->plane_at_czt(2, 0, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), StackError::Kind::OutOfPosition);
  EXPECT_EQ(out.error().message(), "C2 Z0 T0 is outside the stack");
  auto range = (*stack)->plane_at(24);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().kind(), StackError::Kind::OutOfRange);
  EXPECT_EQ(range.error().message(), "plane 24 is outside a stack of 24 planes");
  EXPECT_FALSE((*stack)->is_lazy());
}

TEST(Hyperstack, LoadErrorsQuoteTheProvider) {
  auto provider = std::make_shared<FakeProvider>(
      [] { return std::unexpected<std::string>("file is truncated"); }, "a.tif page 3");
  auto stack = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  auto p = (*stack)->plane_at(0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), StackError::Kind::Load);
  EXPECT_EQ(p.error().message(), "failed to load a.tif page 3: file is truncated");
  // A failure leaves nothing cached: the provider is asked again.
  EXPECT_FALSE((*stack)->plane_at(0));
  // One load for each of the two calls, so the error itself was not remembered either.
  EXPECT_EQ(provider->loads, 2);
}

TEST(Hyperstack, ProviderPlaneOfWrongLayoutIsRefused) {
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < 4; ++i)
    slots.push_back(PlaneSlot::lazy(std::make_shared<FakeProvider>([] { return gray8(256, 256, 1); })));
  auto stack = Hyperstack::create(std::move(slots), {512, 512, 4, 1, 1}, PixelType::U16);
  // Creation succeeds although each provider gives planes of the wrong layout, because a layout is
  // only known once a plane is loaded. Reading the last plane shows that the error quotes its
  // index in the stack.
  ASSERT_TRUE(stack);
  auto p = (*stack)->plane_at(3);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), StackError::Kind::Mismatch);
  EXPECT_EQ(p.error().message(),
            "plane 3 is 256×256 8-bit, expected 512×512 16-bit (all planes in a stack must match)");
  // The check comes before the plane is cached; otherwise a second read could be served the
  // refused plane.
  EXPECT_EQ(PlaneCache::instance().stats().entries, 0u);
}

// The size alone does not admit a plane: one of the stack's width and height but another pixel type is
// refused wherever a plane joins a stack after it was built (a provider's load, a replacement), for every
// pair of types, and nothing is cached.
TEST(Hyperstack, PlaneOfMatchingSizeButOtherTypeIsRefused) {
  const PixelType types[] = {PixelType::U8, PixelType::U16, PixelType::F32, PixelType::Rgb};
  for (PixelType stack_type : types) {
    for (PixelType plane_type : types) {
      if (plane_type == stack_type) continue;
      const SharedPlane wrong = std::move(*PlaneBuffer::zeros(plane_type, 4, 3)).share();
      // Built once and compared with both errors below, so a loaded plane and a replacement must
      // be refused in the same words.
      const std::string expected =
          fmt::format("plane 0 is {}, expected {} (all planes in a stack must match)",
                      layout_text(4, 3, plane_type), layout_text(4, 3, stack_type));
      // Names the pair of types in any failure below, which would otherwise look the same for all
      // twelve pairs.
      SCOPED_TRACE(expected);
      auto provider = std::make_shared<FakeProvider>([wrong] { return wrong; });
      auto lazy = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, stack_type);
      ASSERT_TRUE(lazy);
      auto loaded = (*lazy)->plane_at(0);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), StackError::Kind::Mismatch);
      EXPECT_EQ(loaded.error().message(), expected);
      EXPECT_EQ(PlaneCache::instance().stats().entries, 0u);

      const SharedPlane right = std::move(*PlaneBuffer::zeros(stack_type, 4, 3)).share();
      auto replaced = Hyperstack::with_plane_replaced(Hyperstack::from_plane(right), 0, wrong);
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().kind(), StackError::Kind::Mismatch);
      EXPECT_EQ(replaced.error().message(), expected);
    }
  }
}

// Both providers sit in one stack and are read three times each, so only the cacheable flag can
// explain the different counts.
TEST(Hyperstack, CacheableProviderLoadsOnceOthersEveryTime) {
  auto cached = std::make_shared<FakeProvider>([] { return gray8(4, 3, 7); });
  auto uncached = std::make_shared<FakeProvider>([] { return gray8(4, 3, 8); }, "u", false);
  auto stack = Hyperstack::create({PlaneSlot::lazy(cached), PlaneSlot::lazy(uncached)}, {4, 3, 2, 1, 1},
                                  PixelType::U8);
  ASSERT_TRUE(stack);
  EXPECT_TRUE((*stack)->is_lazy());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*stack)->plane_at(0));
    ASSERT_TRUE((*stack)->plane_at(1));
  }
  EXPECT_EQ(cached->loads, 1);
  EXPECT_EQ(uncached->loads, 3);
}

// Asking for a resident plane gives null when it is not loaded and also when the position is
// outside the stack, as with c = 2 and t = 1 here. A caller cannot tell the two apart and gets no
// error.
TEST(Hyperstack, ResidentPlaneNeverLoads) {
  auto provider = std::make_shared<FakeProvider>([] { return gray8(4, 3, 7); });
  auto stack = Hyperstack::create({PlaneSlot::lazy(provider), PlaneSlot::memory(gray8(4, 3, 1))},
                                  {4, 3, 2, 1, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  const Hyperstack& s = **stack;
  EXPECT_EQ(s.resident_plane_at(0, 0, 0), nullptr);
  EXPECT_EQ(provider->loads, 0);
  EXPECT_NE(s.resident_plane_at(1, 0, 0), nullptr);
  EXPECT_EQ(s.resident_plane_at(2, 0, 0), nullptr);
  EXPECT_EQ(s.resident_plane_at(0, 0, 1), nullptr);
  ASSERT_TRUE(s.plane_at(0));
  EXPECT_NE(s.resident_plane_at(0, 0, 0), nullptr);
  // The single load belongs to plane_at; neither of the queries around it added one.
  EXPECT_EQ(provider->loads, 1);
  EXPECT_FALSE(s.supports_region_reads(1, 0, 0));
  EXPECT_FALSE(s.supports_region_reads(0, 0, 0));
}

// The slot is made with PlaneSlot::lazy, yet the stack is not lazy: the answer comes from the
// provider's own is_lazy, not from the kind of slot.
TEST(Hyperstack, NotLazyWhenProvidersComputeFromMemory) {
  auto provider = std::make_shared<FakeProvider>([] { return gray8(4, 3, 7); }, "x", true, false);
  auto stack = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  EXPECT_FALSE((*stack)->is_lazy());
}

TEST(Hyperstack, DroppingAStackEvictsItsPlanesButHoldersKeepThem) {
  auto provider = std::make_shared<FakeProvider>([] { return gray8(4, 3, 9); });
  // Declared outside the block so that it outlives the stack and its cache entry.
  SharedPlane kept;
  {
    auto stack = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, PixelType::U8);
    ASSERT_TRUE(stack);
    kept = *(*stack)->plane_at(0);
    EXPECT_EQ(PlaneCache::instance().stats().entries, 1u);
    EXPECT_EQ(PlaneCache::instance().stats().used_bytes, 12u);
  }
  EXPECT_EQ(PlaneCache::instance().stats().entries, 0u);
  EXPECT_EQ(PlaneCache::instance().stats().used_bytes, 0u);
  // Eviction only drops the cache's share of the plane; the samples live as long as someone holds
  // them.
  EXPECT_EQ(std::get<PixelValue::Gray>(kept->pixel_value(3, 2).value).value, 9.0);
}

class RegionProvider final : public PlaneProvider {
 public:
  std::expected<SharedPlane, std::string> load() const override { return ramp16(8, 4); }
  std::string describe() const override { return "region source"; }
  bool supports_region_reads() const override { return true; }
  // A width of 3 selects the bad answer, so a test that wants a correct region from this provider
  // has to ask for another width.
  RegionRead load_region(const SelRect& r) const override {
    ++region_reads;
    if (r.w == 3) return std::expected<SharedPlane, std::string>(gray8(3, r.h, 0));  // wrong type on purpose
    return std::expected<SharedPlane, std::string>(crop_plane(*ramp16(8, 4), r).share());
  }
  mutable std::atomic<int> region_reads{0};
};

TEST(Hyperstack, RegionReads) {
  auto region = std::make_shared<RegionProvider>();
  auto stack = Hyperstack::create({PlaneSlot::memory(ramp16(8, 4)), PlaneSlot::lazy(region)}, {8, 4, 2, 1, 1},
                                  PixelType::U16);
  ASSERT_TRUE(stack);
  const Hyperstack& s = **stack;
  EXPECT_TRUE(s.supports_region_reads(1, 0, 0));

  // The region starts at x = 2, y = 1. Its first sample is 1·8 + 2 = 10 and its last is x = 5, y =
  // 2, or 2·8 + 5 = 21.
  auto mem = s.plane_region_at_czt(0, 0, 0, {2, 1, 4, 2});
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)->layout_text(), "4×2 16-bit");
  EXPECT_EQ(std::get<PixelValue::Gray>((*mem)->pixel_value(0, 0).value).value, 10.0);
  EXPECT_EQ(std::get<PixelValue::Gray>((*mem)->pixel_value(3, 1).value).value, 21.0);

  // The rectangle covers the whole plane and still goes through load_region, not through a load
  // that would fill the cache.
  auto lazy = s.plane_region_at_czt(1, 0, 0, {0, 0, 8, 4});
  ASSERT_TRUE(lazy);
  EXPECT_EQ(region->region_reads, 1);
  EXPECT_EQ(PlaneCache::instance().stats().entries, 0u);  // region reads never fill the cache

  // The expected layout in the message is that of the requested rectangle, 3×2, not of the stack's
  // 8×4 planes.
  auto wrong = s.plane_region(1, {0, 0, 3, 2});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "plane 1 is 3×2 8-bit, expected 3×2 16-bit (all planes in a stack must match)");

  // Two empty rectangles, then one column too many (5 + 4 > 8) and one row too many (3 + 2 > 4).
  // In the last, x + w wraps around to 1, so a check that simply added them would accept it.
  const SelRect invalid[] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {5, 0, 4, 1}, {0, 3, 1, 2}, {UINT64_MAX, 0, 2, 1}};
  for (const SelRect& r : invalid) {
    auto bad = s.plane_region(0, r);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StackError::Kind::InvalidRegion);
    EXPECT_EQ(bad.error().message(),
              "invalid plane region: rectangle is empty, out of bounds, overflowing, or exceeds 64 MiB");
  }
  // The rectangle itself is fine here, so the error comes from the slice z = 1, which the stack
  // does not have.
  auto pos = s.plane_region_at_czt(0, 1, 0, {0, 0, 1, 1});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().kind(), StackError::Kind::OutOfPosition);
}

TEST(Hyperstack, RegionOfExactly64MiB) {
  // The plane is 4097 rows high, so both rectangles are in bounds and the refusal of the second
  // rests on the size limit alone.
  EXPECT_TRUE(region_is_valid({0, 0, 8192, 4096}, 8192, 4097, PixelType::U16));
  EXPECT_FALSE(region_is_valid({0, 0, 8192, 4097}, 8192, 4097, PixelType::U16));
}

TEST(Hyperstack, ManyThreadsReadOneCachedStack) {
  constexpr int planes = 16;
  std::vector<std::shared_ptr<FakeProvider>> providers;
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < planes; ++i) {
    providers.push_back(std::make_shared<FakeProvider>([i] { return gray8(64, 64, std::uint8_t(i)); }));
    slots.push_back(PlaneSlot::lazy(providers.back()));
  }
  auto stack = Hyperstack::create(std::move(slots), {64, 64, 1, planes, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        // 7 and 16 have no common factor, so each thread visits all the planes, and the offset t
        // starts each thread at a different one. Early misses thus fall on several planes at once.
        const int i = (k * 7 + t) % planes;
        auto p = (*stack)->plane_at(i);
        // Errors are counted here and checked once after the join, so a failure does not produce
        // up to 16000 separate reports.
        if (!p || std::get<PixelValue::Gray>((*p)->pixel_value(5, 5).value).value != i) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Concurrent misses may both load, but every plane is loaded a bounded number of times.
  for (const auto& p : providers) EXPECT_LE(p->loads, 8);
  EXPECT_EQ(PlaneCache::instance().stats().entries, std::uint64_t(planes));
}

TEST(Hyperstack, ReaderOfAPlaneBeingLoadedTakesThatLoad) {
  // The first load holds until the second reader has started, then a while longer so that the second
  // reader asks while it is still under way; whenever the second one asks, the plane is loaded once.
  std::latch second_started(1);
  std::atomic<bool> first{true};
  auto provider = std::make_shared<FakeProvider>([&]() -> std::expected<SharedPlane, std::string> {
    if (first.exchange(false)) {
      second_started.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return gray8(4, 3, 9);
  });
  auto stack = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  // Both start as errors, so a thread that never stored its result would fail the checks below.
  // Each is written by one thread and read only after the join.
  std::expected<SharedPlane, StackError> a = std::unexpected(StackError::empty()), b = a;
  std::thread one([&] { a = (*stack)->plane_at(0); });
  while (provider->loads == 0) std::this_thread::yield();
  // Started only once the counter has left zero, so this reader cannot become the one that loads
  // first and then wait on the latch it should release.
  std::thread two([&] {
    second_started.count_down();
    b = (*stack)->plane_at(0);
  });
  one.join();
  two.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The same buffer, not merely equal samples: the second reader was given the first one's plane.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(provider->loads, 1);
}

TEST(Hyperstack, LoadThatThrowsIsRunAgainByTheNextReader) {
  std::atomic<bool> fail{true};
  auto provider = std::make_shared<FakeProvider>([&]() -> std::expected<SharedPlane, std::string> {
    // exchange lets only the first load throw. The exception reaches the caller of plane_at as it
    // is, without being turned into a Load error.
    if (fail.exchange(false)) throw std::runtime_error("out of memory");
    return gray8(4, 3, 5);
  });
  auto stack = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  EXPECT_THROW((void)(*stack)->plane_at(0), std::runtime_error);
  // Would hang or fail if the load that threw had left the plane marked as still being loaded.
  auto plane = (*stack)->plane_at(0);
  ASSERT_TRUE(plane);
  EXPECT_EQ(std::get<PixelValue::Gray>((*plane)->pixel_value(1, 1).value).value, 5);
  EXPECT_EQ(provider->loads, 2);
}

TEST(Hyperstack, AReaderWaitingForALoadThatThrowsLoadsThePlaneItself) {
  // The first load throws once the second reader has started (and, a while later, is waiting for it): the
  // waiting reader is woken and loads the plane itself.
  std::latch second_started(1);
  std::atomic<bool> first{true};
  auto provider = std::make_shared<FakeProvider>([&]() -> std::expected<SharedPlane, std::string> {
    if (first.exchange(false)) {
      second_started.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw std::runtime_error("out of memory");
    }
    return gray8(4, 3, 6);
  });
  auto stack = Hyperstack::create({PlaneSlot::lazy(provider)}, {4, 3, 1, 1, 1}, PixelType::U8);
  ASSERT_TRUE(stack);
  std::expected<SharedPlane, StackError> b = std::unexpected(StackError::empty());
  // A plain bool is enough because it is written by thread one and read only after that thread is
  // joined.
  bool threw = false;
  // The exception must be caught inside the thread, since one that escapes a std::thread ends the
  // process.
  std::thread one([&] {
    try {
      (void)(*stack)->plane_at(0);
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  while (provider->loads == 0) std::this_thread::yield();
  std::thread two([&] {
    second_started.count_down();
    b = (*stack)->plane_at(0);
  });
  one.join();
  two.join();
  EXPECT_TRUE(threw);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<PixelValue::Gray>((*b)->pixel_value(1, 1).value).value, 6);
  // One load threw and the other was made by the reader that had been waiting; the first reader
  // does not try again.
  EXPECT_EQ(provider->loads, 2);
}

}  // namespace
}  // namespace ij::core
