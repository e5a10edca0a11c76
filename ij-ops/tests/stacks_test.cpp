/*
 * Checks the operations that rearrange stacks: joining, picking slices, splitting and flattening
 * colours, reslicing along another axis and tiling a montage. Most sources are planes whose pixel
 * values encode their own position, so a misplaced plane shows up as a wrong number. Results are
 * stacks of slots that may load their plane on demand, which is why some errors are expected from
 * the call and others only from plane_at. Dimensions are given as width, height, channels, slices
 * and frames.
 */
#include "ij-ops/stacks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::Samples;
using core::SharedPlane;
using core::SharedStack;

template <class T>
SharedPlane filled(std::uint64_t w, std::uint64_t h, T v) {
  return std::move(*PlaneBuffer::from_samples<T>(w, h, Samples<T>(w * h, v))).share();
}

// A C × Z × T stack of 2×2 8-bit planes whose pixels hold a tag of their position (plus `base`).
SharedStack tagged(std::uint64_t C, std::uint64_t Z, std::uint64_t T, std::uint8_t base = 0,
                   PixelType type = PixelType::U8) {
  // Planes are listed with the channel varying fastest, then the slice, then the frame, so the tag
  // is base + c + C * (z + Z * t). Tags of 8-bit stacks must stay below 256 or they would wrap and
  // repeat.
  std::vector<SharedPlane> planes;
  for (std::uint64_t i = 0; i < C * Z * T; ++i)
    planes.push_back(type == PixelType::U8 ? filled<std::uint8_t>(2, 2, std::uint8_t(base + i))
                                           : filled<std::uint16_t>(2, 2, std::uint16_t(base + i)));
  return *Hyperstack::reshape(*Hyperstack::from_slices(planes), C, Z, T);
}

// Reads only the top left pixel, which is enough because the planes it is used on are uniform. It
// expects gray values, so colour planes need another reader.
double at(const SharedStack& s, std::uint64_t c, std::uint64_t z, std::uint64_t t) {
  const auto p = s->plane_at_czt(c, z, t);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return std::get<core::PixelValue::Gray>((*p)->pixel_value(0, 0).value).value;
}

TEST(Stacks, ConcatenateKeepsChannelsAndFrames) {
  // The base of 100 keeps the tags of b apart from those of a, which run from 0 to 11.
  const auto a = tagged(2, 3, 2, 0), b = tagged(2, 5, 2, 100);
  const SharedStack list[] = {a, b};
  const auto r = concatenate_stacks(list);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->dims(), (core::StackDims{2, 2, 2, 8, 2}));
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t c = 0; c < 2; ++c) {
      for (std::uint64_t z = 0; z < 3; ++z) EXPECT_EQ(at(*r, c, z, t), double(c + 2 * (z + 3 * t)));
      // The slices of b follow those of a inside each frame, not at the end of the whole plane
      // list. For c = 1, z = 0, t = 1 the value 100 + 1 + 2 * 5 = 111 is found at slice 3 of frame
      // 1.
      for (std::uint64_t z = 0; z < 5; ++z)
        EXPECT_EQ(at(*r, c, 3 + z, t), 100.0 + double(c + 2 * (z + 5 * t)));
    }
  // The source's own plane, not a copy.
  EXPECT_EQ(*(*r)->plane_at(0), *a->plane_at(0));
  const SharedStack mixed[] = {a, tagged(2, 3, 2, 0, PixelType::U16)};
  EXPECT_EQ(concatenate_stacks(mixed).error().message(),
            "stacks must share size, type, channels and frames to concatenate");
  const SharedStack frames[] = {a, tagged(2, 3, 1)};
  EXPECT_FALSE(concatenate_stacks(frames));
}

TEST(Stacks, SelectSlicesInListOrder) {
  const auto s = tagged(1, 3, 2);
  // Indices count from 0, may repeat and may go backwards. The picks apply to each frame: slice 2
  // of frame 1 has tag 2 + 3 = 5 and becomes the first slice there.
  const std::uint64_t pick[] = {2, 0, 2};
  const auto r = select_slices(s, pick);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->slices(), 3u);
  EXPECT_EQ(at(*r, 0, 0, 1), 5);
  EXPECT_EQ(at(*r, 0, 1, 1), 3);
  EXPECT_EQ(at(*r, 0, 2, 0), 2);
  // Index 3 is the first one past the end, while the message counts slices from 1. An empty list
  // gets the same refusal.
  const std::uint64_t bad[] = {3};
  EXPECT_EQ(select_slices(s, bad).error().message(), "slice range outside 1–3");
  EXPECT_EQ(select_slices(s, {}).error().message(), "slice range outside 1–3");
  const std::uint64_t one[] = {0};
  EXPECT_EQ(at(*select_slices(tagged(1, 1, 1, 9), one), 0, 0, 0), 9);
  // Slot 3 is the first slice of frame 1 in the result. It came from source index 2 + 3 = 5, which
  // the description counts from 1.
  EXPECT_EQ((*r)->slots()[3].provider()->get()->describe(), "plane 6");  // slice 2 of frame 1
}

TEST(Stacks, RgbSplitEveryChannel) {
  // Two channels by two slices: the first two planes are the channels of slice 0. Each colour
  // channel becomes three gray ones, so 2 channels turn into 6 while the slices stay.
  std::vector<SharedPlane> planes{filled<Rgb8>(2, 1, {10, 20, 30}), filled<Rgb8>(2, 1, {40, 50, 60}),
                                  filled<Rgb8>(2, 1, {1, 2, 3}), filled<Rgb8>(2, 1, {4, 5, 6})};
  const auto src = *Hyperstack::reshape(*Hyperstack::from_slices(planes), 2, 2, 1);
  const auto r = rgb_to_channel_stack(src);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->dims(), (core::StackDims{2, 1, 6, 2, 1}));
  EXPECT_EQ((*r)->pixel_type(), PixelType::U8);
  const double want[2][6] = {{10, 20, 30, 40, 50, 60}, {1, 2, 3, 4, 5, 6}};
  for (std::uint64_t z = 0; z < 2; ++z)
    for (std::uint64_t c = 0; c < 6; ++c) EXPECT_EQ(at(*r, c, z, 0), want[z][c]);
  // Slot 7 is channel 1 of slice 1, as 7 = 6 + 1. That is the green of source channel 0 in slice
  // 1, the third source plane.
  EXPECT_EQ((*r)->slots()[7].provider()->get()->describe(), "green of plane 3");
  EXPECT_EQ(rgb_to_channel_stack(tagged(1, 1, 1)).error().message(), "RGB Stack needs an RGB image");
}

TEST(Stacks, FlattenCompositeAndSingleChannel) {
  const auto src = tagged(2, 1, 2, 10);  // channel 0 value 10 / 12, channel 1 value 11 / 13
  // Gray tables with the default display settings keep 8-bit values as they are, so the composite
  // can be checked as a plain sum.
  std::vector<core::ChannelDisplay> d(2);
  d[0].lut = core::Lut::grays();
  d[1].lut = core::Lut::grays();
  const auto comp = flatten_channels_to_rgb(src, d, true, 0, std::nullopt);
  ASSERT_TRUE(comp);
  EXPECT_EQ((*comp)->dims(), (core::StackDims{2, 2, 1, 1, 2}));
  // Returns the pixel by value, because the plane handle is a temporary that is gone once the
  // lambda returns.
  auto rgb = [](const SharedStack& s, std::uint64_t i) {
    return (*s->plane_at(i))->get_if<Rgb8>()->samples()[0];
  };
  EXPECT_EQ(rgb(*comp, 1), (Rgb8{25, 25, 25}));  // 12 + 13, frame 2
  // An inactive channel adds nothing, so frame 0 drops from 10 + 11 to 10.
  d[1].active = false;
  EXPECT_EQ(rgb(*flatten_channels_to_rgb(src, d, true, 0, std::nullopt), 0), (Rgb8{10, 10, 10}));
  // Not composite: the given channel alone, through the last display when past the list.
  d[1].active = true;
  // Only one display is given but channel 1 is asked for: the pixel data still comes from channel
  // 1, value 11, and only the display settings are borrowed.
  const std::vector<core::ChannelDisplay> one{d[0]};
  EXPECT_EQ(rgb(*flatten_channels_to_rgb(src, one, false, 1, std::nullopt), 0), (Rgb8{11, 11, 11}));
  EXPECT_EQ((*comp)->slots()[1].provider()->get()->describe(), "RGB of z1 t2");
  // A channel outside the source fails when the plane loads.
  const auto outside = flatten_channels_to_rgb(src, d, false, 5, std::nullopt);
  ASSERT_TRUE(outside);
  EXPECT_FALSE((*outside)->plane_at(0));
}

}  // namespace
}  // namespace ij::ops

namespace ij::ops {
namespace {

// A provider whose load fails each time. A refusal that carries another message was therefore
// decided from the dimensions and not from pixel data.
class NeverLoaded final : public core::PlaneProvider {
 public:
  std::expected<core::SharedPlane, std::string> load() const override { return std::unexpected("unread"); }
  std::string describe() const override { return "unread plane"; }
};

TEST(Reslice, DepthRounding) {
  // The depth is slices times spacing, rounded to the nearest integer but at least 1: 10 * 0.15 =
  // 1.5 gives 2, and 10 * 0.04 = 0.4 gives 1 rather than an empty plane.
  EXPECT_EQ(*reslice_depth(4, 4, 1, 10, 1, false, 2.5), 25u);
  EXPECT_EQ(*reslice_depth(4, 4, 1, 10, 1, false, 0.15), 2u);
  EXPECT_EQ(*reslice_depth(4, 4, 1, 10, 1, false, 0.04), 1u);
  EXPECT_EQ(*reslice_depth(4, 4, 1, 10, 1, false, 1.0), 10u);
  // 65536 by 1024 pixels comes to exactly 256 MiB at four bytes each and is still accepted; one
  // more row is refused. With the flag set, the source height becomes the section's width, so the
  // same limit is reached through the other argument.
  EXPECT_TRUE(reslice_depth(65536, 1, 1, 1024, 1, false, 1.0));
  EXPECT_EQ(reslice_depth(65536, 1, 1, 1025, 1, false, 1.0).error().message(),
            "resliced plane exceeds 256 MiB");
  EXPECT_EQ(reslice_depth(1, 65536, 1, 1025, 1, true, 1.0).error().message(),
            "resliced plane exceeds 256 MiB");
  // 1e300 is finite but refused with the same message as the spacings that are not.
  for (double bad : {0.0, -1.0, std::nan(""), double(INFINITY), 1e300})
    EXPECT_EQ(reslice_depth(4, 4, 1, 10, 1, false, bad).error().message(),
              "reslice spacing must be positive and finite");
  EXPECT_EQ(reslice_depth(0, 4, 1, 10, 1, false, 1.0).error().message(), "reslice source is empty");
}

TEST(Reslice, SectionsMatchCuttingByHand) {
  constexpr std::uint64_t W = 10, H = 20, C = 2, Z = 5, T = 3;
  std::vector<SharedPlane> planes;
  auto value = [](std::uint64_t x, std::uint64_t y, std::uint64_t c, std::uint64_t z, std::uint64_t t) {
    // Each sample gets a different number, since every term is larger than the sum of the ones
    // before it. The largest is 9 + 190 + 800 + 1000 + 6000 = 7999, which fits 16 bits.
    return std::uint16_t(x + 10 * y + 200 * z + 1000 * c + 3000 * t);
  };
  // The channel loop is innermost because reshape reads the plane list in that order.
  for (std::uint64_t t = 0; t < T; ++t)
    for (std::uint64_t z = 0; z < Z; ++z)
      for (std::uint64_t c = 0; c < C; ++c) {
        Samples<std::uint16_t> v(W * H);
        for (std::uint64_t y = 0; y < H; ++y)
          for (std::uint64_t x = 0; x < W; ++x) v[y * W + x] = value(x, y, c, z, t);
        planes.push_back(std::move(*PlaneBuffer::from_samples<std::uint16_t>(W, H, std::move(v))).share());
      }
  const auto src = *Hyperstack::reshape(*Hyperstack::from_slices(planes), C, Z, T);
  const auto xz = reslice_stack(src, false, 1.0);
  ASSERT_TRUE(xz);
  // The axis that is cut away becomes the slice axis: an XZ section is W wide and Z tall, with one
  // slice for each of the H rows. YZ sections give one slice per column.
  EXPECT_EQ((*xz)->dims(), (core::StackDims{W, Z, C, H, T}));
  const auto yz = reslice_stack(src, true, 1.0);
  ASSERT_TRUE(yz);
  EXPECT_EQ((*yz)->dims(), (core::StackDims{H, Z, C, W, T}));
  for (std::uint64_t t = 0; t < T; ++t)
    for (std::uint64_t c = 0; c < C; ++c) {
      // Slice 7 of the XZ stack is the cut at y = 7 and slice 3 of the YZ stack the cut at x = 3;
      // in both, the row is the source slice.
      const auto a = *(*xz)->plane_at_czt(c, 7, t);
      const auto b = *(*yz)->plane_at_czt(c, 3, t);
      for (std::uint64_t z = 0; z < Z; ++z) {
        for (std::uint64_t x = 0; x < W; ++x)
          EXPECT_EQ(a->get_if<std::uint16_t>()->at(x, z), value(x, 7, c, z, t));
        for (std::uint64_t y = 0; y < H; ++y)
          EXPECT_EQ(b->get_if<std::uint16_t>()->at(y, z), value(3, y, c, z, t));
      }
    }
  EXPECT_EQ((*xz)->slots()[0].provider()->get()->describe(), "reslice C0 T0 at 0");
  const auto tall = reslice_stack(src, false, 2.5);
  ASSERT_TRUE(tall);
  EXPECT_EQ((*(*tall)->plane_at(0))->height(), 13u);  // 12.5 rounds away from zero
}

TEST(Reslice, Refusals) {
  // Lazy slots carry only declared dimensions, so even the source with over a million rows costs
  // no pixel memory.
  auto lazy = [](std::uint64_t w, std::uint64_t h, std::uint64_t z) {
    std::vector<core::PlaneSlot> slots;
    for (std::uint64_t i = 0; i < z; ++i)
      slots.push_back(core::PlaneSlot::lazy(std::make_shared<NeverLoaded>()));
    return *Hyperstack::create(std::move(slots), {w, h, 1, z, 1}, PixelType::U8);
  };
  EXPECT_EQ(reslice_stack(lazy(4, 4, 1), false, 1.0).error().message(), "Reslice needs a Z-stack");
  EXPECT_EQ(reslice_stack(lazy(4, 4, 2), false, 0.0).error().message(),
            "reslice spacing must be positive and finite");
  // XZ sections give one output plane per source row, so 1,000,001 rows are one too many.
  EXPECT_EQ(reslice_stack(lazy(1, 1'000'001, 2), false, 1.0).error().message(),
            "reslice exceeds one million output planes");
  // A load error of a source plane becomes the section's load error.
  const auto r = reslice_stack(lazy(4, 4, 2), false, 1.0);
  // The reslice itself succeeds, because no source plane is read until a section is requested.
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->plane_at(0));
}

}  // namespace
}  // namespace ij::ops

namespace ij::ops {
namespace {

TEST(Montage, GridBordersAndScaling) {
  std::vector<SharedPlane> planes;
  for (std::uint8_t k = 0; k < 10; ++k) planes.push_back(filled<std::uint8_t>(100, 80, std::uint8_t(10 + k)));
  const auto s = *Hyperstack::from_slices(planes);
  // Tiles shrink to 50 by 40 and borders lie only between them: 4 * 50 + 3 * 2 = 206 wide and 3 *
  // 40 + 2 * 2 = 124 tall.
  const auto m = make_montage(s, 4, 3, 10, 2, 0.5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width(), 206u);
  EXPECT_EQ(m->height(), 124u);
  const auto& a = *m->get_if<std::uint8_t>();
  for (std::uint64_t k = 0; k < 12; ++k) {
    // The distance between tile origins is the tile size plus the border, 52 across and 42 down.
    // The two cells after the tenth slice stay 0 and do not take the border value.
    const std::uint64_t x0 = (k % 4) * 52, y0 = (k / 4) * 42;
    const std::uint8_t want = k < 10 ? std::uint8_t(10 + k) : 0;
    // Checking the first and last pixel of each tile catches an origin or size that is off by one.
    EXPECT_EQ(a.at(x0, y0), want) << k;
    EXPECT_EQ(a.at(x0 + 49, y0 + 39), want) << k;
  }
  EXPECT_EQ(a.at(50, 0), 255);
  EXPECT_EQ(a.at(51, 100), 255);
  EXPECT_EQ(a.at(0, 41), 255);
  // 2 × 2 unscaled and without borders: slices 1 to 4 touching each other.
  const auto small = make_montage(s, 2, 2, 10, 0, 1.0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 200u);
  // Without a border, pixel (100, 80) is the first one of the fourth tile, value 13, and (99, 79)
  // the last one of the first tile.
  EXPECT_EQ(small->get_if<std::uint8_t>()->at(100, 80), 13);
  EXPECT_EQ(small->get_if<std::uint8_t>()->at(99, 79), 10);
}

TEST(Montage, BorderValuesAndFirstChannelFrame) {
  const auto f = *Hyperstack::from_slices({filled<float>(2, 2, 0.25f), filled<float>(2, 2, 0.5f)});
  const auto mf = make_montage(f, 2, 1, 2, 1, 1.0);
  // Column 2 is the single border column after a tile two pixels wide. Its value depends on the
  // type: 1.0 for float, and the maximum for 16-bit and for each colour channel.
  EXPECT_EQ(mf->get_if<float>()->at(2, 0), 1.0f);
  const auto u = *Hyperstack::from_slices({filled<std::uint16_t>(2, 2, 7), filled<std::uint16_t>(2, 2, 8)});
  EXPECT_EQ(make_montage(u, 2, 1, 2, 1, 1.0)->get_if<std::uint16_t>()->at(2, 1), 65535);
  const auto c = *Hyperstack::from_slices({filled<Rgb8>(2, 2, {1, 2, 3}), filled<Rgb8>(2, 2, {4, 5, 6})});
  EXPECT_EQ(make_montage(c, 2, 1, 2, 1, 1.0)->get_if<Rgb8>()->at(2, 0), (Rgb8{255, 255, 255}));
  // C = 2, Z = 2, T = 2: tiles are channel 0, frame 0 of each slice.
  const auto multi = tagged(2, 2, 2);
  const auto mm = make_montage(multi, 2, 1, 2, 0, 1.0);
  EXPECT_EQ(mm->get_if<std::uint8_t>()->at(0, 0), 0);
  // Slice 1 of channel 0 has tag 0 + 2 * 1 = 2. Taking planes in list order would give 1, the
  // other channel.
  EXPECT_EQ(mm->get_if<std::uint8_t>()->at(2, 0), 2);
}

TEST(Montage, Refusals) {
  const auto s = *Hyperstack::from_slices({filled<std::uint8_t>(100, 100, 1)});
  // A scale of 0.001 turns 100 pixels into 0.1, which leaves no whole pixel. Zero columns, a
  // negative scale and NaN end in the same refusal.
  for (auto [cols, scale] :
       {std::pair{1ull, 0.001}, std::pair{0ull, 1.0}, std::pair{1ull, -1.0}, std::pair{1ull, std::nan("")}})
    EXPECT_EQ(make_montage(s, cols, 1, 1, 0, scale).error().message(), "montage tiles would be empty");
  EXPECT_EQ(make_montage(s, 1u << 20, 1u << 20, 1, 0, 1.0).error().message(), "montage exceeds 256 MiB");
  // With columns and border both at the 64-bit maximum, a plain product would wrap and could look
  // small, so the size check has to refuse it without relying on the wrapped value.
  EXPECT_EQ(make_montage(s, ~0ull, 2, 1, ~0ull, 1.0).error().message(), "montage exceeds 256 MiB");
  // A scaled side of 1e32 does not fit a 64-bit integer, so it has to be refused before any
  // conversion.
  EXPECT_EQ(make_montage(s, 1, 1, 1, 0, 1e30).error().message(), "montage exceeds 256 MiB");
}

}  // namespace
}  // namespace ij::ops
