/*
 * Checks how pixels are written into planes: pasting one plane onto another with an offset and an
 * optional mask, setting a single pixel, and filling or outlining regions. Pasting returns a new
 * plane and `put_pixel` changes its plane in place, while region painting goes through
 * `apply_operation`. All three convert values to the target's pixel type, so each part repeats the
 * clamping and truncation cases. Outlines are compared as small text pictures, where a shift of
 * one pixel is easy to see.
 */
#include "ij-ops/paint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "ij-core/tests/plane_values.hpp"
#include "ij-ops/ops.hpp"

namespace ij::ops {
namespace {

using core::PaintValue;
using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::RoiMask;
using core::Samples;

using core::testing::plane_of;

using core::testing::samples;

// A 4 × 4 source holding 1..16 row by row.
PlaneBuffer counting_source() {
  // The sample at (x, y) is 4y + x + 1, so an expected value tells where it came from: 11 is
  // source position (2, 2).
  std::vector<std::uint8_t> v(16);
  for (int k = 0; k < 16; ++k) v[k] = static_cast<std::uint8_t>(k + 1);
  return plane_of<std::uint8_t>(4, 4, v);
}

// Offsets are signed and name where the source's top-left corner lands in the target; whatever
// falls outside is clipped. With (-2, -2), target (0, 0) receives source (2, 2), which is 11. With
// (3, 4), just the samples 1 and 2 fit into the last row.
TEST(PastePlane, Offsets) {
  const PlaneBuffer target = *PlaneBuffer::zeros(PixelType::U8, 5, 5);
  const PlaneBuffer target16 = *PlaneBuffer::zeros(PixelType::U16, 5, 5);
  const PlaneBuffer source = counting_source();
  // The pair of extreme 64-bit offsets must count as no overlap. Adding a width to `INT64_MAX` in
  // signed arithmetic would overflow, so the clipping cannot rely on that sum.
  const struct {
    std::int64_t x, y;
    std::vector<std::uint8_t> want;
  } cases[] = {
      // The source's lower-right 2 × 2 block lands in the target's top-left corner.
      {-2, -2, {11, 12, 0, 0, 0, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {5, 0, std::vector<std::uint8_t>(25, 0)},
      {0, 5, std::vector<std::uint8_t>(25, 0)},
      {-4, 0, std::vector<std::uint8_t>(25, 0)},
      {INT64_MIN, INT64_MAX, std::vector<std::uint8_t>(25, 0)},
      {3, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, source, nullptr, c.x, c.y)), c.want)
        << c.x << "," << c.y;
    // The converting path (into 16-bit) clips the same way as the block copy.
    EXPECT_EQ(samples<std::uint16_t>(paste_plane(target16, source, nullptr, c.x, c.y)),
              std::vector<std::uint16_t>(c.want.begin(), c.want.end()));
  }
}

TEST(PastePlane, MaskWritesOnlyItsPartAtItsPosition) {
  const PlaneBuffer target = *PlaneBuffer::zeros(PixelType::U8, 4, 4);
  // Mask rectangle at (1, 2) of 2 × 1 in source coordinates, one byte set.
  const RoiMask mask{{1, 1}, 1, 2, 2, 1};
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, counting_source(), &mask, 0, 0)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 0, 0, 0, 0, 0}));
  // The offset moves the mask together with the source, so the same two samples land at (2, 1) and
  // (3, 1), which are indices 6 and 7.
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, counting_source(), &mask, 1, -1)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 10, 11, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Bytes of 0 leave the target as it was, so just the diagonal of the 2×2 block is written: 1 at
  // (0, 0) and 6 at (1, 1).
  const RoiMask holes{{1, 0, 0, 1}, 0, 0, 2, 2};
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, counting_source(), &holes, 0, 0)),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PastePlane, Conversions) {
  // The argument's C++ type selects the source's pixel type, so the `f` suffix and the explicit
  // integer types in the calls below matter.
  const auto one = [](auto v) { return plane_of<decltype(v)>(1, 1, {v}); };
  const auto u8 = *PlaneBuffer::zeros(PixelType::U8, 1, 1);
  const auto u16 = *PlaneBuffer::zeros(PixelType::U16, 1, 1);
  const auto f32 = *PlaneBuffer::zeros(PixelType::F32, 1, 1);
  const auto rgb = *PlaneBuffer::zeros(PixelType::Rgb, 1, 1);
  // Colour becomes grey through the plain mean of the channels, (30 + 60 + 90) / 3 = 60, with no
  // weighting by brightness.
  EXPECT_EQ(samples<std::uint16_t>(paste_plane(u16, one(Rgb8{30, 60, 90}), nullptr, 0, 0))[0], 60);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(-5.5f), nullptr, 0, 0))[0], 0);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(300.7f), nullptr, 0, 0))[0], 255);
  // Pasting cuts off the fraction, so 200.9 gives 200. This differs from merging float channels,
  // where values are rounded.
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(200.9f), nullptr, 0, 0))[0], 200);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(NAN), nullptr, 0, 0))[0], 0);
  // Values are clamped, not rescaled: 1000 becomes 255 although it is a small value for 16 bits.
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(std::uint16_t{1000}), nullptr, 0, 0))[0], 255);
  EXPECT_EQ(samples<std::uint16_t>(paste_plane(u16, one(70000.0f), nullptr, 0, 0))[0], 65535);
  // A float target keeps the mean's fraction, so (1 + 1 + 2) / 3 must not be cut to 1 on the way.
  EXPECT_EQ(samples<float>(paste_plane(f32, one(Rgb8{1, 1, 2}), nullptr, 0, 0))[0], float(4.0 / 3.0));
  EXPECT_EQ(samples<float>(paste_plane(f32, one(std::uint16_t{65535}), nullptr, 0, 0))[0], 65535.0f);
  EXPECT_EQ(samples<Rgb8>(paste_plane(rgb, one(std::uint16_t{1000}), nullptr, 0, 0))[0],
            (Rgb8{255, 255, 255}));
  EXPECT_EQ(samples<Rgb8>(paste_plane(rgb, one(77.9f), nullptr, 0, 0))[0], (Rgb8{77, 77, 77}));
  EXPECT_EQ(samples<Rgb8>(paste_plane(rgb, one(Rgb8{1, 2, 3}), nullptr, 0, 0))[0], (Rgb8{1, 2, 3}));
  // Same type with a mask is exact, also for float values no integer type holds.
  const RoiMask all = RoiMask::full(1, 1);
  EXPECT_EQ(samples<float>(paste_plane(f32, one(-0.25f), &all, 0, 0))[0], -0.25f);
}

TEST(PutPixel, Conversions) {
  auto u8 = *PlaneBuffer::zeros(PixelType::U8, 2, 1);
  // The fraction is cut, so 254.99 is stored as 254. The colour written next has the mean 61 / 3 =
  // 20.33 and is stored as 20.
  put_pixel(u8, 1, 0, PaintValue{PaintValue::Gray{254.99}});
  put_pixel(u8, 0, 0, PaintValue{PaintValue::Rgb{10, 20, 31}});
  EXPECT_EQ(samples<std::uint8_t>(u8), (std::vector<std::uint8_t>{20, 254}));
  auto rgb = *PlaneBuffer::zeros(PixelType::Rgb, 1, 1);
  put_pixel(rgb, 0, 0, PaintValue{PaintValue::Gray{-3}});
  EXPECT_EQ(samples<Rgb8>(rgb)[0], (Rgb8{0, 0, 0}));
  auto f = *PlaneBuffer::zeros(PixelType::F32, 1, 1);
  put_pixel(f, 0, 0, PaintValue{PaintValue::Gray{0.1}});
  EXPECT_EQ(samples<float>(f)[0], 0.1f);
}

// ---- Painting regions -----------------------------------------------------------------------------------

using core::RoiPoint;
using core::RoiShape;
using core::SelRect;

PlaneBuffer zeros8(std::uint64_t w, std::uint64_t h) { return *PlaneBuffer::zeros(PixelType::U8, w, h); }

// Runs the paint operation through the dispatcher and returns the new plane. The input is left as
// it was, so a test can paint the same blank plane in several modes.
PlaneBuffer painted(const PlaneBuffer& p, std::optional<RoiShape> roi, PaintValue v, PaintMode mode) {
  const auto r = apply_operation(Operation{Operation::Paint{std::move(roi), v, mode}}, p, 0);
  EXPECT_TRUE(r);
  return *r;
}

// The set pixels of an 8-bit plane as a picture, one text line per row.
std::string picture(const PlaneBuffer& p) {
  // Each row takes width + 1 characters because of the line break, which matters when part of the
  // picture is cut out by position.
  std::string out;
  for (std::uint64_t y = 0; y < p.height(); ++y) {
    for (const auto v : p.get_if<std::uint8_t>()->row(y)) out += v ? '#' : '.';
    out += '\n';
  }
  return out;
}

std::size_t set_count(const PlaneBuffer& p) {
  const auto s = samples<std::uint8_t>(p);
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](auto v) { return v != 0; }));
}

const PaintValue white{PaintValue::Gray{255}};

// With no region the whole plane counts as inside: Fill sets all 12 pixels, while nothing is left
// for FillOutside and there is no outline to draw.
TEST(PaintRoi, WithoutRegionAndWithoutInside) {
  const auto p = zeros8(4, 3);
  EXPECT_EQ(set_count(painted(p, std::nullopt, white, PaintMode::Fill)), 12u);
  EXPECT_EQ(set_count(painted(p, std::nullopt, white, PaintMode::Draw)), 0u);
  EXPECT_EQ(set_count(painted(p, std::nullopt, white, PaintMode::FillOutside)), 0u);
  // A line has no interior, so Fill sets nothing and FillOutside sets everything. The rectangle
  // beyond the plane's edge below behaves the same way.
  const RoiShape line{RoiShape::Line{0, 0, 3, 2}};
  EXPECT_EQ(set_count(painted(p, line, white, PaintMode::Fill)), 0u);
  EXPECT_EQ(set_count(painted(p, line, white, PaintMode::FillOutside)), 12u);
  const RoiShape off{RoiShape::Rect{SelRect{10, 10, 2, 2}}};
  EXPECT_EQ(set_count(painted(p, off, white, PaintMode::Fill)), 0u);
  EXPECT_EQ(set_count(painted(p, off, white, PaintMode::FillOutside)), 12u);
  const RoiShape rect{RoiShape::Rect{SelRect{1, 1, 2, 1}}};
  EXPECT_EQ(picture(painted(p, rect, white, PaintMode::Fill)), "....\n.##.\n....\n");
  EXPECT_EQ(picture(painted(p, rect, white, PaintMode::FillOutside)), "####\n#..#\n####\n");
}

TEST(PaintRoi, DrawsOutlines) {
  const auto p = zeros8(10, 10);
  const auto rect = painted(p, RoiShape{RoiShape::Rect{SelRect{2, 2, 3, 3}}}, white, PaintMode::Draw);
  // The outline runs along the rectangle's edges from 2 to 5 in both directions, one past the last
  // filled column and row. That makes a 4×4 ring of 16 − 4 = 12 pixels.
  EXPECT_EQ(set_count(rect), 12u);
  // A row is 11 characters long with its line break, so position 22 is the start of row 2 and 44
  // characters cover rows 2 to 5.
  EXPECT_EQ(picture(rect).substr(22, 44), "..####....\n..#..#....\n..#..#....\n..####....\n");
  const auto line = painted(p, RoiShape{RoiShape::Line{0, 0, 9, 3}}, white, PaintMode::Draw);
  // The line is longer in x than in y, so it has one pixel in each of the 10 columns, with no gaps
  // and no doubled steps. The loop checks this column by column.
  EXPECT_EQ(set_count(line), 10u);
  for (std::uint64_t x = 0; x < 10; ++x) {
    const auto col = [&](std::uint64_t y) { return line.get_if<std::uint8_t>()->at(x, y); };
    EXPECT_EQ((col(0) != 0) + (col(1) != 0) + (col(2) != 0) + (col(3) != 0), 1) << x;
  }
  // Point coordinates are cut to the pixel that contains them, so (3.9, 4.2) marks (3, 4);
  // rounding would have chosen column 4.
  const auto points = painted(p, RoiShape{RoiShape::Points{{RoiPoint{3.9, 4.2}}}}, white, PaintMode::Draw);
  EXPECT_EQ(set_count(points), 1u);
  EXPECT_EQ(points.get_if<std::uint8_t>()->at(3, 4), 255);
  // A triangle through its vertices rounded to (1, 0), (4, 0), (1, 4), closed whatever the freehand flag;
  // the slanted side steps by −0.75 columns per row and rounds 2.5 up.
  const RoiShape tri{RoiShape::Polygon{{{0.6, 0.4}, {4.4, 0.4}, {0.6, 4.4}}, true}};
  // On the slanted side, row 1 is at 3.25 and gives column 3, row 2 is at 2.5 and also gives 3,
  // and row 3 is at 1.75 and gives 2.
  EXPECT_EQ(picture(painted(zeros8(6, 5), tri, white, PaintMode::Draw)),
            ".####.\n.#.#..\n.#.#..\n.##...\n.#....\n");
  // Positions off the plane are skipped; a far-off vertex still draws the visible part.
  const auto far = painted(zeros8(4, 1), RoiShape{RoiShape::Line{-1e12, 0, 1e12, 0}}, white, PaintMode::Draw);
  EXPECT_EQ(picture(far), "####\n");
}

TEST(PaintRoi, OvalOutlineFollowsItsRows) {
  // The rasterised rows of this oval span columns 3-6, 2-7, 2-7, 3-6 on rows 1-4. The outline runs down
  // one past each row's right end and up along its left end, and closes on row 5, one past the last row.
  const RoiShape oval{RoiShape::Oval{SelRect{2, 1, 6, 4}}};
  const auto filled = painted(zeros8(12, 8), oval, white, PaintMode::Fill);
  const auto drawn = painted(zeros8(12, 8), oval, white, PaintMode::Draw);
  // For each filled row, `left` is the first filled column and `right` is one past the last, found
  // by searching from the end. In row 1 the fill covers 3 to 6, so the outline must touch columns
  // 3 and 7.
  for (std::uint64_t y = 0; y < 8; ++y) {
    const auto f = filled.get_if<std::uint8_t>()->row(y);
    const auto first = std::find(f.begin(), f.end(), 255);
    if (first == f.end()) continue;
    const auto left = static_cast<std::uint64_t>(first - f.begin());
    const auto right = static_cast<std::uint64_t>(f.rend() - std::find(f.rbegin(), f.rend(), 255));
    EXPECT_EQ(drawn.get_if<std::uint8_t>()->at(left, y), 255) << y;
    EXPECT_EQ(drawn.get_if<std::uint8_t>()->at(right, y), 255) << y;
    // Checks that the filled row has no holes; otherwise its two ends would not describe it.
    for (std::uint64_t x = left + 1; x < right; ++x) EXPECT_NE(filled.get_if<std::uint8_t>()->at(x, y), 0);
  }
  // The full picture also fixes the closing line in row 5, which the loop skips because nothing is
  // filled there.
  EXPECT_EQ(
      picture(drawn),
      "............\n...#####....\n..##...##...\n..#.....#...\n..##...##...\n...#####....\n............\n"
      "............\n");
}

// Grey values are clamped and cut for 8 bits, and the colour (255, 0, 0) becomes its mean 85. A
// float plane keeps -4, and grey painted on RGB sets the three channels alike.
TEST(PaintRoi, ValuesFollowThePixelType) {
  const RoiShape px{RoiShape::Rect{SelRect{0, 0, 1, 1}}};
  const auto u8 = zeros8(1, 1);
  EXPECT_EQ(samples<std::uint8_t>(painted(u8, px, {PaintValue::Gray{300}}, PaintMode::Fill))[0], 255);
  EXPECT_EQ(samples<std::uint8_t>(painted(u8, px, {PaintValue::Gray{-4}}, PaintMode::Fill))[0], 0);
  EXPECT_EQ(samples<std::uint8_t>(painted(u8, px, {PaintValue::Gray{12.9}}, PaintMode::Fill))[0], 12);
  EXPECT_EQ(samples<std::uint8_t>(painted(u8, px, {PaintValue::Rgb{255, 0, 0}}, PaintMode::Fill))[0], 85);
  const auto f = *PlaneBuffer::zeros(PixelType::F32, 1, 1);
  EXPECT_EQ(samples<float>(painted(f, px, {PaintValue::Gray{-4}}, PaintMode::Fill))[0], -4.0f);
  const auto rgb = *PlaneBuffer::zeros(PixelType::Rgb, 1, 1);
  EXPECT_EQ(samples<Rgb8>(painted(rgb, px, {PaintValue::Gray{100}}, PaintMode::Fill))[0],
            (Rgb8{100, 100, 100}));
  const auto u16 = *PlaneBuffer::zeros(PixelType::U16, 2, 1);
  // Filling without a region must convert as well, so 70000 is held at 65535 in both pixels.
  EXPECT_EQ(samples<std::uint16_t>(painted(u16, std::nullopt, {PaintValue::Gray{70000}}, PaintMode::Fill)),
            (std::vector<std::uint16_t>{65535, 65535}));
}

}  // namespace
}  // namespace ij::ops
