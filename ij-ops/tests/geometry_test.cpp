/*
 * Checks the geometry operations on pixel planes (resize, rotate, translate, canvas) and on
 * selections (transform_roi) against results small enough to work out by hand. Plane tests build a
 * PlaneBuffer with plane_of, run one operation and read the result back as a typed vector through
 * samples. Lower-level tests feed ChannelGrid values of doubles straight to the samplers, so
 * weights and clamping show before any rounding to a pixel type. Operations that can fail return a
 * result that is tested before it is dereferenced where failure matters, and refusals are checked
 * by error kind, message or both. The tests share no mutable state and can run in any order.
 */
#include "ij-ops/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ij-core/tests/plane_values.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::RoiPoint;
using core::RoiShape;
using core::Samples;
using core::SelRect;

using core::testing::plane_of;

using core::testing::samples;

// The range runs below 0 and above 255 and holds fractions, so a path that rounds or clamps float
// samples would change the data and be noticed.
std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-50.0f, 300.0f);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

constexpr Interpolation all_interps[] = {Interpolation::None, Interpolation::Bilinear,
                                         Interpolation::Bicubic};

TEST(ResizePlane, SameSizeReturnsSamplesUnchanged) {
  // The dimensions must multiply to the number of generated values, here 7 × 5 = 35. Unequal sides
  // also expose swapped axes.
  const PlaneBuffer p = plane_of<float>(7, 5, random_floats(35, 1));
  for (const Interpolation m : all_interps)
    for (const bool average : {false, true}) {
      // An unchanged size has to bypass the samplers: bilinear sampling pulls the last column in
      // by a thousandth, which the exact comparison would catch.
      const auto r = resize_plane(p, 7, 5, m, average);
      ASSERT_TRUE(r);
      EXPECT_EQ(samples<float>(*r), samples<float>(p));
    }
}

// Each case resizes a one-row plane, so only the horizontal axis does any work. The two cases with
// None and four inputs differ just in the averaging flag: with it, pairs give (10 + 20) / 2 = 15
// and (30 + 50) / 2 = 40; without it, the first sample of each pair, 10 and 30, is picked.
TEST(ResizePlane, WorkedExamples) {
  const struct {
    std::vector<std::uint8_t> in;
    std::uint64_t width;
    Interpolation interp;
    bool average;
    std::vector<std::uint8_t> out;
  } cases[] = {
      // source x = −0.25, 0.25, 0.75, 1.25: clamped to 0, then 0.999 at the right edge
      {{0, 100}, 4, Interpolation::Bilinear, false, {0, 25, 75, 100}},
      {{10, 200}, 6, Interpolation::None, false, {10, 10, 10, 200, 200, 200}},
      {{10, 20, 30, 50}, 2, Interpolation::None, true, {15, 40}},
      {{10, 20, 30, 50}, 2, Interpolation::None, false, {10, 30}},
      // triangle weights over four sources, edge samples repeated: (0·1 + 8·0.75 + 16·0.25) / 2 and
      // (8·0.25 + 16·0.75 + 24·1) / 2
      {{0, 8, 16, 24}, 2, Interpolation::Bilinear, true, {5, 19}},
  };
  for (const auto& c : cases) {
    const auto r =
        resize_plane(plane_of<std::uint8_t>(c.in.size(), 1, c.in), c.width, 1, c.interp, c.average);
    ASSERT_TRUE(r);
    EXPECT_EQ(samples<std::uint8_t>(*r), c.out) << c.width;
  }
}

TEST(ResizePlane, QuarterPixelShiftWhenEnlarging) {
  // A ramp 0..3 doubled: destination x' samples x'/2 − 0.25, clamped to 0 and below 3.
  const ChannelGrid ramp{4, 1, {0, 1, 2, 3}};
  // Calling the resampler directly keeps the doubles. The last position, 3.25, is held at 2.999,
  // which the same enlargement to an 8-bit plane would round away to 3.
  const ChannelGrid r = resample_channel(ramp, 8, 1, Interpolation::Bilinear);
  const double want[] = {0, 0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 2.999};
  ASSERT_EQ(r.samples.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(r.samples[i], want[i], 1e-12) << i;
  // Without interpolation there is no shift: x' maps to ⌊x' / 2⌋.
  const ChannelGrid n = resample_channel(ramp, 8, 1, Interpolation::None);
  EXPECT_EQ(n.samples, (std::vector<double>{0, 0, 1, 1, 2, 2, 3, 3}));
}

TEST(ResizePlane, BicubicClampsIntegerTypesAndLetsFloatsOvershoot) {
  // Eight equal rows of a step, so the middle rows are interior on both axes.
  std::vector<std::uint8_t> step8(64, 0);
  std::vector<float> stepf(64, 0.0f);
  // Columns 0 to 3 stay 0 and columns 4 to 7 become 255, so the edge lies between interior
  // columns, where the cubic kernel has its four neighbours.
  for (int i = 0; i < 64; ++i)
    if (i % 8 >= 4) step8[i] = 255, stepf[i] = 255.0f;
  const auto r8 = resize_plane(plane_of<std::uint8_t>(8, 8, step8), 24, 8, Interpolation::Bicubic, false);
  const auto rf = resize_plane(plane_of<float>(8, 8, stepf), 24, 8, Interpolation::Bicubic, false);
  ASSERT_TRUE(r8 && rf);
  const auto f = samples<float>(*rf);
  // Row 4 of the 24-wide result. Rows near the top or bottom could fall under the bilinear edge
  // rule, which has no overshoot to observe.
  const std::vector<float> row(f.begin() + 4 * 24, f.begin() + 5 * 24);
  // The negative lobes of the kernel push values below 0 on the dark side of the step and above
  // 255 on the bright side. A float plane must keep both.
  EXPECT_LT(*std::min_element(row.begin(), row.end()), -1.0f);
  EXPECT_GT(*std::max_element(row.begin(), row.end()), 256.0f);
  // The 8-bit result must equal the float result rounded half up and then clamped, so an
  // undershoot becomes 0 and an overshoot 255 instead of wrapping round.
  const auto b = samples<std::uint8_t>(*r8);
  for (std::size_t i = 0; i < f.size(); ++i)
    EXPECT_EQ(b[i], static_cast<std::uint8_t>(std::clamp(std::floor(f[i] + 0.5f), 0.0f, 255.0f))) << i;
}

// Red rises, green falls and blue is constant, so a mixed-up channel shows at once. At the quarter
// position red is 0.75 · 0 + 0.25 · 100 = 25 while green is 0.75 · 200 = 150.
TEST(ResizePlane, RgbComponentsAreIndependent) {
  const auto r = resize_plane(plane_of<Rgb8>(2, 1, {{0, 200, 100}, {100, 0, 100}}), 4, 1,
                              Interpolation::Bilinear, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(samples<Rgb8>(*r),
            (std::vector<Rgb8>{{0, 200, 100}, {25, 150, 100}, {75, 50, 100}, {100, 0, 100}}));
}

TEST(ResizePlane, AveragingShrinksOneAxisAndResamplesTheOther) {
  // 4 × 1 → 2 × 3: x reduced by pair means, then y grown from one row (every row equal).
  const auto r =
      resize_plane(plane_of<std::uint16_t>(4, 1, {10, 20, 30, 50}), 2, 3, Interpolation::None, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(samples<std::uint16_t>(*r), (std::vector<std::uint16_t>{15, 40, 15, 40, 15, 40}));
}

TEST(ResizePlane, RefusesResultsPastThePlaneLimit) {
  const PlaneBuffer p = plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4});
  // At one byte per sample this would take 65536 · 65536 bytes, or 4 GiB. The size has to be
  // refused from the arithmetic alone, before any allocation.
  const auto r = resize_plane(p, 65536, 65536, Interpolation::Bilinear, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpError::Kind::Unsupported);
  EXPECT_EQ(r.error().message(), "65536×65536 8-bit is larger than the 256 MiB plane limit");
  // The width is the largest 64-bit value, so width times height does not fit in 64 bits. The
  // limit check must not rely on a plain product.
  EXPECT_FALSE(resize_plane(p, ~std::uint64_t{0}, 3, Interpolation::None, false));
  // The limit counts bytes, not samples: 8192 × 8192 floats take exactly 256 MiB, and the one
  // extra column adds 32 KiB. Canvas and resize report it in the same words.
  const auto c = canvas_plane(plane_of<float>(1, 1, {1.0f}), 8193, 8192, 0, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "8193×8192 32-bit float is larger than the 256 MiB plane limit");
}

TEST(ResizePlane, ZeroSizesGiveEmptyPlanes) {
  // A zero target is a valid request, not an error, and the other dimension is kept in the result.
  const auto r = resize_plane(plane_of<std::uint8_t>(2, 1, {1, 2}), 0, 5, Interpolation::Bicubic, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width(), 0u);
  EXPECT_EQ(r->height(), 5u);
  // The reverse case: with no source samples to read, a 3 × 2 target is filled with zeros.
  const auto e = resize_plane(*PlaneBuffer::zeros(PixelType::U16, 0, 0), 3, 2, Interpolation::Bilinear, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(samples<std::uint16_t>(*e), std::vector<std::uint16_t>(6, 0));
}

TEST(SampleBicubic, KernelWeights) {
  // A single 1 at (3, 3) of an 8 × 8 grid: the value at (x, 3) is the kernel weight c(x − 3).
  ChannelGrid g{8, 8, std::vector<double>(64, 0.0)};
  // Samples are stored row by row, so (x, y) lives at y · width + x.
  g.samples[3 * 8 + 3] = 1.0;
  const struct {
    double x, weight;
  } cases[] = {{3.0, 1.0},     {3.25, 0.8671875}, {3.5, 0.5625}, {4.0, 0.0},
               {4.5, -0.0625}, {2.5, 0.5625},     {1.5, -0.0625}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sample_bicubic(g, c.x, 3.0), c.weight) << c.x;
  // The kernel is separable: the two-dimensional weight is the product of the weights along x and
  // y.
  EXPECT_DOUBLE_EQ(sample_bicubic(g, 3.5, 3.5), 0.5625 * 0.5625);
  // Near the edge: the bilinear value of the clamped position; beyond a pixel outside: 0.
  const ChannelGrid ramp{4, 4, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}};
  EXPECT_DOUBLE_EQ(sample_bicubic(ramp, -0.5, 1.0), 0.0);
  // The upper clamp is width − 1.001, so 3.5 is read at 2.999 on this ramp.
  EXPECT_NEAR(sample_bicubic(ramp, 3.5, 1.0), 2.999, 1e-12);
  EXPECT_EQ(sample_bicubic(ramp, -1.01, 1.0), 0.0);
  EXPECT_EQ(sample_bicubic(ramp, 4.0, 1.0), 0.0);
  // A NaN coordinate fails ordinary range comparisons, so it must end in the zero result and never
  // reach an index computation.
  EXPECT_EQ(sample_bicubic(ramp, 1.0, std::nan("")), 0.0);
}

TEST(SampleBilinear, MixesTheFourNeighbours) {
  const ChannelGrid g{2, 2, {0, 10, 20, 40}};
  // All four neighbours weigh a quarter: (0 + 10 + 20 + 40) / 4 = 17.5.
  EXPECT_DOUBLE_EQ(sample_bilinear(g, 0.5, 0.5), 17.5);
  EXPECT_DOUBLE_EQ(sample_bilinear(g, 0.25, 0.0), 2.5);
  // The sampler itself does not clamp negative positions but extrapolates, here to −40. Callers
  // that want edge values must clamp the coordinate first.
  EXPECT_DOUBLE_EQ(sample_bilinear(g, -3.0, 1.0), 20.0 - 3.0 * 20.0);  // x0 reads 0, fx = x
}

TEST(Channels, RoundTripAndRounding) {
  const PlaneBuffer rgb = plane_of<Rgb8>(2, 1, {{1, 2, 3}, {4, 5, 6}});
  const auto grids = plane_to_channels(rgb);
  ASSERT_EQ(grids.size(), 3u);
  EXPECT_EQ(grids[1].samples, (std::vector<double>{2, 5}));
  EXPECT_EQ(samples<Rgb8>(*channels_to_plane(PixelType::Rgb, 2, 1, grids)), samples<Rgb8>(rgb));

  // Covers both ends of the conversion: values round half up, so 0.49 gives 0 and 0.5 gives 1,
  // then saturate at the type's limits. NaN becomes 0 in the integer types, while floats pass
  // through without rounding.
  const ChannelGrid g{6, 1, {-0.6, 0.49, 0.5, 254.5, 1e9, std::nan("")}};
  EXPECT_EQ(samples<std::uint8_t>(*channels_to_plane(PixelType::U8, 6, 1, {&g, 1})),
            (std::vector<std::uint8_t>{0, 0, 1, 255, 255, 0}));
  EXPECT_EQ(samples<std::uint16_t>(*channels_to_plane(PixelType::U16, 6, 1, {&g, 1})),
            (std::vector<std::uint16_t>{0, 0, 1, 255, 65535, 0}));
  const auto f = samples<float>(*channels_to_plane(PixelType::F32, 6, 1, {&g, 1}));
  EXPECT_EQ(f[0], -0.6f);
  EXPECT_TRUE(std::isnan(f[5]));
  // An RGB plane needs three grids. Supplying one must give an error rather than a read past the
  // end of the span.
  const auto bad = channels_to_plane(PixelType::Rgb, 6, 1, {&g, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OpError::Kind::Incompatible);
}

TEST(RotatePlane, QuarterTurnsAndZero) {
  // Nine distinct values make the destination of each sample visible, and the odd size puts the
  // centre on a sample, so quarter turns land exactly on the grid.
  const PlaneBuffer p = plane_of<std::uint8_t>(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(samples<std::uint8_t>(*rotate_plane(p, Interpolation::None, 0.0)), samples<std::uint8_t>(p));
  // Clockwise: the top-left sample goes to the top-right corner.
  EXPECT_EQ(samples<std::uint8_t>(*rotate_plane(p, Interpolation::None, 90.0)),
            (std::vector<std::uint8_t>{7, 4, 1, 8, 5, 2, 9, 6, 3}));
  EXPECT_EQ(samples<std::uint8_t>(*rotate_plane(p, Interpolation::None, -90.0)),
            (std::vector<std::uint8_t>{3, 6, 9, 2, 5, 8, 1, 4, 7}));
  EXPECT_EQ(samples<std::uint8_t>(*rotate_plane(p, Interpolation::None, 180.0)),
            (std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

// Unlike a resize to the same size, a bilinear turn by zero still samples. The last column is read
// at 1.999, giving 0.001 · 1000 + 0.999 · 2000 = 1999. The rows are equal, so the same effect
// along y stays hidden.
TEST(RotatePlane, BilinearAtZeroMixesTheLastColumnByAThousandth) {
  const PlaneBuffer p = plane_of<std::uint16_t>(3, 2, {0, 1000, 2000, 0, 1000, 2000});
  const auto r = rotate_plane(p, Interpolation::Bilinear, 0.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(samples<std::uint16_t>(*r), (std::vector<std::uint16_t>{0, 1000, 1999, 0, 1000, 1999}));
}

TEST(RotatePlane, CornersLeaveAndUncoveredAreasAreZero) {
  // A 9 × 9 plane of 100 turned by 45°: the corners are uncovered, the centre stays.
  const PlaneBuffer p = plane_of<std::uint8_t>(9, 9, std::vector<std::uint8_t>(81, 100));
  // A corner lies 4√2 ≈ 5.66 from the centre at (4, 4). Turned by 45° its source falls about 1.66
  // pixels outside the plane, past the one-pixel margin that bicubic sampling still fills.
  for (const Interpolation m : all_interps) {
    const auto r = rotate_plane(p, m, 45.0);
    ASSERT_TRUE(r);
    const auto s = samples<std::uint8_t>(*r);
    EXPECT_EQ(s[0], 0) << static_cast<int>(m);
    EXPECT_EQ(s[80], 0) << static_cast<int>(m);
    EXPECT_EQ(s[40], 100) << static_cast<int>(m);
  }
}

TEST(RotatePlane, RefusesNonFiniteAngles) {
  const PlaneBuffer p = plane_of<std::uint8_t>(1, 1, {1});
  for (const double a : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    const auto r = rotate_plane(p, Interpolation::Bilinear, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The rotation angle must be a finite number.");
  }
}

// Without interpolation, fractions are dropped toward zero, so 1.7 moves by 1 and −1.7 by −1.
// Whole offsets copy samples exactly in the other modes too: this single row would otherwise be
// blanked by the bilinear bounds rule. An offset of −1e300 fits no integer type and must simply
// leave the plane empty.
TEST(TranslatePlane, Shifts) {
  const PlaneBuffer p = plane_of<std::uint8_t>(4, 1, {10, 20, 30, 40});
  const struct {
    double dx;
    Interpolation interp;
    std::vector<std::uint8_t> out;
  } cases[] = {
      {1.0, Interpolation::Bilinear, {0, 10, 20, 30}}, {1.7, Interpolation::None, {0, 10, 20, 30}},
      {-1.7, Interpolation::None, {20, 30, 40, 0}},    {-3.0, Interpolation::Bicubic, {40, 0, 0, 0}},
      {4.0, Interpolation::None, {0, 0, 0, 0}},        {-1e300, Interpolation::None, {0, 0, 0, 0}},
      {0.0, Interpolation::Bicubic, {10, 20, 30, 40}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(samples<std::uint8_t>(*translate_plane(p, c.interp, c.dx, 0.0)), c.out) << c.dx;
}

TEST(TranslatePlane, HalfPixelBilinear) {
  // 3 × 3: the source column is x − 0.5, so column 0 reads −0.5 (outside) and the last row reads y = 2,
  // which is not below H − 1.
  const PlaneBuffer p = plane_of<float>(3, 3, {0, 10, 20, 30, 40, 50, 60, 70, 80});
  EXPECT_EQ(samples<float>(*translate_plane(p, Interpolation::Bilinear, 0.5, 0.0)),
            (std::vector<float>{0, 5, 15, 0, 35, 45, 0, 0, 0}));
  // Each result is the mean of two rows, such as (0 + 30) / 2 = 15. The last column is zero
  // because x = 2 is not below W − 1, although x itself is not shifted.
  EXPECT_EQ(samples<float>(*translate_plane(p, Interpolation::Bilinear, 0.0, 0.5)),
            (std::vector<float>{0, 0, 0, 15, 25, 0, 45, 55, 0}));
  EXPECT_EQ(samples<float>(*translate_plane(p, Interpolation::Bilinear, 0.0, -0.5)),
            (std::vector<float>{15, 25, 0, 45, 55, 0, 0, 0, 0}));
  const auto r = translate_plane(p, Interpolation::Bilinear, NAN, 0.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The translation offsets must be finite numbers.");
}

TEST(CanvasPlane, Placements) {
  const PlaneBuffer p = plane_of<std::uint16_t>(3, 2, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(samples<std::uint16_t>(*canvas_plane(p, 3, 2, 0, 0)), samples<std::uint16_t>(p));
  // The offsets place the source's top-left corner on the new canvas. At (−1, −1) the first row
  // and column are cut off, leaving 5 and 6 from the second row; uncovered samples are 0.
  EXPECT_EQ(samples<std::uint16_t>(*canvas_plane(p, 3, 2, -1, -1)),
            (std::vector<std::uint16_t>{5, 6, 0, 0, 0, 0}));
  EXPECT_EQ(samples<std::uint16_t>(*canvas_plane(p, 4, 3, 1, 1)),
            (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6}));
  EXPECT_EQ(samples<std::uint16_t>(*canvas_plane(p, 2, 2, 5, 0)), (std::vector<std::uint16_t>(4, 0)));
  // Adding the plane size to these offsets would overflow a signed 64-bit integer, so the overlap
  // must be worked out without that sum.
  EXPECT_EQ(samples<std::uint16_t>(*canvas_plane(p, 2, 1, INT64_MIN, INT64_MAX)),
            (std::vector<std::uint16_t>(2, 0)));
}

// Both limits are inclusive: a scale of 1000 and offsets of ±1e9 pass, and the next values tried
// are refused. Zero and negative scales fail, and one message serves all these refusals.
TEST(TransformRoi, ParameterChecks) {
  const RoiShape r{RoiShape::Rect{SelRect{0, 0, 4, 4}}};
  const struct {
    double angle, sx, sy, dx, dy;
    bool ok;
  } cases[] = {
      {0, 1000, 1, 0, 0, true},      {0, 1, 1, 1e9, -1e9, true},   {0, 1000.0001, 1, 0, 0, false},
      {0, 0, 1, 0, 0, false},        {0, 1, -2, 0, 0, false},      {NAN, 1, 1, 0, 0, false},
      {INFINITY, 1, 1, 0, 0, false}, {0, 1, 1, 1e9 + 1, 0, false}, {0, 1, 1, 0, NAN, false},
  };
  for (const auto& c : cases) {
    const auto t = transform_roi(r, c.angle, c.sx, c.sy, c.dx, c.dy);
    EXPECT_EQ(t.has_value(), c.ok) << c.angle << " " << c.sx << " " << c.sy << " " << c.dx;
    if (!t) {
      EXPECT_EQ(t.error().kind(), OpError::Kind::InvalidSelection);
      EXPECT_EQ(t.error().message(),
                "Use finite values, positive scales up to 1000, and offsets within ±1 billion pixels.");
    }
  }
}

TEST(TransformRoi, IdentityKeepsTheKind) {
  for (const RoiShape& r : {RoiShape{RoiShape::Rect{SelRect{1, 2, 3, 4}}},
                            RoiShape{RoiShape::Oval{SelRect{1, 2, 3, 4}}}, RoiShape{RoiShape::Polygon{}}})
    for (const double a : {0.0, 360.0, -720.0}) EXPECT_EQ(*transform_roi(r, a, 1, 1, 0, 0), r) << a;
}

TEST(TransformRoi, RectanglesBecomePolygons) {
  const RoiShape moved = *transform_roi(RoiShape{RoiShape::Rect{SelRect{10, 10, 20, 20}}}, 0, 1, 1, 5, 0);
  EXPECT_EQ(moved, (RoiShape{RoiShape::Polygon{{{15, 10}, {35, 10}, {35, 30}, {15, 30}}, false}}));
  // Scaling works about the centre of the bounds: the rectangle spans x from 10 to 30, centre 20,
  // and doubling gives 20 ± 20, hence 0 and 40.
  const RoiShape wide = *transform_roi(RoiShape{RoiShape::Rect{SelRect{10, 10, 20, 20}}}, 0, 2, 1, 0, 0);
  EXPECT_EQ(wide, (RoiShape{RoiShape::Polygon{{{0, 10}, {40, 10}, {40, 30}, {0, 30}}, false}}));
}

TEST(TransformRoi, RotationTurnsClockwiseAsDisplayed) {
  // A point right of the centre (5, 0) goes below it.
  const RoiShape t = *transform_roi(RoiShape{RoiShape::Line{0, 0, 10, 0}}, 90, 1, 1, 0, 0);
  const auto& l = std::get<RoiShape::Line>(t.value);
  EXPECT_NEAR(l.x2, 5.0, 1e-12);
  EXPECT_NEAR(l.y2, 5.0, 1e-12);
  EXPECT_NEAR(l.x1, 5.0, 1e-12);
  EXPECT_NEAR(l.y1, -5.0, 1e-12);
  // −450 reduces to −90: counter-clockwise.
  const RoiShape u = *transform_roi(RoiShape{RoiShape::Points{{{0, 0}, {10, 0}}}}, -450, 1, 1, 0, 0);
  EXPECT_NEAR(std::get<RoiShape::Points>(u.value).points[1].y, -5.0, 1e-12);
}

// An oval becomes a freehand polygon with a point count that grows with its scaled size, between
// 64 and 8192. For radius r the count ⌈π √(r / 0.2)⌉ keeps the gap between chord and curve to
// about a tenth of a pixel.
TEST(TransformRoi, OvalOutlines) {
  // A radius of 5 would need only 16 points, so the minimum of 64 applies.
  const RoiShape small = *transform_roi(RoiShape{RoiShape::Oval{SelRect{0, 0, 10, 6}}}, 0, 1, 1, 1, 0);
  const auto& p = std::get<RoiShape::Polygon>(small.value);
  EXPECT_TRUE(p.freehand);
  ASSERT_EQ(p.points.size(), 64u);
  EXPECT_EQ(p.points[0], (RoiPoint{11, 3}));  // the rightmost point first
  EXPECT_NEAR(p.points[16].x, 6.0, 1e-12);    // a quarter on, clockwise: the bottom
  EXPECT_NEAR(p.points[16].y, 6.0, 1e-12);
  // ⌈π √(3000 · 0.5 / 0.2)⌉ = 273
  const RoiShape mid = *transform_roi(RoiShape{RoiShape::Oval{SelRect{0, 0, 30, 10}}}, 0, 100, 1, 0, 0);
  EXPECT_EQ(std::get<RoiShape::Polygon>(mid.value).points.size(), 273u);
  // The scaled radius is 50 million pixels and the formula asks for nearly 50,000 points, so the
  // cap decides.
  const RoiShape huge = *transform_roi(RoiShape{RoiShape::Oval{SelRect{0, 0, 100000, 10}}}, 0, 1000, 1, 0, 0);
  EXPECT_EQ(std::get<RoiShape::Polygon>(huge.value).points.size(), 8192u);
}

TEST(TransformRoi, EmptyRegions) {
  const auto e = transform_roi(RoiShape{RoiShape::Polygon{}}, 10, 1, 1, 0, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), OpError::Kind::InvalidSelection);
  EXPECT_EQ(e.error().message(), "The selection is empty.");
  EXPECT_FALSE(transform_roi(RoiShape{RoiShape::Points{}}, 0, 2, 1, 0, 0));
  // An empty compound is the exception: it is returned as it is, even when the transform is not
  // the identity.
  EXPECT_EQ(*transform_roi(RoiShape{RoiShape::Compound{}}, 30, 2, 1, 4, 0), RoiShape{RoiShape::Compound{}});
}

TEST(TransformRoi, CompoundsAndPolygonsKeepTheirShapeKind) {
  // All rings share one transform, so their positions relative to each other survive.
  const RoiShape c{RoiShape::Compound{{{{0, 0}, {4, 0}, {4, 4}}, {{1, 1}, {2, 1}, {2, 2}}}}};
  const RoiShape t = *transform_roi(c, 0, 1, 1, 1, 2);
  EXPECT_EQ(t, (RoiShape{RoiShape::Compound{{{{1, 2}, {5, 2}, {5, 6}}, {{2, 3}, {3, 3}, {3, 4}}}}}));
  // The pivot is the centre of the bounding box, (1, 1), and not the mean of the corners: (2, 0)
  // goes to 1 + 0.5 · (2 − 1) = 1.5 and 1 − 0.5 = 0.5. The freehand flag is carried over.
  const RoiShape f =
      *transform_roi(RoiShape{RoiShape::Polygon{{{0, 0}, {2, 0}, {0, 2}}, true}}, 0, 0.5, 0.5, 0, 0);
  EXPECT_EQ(f, (RoiShape{RoiShape::Polygon{{{0.5, 0.5}, {1.5, 0.5}, {0.5, 1.5}}, true}}));
}

}  // namespace
}  // namespace ij::ops
