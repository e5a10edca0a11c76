/*
 * Pins down how image operations print, are classified, predict their output shape and run, first
 * on one plane and then on lazy stacks. Planes are built by `plane_of`, passed through
 * `apply_operation`, and compared as sample lists or byte for byte with direct calls to the
 * underlying modules. The later tests move to stacks: scope checks come first, then per-channel
 * operations over a provider that counts its loads, which shows when pixels are really read.
 * Results come back as expected values, so the tests look at success before reading a plane or an
 * error wherever a failure would otherwise be undefined.
 */
#include "ij-ops/ops.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <utility>

#include "ij-core/tests/plane_values.hpp"
#include "ij-ops/filters.hpp"
#include "ij-ops/process.hpp"

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PixelType;
using core::PlaneBuffer;
using core::PlaneSlot;
using core::Rgb8;
using core::Samples;
using O = Operation;

using core::testing::plane_of;

using core::testing::samples;

// Comparing bytes instead of sample values makes a NaN equal to its own copy and tells -0.0 from
// 0.0. The layout text is compared as well, because planes of different layout can hold the same
// bytes.
bool same_pixels(const PlaneBuffer& a, const PlaneBuffer& b) {
  return a.layout_text() == b.layout_text() && std::ranges::equal(a.bytes(), b.bytes());
}

// An operation of every tag, built with its variant's default value (`Paint` and `Binary` spelled out:
// their payloads are not default-constructible as variant members).
template <std::size_t I>
Operation default_of() {
  using V = std::variant_alternative_t<I, Operation::Variant>;
  if constexpr (std::is_same_v<V, O::Paint>)
    return O{O::Paint{std::nullopt, {core::PaintValue::Gray{0}}, PaintMode::Fill}};
  else if constexpr (std::is_same_v<V, O::Binary>)
    return O{O::Binary{{BinaryOp::Outline{}}}};
  else
    return O{Operation::Variant(std::in_place_index<I>)};
}
// The pack expands in index order inside the braces, so element `I` of the vector holds variant
// alternative `I`. The table test relies on this when it uses a position as a tag.
template <std::size_t... I>
std::vector<Operation> one_of_each(std::index_sequence<I...>) {
  return {default_of<I>()...};
}
// The index sequence is as long as the variant, so a new alternative is picked up here without an
// edit, provided its default value can be built by `default_of`.
std::vector<Operation> one_of_each() {
  return one_of_each(std::make_index_sequence<std::variant_size_v<Operation::Variant>>());
}

// The float cases sit on both sides of the switch to exponent form: 0.0001 stays decimal while
// 0.00009 prints as 9e-5, and 9999999999999998.0 stays decimal while 1e16 does not. Whole numbers
// in decimal form keep a trailing `.0`, but integer fields such as `w` or `seed` print without
// one.
TEST(OperationText, PrintsVariantsFieldsAndShortestFloats) {
  const std::pair<Operation, std::string_view> cases[] = {
      {O{O::Crop{1, 2, 3, 4}}, "Crop { x: 1, y: 2, w: 3, h: 4 }"},
      {O{O::FlipH{}}, "FlipH"},
      {O{O::ConvertU8{0, 255}}, "ConvertU8 { min: 0.0, max: 255.0 }"},
      {O{O::Threshold{0.5, 1e-5}}, "Threshold { lo: 0.5, hi: 1e-5 }"},
      {O{O::ApplyRange{1e16, 2.5e20}}, "ApplyRange { min: 1e16, max: 2.5e20 }"},
      {O{O::ConvertU16{0.0001, 9999999999999998.0}}, "ConvertU16 { min: 0.0001, max: 9999999999999998.0 }"},
      {O{O::ConvertU16{-0.1, 0.00009}}, "ConvertU16 { min: -0.1, max: 9e-5 }"},
      {O{O::SubtractBackground{{50, true, false, true}}},
       "SubtractBackground(BackgroundOptions { radius: 50.0, light_background: true, create_background: "
       "false, "
       "presmooth: true })"},
      {O{O::Resize{10, 20, Interpolation::Bicubic, true}},
       "Resize { w: 10, h: 20, interp: Bicubic, average: true }"},
      {O{O::Rotate{-12.5, Interpolation::None}}, "Rotate { angle: -12.5, interp: None }"},
      {O{O::Canvas{5, 6, -1, 2}}, "Canvas { w: 5, h: 6, x: -1, y: 2 }"},
      {O{O::Chain{{O{O::FlipV{}}, O{O::Chain{}}, O{O::Rot90Ccw{}}}}}, "Chain([FlipV, Chain([]), Rot90Ccw])"},
      {O{O::Convolve{{1, 0.1f, -2}, 3, 1, false}},
       "Convolve { kernel: [1.0, 0.1, -2.0], kw: 3, kh: 1, normalize: false }"},
      {O{O::Outliers{2, 50, true}}, "Outliers { radius: 2.0, threshold: 50.0, bright: true }"},
      {O{O::Noise{25, 7}}, "Noise { sd: 25.0, seed: 7 }"},
      {O{O::Filter{{FilterOp::Gaussian{2}}}}, "Filter(Gaussian { sigma: 2.0 })"},
      {O{O::Filter{{FilterOp::FindEdges{}}}}, "Filter(FindEdges)"},
      {O{O::Math{{MathOp::Add{5}}}}, "Math(Add(5.0))"},
      {O{O::Math{{MathOp::Gamma{0.5, 0, 255}}}}, "Math(Gamma { value: 0.5, lo: 0.0, hi: 255.0 })"},
      {O{O::Math{{MathOp::Sqrt{}}}}, "Math(Sqrt)"},
      {O{O::Paint{std::nullopt, {core::PaintValue::Gray{5}}, PaintMode::FillOutside}},
       "Paint { roi: None, value: Gray(5.0), mode: FillOutside }"},
      {O{O::Paint{core::RoiShape{core::RoiShape::Rect{{1, 2, 3, 4}}},
                  {core::PaintValue::Rgb{1, 2, 3}},
                  PaintMode::Draw}},
       "Paint { roi: Some(Rect(SelRect { x: 1, y: 2, w: 3, h: 4 })), value: Rgb([1, 2, 3]), mode: Draw }"},
      {O{O::Binary{{BinaryOp::Erode{1, 3}}}}, "Binary(Erode { iterations: 1, count: 3 })"},
      {O{O::Binary{{BinaryOp::FillHoles{}}}}, "Binary(FillHoles)"},
      {O{O::Math{{MathOp::Set{std::nan("")}}}}, "Math(Set(NaN))"},
  };
  // The full string is compared, so field names, their order, the spacing and the nesting of
  // chains are all fixed by these cases. The same text reappears in plane descriptions and load
  // errors of lazy stacks, so a change here also shows there.
  for (const auto& [op, text] : cases) EXPECT_EQ(op.text(), text);
}

// A tag is used directly as an index into the table, so the order of the rows must follow the
// order of the variant's alternatives.
TEST(OperationTable, OneRowPerTagInTagOrder) {
  const auto rows = operation_rows();
  const auto ops = one_of_each();
  // This is an assertion because the loop below indexes `rows` by tag. The 28 rows split into 14
  // geometry or type changes, 10 that accept a selection and 4 for full images.
  ASSERT_EQ(rows.size(), 28u);
  for (std::size_t tag = 0; tag < ops.size(); ++tag) {
    EXPECT_EQ(ops[tag].tag(), tag);
    // The addresses are compared, so the lookup must return the table's own element; an equal row
    // elsewhere would not pass.
    EXPECT_EQ(&operation_row(ops[tag]), &rows[tag]);
    EXPECT_TRUE(ops[tag].text().starts_with(rows[tag].name)) << rows[tag].name;
  }
  // The classes of the scope checks.
  std::string geometry, in_selection, full_only, range_changing;
  // Rows are collected in table order with a space after each name, so the expected strings below
  // fix both membership and order. A row of any class other than the first two lands in
  // `full_only`.
  for (const auto& row : rows) {
    auto& list = row.op_class == OperationClass::GeometryOrType     ? geometry
                 : row.op_class == OperationClass::SelectionCapable ? in_selection
                                                                    : full_only;
    list += std::string(row.name) + " ";
    // This flag is independent of the class: ConvertU8 changes geometry or type, ApplyRange
    // accepts a selection and Normalize needs the full image, yet all three carry it.
    if (row.range_changing) range_changing += std::string(row.name) + " ";
  }
  EXPECT_EQ(
      geometry,
      "Crop FlipH FlipV Rot90Cw Rot90Ccw ConvertU8 ConvertU16 ConvertF32 Threshold Resize Rotate Translate "
      "Canvas Chain ");
  EXPECT_EQ(
      in_selection,
      "ApplyRange SubtractBackground Unsharp Convolve Outliers RemoveNans Noise SaltPepper Filter Math ");
  EXPECT_EQ(full_only, "Normalize Equalize Paint Binary ");
  EXPECT_EQ(
      range_changing,
      "ConvertU8 ConvertU16 ConvertF32 Threshold ApplyRange SubtractBackground Unsharp Convolve Normalize "
      "Equalize ");
}

// The shape rules work from a size and a pixel type alone, with no plane involved, which is what
// lets a lazy stack announce its shape before it reads a pixel.
TEST(OperationShape, SizeAndTypeRules) {
  EXPECT_EQ((O{O::Crop{1, 1, 3, 2}}.output_size(10, 20)), (PlaneSize{3, 2}));
  EXPECT_EQ((O{O::Rot90Ccw{}}.output_size(10, 20)), (PlaneSize{20, 10}));
  EXPECT_EQ((O{O::Canvas{7, 8, -3, 4}}.output_size(10, 20)), (PlaneSize{7, 8}));
  EXPECT_EQ((O{O::Math{{MathOp::Abs{}}}}.output_size(10, 20)), (PlaneSize{10, 20}));
  const O chain{
      O::Chain{{O{O::Crop{0, 0, 4, 3}}, O{O::Rot90Cw{}}, O{O::ConvertF32{}}, O{O::Threshold{1, 2}}}}};
  // The chain folds its steps in order: the crop turns 10×20 into 4×3, the quarter turn makes that
  // 3×4, and the two type changes leave the size alone.
  EXPECT_EQ(chain.output_size(10, 20), (PlaneSize{3, 4}));
  // The type is folded in the same way: U16 becomes F32 and then U8, because a threshold yields
  // 8-bit output. The last step that sets a type decides the result.
  EXPECT_EQ(chain.output_pixel_type(PixelType::U16), PixelType::U8);
  EXPECT_EQ((O{O::ConvertU16{0, 1}}.output_pixel_type(PixelType::Rgb)), PixelType::U16);
  EXPECT_EQ((O{O::Binary{{BinaryOp::Outline{}}}}.output_pixel_type(PixelType::F32)), PixelType::F32);
}

TEST(Dispatch, QuarterTurnsAndFlipsArePermutations) {
  // 3 wide, 2 tall:  1 2 3 / 4 5 6
  const auto p = plane_of<std::uint16_t>(3, 2, {1, 2, 3, 4, 5, 6});
  // The left column read from the bottom up becomes the first row, so the result is 4 1 / 5 2 / 6
  // 3. The width is checked too, since the list of samples alone cannot tell 2×3 from 3×2.
  const auto cw = apply_operation(O{O::Rot90Cw{}}, p, 0);
  ASSERT_TRUE(cw);
  EXPECT_EQ(cw->width(), 2u);
  EXPECT_EQ(samples<std::uint16_t>(*cw), (std::vector<std::uint16_t>{4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(samples<std::uint16_t>(*apply_operation(O{O::Rot90Ccw{}}, p, 0)),
            (std::vector<std::uint16_t>{3, 6, 2, 5, 1, 4}));
  EXPECT_EQ(samples<std::uint16_t>(*apply_operation(O{O::FlipH{}}, p, 0)),
            (std::vector<std::uint16_t>{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(samples<std::uint16_t>(*apply_operation(O{O::FlipV{}}, p, 0)),
            (std::vector<std::uint16_t>{4, 5, 6, 1, 2, 3}));
  // Four turns go through 2×3, 3×2 and 2×3 back to 3×2, so this checks that each step takes its
  // size from the step before. The empty chain below must act as a plain copy.
  const O four{O::Chain{std::vector<O>(4, O{O::Rot90Cw{}})}};
  EXPECT_TRUE(same_pixels(*apply_operation(four, p, 0), p));
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::Chain{}}, p, 0), p));

  const auto rgb = plane_of<Rgb8>(2, 1, {{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(samples<Rgb8>(*apply_operation(O{O::Rot90Ccw{}}, rgb, 0)),
            (std::vector<Rgb8>{{4, 5, 6}, {1, 2, 3}}));
  // A turn has to move samples without doing arithmetic on them. The 1×2 column becomes a 2×1 row
  // with the bottom sample first, so -0.0 with its sign bit ends at index 0 and the NaN at index
  // 1.
  const auto f = plane_of<float>(1, 2, {NAN, -0.0f});
  const auto turned = apply_operation(O{O::Rot90Cw{}}, f, 0);
  EXPECT_TRUE(std::isnan(samples<float>(*turned)[1]) && std::signbit(samples<float>(*turned)[0]));
}

TEST(Dispatch, CropsAreCheckedWhereverTheyAre) {
  const auto p = plane_of<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::Crop{1, 1, 2, 1}}, p, 0)),
            (std::vector<std::uint8_t>{5, 6}));
  // The cases are an empty width, a right edge at 2 + 2 = 4 on a 3-wide plane, and an `x` so large
  // that `x + w` wraps round to 1. A bounds check that simply added the two would accept the last
  // of these.
  const O bad[] = {
      O{O::Crop{0, 0, 0, 1}},
      O{O::Crop{2, 0, 2, 1}},
      O{O::Crop{~0ull, 0, 2, 1}},
      // After the turn the plane is 2 wide: a 3-wide crop reads past its right edge.
      O{O::Chain{{O{O::Rot90Cw{}}, O{O::Crop{0, 0, 3, 1}}}}},
  };
  for (const auto& op : bad) {
    const auto r = apply_operation(op, p, 0);
    // The test must stop here if the crop was accepted, because calling `error()` on a result that
    // holds a plane is undefined.
    ASSERT_FALSE(r) << op.text();
    EXPECT_EQ(r.error().kind(), OpError::Kind::Unsupported);
    EXPECT_EQ(r.error().message(), "crop rectangle out of bounds");
  }
}

// The two kernels fail for different reasons. The first is 3×3 but has 8 values instead of 9; the
// second has the right count, 6 for 2×3, but an even width. Both give the same kind of error, with
// the message quoting the requested size.
TEST(Dispatch, KernelCheckAndUnchangedCopies) {
  const auto p = plane_of<std::uint8_t>(2, 1, {7, 9});
  for (const O& op : {O{O::Convolve{std::vector<float>(8, 1.0f), 3, 3, false}},
                      O{O::Convolve{std::vector<float>(6, 1.0f), 2, 3, true}}}) {
    const auto r = apply_operation(op, p, 0);
    EXPECT_EQ(r.error().kind(), OpError::Kind::InvalidKernel);
    EXPECT_EQ(r.error().message(),
              fmt::format("kernel must be odd-sized and have {}×{} values",
                          std::get<O::Convolve>(op.value).kw, std::get<O::Convolve>(op.value).kh));
  }
  // Operations that do not apply to a type return an exact copy, never an error.
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::RemoveNans{2}}, p, 0), p));
  // The NaN is here on purpose: the byte comparison in `same_pixels` accepts it only if the float
  // plane comes back untouched by Equalize and ApplyRange.
  const auto f = plane_of<float>(2, 1, {1.5f, NAN});
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::Equalize{}}, f, 0), f));
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::ApplyRange{0, 1}}, f, 0), f));
}

TEST(Dispatch, ChainStopsAtTheFirstError) {
  const auto p = plane_of<std::uint8_t>(2, 1, {7, 9});
  // The last step is a crop that lies outside the plane and would give Unsupported. Getting
  // InvalidKernel shows that the steps run in order and that the chain ends at the second one.
  const O chain{O::Chain{{O{O::FlipH{}}, O{O::Convolve{{1}, 2, 1, false}}, O{O::Crop{9, 9, 1, 1}}}}};
  EXPECT_EQ(apply_operation(chain, p, 0).error().kind(), OpError::Kind::InvalidKernel);
}

// The rows whose pixels come from the filter, geometry, background and morphology modules reach them with
// the operation's own parameters.
TEST(Dispatch, ModuleRowsPassTheirParameters) {
  std::vector<std::uint16_t> v;
  // Multiplying by 37 modulo the prime 101 gives 35 distinct, scattered values (0, 37, 74, 10, 47
  // and so on), so a sample that is misplaced or filtered with a different radius is likely to
  // change the result.
  for (std::uint16_t i = 0; i < 35; ++i) v.push_back(static_cast<std::uint16_t>((i * 37) % 101));
  const auto p = plane_of<std::uint16_t>(7, 5, v);
  // Each operation is paired with the kind and parameter expected to reach `filter_plane`. Smooth,
  // Sharpen and FindEdges have no parameter of their own and are paired with 0.
  const std::pair<FilterOp, std::pair<FilterKind, double>> filters[] = {
      {{FilterOp::Smooth{}}, {FilterKind::Smooth, 0}},
      {{FilterOp::Sharpen{}}, {FilterKind::Sharpen, 0}},
      {{FilterOp::FindEdges{}}, {FilterKind::FindEdges, 0}},
      {{FilterOp::Gaussian{1.5}}, {FilterKind::Gaussian, 1.5}},
      {{FilterOp::Median{2}}, {FilterKind::Median, 2}},
      {{FilterOp::Mean{1}}, {FilterKind::Mean, 1}},
      {{FilterOp::Min{1.5}}, {FilterKind::Min, 1.5}},
      {{FilterOp::Max{2.5}}, {FilterKind::Max, 2.5}},
      {{FilterOp::Variance{1}}, {FilterKind::Variance, 1}},
  };
  for (const auto& [op, direct] : filters) {
    const O filter{O::Filter{op}};
    const auto got = apply_operation(filter, p, 0);
    ASSERT_TRUE(got) << filter.text();
    // The comparison is exact, with no tolerance, so the dispatcher may neither round the
    // parameter nor process the plane further.
    EXPECT_TRUE(same_pixels(*got, *filter_plane(p, direct.first, direct.second))) << filter.text();
  }
  // A canvas places the plane; a resize, rotation and translation come from the resampling module.
  EXPECT_EQ(samples<std::uint8_t>(
                *apply_operation(O{O::Canvas{4, 1, 1, 0}}, plane_of<std::uint8_t>(2, 1, {5, 6}), 0)),
            (std::vector<std::uint8_t>{0, 5, 6, 0}));
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::Resize{11, 3, Interpolation::Bicubic, true}}, p, 0),
                          *resize_plane(p, 11, 3, Interpolation::Bicubic, true)));
  // The module functions take the interpolation before the numbers, while the operations store it
  // last. The two shifts below, 1.5 and -1, differ so that exchanging x and y would show.
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::Rotate{30, Interpolation::Bilinear}}, p, 0),
                          *rotate_plane(p, Interpolation::Bilinear, 30)));
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::Translate{1.5, -1, Interpolation::Bilinear}}, p, 0),
                          *translate_plane(p, Interpolation::Bilinear, 1.5, -1)));
  // The light background flag is set and the other two are off, so an option lost on the way would
  // fall back to a different setting.
  const BackgroundOptions background{3, true, false, false};
  EXPECT_TRUE(same_pixels(*apply_operation(O{O::SubtractBackground{background}}, p, 0),
                          *subtract_background_rolling_ball(p, background)));
  // The 3×3 square's outline keeps its ring and clears the centre.
  const auto square = plane_of<std::uint8_t>(3, 3, {255, 255, 255, 255, 255, 255, 255, 255, 255});
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::Binary{{BinaryOp::Outline{}}}}, square, 0)),
            (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 255, 255, 255, 255}));
  // This plane holds many different grey levels, so the binary operation has to refuse it with its
  // own error kind instead of guessing a threshold.
  EXPECT_EQ(apply_operation(O{O::Binary{{BinaryOp::Outline{}}}}, p, 0).error().kind(),
            OpError::Kind::NotBinary);
}

TEST(Dispatch, UnsharpRunsOnFloatChannels) {
  // A flat channel is its own blur, so (v − v·w) / (1 − w) gives v back in each channel independently.
  const auto rgb = plane_of<Rgb8>(4, 3, std::vector<Rgb8>(12, Rgb8{10, 200, 255}));
  // With weight 0.6 the value 10 gives (10 − 6) / 0.4 = 10. Rounding in the float steps must not
  // push a channel off its value, and 255 must not wrap.
  EXPECT_EQ(samples<Rgb8>(*apply_operation(O{O::Unsharp{2, 0.6}}, rgb, 0)),
            std::vector<Rgb8>(12, Rgb8{10, 200, 255}));
  // A float plane keeps values outside 0..255 and its fractions; an edge is steepened.
  const auto f = plane_of<float>(4, 1, {-300.5f, -300.5f, 900.25f, 900.25f});
  const auto sharp = samples<float>(*apply_operation(O{O::Unsharp{1, 0.6}}, f, 0));
  // At index 1 the blur mixes in the high side, so it lies above -300.5; subtracting the weighted
  // blur and dividing by 0.4 pushes the sample further down. Index 2 mirrors this upwards. A clamp
  // to an integer range would break both checks.
  EXPECT_LT(sharp[1], -300.5f);
  EXPECT_GT(sharp[2], 900.25f);
  // At weight 1 the divisor 1 − w is zero, so the operation must report an error before it
  // divides.
  EXPECT_EQ(apply_operation(O{O::Unsharp{1, 1.0}}, f, 0).error().kind(), OpError::Kind::Unsupported);
}

// Every plane the dispatcher produces has the size and type the shape rules promise, for every pixel type,
// including one-pixel planes.
TEST(Dispatch, ResultsObeyTheShapeRules) {
  // The parameters are chosen to fit every plane below: the crop is 1×1 because one plane has a
  // single pixel, and the operations that set their own size use sizes unlike the inputs.
  const O ops[] = {
      O{O::Crop{0, 0, 1, 1}},
      O{O::Rot90Ccw{}},
      O{O::ConvertU16{0, 10}},
      O{O::Threshold{1, 5}},
      O{O::ApplyRange{0, 9}},
      O{O::SubtractBackground{{2, false, false, true}}},
      O{O::Resize{3, 7, Interpolation::Bilinear, false}},
      O{O::Rotate{90, Interpolation::Bicubic}},
      O{O::Translate{0.5, 0.5, Interpolation::None}},
      O{O::Canvas{2, 9, -1, 3}},
      O{O::Chain{{O{O::Rot90Cw{}}, O{O::Resize{4, 2, Interpolation::None, true}}, O{O::ConvertF32{}}}}},
      O{O::Unsharp{1, 0.5}},
      O{O::Filter{{FilterOp::Median{1}}}},
      O{O::Filter{{FilterOp::FindEdges{}}}},
  };
  // The planes cover the four pixel types, with a flat plane, a single pixel, a float plane
  // holding NaN, a negative and a very large value, and an RGB row one pixel high.
  const PlaneBuffer planes[] = {
      plane_of<std::uint8_t>(5, 4, std::vector<std::uint8_t>(20, 3)),
      plane_of<std::uint16_t>(1, 1, {7}),
      plane_of<float>(2, 3, {1, NAN, -2, 4, 1e9f, 0}),
      plane_of<Rgb8>(3, 1, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}),
  };
  for (const auto& p : planes) {
    for (const auto& op : ops) {
      if (std::holds_alternative<O::Crop>(op.value) && (p.width() < 1 || p.height() < 1)) continue;
      const auto r = apply_operation(op, p, 0);
      // The streamed message reads `r.error()`, which is fine here because the assertion evaluates
      // the stream only when the result holds an error.
      ASSERT_TRUE(r) << op.text() << " on " << p.layout_text() << ": " << r.error().message();
      // The promised size is worked out from the input plane. For example, Rot90Ccw on the 5×4
      // plane must yield 4×5, while the chain ends at 4×2 in F32 whatever goes in.
      const auto size = op.output_size(p.width(), p.height());
      EXPECT_EQ(r->width(), size.width) << op.text() << " on " << p.layout_text();
      EXPECT_EQ(r->height(), size.height) << op.text() << " on " << p.layout_text();
      EXPECT_EQ(r->pixel_type(), op.output_pixel_type(p.pixel_type()))
          << op.text() << " on " << p.layout_text();
    }
  }
}

TEST(OpError, DisplayTextIsTheCarriedText) {
  const auto stack_error = core::StackError::out_of_range(5, 2);
  const auto e = OpError::stack(stack_error);
  EXPECT_EQ(e.kind(), OpError::Kind::Stack);
  EXPECT_EQ(e.message(), stack_error.message());
  // The pointer lets a caller get back to the wrapped stack error; for other kinds, such as an
  // invalid selection below, it must be null.
  ASSERT_NE(e.stack_error(), nullptr);
  EXPECT_EQ(OpError::invalid_selection("x y").message(), "x y");
  EXPECT_EQ(OpError::invalid_selection("x y").stack_error(), nullptr);
}

// Noise has to be reproducible for a given seed, so the generator is compared with fixed outputs
// and not just with its own earlier results.
TEST(SplitMix64, MatchesThePublishedSequenceAndSeedsByPlane) {
  SplitMix64 g(1234567);
  const std::uint64_t expected[] = {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                                    4593380528125082431ull, 16408922859458223821ull};
  for (const auto v : expected) EXPECT_EQ(g.next(), v);
  // Plane 0 starts from the seed itself; other planes from seed XOR index × golden gamma.
  SplitMix64 plane0 = SplitMix64::for_plane(1234567, 0);
  EXPECT_EQ(plane0.next(), expected[0]);
  // The product is unsigned and wraps modulo 2^64, which is part of the seeding rule. Using a
  // signed or wider type here would give another seed.
  SplitMix64 a = SplitMix64::for_plane(99, 3), b(99 ^ (3 * 0x9e3779b97f4a7c15ull));
  EXPECT_EQ(a.next(), b.next());
  SplitMix64 u(0);
  for (int i = 0; i < 1000; ++i) {
    const double x = u.next_uniform();
    ASSERT_TRUE(x >= 0.0 && x < 1.0);
  }
  SplitMix64 first(0);
  // The top 53 bits fill a double's significand exactly, so scaling by 2^-53 needs no rounding.
  // The largest result is 1 − 2^-53, which keeps 1.0 out of the range.
  EXPECT_EQ(first.next_uniform(), static_cast<double>(SplitMix64(0).next() >> 11) * 0x1p-53);
}

TEST(FloatChannels, SplitAndMergeByType) {
  const auto rgb = plane_of<Rgb8>(2, 1, {{1, 2, 3}, {250, 0, 9}});
  auto fc = split_float_channels(rgb);
  // The interleaved pixels become one float list per colour, so index 1 holds the green samples 2
  // and 0 of the two pixels.
  ASSERT_EQ(fc.channels.size(), 3u);
  EXPECT_EQ(fc.channels[1], (std::vector<float>{2, 0}));
  fc.channels[0] = {254.5f, 300.0f};
  fc.channels[1] = {-3.0f, NAN};
  // These two values pin the rounding. 0.49999997 must become 0, although adding 0.5 to it in
  // float arithmetic already gives 1.0, and 0.5 must go up to 1. The channels above cover 254.5
  // going up to 255, clamping at both ends, and NaN becoming 0.
  fc.channels[2] = {0.49999997f, 0.5f};
  EXPECT_EQ(samples<Rgb8>(merge_float_channels(fc, PixelType::Rgb)),
            (std::vector<Rgb8>{{255, 0, 0}, {255, 0, 1}}));

  const auto u16 = plane_of<std::uint16_t>(3, 1, {0, 40000, 65535});
  auto g = split_float_channels(u16);
  ASSERT_EQ(g.channels.size(), 1u);
  EXPECT_EQ(g.channels[0], (std::vector<float>{0, 40000, 65535}));
  // The 16-bit merge rounds and clamps at its own limit: 65534.6 goes up to 65535, 70000 is held
  // at 65535 and 1.49 goes down to 1.
  g.channels[0] = {65534.6f, 70000.0f, 1.49f};
  EXPECT_EQ(samples<std::uint16_t>(merge_float_channels(g, PixelType::U16)),
            (std::vector<std::uint16_t>{65535, 65535, 1}));
  // For a float target nothing is rounded or clamped, so a negative fraction and 1e30 must come
  // through unchanged.
  FloatChannels f{2, 1, {{-7.25f, 1e30f}}};
  EXPECT_EQ(samples<float>(merge_float_channels(f, PixelType::F32)), (std::vector<float>{-7.25f, 1e30f}));
}

// ---- Operations over stacks
// --------------------------------------------------------------------------------

core::StackDims dims_of(std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t z, std::uint64_t t) {
  return {w, h, c, z, t};
}

core::RoiShape rect(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return {core::RoiShape::Rect{{x, y, w, h}}};
}

// The image has 2 channels, 5 slices and 3 frames, so an accepted case passes two operations.
// Where a case is refused, the message says which rule was reached.
TEST(ProcessScopeChecks, EachCaseGivesItsMessage) {
  const auto dims = dims_of(10, 10, 2, 5, 3);
  const auto full = ProcessScope::full(dims);
  // Each call starts from a fresh copy of the full scope, so a case differs from it in just the
  // fields that its lambda changes.
  const auto with = [&](auto change) {
    ProcessScope s = full;
    change(s);
    return s;
  };
  const O equalize{O::Equalize{}}, math{O::Math{{MathOp::Add{1}}}}, to_u8{O::ConvertU8{0, 255}};
  const std::string outside = "Scope is outside the image dimensions";
  const std::string no_area = "Select an area containing image pixels";
  const std::string per_channel = "One operation per channel is required";
  const std::string geometry = "Geometry and pixel-type changes require the full image and every plane";
  const std::string full_only =
      "This operation supports full images only; selection processing is unavailable";
  struct Case {
    ProcessScope scope;
    std::vector<Operation> ops;
    std::string message;  // empty: accepted
  };
  // An empty message marks a case that must be accepted. The chain with no steps counts as a
  // geometry operation too and passes here because the scope is full.
  const Case cases[] = {
      {full, {math, math}, ""},
      {with([](ProcessScope& s) {
         // Start and end are equal, so the range contains no slice; it is refused even though both
         // numbers are within the 5 slices.
         s.slices = {2, 2};
       }),
       {math, math},
       outside},
      {with([](ProcessScope& s) {
         // The end is exclusive and may be at most 3, the number of frames.
         s.frames = {0, 4};
       }),
       {math, math},
       outside},
      {with([](ProcessScope& s) {
         s.channels = {1, 3};
       }),
       {math, math},
       outside},
      {with([](ProcessScope& s) {
         // A line encloses no area, so it cannot limit an operation to pixels even though it lies
         // fully inside the image.
         s.selection = core::RoiShape{core::RoiShape::Line{1, 1, 5, 5}};
       }),
       {math, math},
       no_area},
      {with([](ProcessScope& s) { s.selection = rect(20, 20, 4, 4); }), {math, math}, no_area},
      {full, {math, math, math}, per_channel},
      {with([](ProcessScope& s) {
         // Converting just slices 1 and 2 would leave planes of different pixel types in one
         // stack, so a partial range is refused for type changes.
         s.slices = {1, 3};
       }),
       {to_u8, to_u8},
       geometry},
      {with([](ProcessScope& s) { s.selection = rect(1, 1, 4, 4); }), {to_u8, to_u8}, geometry},
      {full, {to_u8, O{O::Chain{}}}, ""},
      {with([](ProcessScope& s) { s.selection = rect(1, 1, 4, 4); }), {equalize, equalize}, full_only},
      {with([](ProcessScope& s) { s.selection = rect(1, 1, 4, 4); }),
       {math, O{O::Binary{{BinaryOp::Outline{}}}}},
       full_only},
      {with([](ProcessScope& s) { s.selection = rect(1, 1, 4, 4); }), {math, math}, ""},
      {with([](ProcessScope& s) {
         // A full-image operation may still run on some of the slices; it is the selection within
         // a plane that it cannot honour.
         s.slices = {1, 3};
       }),
       {equalize, equalize},
       ""},
  };
  for (const auto& c : cases) {
    const auto r = validate_channel_operations(c.scope, dims, c.ops);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().kind(), OpError::Kind::Unsupported);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(
      validate_scope(with([](ProcessScope& s) { s.selection = rect(20, 20, 4, 4); }), dims).error().message(),
      no_area);
  // The rectangle reaches past the 10×10 image but covers pixel (9, 9), and an overlap of one
  // pixel is enough.
  EXPECT_TRUE(validate_scope(with([](ProcessScope& s) { s.selection = rect(9, 9, 4, 4); }), dims));
}

// A provider that counts its loads: plane i holds the value i in every pixel.
struct CountingIndexPlane final : core::PlaneProvider {
  // The counter is held by plain pointer, so it must outlive each stack built on it. The tests
  // declare it before the stack for that reason.
  CountingIndexPlane(std::uint64_t index, std::atomic<int>* loads) : index_(index), loads_(loads) {}
  std::expected<core::SharedPlane, std::string> load() const override {
    ++*loads_;
    return plane_of<std::uint16_t>(3, 2, std::vector<std::uint16_t>(6, static_cast<std::uint16_t>(index_)))
        .share();
  }
  std::string describe() const override { return "counted"; }
  // The provider declines caching because the load count is the measurement: the total of 6 in the
  // lazy test needs repeated reads of a plane to reach `load` again.
  bool cacheable() const override { return false; }
  std::uint64_t index_;
  std::atomic<int>* loads_;
};

// Builds `c * z` lazy planes in one frame. The number of slots has to match the dimensions,
// because the result of `create` is dereferenced without a check.
core::SharedStack counting_stack(std::uint64_t c, std::uint64_t z, std::atomic<int>* loads) {
  std::vector<PlaneSlot> slots;
  for (std::uint64_t i = 0; i < c * z; ++i)
    slots.push_back(PlaneSlot::lazy(std::make_shared<CountingIndexPlane>(i, loads)));
  return *Hyperstack::create(std::move(slots), {3, 2, c, z, 1}, PixelType::U16);
}

TEST(LazyStacks, ComputeOnlyThePlanesAskedFor) {
  std::atomic<int> loads = 0;
  // Two channels of 500 slices give planes valued 0 to 999, which is the range that the ConvertU8
  // step below maps to 8 bits.
  const auto source = counting_stack(2, 500, &loads);
  const O op{O::Chain{{O{O::Rot90Cw{}}, O{O::ConvertU8{0, 999}}}}};
  const auto lazy = apply_operation_per_channel(source, op);
  ASSERT_TRUE(lazy) << lazy.error().message();
  // Building the stack must not read any pixels; the size, type and plane count checked next have
  // to come from the shape rules and the source's dimensions.
  EXPECT_EQ(loads, 0);
  EXPECT_EQ((*lazy)->width(), 2u);
  EXPECT_EQ((*lazy)->height(), 3u);
  EXPECT_EQ((*lazy)->pixel_type(), PixelType::U8);
  EXPECT_EQ((*lazy)->plane_count(), 1000u);
  for (const std::uint64_t i : {3u, 777u, 999u}) {
    const auto got = (*lazy)->plane_at(i);
    ASSERT_TRUE(got) << got.error().message();
    // The same operation is run directly on the source plane as a reference. This reads the source
    // a second time, which adds three loads to the total below.
    const auto eager = apply_operation(op, **source->plane_at(i), i);
    EXPECT_TRUE(same_pixels(**got, *eager)) << i;
  }
  EXPECT_EQ(loads, 6);  // three planes computed, each reading its source once, plus the eager reads
  // Slot 4 describes itself as plane 5, since descriptions count from one while slots count from
  // zero.
  const auto* provider = (*lazy)->slots()[4].provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ((*provider)->describe(), "Chain([Rot90Cw, ConvertU8 { min: 0.0, max: 999.0 }]) of plane 5");
}

TEST(LazyStacks, ChannelOperationChecks) {
  std::atomic<int> loads = 0;
  const auto source = counting_stack(2, 3, &loads);
  // The helper reads `error()` straight away, so it is meant for operation lists that must be
  // refused.
  const auto refused = [&](std::vector<Operation> ops) {
    return apply_channel_operations(source, std::move(ops)).error();
  };
  EXPECT_EQ(refused({O{O::FlipH{}}, O{O::FlipH{}}, O{O::FlipH{}}}).message(), "3 ops for 2 channels");
  // Crops are checked against the stack's size while the stack is being built. The cases cover an
  // empty width, a right edge at 1 + 3 = 4 on a 3-wide plane, and a crop inside a chain that no
  // longer fits after the turn.
  EXPECT_EQ(refused({O{O::Crop{0, 0, 0, 1}}, O{O::Crop{0, 0, 0, 1}}}).message(),
            "crop rectangle out of bounds");
  EXPECT_EQ(refused({O{O::Crop{1, 0, 3, 1}}, O{O::Crop{1, 0, 3, 1}}}).message(),
            "crop rectangle out of bounds");
  const O nested{O::Chain{{O{O::Rot90Cw{}}, O{O::Crop{0, 0, 3, 1}}}}};
  EXPECT_EQ(refused({nested, nested}).message(), "crop rectangle out of bounds");
  // All planes of a stack share one size and type, so U8 beside F32 is refused, and so is the next
  // case, where 2×3 meets 3×2.
  EXPECT_EQ(refused({O{O::ConvertU8{0, 1}}, O{O::ConvertF32{}}}).message(),
            "per-channel ops disagree on output shape");
  EXPECT_EQ(refused({O{O::Rot90Cw{}}, O{O::FlipH{}}}).kind(), OpError::Kind::Unsupported);

  const auto eq = apply_operation_per_channel(source, O{O::Equalize{}});
  ASSERT_TRUE(eq);
  EXPECT_EQ((*(*eq)->slots()[4].provider())->describe(), "Equalize of plane 5");
  // Neither the refused calls nor the accepted one may have touched a plane.
  EXPECT_EQ(loads, 0);
  // Load errors name the plane by its description and carry the operation's text.
  const auto bad = apply_operation_per_channel(source, O{O::Convolve{{1, 1}, 2, 1, false}});
  // Unlike a crop out of bounds, an even-sized kernel does not stop the stack from being built.
  // The error comes out when a plane is requested.
  ASSERT_TRUE(bad);
  const auto err = (*bad)->plane_at(4);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "failed to load Convolve { kernel: [1.0, 1.0], kw: 2, kh: 1, normalize: false } of plane 5: "
            "kernel must "
            "be odd-sized and have 2×1 values");

  const auto per_channel = apply_channel_operations(source, {O{O::FlipH{}}, O{O::FlipV{}}});
  ASSERT_TRUE(per_channel);
  // Sharing keeps one entry per operation in the given order, so index 1 must still compare equal
  // to FlipV.
  const auto shared = share_operations({O{O::FlipH{}}, O{O::FlipV{}}});
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(*shared[1], O{O::FlipV{}});
}

}  // namespace
}  // namespace ij::ops
