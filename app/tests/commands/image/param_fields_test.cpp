// The parameter dialog's texts read as its commands need them: the worked examples of each reader, the
// refusals in full, and the limits that keep unchecked values from reaching the operations.
#include "app/commands/image/param_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace app {
namespace {

using ij::core::Calibration;
using ij::core::Rgb8;
using ij::core::ScaleBar;
using ij::ops::Interpolation;
using ij::ops::Operation;
using Kind = ui::ParamDialogKind;

// Builds a dialog's entries with only the named texts filled in. The fourth text is fixed at "px",
// and interpolation 1 comes out as Bilinear in the operations below, 0 as None and 2 as Bicubic.
ParamFields fields(std::string v1, std::string v2 = "", std::string v3 = "", bool flag_1 = false,
                   bool flag_2 = false, int interpolation = 1) {
  return {std::move(v1), std::move(v2), std::move(v3), "px", flag_1, flag_2, interpolation};
}

// Folds both outcomes into one string, so a table can list refusals and successes in the same
// column. "accepted" says only that an operation was built; its contents are compared separately
// where they matter.
std::string refusal(Kind kind, std::uint64_t w, std::uint64_t h, const ParamFields& f) {
  const auto built = param_dialog_operation(kind, w, h, f, 7);
  return built ? std::string("accepted") : built.error();
}

TEST(ParamFields, FiniteTextReadsTrimmedDecimals) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The whole text has to be one number once outer blanks are gone, so "3 4" fails although it
  // starts with a number. "1e999" is well formed but too large for a double, and counts as not
  // finite, like "inf".
  for (const Case c : {Case{" 12 ", 12.0}, Case{"1e1", 10.0}, Case{"+2.5", 2.5}, Case{"-0.5", -0.5},
                       Case{"abc", std::nullopt}, Case{"", std::nullopt}, Case{"inf", std::nullopt},
                       Case{"nan", std::nullopt}, Case{"1e999", std::nullopt}, Case{"3 4", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_finite_text(c.text), c.value);
  }
}

TEST(ParamFields, ScaleAndCanvasSizes) {
  // An empty height follows the aspect ratio: 250 × 500 / 1000 = 125. The first flag becomes the
  // averaging switch of the resize.
  const auto scale = param_dialog_operation(Kind::Scale, 1000, 500, fields("250", "", "", true, false, 2), 0);
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->first, (Operation{Operation::Resize{250, 125, Interpolation::Bicubic, true}}));
  EXPECT_EQ(scale->second, "Scale");
  // A given height is used as it stands, without regard to the aspect ratio, and the width 2.5 is
  // rounded up to 3.
  const auto rounded = param_dialog_operation(Kind::Scale, 1000, 500, fields("2.5", "7"), 0);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->first, (Operation{Operation::Resize{3, 7, Interpolation::Bilinear, false}}));

  // The offset is where the old image lands in the new canvas. For bottom-right it is the new size
  // minus the old: 400 - 500 = -100 and 300 - 200 = 100. The position is read without regard to
  // case or outer blanks.
  const auto canvas =
      param_dialog_operation(Kind::Canvas, 500, 200, fields("400", "300", " Bottom-Right "), 0);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->first, (Operation{Operation::Canvas{400, 300, -100, 100}}));
  EXPECT_EQ(canvas->second, "Canvas Size");
  // An empty position means the centre. Canvas sizes are cut to whole pixels, not rounded as for
  // Scale: 503.9 gives 503, and the offsets are (503 - 500) / 2 = 1 and (201 - 200) / 2 = 0.
  const auto centred = param_dialog_operation(Kind::Canvas, 500, 200, fields("503.9", "201", ""), 0);
  ASSERT_TRUE(centred);
  EXPECT_EQ(centred->first, (Operation{Operation::Canvas{503, 201, 1, 0}}));

  struct Case {
    Kind kind;
    ParamFields f;
    const char* message;
  };
  // Every row runs on a 1000 × 500 image. That is where the 35000 comes from: half of the width
  // 70000. The width 0.4 rounds to 0, so it fails on the size and not as a bad number.
  const Case cases[] = {
      {Kind::Scale, fields("70000"), "size 70000×35000 out of range"},
      {Kind::Scale, fields("0.4"), "size 0×0 out of range"},
      {Kind::Scale, fields("wide"), "width: not a number (wide)"},
      {Kind::Scale, fields("100", "tall"), "height: not a number (tall)"},
      {Kind::Scale, fields("inf"), "width: not a number (inf)"},
      {Kind::Canvas, fields("0", "10", "center"), "size must be positive"},
      {Kind::Canvas, fields("10", "10", "middle"), "unknown position middle"},
      {Kind::Canvas, fields("10", "NaN", "top"), "height: not a number (NaN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal(c.kind, 1000, 500, c.f), c.message);
  }
}

TEST(ParamFields, FilterKindsAndTheirRefusals) {
  struct Case {
    Kind kind;
    ParamFields f;
    std::string expected;  // the refusal, or "accepted"
  };
  // Rotate tells apart a text that is no number from a number that overflows, while the other
  // kinds use one message for both. A weight of 0 is allowed but 1 is not, and a kernel text
  // without any values gets the message for uneven rows. With the second flag on, Enhance never
  // reads its percentage, so "lots" passes.
  const Case cases[] = {
      {Kind::Rotate, fields("abc"), "angle: not a number (abc)"},
      {Kind::Rotate, fields("1e999"), "Enter a finite angle."},
      {Kind::Rotate, fields("-3600"), "accepted"},
      {Kind::Translate, fields("1.5", "y"), "y offset: not a number (y)"},
      {Kind::Translate, fields("nan", "0"), "x offset: not a number (nan)"},
      {Kind::Unsharp, fields("1", "1"), "radius must be > 0 and weight in 0–0.99"},
      {Kind::Unsharp, fields("0", "0.5"), "radius must be > 0 and weight in 0–0.99"},
      {Kind::Unsharp, fields("1", "0"), "accepted"},
      {Kind::Convolve, fields("1 2; 3"), "every kernel row needs the same number of values"},
      {Kind::Convolve, fields(" ; "), "every kernel row needs the same number of values"},
      {Kind::Convolve, fields("1 2; 3 4"), "kernel must have odd width and height (got 2×2)"},
      {Kind::Convolve, fields("1 x 1"), "not a number: x"},
      {Kind::Noise, fields("inf"), "standard deviation: not a number (inf)"},
      {Kind::Outliers, fields("2", "many"), "threshold: not a number (many)"},
      {Kind::Nans, fields("r"), "radius: not a number (r)"},
      {Kind::Enhance, fields("lots"), "saturated: not a number (lots)"},
      {Kind::Enhance, fields("lots", "", "", false, true), "accepted"},
      {Kind::Substack, fields("1"), "Substack has no pixel operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(refusal(c.kind, 100, 100, c.f), c.expected);
  }
  // The flag asks for dark outliers, and the operation's last value is its opposite: true here
  // gives false there.
  const auto outliers = param_dialog_operation(Kind::Outliers, 10, 10, fields("2", "50", "", true), 0);
  ASSERT_TRUE(outliers);
  EXPECT_EQ(outliers->first, (Operation{Operation::Outliers{2, 50, false}}));
  // The last argument is passed unchanged into the noise operation, so a fixed number makes the
  // expected operation exact.
  const auto noise = param_dialog_operation(Kind::Noise, 10, 10, fields("25"), 99);
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->first, (Operation{Operation::Noise{25, 99}}));
  // With both flags on, equalizing wins over normalizing.
  const auto equalize = param_dialog_operation(Kind::Enhance, 10, 10, fields("0.35", "", "", true, true), 0);
  ASSERT_TRUE(equalize);
  EXPECT_EQ(equalize->second, "Equalize");
  const auto translate =
      param_dialog_operation(Kind::Translate, 10, 10, fields("3", "-2", "", false, false, 0), 0);
  ASSERT_TRUE(translate);
  EXPECT_EQ(translate->first, (Operation{Operation::Translate{3, -2, Interpolation::None}}));
}

TEST(ParamFields, KernelRowsInEveryWrittenForm) {
  const std::vector<std::vector<float>> edge{{-1, -1, -1}, {-1, 8, -1}, {-1, -1, -1}};
  // Rows end at a semicolon or at a line break. Blanks at the start of a row are skipped, and the
  // final line break adds no empty fourth row.
  for (const char* text : {"-1 -1 -1; -1 8 -1; -1 -1 -1", "-1 -1 -1\n -1 8 -1\n -1 -1 -1\n"}) {
    const auto rows = kernel_rows(text);
    ASSERT_TRUE(rows) << text;
    EXPECT_EQ(*rows, edge);
  }
  EXPECT_EQ(*kernel_rows("1,2,1;2,4,2;1,2,1"),
            (std::vector<std::vector<float>>{{1, 2, 1}, {2, 4, 2}, {1, 2, 1}}));
  // The operation holds the kernel flattened row by row, followed by its width and height, here 3
  // and 3. The first flag becomes the normalize switch.
  const auto convolve =
      param_dialog_operation(Kind::Convolve, 10, 10, fields("1,2,1;2,4,2;1,2,1", "", "", true), 0);
  ASSERT_TRUE(convolve);
  EXPECT_EQ(convolve->first, (Operation{Operation::Convolve{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 3, 3, true}}));
}

// The enlarged canvas holds every corner of the rotated plane; quarter and half turns keep a square's size.
TEST(ParamFields, RotateCanvasForEnlargeToFit) {
  struct Case {
    std::uint64_t w, h;
    double angle;
    Operation::Canvas canvas;
  };
  // Each side is the larger of the source side and the rotated extent, rounded up, and the offset
  // is half the growth. At 45° the extent is 141.42, so 142 with offset 21; at 30° it is 136.6, so
  // 137 with offset 37 / 2 = 18. For 100 × 50 at 90° the width stays 100 although only 50 is
  // needed. Computed sines and cosines of quarter turns are not exactly 0, so plain rounding up
  // would make 100 at 270° into 101.
  const Case cases[] = {
      {100, 100, 0, {100, 100, 0, 0}},      {100, 50, 90, {100, 100, 0, 25}},
      {480, 240, -90, {480, 480, 0, 120}},  {100, 100, 45, {142, 142, 21, 21}},
      {100, 100, 30, {137, 137, 18, 18}},   {100, 50, 180, {100, 50, 0, 0}},
      {100, 100, 270, {100, 100, 0, 0}},    {300, 200, 180, {300, 200, 0, 0}},
      {1000, 1000, 90, {1000, 1000, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    // Enlarging comes first in the chain and the rotation second; the other way round, the corners
    // would be cut off before there was room for them.
    const Operation op = build_rotate_operation(c.w, c.h, Interpolation::Bicubic, true, c.angle);
    const Operation expected{Operation::Chain{
        {Operation{c.canvas}, Operation{Operation::Rotate{c.angle, Interpolation::Bicubic}}}}};
    EXPECT_EQ(op, expected) << op.text();
  }
  // Without enlarging there is no chain, just the rotation on the size the image has.
  EXPECT_EQ(build_rotate_operation(10, 10, Interpolation::None, false, 15),
            (Operation{Operation::Rotate{15, Interpolation::None}}));
}

TEST(ParamFields, ColoursByNameAndHex) {
  // Names are read in any case, but nothing is trimmed: " red" is refused below. A hex colour
  // needs exactly six digits, so the short form "#fff" fails too.
  EXPECT_EQ(parse_colour("#FFC800"), (Rgb8{255, 200, 0}));
  EXPECT_EQ(parse_colour("GREY"), (Rgb8{128, 128, 128}));
  EXPECT_EQ(parse_colour("Magenta"), (Rgb8{255, 0, 255}));
  for (const char* bad : {"#fff", "#12345g", "#1234567", "purple", "", " red"})
    EXPECT_FALSE(parse_colour(bad)) << bad;
  // Going back to text prefers a name. Both spellings of gray are read, but only "gray" is
  // written. Colours without a name get two hex digits per component with leading zeros, so 1
  // becomes 01.
  EXPECT_EQ(colour_name({255, 200, 0}), "orange");
  EXPECT_EQ(colour_name({128, 128, 128}), "gray");
  EXPECT_EQ(colour_name({1, 2, 3}), "#010203");
  EXPECT_EQ(colour_name({18, 52, 86}), "#123456");
}

TEST(ParamFields, SubstackLists) {
  struct Case {
    const char* spec;
    std::vector<std::uint64_t> slices;  // 1-based, empty for a refusal
    const char* message;
  };
  // An entry is start-end-step, with both ends included. From 1 in steps of 4 up to 10 gives 1, 5,
  // 9, and a step of 0 counts as 1. Order and repeats are kept as written. Empty entries between
  // commas are skipped, so a list made only of those has no slices left.
  const Case cases[] = {
      {"2-6-2", {2, 4, 6}, ""},
      {"5", {5}, ""},
      {"3,1", {3, 1}, ""},
      {"1-3,2", {1, 2, 3, 2}, ""},
      {"+2-4-0", {2, 3, 4}, ""},
      {"1-10-4", {1, 5, 9}, ""},
      {"0-3", {}, "slices must be within 1–10: 0-3"},
      {"4-2", {}, "slices must be within 1–10: 4-2"},
      {"9-11", {}, "slices must be within 1–10: 9-11"},
      {"1-2-3-4", {}, "bad slice spec: 1-2-3-4"},
      {"a-3", {}, "bad slice spec: a-3"},
      {"-3", {}, "bad slice spec: -3"},
      {" , ,", {}, "no slices given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto indices = substack_indices(c.spec, 10);
    // An empty slice list marks a row that must be refused. The loop goes on from here because a
    // refusal holds no indices to read.
    if (c.slices.empty()) {
      ASSERT_FALSE(indices);
      EXPECT_EQ(indices.error(), c.message);
      continue;
    }
    ASSERT_TRUE(indices) << indices.error();
    std::vector<std::uint64_t> one_based;
    // The reader returns zero-based plane indices, while the table holds the numbers a user types.
    for (const std::uint64_t z : *indices) one_based.push_back(z + 1);
    EXPECT_EQ(one_based, c.slices);
  }
}

// A list that repeats a long range is refused before its indices are made.
TEST(ParamFields, SubstackListIsBoundedBeforeItGrows) {
  // The first range plus 400 repeats asks for 401 × 100000 = 40,100,000 slices, which is over the
  // limit of 33,554,432. Each range alone is valid, so only the running total can refuse the list.
  std::string spec = "1-100000";
  for (int i = 0; i < 400; ++i) spec += ",1-100000";
  const auto indices = substack_indices(spec, 100000);
  ASSERT_FALSE(indices);
  EXPECT_EQ(indices.error(), "too many slices: at most 33554432");
  // Repeats are not forbidden in themselves: two full ranges stay under the limit and give 200000
  // indices.
  EXPECT_EQ(substack_indices("1-100000,1-100000", 100000)->size(), 200000u);
}

TEST(ParamFields, MontageAndScaleBarTexts) {
  // A blank, the letter x and the multiplication sign all separate columns from rows, and a
  // leading plus sign is allowed.
  for (const char* grid : {"4 3", "4x3", "4 × 3", "+4 3"}) {
    const auto request = montage_request(grid, "0.5", "2");
    ASSERT_TRUE(request) << grid;
    EXPECT_EQ(request->columns, 4u);
    EXPECT_EQ(request->rows, 3u);
    EXPECT_EQ(request->scale, 0.5);
    EXPECT_EQ(request->border, 2u);
  }
  struct Case {
    const char *grid, *scale, *border, *message;
  };
  // The grid needs exactly two numbers, and the scale has to be finite and above 0. A border of 0
  // is fine, as the accepted rows show, but a negative one is not.
  for (const Case c :
       {Case{"4", "1", "0", "columns and rows, e.g. 4 3"},
        Case{"4 3 2", "1", "0", "columns and rows, e.g. 4 3"}, Case{"4 3", "big", "0", "bad scale"},
        Case{"4 3", "0", "0", "bad scale"}, Case{"4 3", "-1", "0", "bad scale"},
        Case{"4 3", "inf", "0", "bad scale"}, Case{"4 3", "1", "-1", "bad border"}}) {
    SCOPED_TRACE(c.message);
    const auto request = montage_request(c.grid, c.scale, c.border);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.message);
  }

  // Sizes that are too small are raised, not refused: thickness 0 becomes 1 and font size 2
  // becomes 4. The first flag hides the text, so the label is off.
  const auto bar = scale_bar_from_fields("50", "0 2", "Upper-Left BLACK", true, false);
  ASSERT_TRUE(bar);
  const ScaleBar& set = std::get<ScaleBar>(*bar);
  EXPECT_EQ(set.length, 50);
  EXPECT_EQ(set.thickness, 1u);
  EXPECT_EQ(set.font_size, 4u);
  EXPECT_EQ(set.position, ij::core::ScaleBarPosition::UpperLeft);
  EXPECT_EQ(set.color, (Rgb8{0, 0, 0}));
  EXPECT_FALSE(set.label);
  // Removal is decided before the length is read, so the unreadable "x" does no harm.
  EXPECT_TRUE(std::holds_alternative<RemoveScaleBar>(*scale_bar_from_fields("x", "", "", false, true)));
  struct BarCase {
    const char *length, *sizes, *message;
  };
  for (const BarCase c :
       {BarCase{"0", "8 28", "length must be positive"}, BarCase{"ten", "8 28", "length must be a number"},
        BarCase{"10", "8 big", "thickness and font size must be whole numbers"},
        BarCase{"10", "8", "give thickness and font size, e.g. \"8 28\""}}) {
    SCOPED_TRACE(c.message);
    const auto refused = scale_bar_from_fields(c.length, c.sizes, "lower-right", false, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.message);
  }
  EXPECT_EQ(first_two_whole_numbers("4 3", {1, 1}), (std::pair{4, 3}));
  // Words that are not numbers are skipped. The 7 therefore fills the first place, and the second
  // keeps its fallback 12.
  EXPECT_EQ(first_two_whole_numbers("x 7", {3, 12}), (std::pair{7, 12}));
}

TEST(ParamFields, CalibrationFromThePropertiesFields) {
  const auto with = [](std::string v1, std::string v2, std::string v3, std::string v4) {
    return calibration_from_fields(ParamFields{std::move(v1), std::move(v2), std::move(v3), std::move(v4)});
  };
  EXPECT_EQ(*with("0.5", "0.5", "1", "µm"), (Calibration{"µm", 0.5, 0.5, 1}));
  // An empty height takes the width, an empty depth becomes 1, and "um" is written as "µm".
  EXPECT_EQ(*with("0.5", "", "", "um"), (Calibration{"µm", 0.5, 0.5, 1}));
  EXPECT_EQ(*with("0.5", "0.25", "", "nm"), (Calibration{"nm", 0.5, 0.25, 1}));
  // A missing unit or "px" is a valid entry that means no calibration, so the result is a success
  // holding nothing and not an error.
  EXPECT_EQ(*with("0.5", "", "", ""), std::nullopt);
  EXPECT_EQ(*with("1", "", "", "px"), std::nullopt);
  struct Case {
    std::string v1, v2, v3, v4, message;
  };
  // The four texts are joined with single blanks and then read as one line, so the unit may stand
  // in the second field. Empty fields leave their blanks in the message, which explains the three
  // after "cm". "inf" does parse as a number and is refused only by the check on the sizes.
  for (const Case& c : {Case{"0.5", "µm", "word", "", "Unexpected text after the unit: 0.5 µm word "},
                        Case{"1", "2", "3", "4 µm", "Not a pixel size: 1 2 3 4 µm"},
                        Case{"cm", "", "", "", "Not a pixel size: cm   "},
                        Case{"0", "1", "1", "mm", "Pixel sizes must be positive: 0 1 1 mm"},
                        Case{"inf", "1", "1", "mm", "Pixel sizes must be positive: inf 1 1 mm"}}) {
    SCOPED_TRACE(c.message);
    const auto refused = with(c.v1, c.v2, c.v3, c.v4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.message);
  }
  // The pixel size is known distance over pixels, 25 / 100 = 0.25, for both directions. The unit
  // is replaced, while the depth 3 is carried over from the old calibration.
  EXPECT_EQ(scale_calibration(100, 25, "µm", Calibration{"mm", 1, 1, 3}), (Calibration{"µm", 0.25, 0.25, 3}));
  // A known distance of 0 and the unit "px" both mean that there is no scale.
  EXPECT_EQ(scale_calibration(100, 0, "µm", std::nullopt), std::nullopt);
  EXPECT_EQ(scale_calibration(100, 5, "px", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace app
