// Derived stacks, orthogonal sections and parallel plane loading.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ij-core/cache.hpp"
#include "ij-core/stack.hpp"

namespace ij::core {
namespace {

// A w × h 16-bit plane whose sample (x, y) is base + 100·y + x.
SharedPlane plane16(std::uint64_t w, std::uint64_t h, std::uint16_t base = 0) {
  // The cast wraps modulo 65536, and two samples of a plane can only be told apart by value while
  // w is at most 100. The geometry tests keep planes that narrow, so a value names its origin:
  // with base 1000, sample (2, 3) is 1302.
  Samples<std::uint16_t> s(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) s[y * w + x] = static_cast<std::uint16_t>(base + 100 * y + x);
  // The result is dereferenced without a check, which relies on s holding exactly w·h samples.
  return std::move(*PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(s))).share();
}

// A constant 8-bit plane, mostly used as the odd one out among 16-bit planes when a test provokes
// a type mismatch.
SharedPlane plane8(std::uint64_t w, std::uint64_t h, std::uint8_t value) {
  return std::move(*PlaneBuffer::from_samples<std::uint8_t>(w, h, Samples<std::uint8_t>(w * h, value)))
      .share();
}

// std::get throws std::bad_variant_access when the pixel is not a Gray value, so calling this on a
// colour plane fails the test instead of giving a number.
double gray(const SharedPlane& p, std::uint64_t x, std::uint64_t y) {
  return std::get<PixelValue::Gray>(p->pixel_value(x, y).value).value;
}

// The first sample of a plane, which the tests use as the plane's tag.
double tag(const std::expected<SharedPlane, StackError>& p) { return gray(*p, 0, 0); }

// A scripted provider that counts whole-plane and region reads.
class Provider final : public PlaneProvider {
 public:
  // By default a provider is cacheable and offers no region reads, so a section has to load its
  // plane whole. Tests that count strips must pass regions = true.
  explicit Provider(std::function<std::expected<SharedPlane, std::string>()> load, std::string name = "fake",
                    bool cacheable = true, bool regions = false)
      : load_(std::move(load)), name_(std::move(name)), cacheable_(cacheable), regions_(regions) {}
  std::expected<SharedPlane, std::string> load() const override {
    // Counted before the script runs, so failed loads count as well.
    ++loads;
    return load_();
  }
  std::string describe() const override { return name_; }
  bool cacheable() const override { return cacheable_; }
  bool supports_region_reads() const override { return regions_; }
  // The outer optional tells "no region reads here" (nullopt) from an attempt that failed, which
  // comes back as an engaged optional holding the error. The script is called directly and not
  // through load(), so a region read raises region_reads and leaves loads alone; the strip tests
  // depend on the two counts staying separate.
  RegionRead load_region(const SelRect& r) const override {
    if (!regions_) return std::nullopt;
    ++region_reads;
    auto whole = load_();
    if (!whole) return std::expected<SharedPlane, std::string>(std::unexpected(whole.error()));
    return std::expected<SharedPlane, std::string>(crop_plane(**whole, r).share());
  }
  // Mutable because load() is const, and atomic because the parallel loaders may call providers
  // from several threads at once.
  mutable std::atomic<int> loads{0};
  mutable std::atomic<int> region_reads{0};

 private:
  // May run on several threads at the same time, so whatever a script captures by reference has to
  // be atomic or otherwise synchronised, and must outlive the last read of the stack.
  std::function<std::expected<SharedPlane, std::string>()> load_;
  std::string name_;
  bool cacheable_, regions_;
};

// Builds a stack held in memory whose plane i has the tag 1000·i, so a tag read from a derived
// stack tells which source plane it came from. The tags stay distinct up to plane 65; plane 66
// would wrap past 65535.
SharedStack memory_stack(StackDims d) {
  std::vector<PlaneSlot> slots;
  const std::uint64_t n = d.channels * d.slices * d.frames;
  for (std::uint64_t i = 0; i < n; ++i)
    slots.push_back(PlaneSlot::memory(plane16(d.width, d.height, static_cast<std::uint16_t>(1000 * i))));
  // Dereferencing without a check is fine for valid dimensions because the slot count is computed
  // from the same d that is passed on.
  return *Hyperstack::create(std::move(slots), d, PixelType::U16);
}

// Compares the whole message, so a change of wording in StackError breaks the tests that call
// this. Both checks are EXPECTs: the caller goes on after a failure, and the debug text shows
// which error really came.
void expect_error(const StackError& e, StackError::Kind kind, const std::string& message) {
  EXPECT_EQ(e.kind(), kind) << e.debug_text();
  EXPECT_EQ(e.message(), message);
}

// The same kind of plane list becomes Z slices in one factory and channels in the other. Each
// plane has its own base, so reading one position by C, Z and T shows that the list order was kept
// along the right axis.
TEST(StackFromPlanes, BuildsSliceAndChannelStacks) {
  auto one = Hyperstack::from_plane(plane8(5, 4, 9));
  EXPECT_EQ(one->dims(), (StackDims{5, 4, 1, 1, 1}));
  EXPECT_EQ(one->pixel_type(), PixelType::U8);
  EXPECT_FALSE(one->is_lazy());

  auto slices = Hyperstack::from_slices({plane16(3, 2, 1), plane16(3, 2, 2)});
  ASSERT_TRUE(slices);
  EXPECT_EQ((*slices)->dims(), (StackDims{3, 2, 1, 2, 1}));
  EXPECT_EQ(tag((*slices)->plane_at_czt(0, 1, 0)), 2);

  auto channels = Hyperstack::from_channel_planes({plane16(3, 2, 1), plane16(3, 2, 2), plane16(3, 2, 3)});
  ASSERT_TRUE(channels);
  EXPECT_EQ((*channels)->dims(), (StackDims{3, 2, 3, 1, 1}));
  EXPECT_EQ(tag((*channels)->plane_at_czt(2, 0, 0)), 3);
  // Cached planes are looked up by stack identity and plane index, so two stacks sharing an
  // identity would read each other's planes.
  EXPECT_NE((*slices)->id(), (*channels)->id());
}

// The message names the first plane that differs from plane 0, counted from zero: the third plane
// of the first list is "plane 2".
TEST(StackFromPlanes, RefusesEmptyAndMismatchedLists) {
  auto mismatch = Hyperstack::from_slices({plane16(512, 512), plane16(512, 512), plane16(512, 256)});
  ASSERT_FALSE(mismatch);
  expect_error(mismatch.error(), StackError::Kind::Mismatch,
               "plane 2 is 512×256 16-bit, expected 512×512 16-bit (all planes in a stack must match)");
  auto type = Hyperstack::from_channel_planes({plane16(4, 4), plane8(4, 4, 0)});
  ASSERT_FALSE(type);
  expect_error(type.error(), StackError::Kind::Mismatch,
               "plane 1 is 4×4 8-bit, expected 4×4 16-bit (all planes in a stack must match)");
  // Both factories have the same signature, which is what lets auto* deduce one pointer type and
  // the loop run the empty list through each of them.
  for (auto* make : {&Hyperstack::from_slices, &Hyperstack::from_channel_planes}) {
    auto empty = make({});
    ASSERT_FALSE(empty);
    expect_error(empty.error(), StackError::Kind::Empty, "stack requires at least one plane");
  }
}

// A reshape only changes how an index is read as C, Z and T. Plane i of the result must be plane i
// of the source, which the loop checks through the tags for all 24 planes.
TEST(StackReshape, KeepsPlaneOrderUnderNewDimensions) {
  auto stack = memory_stack({2, 2, 1, 24, 1});
  auto reshaped = Hyperstack::reshape(stack, 2, 3, 4);
  ASSERT_TRUE(reshaped);
  const Hyperstack& r = **reshaped;
  EXPECT_EQ(r.dims(), (StackDims{2, 2, 2, 3, 4}));
  EXPECT_NE(r.id(), stack->id());
  EXPECT_FALSE(r.is_lazy());  // derived planes over memory planes are not lazy
  for (std::uint64_t i = 0; i < 24; ++i) EXPECT_EQ(tag(r.plane_at(i)), 1000.0 * i);

  struct Bad {
    std::uint64_t c, z, t;
    const char* message;
  };
  // The product of the three sizes has to equal the plane count. One case is a single plane too
  // many, and the others have a zero as first or last factor. The error reuses the wording for
  // mismatched planes, so it starts with "plane 0" although no single plane is at fault.
  const Bad bad[] = {
      {5, 5, 1, "plane 0 is 5×5×1 = 25, expected 24 planes (all planes in a stack must match)"},
      {0, 3, 8, "plane 0 is 0×3×8 = 0, expected 24 planes (all planes in a stack must match)"},
      {24, 1, 0, "plane 0 is 24×1×0 = 0, expected 24 planes (all planes in a stack must match)"},
  };
  for (const Bad& b : bad) {
    auto e = Hyperstack::reshape(stack, b.c, b.z, b.t);
    ASSERT_FALSE(e);
    expect_error(e.error(), StackError::Kind::Mismatch, b.message);
  }
  // A product that wraps around to 24 in 64 bits must not pass.
  auto wrap = Hyperstack::reshape(stack, 3, 1ull << 62, 8);
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().kind(), StackError::Kind::Mismatch);
}

TEST(StackChannels, ChannelStackAndMerge) {
  auto stack = memory_stack({2, 2, 3, 2, 2});  // plane i tagged 1000·i
  // Channel 1 of a stack with C = 3 and Z = 2 collects the source planes 1 + 3·(z + 2·t), that is
  // 1, 4, 7 and 10, so position z = 1, t = 1 must carry the tag 10000.
  auto channel = Hyperstack::channel_stack(stack, 1);
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)->dims(), (StackDims{2, 2, 1, 2, 2}));
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t z = 0; z < 2; ++z)
      EXPECT_EQ(tag((*channel)->plane_at_czt(0, z, t)), 1000.0 * (1 + 3 * (z + 2 * t)));
  // Channels count from zero, so 3 is one past the last. Callers that branch on the kind get Empty
  // here, not OutOfPosition.
  auto beyond = Hyperstack::channel_stack(stack, 3);
  ASSERT_FALSE(beyond);
  expect_error(beyond.error(), StackError::Kind::Empty, "stack requires at least one plane");

  // Splitting into channels and merging them again gives the original plane order.
  std::vector<SharedStack> parts;
  // Each part is itself a derived stack, so the merge below reads through two levels of
  // derivation.
  for (std::uint64_t c = 0; c < 3; ++c) parts.push_back(*Hyperstack::channel_stack(stack, c));
  auto merged = Hyperstack::merge_channels(parts);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)->dims(), stack->dims());
  // Plane 7 of the merged stack is c = 1, z = 0, t = 1. It comes from part 1 at index 0 + 2·1 = 2,
  // which is source plane 7 again.
  for (std::uint64_t i = 0; i < 12; ++i) EXPECT_EQ(tag((*merged)->plane_at(i)), 1000.0 * i);
}

TEST(StackChannels, MergeRefusesMismatchedInputs) {
  // Inputs must agree in Z and T as well as in plane layout. The "plane 1" of the message is the
  // position of the offending stack in the input list, not a plane index.
  const std::vector<SharedStack> different_z = {memory_stack({2, 2, 1, 3, 1}), memory_stack({2, 2, 1, 4, 1})};
  auto z = Hyperstack::merge_channels(different_z);
  ASSERT_FALSE(z);
  expect_error(
      z.error(), StackError::Kind::Mismatch,
      "plane 1 is 2×2 16-bit ×4 slices ×1 frames ×1 channels, expected 2×2 16-bit ×3 slices ×1 frames "
      "×1 channels (all planes in a stack must match)");

  // These two inputs agree with each other in every dimension, so only the rule that each input
  // has a single channel can refuse them. That is why the message already blames input 0.
  const std::vector<SharedStack> multi = {memory_stack({2, 2, 3, 1, 1}), memory_stack({2, 2, 3, 1, 1})};
  auto c = Hyperstack::merge_channels(multi);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), StackError::Kind::Mismatch);
  EXPECT_EQ(c.error().message().substr(0, 8), "plane 0 ");

  // An empty list has no first input to compare with, and is expected to give the Empty error like
  // the plane factories.
  auto empty = Hyperstack::merge_channels({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), StackError::Kind::Empty);
}

// A selection may reorder planes and repeat them: plane 1 is taken twice here. The number of
// indices must equal the product of the new C, Z and T, here 2·2·1 = 4.
TEST(StackSelect, ReordersAndChecksIndices) {
  auto stack = memory_stack({2, 2, 1, 4, 1});
  const std::uint64_t order[] = {3, 1, 1, 0};
  auto selected = Hyperstack::select_planes(stack, order, 2, 2, 1);
  ASSERT_TRUE(selected);
  EXPECT_EQ((*selected)->dims(), (StackDims{2, 2, 2, 2, 1}));
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(tag((*selected)->plane_at(k)), 1000.0 * order[k]);

  const std::uint64_t too_few[] = {0, 1, 2};
  // The count is right but index 4 is past the last plane, 3. The error has the same wording as
  // the one for a wrong count, so its text does not say which index was bad.
  const std::uint64_t past_end[] = {0, 1, 2, 4};
  auto short_list = Hyperstack::select_planes(stack, too_few, 2, 2, 1);
  ASSERT_FALSE(short_list);
  expect_error(short_list.error(), StackError::Kind::Mismatch,
               "plane 0 is 3 indices into 4 planes, expected 4 planes (all planes in a stack must match)");
  auto beyond = Hyperstack::select_planes(stack, past_end, 2, 2, 1);
  ASSERT_FALSE(beyond);
  expect_error(beyond.error(), StackError::Kind::Mismatch,
               "plane 0 is 4 indices into 4 planes, expected 4 planes (all planes in a stack must match)");
}

// A section source that answers every section with a constant plane of the requested size.
class ConstantSource final : public VolumeSliceSource {
 public:
  // The value 0 is the switch for a failing source, so a test cannot ask for a plane of zeros.
  // With wrong_type the plane has the requested size but 8-bit samples.
  explicit ConstantSource(std::uint16_t value, bool wrong_type = false) : value_(value), wrong_(wrong_type) {}
  // Axis, position, channel and frame are ignored; only the size of the rectangle matters. A test
  // can therefore tell that the source answered, but not that it was asked for the right place.
  std::expected<SharedPlane, std::string> slice(SliceAxis, std::uint64_t, std::uint64_t, std::uint64_t,
                                                const SelRect& r) const override {
    ++calls;
    if (value_ == 0) return std::unexpected(std::string("volume file vanished"));
    if (wrong_) return plane8(r.w, r.h, 1);
    return std::move(
               *PlaneBuffer::from_samples<std::uint16_t>(r.w, r.h, Samples<std::uint16_t>(r.w * r.h, value_)))
        .share();
  }
  // Failed requests count too, since the counter is raised before the outcome is chosen.
  mutable std::atomic<int> calls{0};

 private:
  std::uint16_t value_;
  bool wrong_;
};

// The parent has one slot for each way a plane can be carried over: held in memory, lazy and
// cacheable, lazy and not cacheable, and the slot that is replaced.
TEST(StackReplace, SharesOtherSlotsAndDropsTheSectionSource) {
  auto lazy = std::make_shared<Provider>([] { return plane16(4, 3, 7); }, "lazy", true);
  auto uncached = std::make_shared<Provider>([] { return plane16(4, 3, 8); }, "uncached", false);
  auto source = std::make_shared<ConstantSource>(5);
  auto parent = *Hyperstack::with_source({PlaneSlot::memory(plane16(4, 3, 1)), PlaneSlot::lazy(lazy),
                                          PlaneSlot::lazy(uncached), PlaneSlot::memory(plane16(4, 3, 3))},
                                         {4, 3, 1, 4, 1}, PixelType::U16, source);
  auto replaced = Hyperstack::with_plane_replaced(parent, 3, plane16(4, 3, 9));
  ASSERT_TRUE(replaced);
  const Hyperstack& r = **replaced;
  EXPECT_NE(r.id(), parent->id());
  // A section source answers without looking at the slots. If the new stack kept it, sections
  // would still show the old plane 3 while plane_at(3) gave the new one.
  EXPECT_EQ(r.source(), nullptr);
  EXPECT_EQ(*r.slots()[0].memory_plane(), *parent->slots()[0].memory_plane());  // the same plane, shared
  EXPECT_EQ(*r.slots()[2].provider(), *parent->slots()[2].provider());          // not cacheable: shared
  // A cacheable lazy slot is wrapped instead of shared: the DerivedPlane sends reads to the
  // parent, so the plane ends up in the cache once, under the parent's identity. Sharing the
  // provider itself would let each stack load and cache its own copy.
  const auto* derived = dynamic_cast<const DerivedPlane*>(r.slots()[1].provider()->get());
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->index(), 1u);
  EXPECT_EQ(tag(r.plane_at(3)), 9);
  EXPECT_EQ(tag(parent->plane_at(3)), 3);  // the parent is unchanged

  // The cacheable plane is loaded once, cached under the parent's identity, whichever stack reads it.
  EXPECT_EQ(tag(r.plane_at(1)), 7);
  EXPECT_EQ(tag(parent->plane_at(1)), 7);
  EXPECT_EQ(tag(r.plane_at(1)), 7);
  // Three reads through two stacks led to a single load.
  EXPECT_EQ(lazy->loads, 1);
  EXPECT_NE(PlaneCache::instance().get(parent->id(), 1), nullptr);
  EXPECT_EQ(PlaneCache::instance().get(r.id(), 1), nullptr);

  // Valid indices are 0 to 3, so the plane count itself is the first one refused.
  auto out = Hyperstack::with_plane_replaced(parent, 4, plane16(4, 3));
  ASSERT_FALSE(out);
  expect_error(out.error(), StackError::Kind::OutOfRange, "plane 4 is outside a stack of 4 planes");
  // A 3×4 plane has the same 12 samples as a 4×3 one, so comparing sizes in bytes would not catch
  // it; width and height have to match separately.
  auto wrong = Hyperstack::with_plane_replaced(parent, 0, plane16(3, 4));
  ASSERT_FALSE(wrong);
  expect_error(wrong.error(), StackError::Kind::Mismatch,
               "plane 0 is 3×4 16-bit, expected 4×3 16-bit (all planes in a stack must match)");
}

// Setting a provider must not trigger a load, so a plane of the wrong layout can only come to
// light when it is read. One lazy slot is enough to make the whole stack lazy, though plane 0
// stays in memory.
TEST(StackReplace, ProviderIsNotAskedUntilRead) {
  auto parent = memory_stack({4, 3, 1, 2, 1});
  auto provider = std::make_shared<Provider>([] { return plane16(4, 3, 42); });
  auto with = Hyperstack::with_plane_provider(parent, 1, provider);
  ASSERT_TRUE(with);
  EXPECT_EQ(provider->loads, 0);
  EXPECT_TRUE((*with)->is_lazy());
  EXPECT_EQ(tag((*with)->plane_at(1)), 42);
  EXPECT_EQ(tag((*with)->plane_at(0)), 0);
  auto out = Hyperstack::with_plane_provider(parent, 2, provider);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), StackError::Kind::OutOfRange);
}

// Each derivation adds its own "failed to load source plane" in front of the parent's message.
// That number counts from one, while the provider names here count from zero, so index 3 appears
// as both "source plane 4" and "page 3".
TEST(DerivedPlaneTest, ErrorsNestAndLazinessFollowsTheParent) {
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < 4; ++i)
    slots.push_back(PlaneSlot::lazy(std::make_shared<Provider>(
        [i]() -> std::expected<SharedPlane, std::string> {
          if (i == 3) return std::unexpected(std::string("the file is truncated"));
          return plane16(4, 3, static_cast<std::uint16_t>(i));
        },
        fmt::format("a.tif page {}", i))));
  auto parent = *Hyperstack::create(std::move(slots), {4, 3, 1, 4, 1}, PixelType::U16);
  ASSERT_TRUE(parent->is_lazy());
  auto reshaped = *Hyperstack::reshape(parent, 2, 2, 1);
  // The derived stack is lazy because its parent is; the same reshape over memory planes is not.
  EXPECT_TRUE(reshaped->is_lazy());
  auto failed = reshaped->plane_at(3);
  ASSERT_FALSE(failed);
  expect_error(failed.error(), StackError::Kind::Load,
               "failed to load source plane 4: failed to load a.tif page 3: the file is truncated");

  // Derivations of derivations nest once more.
  auto again = *Hyperstack::reshape(reshaped, 1, 4, 1);
  EXPECT_EQ(
      again->plane_at(3).error().message(),
      "failed to load source plane 4: failed to load source plane 4: failed to load a.tif page 3: the file "
      "is truncated");

  // Built directly on the parent, so the checks below see the adapter's own answers and not those
  // of a stack around it.
  const DerivedPlane derived(parent, 0);
  EXPECT_EQ(derived.describe(), "source plane 1");
  // The parent's cache entry already holds the plane, so caching it again under the derived stack
  // would count the same samples twice.
  EXPECT_FALSE(derived.cacheable());
  EXPECT_EQ(derived.resident_plane(), nullptr);  // nothing loaded yet
  ASSERT_TRUE(parent->plane_at(0));
  EXPECT_NE(derived.resident_plane(), nullptr);  // now in the cache under the parent
  EXPECT_FALSE(derived.supports_region_reads());
  // Plane 0 is resident by now, and the region is answered although region reads are not
  // supported.
  auto region = derived.load_region({1, 1, 2, 2});
  // The first test is for an answer at all, the second for an answer that is not an error.
  ASSERT_TRUE(region && *region);
  EXPECT_EQ((**region)->layout_text(), "2×2 16-bit");
  // The region's corner is sample (1, 1) of plane 0, which is 100·1 + 1 = 101.
  EXPECT_EQ(gray(**region, 0, 0), 101);
}

// All sizes differ between axes, so swapping width, height and depth anywhere changes either the
// layout or a sample.
TEST(StackSection, GeometryOfXzAndYz) {
  const std::uint64_t w = 5, h = 4, z = 3;
  auto stack = memory_stack({w, h, 2, z, 2});  // plane i: 1000·i + 100·y + x
  // YZ through x = 2 of channel 1, frame 1: an H × Z plane, sample (j, r) = (x = 2, y = j) of slice r.
  auto yz = stack->orthogonal_slice(SliceAxis::YZ, 2, 1, 1, {0, 0, h, z});
  ASSERT_TRUE(yz);
  EXPECT_EQ((*yz)->layout_text(), "4×3 16-bit");
  // With C = 2 and Z = 3, slice r of channel 1 in frame 1 is plane 1 + 2·(r + 3). The first row
  // therefore comes from plane 7, and its sample j is 7000 + 100·j + 2.
  for (std::uint64_t r = 0; r < z; ++r)
    for (std::uint64_t j = 0; j < h; ++j)
      EXPECT_EQ(gray(*yz, j, r), 1000.0 * (1 + 2 * (r + z * 1)) + 100.0 * j + 2);
  // XZ through y = 3, cut to columns 1..3 and slices 1..2.
  auto xz = stack->orthogonal_slice(SliceAxis::XZ, 3, 0, 0, {1, 1, 3, 2});
  ASSERT_TRUE(xz);
  EXPECT_EQ((*xz)->layout_text(), "3×2 16-bit");
  // The rectangle starts at column 1 and slice 1, so sample (0, 0) is x = 1, y = 3 of plane 2·1 =
  // 2: 2000 + 300 + 1 = 2301.
  for (std::uint64_t r = 0; r < 2; ++r)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(gray(*xz, j, r), 1000.0 * 2 * (1 + r) + 300 + 1 + j);
  auto xy = stack->orthogonal_slice(SliceAxis::XY, 2, 1, 0, {0, 0, w, h});
  ASSERT_TRUE(xy);
  // An XY section takes the slice as its position: z = 2 of channel 1 in frame 0 is plane 1 + 2·2
  // = 5.
  EXPECT_EQ(tag(xy), 1000.0 * 5);
}

// One error covers a bad position, a bad channel or frame and a bad rectangle, so the message
// cannot tell a caller which of them was wrong.
TEST(StackSection, RefusesRequestsOutsideTheSection) {
  auto stack = memory_stack({5, 4, 2, 3, 2});
  struct Bad {
    SliceAxis axis;
    std::uint64_t position, c, t;
    SelRect rect;
  };
  // The positions, channel and frame are exactly one past the last valid value, and each axis has
  // its own limit. In the last row x + w wraps around to 1, which would look in bounds if the
  // check simply added the two.
  const Bad bad[] = {
      {SliceAxis::XZ, 4, 0, 0, {0, 0, 5, 3}},  // position = H
      {SliceAxis::YZ, 5, 0, 0, {0, 0, 4, 3}},  // position = W
      {SliceAxis::XY, 3, 0, 0, {0, 0, 5, 4}},  // position = Z
      {SliceAxis::XZ, 0, 2, 0, {0, 0, 5, 3}},  // c = C
      {SliceAxis::XZ, 0, 0, 2, {0, 0, 5, 3}},  // t = T
      {SliceAxis::XZ, 0, 0, 0, {0, 0, 5, 4}},  // one slice too many
      {SliceAxis::YZ, 0, 0, 0, {0, 0, 5, 3}},  // YZ is H wide
      {SliceAxis::XZ, 0, 0, 0, {0, 0, 0, 3}},  // empty
      {SliceAxis::XZ, 0, 0, 0, {UINT64_MAX, 0, 2, 1}},
  };
  for (const Bad& b : bad) {
    auto e = stack->orthogonal_slice(b.axis, b.position, b.c, b.t, b.rect);
    ASSERT_FALSE(e);
    expect_error(
        e.error(), StackError::Kind::InvalidRegion,
        "invalid plane region: slice rectangle or C/T/fixed position is out of bounds or exceeds 64 MiB");
  }
}

TEST(StackSection, SectionOfExactly64MiB) {
  // An XZ section W × Z at 2 bytes: 8192 × 4096 is exactly 64 MiB, one slice more is over.
  std::vector<PlaneSlot> slots;
  // One 16 KiB row serves as all the planes, so the stack does not need some 64 MiB of samples of
  // its own.
  auto row = plane16(8192, 1);
  for (int i = 0; i < 4097; ++i) slots.push_back(PlaneSlot::memory(row));
  auto stack = *Hyperstack::create(std::move(slots), {8192, 1, 1, 4097, 1}, PixelType::U16);
  auto ok = stack->orthogonal_slice(SliceAxis::XZ, 0, 0, 0, {0, 0, 8192, 4096});
  ASSERT_TRUE(ok);
  // 8192·4096 samples of 2 bytes are 67108864 bytes; the limit itself is still allowed.
  EXPECT_EQ((*ok)->byte_size(), 64ull << 20);
  // The stack does have 4097 slices, so this rectangle is inside the section and only the size
  // limit can refuse it.
  auto over = stack->orthogonal_slice(SliceAxis::XZ, 0, 0, 0, {0, 0, 8192, 4097});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), StackError::Kind::InvalidRegion);
}

// Slice 1 is the only provider without region reads, so a single section has to take both ways of
// reading and join their rows.
TEST(StackSection, ReadsStripsWhenNothingIsResidentAndCachedPlanesOtherwise) {
  std::vector<std::shared_ptr<Provider>> providers;
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < 3; ++i) {
    providers.push_back(std::make_shared<Provider>(
        [i] { return plane16(6, 5, static_cast<std::uint16_t>(1000 * i)); }, "p", true, /*regions=*/i != 1));
    slots.push_back(PlaneSlot::lazy(providers.back()));
  }
  auto stack = *Hyperstack::create(std::move(slots), {6, 5, 1, 3, 1}, PixelType::U16);
  // The rectangle covers y = 1 to 3 in all three slices, at x = 4. Sample (0, 2) is thus 2000 +
  // 100 + 4 = 2104.
  auto yz = stack->orthogonal_slice(SliceAxis::YZ, 4, 0, 0, {1, 0, 3, 3});
  ASSERT_TRUE(yz);
  for (std::uint64_t r = 0; r < 3; ++r)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(gray(*yz, j, r), 1000.0 * r + 100 * (1 + j) + 4);
  // Slices 0 and 2 were read as one-column strips, slice 1 (no region reads) whole and cached.
  EXPECT_EQ(providers[0]->region_reads, 1);
  EXPECT_EQ(providers[0]->loads, 0);
  EXPECT_EQ(providers[1]->loads, 1);
  EXPECT_EQ(providers[1]->region_reads, 0);

  // Once every plane is cached, a section reads nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stack->plane_at(i));
  // Strips are not kept in the cache, so the loop above had to load planes 0 and 2 whole. The
  // counts are taken only after that, and the next section must leave them unchanged.
  const int before = providers[0]->loads + providers[1]->loads + providers[2]->loads;
  auto xz = stack->orthogonal_slice(SliceAxis::XZ, 2, 0, 0, {0, 0, 6, 3});
  ASSERT_TRUE(xz);
  EXPECT_EQ(gray(*xz, 5, 2), 2000.0 + 200 + 5);
  EXPECT_EQ(providers[0]->loads + providers[1]->loads + providers[2]->loads, before);
  // Both strip reads date from the YZ section; the XZ section added none.
  EXPECT_EQ(providers[0]->region_reads + providers[2]->region_reads, 2);
}

// The derived stack has an identity of its own under which nothing is cached. Its sections must
// look for planes under the parent, or each plane would be loaded again.
TEST(StackSection, DerivedStackUsesThePlanesCachedUnderItsParent) {
  std::vector<std::shared_ptr<Provider>> providers;
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < 4; ++i) {
    providers.push_back(
        std::make_shared<Provider>([i] { return plane16(3, 2, static_cast<std::uint16_t>(1000 * i)); }));
    slots.push_back(PlaneSlot::lazy(providers.back()));
  }
  auto parent = *Hyperstack::create(std::move(slots), {3, 2, 1, 4, 1}, PixelType::U16);
  auto derived = *Hyperstack::reshape(parent, 2, 2, 1);
  // Fills the cache under the parent's identity before the derived stack is read at all.
  ASSERT_TRUE(load_planes_parallel(*parent, 0, 4));
  auto xz = derived->orthogonal_slice(SliceAxis::XZ, 1, 1, 0, {0, 0, 3, 2});
  ASSERT_TRUE(xz);
  EXPECT_EQ(gray(*xz, 2, 0), 1000.0 + 100 + 2);  // channel 1, slice 0 is parent plane 1
  EXPECT_EQ(gray(*xz, 2, 1), 3000.0 + 100 + 2);
  // The one load each is from the parallel call, so the section loaded nothing.
  for (const auto& p : providers) EXPECT_EQ(p->loads, 1);
}

// Slice 0 is in memory and readable, yet no partial section is returned. The plane's error comes
// through unchanged, without a prefix for the section.
TEST(StackSection, ErrorOfAnyPlaneEndsTheSection) {
  auto broken = std::make_shared<Provider>(
      []() -> std::expected<SharedPlane, std::string> { return std::unexpected(std::string("bad strip")); },
      "b.tif page 2");
  auto stack = *Hyperstack::create({PlaneSlot::memory(plane16(4, 4)), PlaneSlot::lazy(broken)},
                                   {4, 4, 1, 2, 1}, PixelType::U16);
  auto e = stack->orthogonal_slice(SliceAxis::XZ, 0, 0, 0, {0, 0, 4, 2});
  ASSERT_FALSE(e);
  expect_error(e.error(), StackError::Kind::Load, "failed to load b.tif page 2: bad strip");
}

// The planes in memory hold no sample of 77, so that value can only come from the source. The
// source is preferred on every axis, even for XY, where a whole plane is at hand.
TEST(StackSection, SourceAnswersEveryAxis) {
  auto source = std::make_shared<ConstantSource>(77);
  auto stack = *Hyperstack::with_source({PlaneSlot::memory(plane16(4, 3)), PlaneSlot::memory(plane16(4, 3))},
                                        {4, 3, 1, 2, 1}, PixelType::U16, source);
  for (SliceAxis axis : {SliceAxis::XY, SliceAxis::XZ, SliceAxis::YZ}) {
    auto s = stack->orthogonal_slice(axis, 0, 0, 0, {0, 0, 2, 2});
    ASSERT_TRUE(s);
    EXPECT_EQ(tag(s), 77);
  }
  EXPECT_EQ(source->calls, 3);

  // The value 0 makes the source fail. The plane in memory is not used as a fallback; the caller
  // gets a Load error instead.
  auto failing = *Hyperstack::with_source({PlaneSlot::memory(plane16(4, 3))}, {4, 3, 1, 1, 1}, PixelType::U16,
                                          std::make_shared<ConstantSource>(0));
  auto e = failing->orthogonal_slice(SliceAxis::XY, 0, 0, 0, {0, 0, 4, 3});
  ASSERT_FALSE(e);
  expect_error(e.error(), StackError::Kind::Load, "failed to load native volume slice: volume file vanished");

  // The source's plane has the right size but the wrong pixel type, so its answer must be checked
  // before it is handed out.
  auto wrong = *Hyperstack::with_source({PlaneSlot::memory(plane16(4, 3))}, {4, 3, 1, 1, 1}, PixelType::U16,
                                        std::make_shared<ConstantSource>(1, true));
  auto m = wrong->orthogonal_slice(SliceAxis::XY, 0, 0, 0, {0, 0, 4, 3});
  ASSERT_FALSE(m);
  expect_error(m.error(), StackError::Kind::Mismatch,
               "plane 0 is 4×3 8-bit, expected 4×3 16-bit (all planes in a stack must match)");
}

TEST(LoadPlanesParallel, ReturnsPlanesInOrderOrTheFirstError) {
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < 64; ++i)
    slots.push_back(PlaneSlot::lazy(std::make_shared<Provider>(
        [i] { return plane16(2, 2, static_cast<std::uint16_t>(i)); }, fmt::format("p{}", i))));
  auto stack = *Hyperstack::create(std::move(slots), {2, 2, 1, 64, 1}, PixelType::U16);
  // The range excludes its end: 5 to 64 gives 59 planes, and entry k of the result is plane 5 + k
  // whatever order the threads finished in.
  auto planes = load_planes_parallel(*stack, 5, 64);
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->size(), 59u);
  for (std::size_t k = 0; k < planes->size(); ++k) EXPECT_EQ(gray((*planes)[k], 0, 0), 5.0 + k);
  // An empty range is a success with no planes, not the Empty error of a stack without planes.
  auto none = load_planes_parallel(*stack, 7, 7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<PlaneSlot> failing;
  for (int i = 0; i < 64; ++i)
    failing.push_back(PlaneSlot::lazy(std::make_shared<Provider>(
        [i]() -> std::expected<SharedPlane, std::string> {
          // Planes 40 to 63 all fail, and which failure is reported may depend on timing. The
          // checks below therefore look only at the start and end of the message, not at the page
          // number.
          if (i >= 40) return std::unexpected(std::string("unreadable"));
          return plane16(2, 2);
        },
        fmt::format("page {}", i))));
  auto bad = *Hyperstack::create(std::move(failing), {2, 2, 1, 64, 1}, PixelType::U16);
  auto e = load_planes_parallel(*bad, 0, 64);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), StackError::Kind::Load);
  EXPECT_TRUE(e.error().message().starts_with("failed to load page ")) << e.error().message();
  EXPECT_TRUE(e.error().message().ends_with(": unreadable"));
  // The error names the first plane outside the stack, 64, and not the start or the end of the
  // range.
  auto past = load_planes_parallel(*stack, 60, 65);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), StackError::Kind::OutOfRange);
  EXPECT_EQ(past.error().message(), "plane 64 is outside a stack of 64 planes");
  // A run far past the end is refused, not allocated.
  for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, UINT64_MAX},
                                 {3, std::uint64_t{1} << 40},
                                 {UINT64_MAX - 1, UINT64_MAX}}) {
    auto huge = load_planes_parallel(*stack, from, to);
    ASSERT_FALSE(huge);
    // The plane named is the larger of the start and 64: the first two runs report 64, the last
    // one reports its own start. That last run is only one plane long, so a limit on the length
    // alone would let it through.
    EXPECT_EQ(huge.error(), StackError::out_of_range(std::max<std::uint64_t>(from, 64), 64));
  }
}

// Planes go out in index order: while one thread is held in plane 0, the next plane any other thread starts
// is plane 1, not a plane from the far half of the range. Loads of neighbouring planes share what a reader
// caches (the chunks of a Zarr array span several planes), so a split into far-apart halves makes each
// thread evict what the others still need.
TEST(LoadPlanesParallel, HandsOutPlanesInIndexOrder) {
  constexpr int count = 64;
  std::atomic<int> started{0};
  // Stays at -1 until plane 1 starts, then holds how many loads had begun before it.
  std::atomic<int> started_before_second{-1};
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < count; ++i)
    slots.push_back(
        PlaneSlot::lazy(std::make_shared<Provider>([&, i]() -> std::expected<SharedPlane, std::string> {
          // fetch_add returns the count before this load, so the first provider to start sees 0.
          const int earlier = started.fetch_add(1);
          if (i == 1) started_before_second = earlier;
          if (i == 0) {
            // Held until plane 1 has started (or long enough for the far half of the range to have been
            // loaded).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The deadline keeps the test from hanging if plane 1 is never started meanwhile; the
            // count checked at the end then shows what was loaded in its place.
            while (started_before_second < 0 && std::chrono::steady_clock::now() < deadline)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return plane16(2, 2, static_cast<std::uint16_t>(i));
        })));
  auto stack = *Hyperstack::create(std::move(slots), {2, 2, 1, count, 1}, PixelType::U16);
  // Two threads are needed: one sleeps inside plane 0 while the other takes whatever the loader
  // hands out next.
  tbb::task_arena two(2);
  std::expected<std::vector<SharedPlane>, StackError> planes = std::vector<SharedPlane>{};
  two.execute([&] { planes = load_planes_parallel(*stack, 0, count); });
  ASSERT_TRUE(planes);
  for (int i = 0; i < count; ++i) EXPECT_EQ(gray((*planes)[static_cast<std::size_t>(i)], 0, 0), i);
  // Plane 0 and at most itself started before plane 1.
  EXPECT_GE(started_before_second.load(), 0);
  // The count is 1 if plane 0 began first and 0 if plane 1 did. Had the second thread started in
  // the far half, many loads would have come before plane 1.
  EXPECT_LE(started_before_second.load(), 1);
}

// A plane that another reader is loading is left to the end: on one thread, the other planes are loaded
// while plane 0 is still under way, and plane 0 is then taken from that reader's load, not loaded again.
TEST(LoadPlanesParallel, LeavesAPlaneAnotherReaderIsLoadingToTheEnd) {
  constexpr int count = 8;
  // The value -1 means that plane 0 has not yet stopped waiting.
  std::atomic<int> loaded{0}, loaded_while_held{-1};
  std::atomic<bool> held{false};
  std::vector<std::shared_ptr<Provider>> providers;
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < count; ++i) {
    providers.push_back(std::make_shared<Provider>([&, i]() -> std::expected<SharedPlane, std::string> {
      if (i == 0) {
        held = true;
        // Held until the other planes are loaded (or long enough for a loader that waits here instead).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (loaded < count - 1 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Sampled as the hold ends: 7 if the loader went on with the other planes, less if it
        // stood waiting for plane 0 until the deadline.
        loaded_while_held = loaded.load();
      } else {
        ++loaded;
      }
      return plane16(2, 2, static_cast<std::uint16_t>(i));
    }));
    slots.push_back(PlaneSlot::lazy(providers.back()));
  }
  auto stack = *Hyperstack::create(std::move(slots), {2, 2, 1, count, 1}, PixelType::U16);
  // The loop below holds the loader back until this thread is inside plane 0's provider. Without
  // it the loader might reach plane 0 first, and there would be no other reader to leave it to.
  std::thread viewer([&] { ASSERT_TRUE(stack->plane_at(0)); });
  while (!held) std::this_thread::yield();
  // With a single thread nobody else can load planes 1 to 7 while the loader waits, so the test
  // passes only if plane 0 is really put off.
  tbb::task_arena one(1);
  std::expected<std::vector<SharedPlane>, StackError> planes = std::vector<SharedPlane>{};
  one.execute([&] { planes = load_planes_parallel(*stack, 0, count); });
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  viewer.join();
  ASSERT_TRUE(planes);
  for (int i = 0; i < count; ++i) EXPECT_EQ(gray((*planes)[static_cast<std::size_t>(i)], 0, 0), i);
  EXPECT_EQ(loaded_while_held.load(), count - 1);
  // This includes plane 0, whose only load was the viewer's.
  for (const auto& p : providers) EXPECT_EQ(p->loads, 1);
}

// `load_planes_while` asks before each plane: each "yes" starts one plane, the first "no" ends the work and
// the result is absent; always "yes" gives what `load_planes_parallel` gives.
TEST(LoadPlanesParallel, WhileStartsNoPlaneOnceNoLongerWanted) {
  constexpr int count = 32;
  std::vector<std::shared_ptr<Provider>> providers;
  std::vector<PlaneSlot> slots;
  for (int i = 0; i < count; ++i) {
    providers.push_back(
        std::make_shared<Provider>([i] { return plane16(2, 2, static_cast<std::uint16_t>(i)); }));
    slots.push_back(PlaneSlot::lazy(providers.back()));
  }
  auto stack = *Hyperstack::create(std::move(slots), {2, 2, 1, count, 1}, PixelType::U16);
  std::atomic<int> asked{0};
  // fetch_add returns 0, 1 and 2 to the first three calls, which say yes; later ones say no. The
  // counter is atomic because the question may be asked from several threads.
  const auto three = load_planes_while(*stack, 0, count, [&] { return asked.fetch_add(1) < 3; });
  EXPECT_FALSE(three);
  // The loads are added up because the test does not fix which three planes were started, only how
  // many.
  int loads = 0;
  for (const auto& p : providers) loads += p->loads;
  EXPECT_EQ(loads, 3);

  // Some planes may still be cached from the stopped call, so this checks the planes returned and
  // not the number of loads.
  const auto all = load_planes_while(*stack, 4, count, [] { return true; });
  ASSERT_TRUE(all);
  ASSERT_TRUE(*all);
  ASSERT_EQ((*all)->size(), std::size_t{count - 4});
  for (std::size_t k = 0; k < (*all)->size(); ++k) EXPECT_EQ(gray((**all)[k], 0, 0), 4.0 + double(k));
  // The outer value is present and the inner one holds the error, so a range outside the stack is
  // not mistaken for work that was called off.
  const auto past = load_planes_while(*stack, 0, count + 1, [] { return true; });
  ASSERT_TRUE(past);
  ASSERT_FALSE(*past);
  EXPECT_EQ(past->error().kind(), StackError::Kind::OutOfRange);
}

}  // namespace
}  // namespace ij::core
