/*
 * Checks scale bars from default settings through layout to painted pixels. A bar's settings go to
 * measure_scale_bar, which yields positions in fractional pixels, and draw_scale_bar_rgba paints
 * the same geometry into a caller's buffer. Many tests pass a null font, which makes the numbers
 * independent of glyph widths; the others load DejaVu Sans Bold or the process font. The last test
 * draws a whole scene and compares it byte for byte with a stored PNG, which the same test can
 * rewrite on request.
 */
#include "ij-core/overlay.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "ij-core/label_font.hpp"
#include "ij-core/tests/label_fonts.hpp"

namespace ij::core {
namespace {

using testing::bold;
using testing::Image;

// A bar's length is divided by the pixel width to get pixels: 50 µm at 0.5 µm per pixel is 100
// pixels.
Calibration microns(double pixel_width) { return Calibration{"µm", pixel_width, pixel_width, 1.0}; }

// The length is in the calibration's unit, or in pixels when the bar is measured without a
// calibration.
ScaleBar bar_of(double length, std::uint32_t thickness, std::uint32_t font_size, ScaleBarPosition position,
                bool label = true, Rgb8 color = {255, 255, 255}) {
  ScaleBar bar;
  bar.length = length;
  bar.thickness = thickness;
  bar.font_size = font_size;
  bar.position = position;
  bar.label = label;
  bar.color = color;
  return bar;
}

TEST(ScaleBar, PositionsKeepTheirCodesAndDialogTexts) {
  const std::pair<ScaleBarPosition, std::string_view> table[] = {
      {ScaleBarPosition::LowerRight, "lower-right"},
      {ScaleBarPosition::LowerLeft, "lower-left"},
      {ScaleBarPosition::UpperRight, "upper-right"},
      {ScaleBarPosition::UpperLeft, "upper-left"}};
  for (std::size_t i = 0; i < 4; ++i) {
    // The numeric codes 0 to 3 are pinned as well as the texts, so reordering the enumerators
    // fails here.
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(scale_bar_position_text(table[i].first), table[i].second);
    EXPECT_EQ(scale_bar_position_from_text(table[i].second), table[i].first);
  }
  // Matching is case-sensitive.
  EXPECT_FALSE(scale_bar_position_from_text("Lower-Right"));
  EXPECT_FALSE(scale_bar_position_from_text(""));
}

// The length is a fifth of the width, 1000 / 5 = 200. The font size is 800 / 30 = 26.7, cut to 26.
TEST(ScaleBar, DefaultForAThousandByEightHundred) {
  const ScaleBar bar = ScaleBar::default_for(1000, 800, std::nullopt);
  EXPECT_EQ(bar.length, 200.0);
  EXPECT_EQ(bar.thickness, 5u);
  EXPECT_EQ(bar.font_size, 26u);
  EXPECT_EQ(bar.color, (Rgb8{255, 255, 255}));
  EXPECT_EQ(bar.position, ScaleBarPosition::LowerRight);
  EXPECT_TRUE(bar.label);
}

TEST(ScaleBar, DefaultLengthIsOneTwoOrFiveTimesAPowerOfTen) {
  struct Case {
    std::uint64_t width;
    std::optional<Calibration> calibration;
    double length;
  };
  // Each expected length is the largest 1, 2 or 5 times a power of ten that does not exceed a
  // fifth of the calibrated width. 512 pixels at 0.5 µm are 256 µm, a fifth is 51.2, so 50. Width
  // 4999 gives 999.8 and falls to 500, while 5000 just reaches 1000. Width 0 gives length 0.
  const Case cases[] = {
      {512, microns(0.5), 50.0}, {100, std::nullopt, 20.0},      {0, std::nullopt, 0.0},
      {15, std::nullopt, 2.0},   {5000, std::nullopt, 1000.0},   {4999, std::nullopt, 500.0},
      {30, microns(0.01), 0.05}, {60000, std::nullopt, 10000.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(ScaleBar::default_for(c.width, 100, c.calibration).length, c.length) << c.width;
}

TEST(ScaleBar, DefaultThicknessAndFontSizeFollowTheHeight) {
  struct Case {
    std::uint32_t height, thickness, font_size;
  };
  // Thickness fits height / 150 with a least value of 3, and font size fits height / 30, cut to a
  // whole number, with a least value of 9. Height 299 gives 9.97, so 9, while 300 gives 10; height
  // 0 falls back to both least values.
  for (Case c : {Case{300, 3, 10}, Case{299, 3, 9}, Case{600, 4, 20}, Case{2000, 13, 66}, Case{0, 3, 9}}) {
    const ScaleBar bar = ScaleBar::default_for(1000, c.height, std::nullopt);
    EXPECT_EQ(bar.thickness, c.thickness) << c.height;
    EXPECT_EQ(bar.font_size, c.font_size) << c.height;
  }
}

TEST(ScaleBar, LabelTextIsTheShortestPlainNumberAndTheUnit) {
  EXPECT_EQ(scale_bar_label_text(50.0, "µm"), "50 µm");
  EXPECT_EQ(scale_bar_label_text(2.5, "px"), "2.5 px");
  EXPECT_EQ(scale_bar_label_text(200.0, "px"), "200 px");
  EXPECT_EQ(scale_bar_label_text(0.0001, "mm"), "0.0001 mm");
  // Very small and very large lengths are written out in full, never with an exponent.
  EXPECT_EQ(scale_bar_label_text(1e-7, "m"), "0.0000001 m");
  EXPECT_EQ(scale_bar_label_text(1e21, "nm"), "1000000000000000000000 nm");
  // The text has as many digits as it takes to read back the same double, so the rounding error of
  // the sum stays visible.
  EXPECT_EQ(scale_bar_label_text(0.1 + 0.2, "px"), "0.30000000000000004 px");

  // Without a calibration the unit is always "px"; with one, its unit text as stored.
  const ScaleBar bar = bar_of(2.5, 3, 10, ScaleBarPosition::LowerLeft);
  // The label text is filled in even without a font; only its width and its drawing need one.
  EXPECT_EQ(measure_scale_bar(bar, 100, 100, std::nullopt, nullptr).label, "2.5 px");
  EXPECT_EQ(measure_scale_bar(bar, 100, 100, microns(0.1), nullptr).label, "2.5 µm");
  EXPECT_EQ(measure_scale_bar(bar_of(2.5, 3, 10, ScaleBarPosition::LowerLeft, false), 100, 100, microns(0.1),
                              nullptr)
                .label,
            "");
}

// With font size 20 the margin is 0.6 × 20 = 12 and the label band is 1.15 × 20 = 23 high. The
// lower bar starts at 800 - 12 - 5 = 783 and its label 23 above, at 760.
TEST(ScaleBar, LayoutWithoutAFontKeepsTheLabelBand) {
  const ScaleBar lower = bar_of(200, 5, 20, ScaleBarPosition::LowerRight);
  const ScaleBarLayout l = measure_scale_bar(lower, 1000, 800, std::nullopt, nullptr);
  EXPECT_EQ(l.label, "200 px");
  EXPECT_DOUBLE_EQ(l.bar_x, 788.0);
  EXPECT_DOUBLE_EQ(l.bar_y, 783.0);
  EXPECT_DOUBLE_EQ(l.bar_width, 200.0);
  EXPECT_DOUBLE_EQ(l.bar_height, 5.0);
  // Without a font the text width counts as 0, so the label starts at the middle of the bar: 788 +
  // 200 / 2.
  EXPECT_DOUBLE_EQ(l.label_x, 888.0);
  EXPECT_DOUBLE_EQ(l.label_y, 760.0);
  EXPECT_DOUBLE_EQ(l.font_size, 20.0);

  const ScaleBarLayout u =
      measure_scale_bar(bar_of(200, 5, 20, ScaleBarPosition::UpperLeft), 1000, 800, std::nullopt, nullptr);
  // In the upper positions the label takes the margin and the bar follows below the band, at 12 +
  // 23 = 35.
  EXPECT_DOUBLE_EQ(u.label_y, 12.0);
  EXPECT_DOUBLE_EQ(u.bar_x, 12.0);
  EXPECT_DOUBLE_EQ(u.bar_y, 35.0);

  const ScaleBarLayout ur =
      measure_scale_bar(bar_of(200, 5, 20, ScaleBarPosition::UpperRight), 1000, 800, std::nullopt, nullptr);
  EXPECT_DOUBLE_EQ(ur.bar_x, 788.0);
  EXPECT_DOUBLE_EQ(ur.bar_y, 35.0);
  const ScaleBarLayout ll =
      measure_scale_bar(bar_of(200, 5, 20, ScaleBarPosition::LowerLeft), 1000, 800, std::nullopt, nullptr);
  EXPECT_DOUBLE_EQ(ll.bar_x, 12.0);
  EXPECT_DOUBLE_EQ(ll.bar_y, 783.0);

  // Label off: no band. Lower: the bar's bottom edge keeps the margin; upper: so does its top edge.
  const ScaleBarLayout off = measure_scale_bar(bar_of(200, 5, 20, ScaleBarPosition::LowerRight, false), 1000,
                                               800, std::nullopt, nullptr);
  EXPECT_DOUBLE_EQ(off.bar_y + off.bar_height, 800.0 - 12.0);
  // With no band, the label position collapses onto the bar's top edge.
  EXPECT_DOUBLE_EQ(off.label_y, off.bar_y);
  const ScaleBarLayout off_up = measure_scale_bar(bar_of(200, 5, 20, ScaleBarPosition::UpperLeft, false),
                                                  1000, 800, std::nullopt, nullptr);
  EXPECT_DOUBLE_EQ(off_up.bar_y, 12.0);

  // Font size 5: 0.6 × 5 = 3 is below the least margin of 4.
  const ScaleBarLayout tiny =
      measure_scale_bar(bar_of(50, 2, 5, ScaleBarPosition::UpperLeft), 100, 100, std::nullopt, nullptr);
  EXPECT_DOUBLE_EQ(tiny.bar_x, 4.0);
  EXPECT_DOUBLE_EQ(tiny.label_y, 4.0);
  // The band still follows the font size when the margin is held at its least value. The layout
  // keeps the fraction, here 9.75; rounding to pixels is left to drawing.
  EXPECT_DOUBLE_EQ(tiny.bar_y, 4.0 + 1.15 * 5.0);

  // A calibration turns the length into pixels.
  const ScaleBarLayout cal =
      measure_scale_bar(bar_of(50, 3, 10, ScaleBarPosition::LowerLeft), 400, 300, microns(0.5), nullptr);
  EXPECT_EQ(cal.label, "50 µm");
  EXPECT_DOUBLE_EQ(cal.bar_width, 100.0);
}

TEST(ScaleBar, LayoutWithAFontCentresTheLabel) {
  auto font = bold();
  ASSERT_TRUE(font);
  const ScaleBarLayout l = measure_scale_bar(bar_of(200, 5, 20, ScaleBarPosition::LowerRight), 1000, 800,
                                             std::nullopt, font.get());
  const double tw = label_text_width(*font, "200 px", 20);
  // Makes sure the text is really narrower than the bar, and not close to empty, so that the
  // centring below is put to the test.
  ASSERT_GT(tw, 30.0);
  ASSERT_LT(tw, 200.0);
  EXPECT_DOUBLE_EQ(l.bar_x, 788.0);
  EXPECT_DOUBLE_EQ(l.bar_y, 783.0);
  EXPECT_DOUBLE_EQ(l.label_x, 788.0 + (200.0 - tw) * 0.5);
  EXPECT_DOUBLE_EQ(l.label_y, 760.0);

  // A label wider than the bar: the box is as wide as the label, the bar centred under it.
  const ScaleBarLayout w =
      measure_scale_bar(bar_of(10, 3, 40, ScaleBarPosition::LowerRight), 1000, 800, std::nullopt, font.get());
  const double label_w = label_text_width(*font, "10 px", 40);
  // The opposite case needs a label wider than the bar, otherwise the box would take the bar's
  // width.
  ASSERT_GT(label_w, 10.0);
  // The margin at font size 40 is 0.6 × 40 = 24, and the box of the label's width ends there.
  const double box_x = 1000.0 - 24.0 - label_w;
  EXPECT_DOUBLE_EQ(w.label_x, box_x);
  EXPECT_DOUBLE_EQ(w.bar_x, box_x + (label_w - 10.0) * 0.5);
  EXPECT_DOUBLE_EQ(w.bar_width, 10.0);
}

// The label is switched on but there is no font, so the bar must be the only thing painted, at the
// place the label band leaves it.
TEST(ScaleBar, DrawnBarCoversExactlyItsRoundedRectangle) {
  for (std::uint64_t bpp : {3u, 4u}) {
    Image img(1000, 800, bpp, 0);
    // A marker value in the alpha bytes shows whether drawing leaves them alone, even under the
    // bar.
    if (bpp == 4)
      for (std::size_t i = 3; i < img.bytes.size(); i += 4) img.bytes[i] = 33;
    draw_scale_bar_rgba(img.bytes, 1000, 800, bpp,
                        bar_of(200, 5, 20, ScaleBarPosition::LowerRight, true, {200, 100, 50}), std::nullopt,
                        nullptr);
    for (std::uint64_t y = 0; y < 800; ++y)
      for (std::uint64_t x = 0; x < 1000; ++x) {
        // Both ends are inclusive: 783 + 5 rows end at 787 and 788 + 200 columns end at 987.
        const bool inside = y >= 783 && y <= 787 && x >= 788 && x <= 987;
        const std::uint8_t* p = img.at(x, y);
        const Rgb8 expected = inside ? Rgb8{200, 100, 50} : Rgb8{0, 0, 0};
        ASSERT_EQ((Rgb8{p[0], p[1], p[2]}), expected) << x << "," << y;
        if (bpp == 4) {
          ASSERT_EQ(p[3], 33);
        }
      }
  }
}

TEST(ScaleBar, BarRoundsHalvesAwayFromZero) {
  // Calibrated length 10.5 px at x = 4 (upper left, font size 5): columns 4 up to round(14.5) = 15.
  Image img(40, 20, 3, 0);
  draw_scale_bar_rgba(img.bytes, 40, 20, 3, bar_of(21, 1, 5, ScaleBarPosition::UpperLeft, false),
                      microns(2.0), nullptr);
  // Row 4 is the bar's only row, since the margin is 4 and the thickness 1. Rounding 14.5 to the
  // even neighbour would end the bar at 14 and leave column 14 black.
  for (std::uint64_t x = 0; x < 40; ++x) EXPECT_EQ(img.at(x, 4)[0], x >= 4 && x < 15 ? 255 : 0) << x;
}

TEST(ScaleBar, BarLongerThanTheImageIsClippedInsideTheBuffer) {
  for (ScaleBarPosition position : {ScaleBarPosition::UpperLeft, ScaleBarPosition::LowerRight}) {
    // The extra 64 bytes behind the image are a guard zone: a write past the last pixel changes
    // them without leaving the vector.
    std::vector<std::uint8_t> storage(100 * 50 * 3 + 64, 0xAB);
    std::fill(storage.begin(), storage.begin() + 100 * 50 * 3, 0);
    // The span covers the image alone, so the drawing code is never given the guard bytes.
    const std::span<std::uint8_t> pixels(storage.data(), 100 * 50 * 3);
    draw_scale_bar_rgba(pixels, 100, 50, 3, bar_of(5000, 4, 10, position, false), std::nullopt, nullptr);
    for (std::size_t i = 100 * 50 * 3; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xAB);
    // Picks a row inside the bar for either position. The margin is 6, so the upper bar begins at
    // row 6 and the lower one ends at row 50 - 6 - 1 = 43.
    const std::uint64_t row = position == ScaleBarPosition::UpperLeft ? 6 : 50 - 6 - 1;
    int painted = 0;
    for (std::uint64_t x = 0; x < 100; ++x) painted += pixels[(row * 100 + x) * 3] == 255;
    // Only the side away from the anchor is cut. The upper left bar runs from column 6 to the
    // right edge, the lower right one from the left edge to column 93, so both paint 94 pixels.
    EXPECT_EQ(painted, 100 - 6);
  }
  // Entirely outside the image (negative or NaN geometry): nothing is drawn.
  Image img(20, 20, 3, 0);
  draw_scale_bar_rgba(img.bytes, 20, 20, 3, bar_of(-5, 4, 10, ScaleBarPosition::UpperLeft, false),
                      std::nullopt, nullptr);
  draw_scale_bar_rgba(img.bytes, 20, 20, 3, bar_of(std::nan(""), 4, 10, ScaleBarPosition::UpperRight),
                      std::nullopt, nullptr);
  EXPECT_EQ(img.bytes, std::vector<std::uint8_t>(20 * 20 * 3, 0));
}

TEST(ScaleBar, ThicknessZeroStillDrawsTheLabelAndNoFontDrawsOnlyTheBar) {
  auto font = bold();
  ASSERT_TRUE(font);
  // Thickness 0 leaves the bar without rows, so whatever is painted must belong to the label.
  const ScaleBar bar = bar_of(100, 0, 20, ScaleBarPosition::LowerLeft);
  Image img(200, 100, 3, 0);
  draw_scale_bar_rgba(img.bytes, 200, 100, 3, bar, std::nullopt, font.get());
  const ScaleBarLayout l = measure_scale_bar(bar, 200, 100, std::nullopt, font.get());
  int painted = 0;
  for (std::uint64_t y = 0; y < 100; ++y)
    for (std::uint64_t x = 0; x < 200; ++x)
      if (img.at(x, y)[0] != 0) {
        ++painted;
        // The label's top may be fractional, and its first row may then be partly covered, hence
        // the floor. No pixel may reach the bar's own row.
        EXPECT_GE(static_cast<double>(y), std::floor(l.label_y));
        EXPECT_LT(static_cast<double>(y), l.bar_y);
      }
  EXPECT_GT(painted, 50);

  // With neither thickness nor font there is nothing left to draw.
  Image bare(200, 100, 3, 0);
  draw_scale_bar_rgba(bare.bytes, 200, 100, 3, bar, std::nullopt, nullptr);
  EXPECT_EQ(bare.bytes, std::vector<std::uint8_t>(200 * 100 * 3, 0));
}

TEST(ScaleBar, ProcessFontIsUsedByTheShortForms) {
  const auto font = label_font();
  // The test stops here without a process font, since both forms could otherwise agree without a
  // label being drawn.
  ASSERT_TRUE(font);
  const ScaleBar bar = bar_of(64, 4, 18, ScaleBarPosition::UpperRight);
  EXPECT_EQ(measure_scale_bar(bar, 300, 200, microns(0.5)),
            measure_scale_bar(bar, 300, 200, microns(0.5), font.get()));
  // The fill of 5 also covers the alpha bytes, so the comparison takes in more than the painted
  // pixels.
  Image a(300, 200, 4, 5), b(300, 200, 4, 5);
  draw_scale_bar_rgba(a.bytes, 300, 200, 4, bar, microns(0.5));
  draw_scale_bar_rgba(b.bytes, 300, 200, 4, bar, microns(0.5), font.get());
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(ScaleBarDeathTest, BufferTooSmallOrPixelsTooNarrowStopTheProgram) {
  // One byte short of a 10 × 10 image with four bytes per pixel.
  std::vector<std::uint8_t> small(10 * 10 * 4 - 1);
  const ScaleBar bar = bar_of(5, 2, 9, ScaleBarPosition::LowerRight);
  EXPECT_DEATH(draw_scale_bar_rgba(small, 10, 10, 4, bar, std::nullopt, nullptr), "too small");
  // This buffer is large enough for two bytes per pixel, so it is the pixel width alone that has
  // to stop the program.
  std::vector<std::uint8_t> gray(10 * 10 * 2);
  EXPECT_DEATH(draw_scale_bar_rgba(gray, 10, 10, 2, bar, std::nullopt, nullptr), "too small");
}

// --- the golden image -------------------------------------------------------------------------------

std::string golden_path() { return QV_TEST_DATA_DIR "/scale_bar_300x200.png"; }

// The image must have three bytes per pixel, because the format tells libpng to read tightly
// packed RGB rows; the stride of 0 means no padding. Returns false when writing fails.
bool write_png(const std::string& path, const Image& img) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, path.c_str(), 0, img.bytes.data(), 0, nullptr) != 0;
}

std::optional<Image> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Set after the header is read, because that call fills in the file's own format. Asking for RGB
  // here makes libpng convert the pixels, so three bytes per pixel is the right size for the
  // buffer.
  image.format = PNG_FORMAT_RGB;
  Image img(image.width, image.height, 3);
  if (!png_image_finish_read(&image, nullptr, img.bytes.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return img;
}

// A 300 × 200 RGB view: a soft gradient, a white calibrated bar lower right and a black pixel bar upper
// left, both with labels.
Image golden_scene(const LabelFont& font) {
  Image img(300, 200, 3);
  for (std::uint64_t y = 0; y < 200; ++y)
    for (std::uint64_t x = 0; x < 300; ++x) {
      // The channels stay between 40 and 159, so both the white and the black drawing stand out,
      // and the blue subtraction cannot go below zero: it takes away at most 498 × 60 / 500 = 59.
      std::uint8_t* p = img.bytes.data() + (y * 300 + x) * 3;
      p[0] = static_cast<std::uint8_t>(40 + x * 100 / 300);
      p[1] = static_cast<std::uint8_t>(70 + y * 90 / 200);
      p[2] = static_cast<std::uint8_t>(150 - (x + y) * 60 / 500);
    }
  // 20 µm at 0.25 µm per pixel makes this bar 80 pixels long; the second bar has no calibration
  // and is 64 pixels long.
  draw_scale_bar_rgba(img.bytes, 300, 200, 3, bar_of(20, 6, 24, ScaleBarPosition::LowerRight), microns(0.25),
                      &font);
  draw_scale_bar_rgba(img.bytes, 300, 200, 3, bar_of(64, 4, 16, ScaleBarPosition::UpperLeft, true, {0, 0, 0}),
                      std::nullopt, &font);
  return img;
}

TEST(ScaleBar, DrawingMatchesTheGoldenImage) {
  // Uses the fixed DejaVu file instead of the process font, because another font would change the
  // label pixels.
  auto font = bold();
  ASSERT_TRUE(font);
  const Image actual = golden_scene(*font);
  // Only the exact value 1 rewrites the stored image. The run is then reported as skipped, since
  // nothing was compared.
  if (const char* regen = std::getenv("QV_REGENERATE_GOLDEN"); regen && std::string(regen) == "1") {
    ASSERT_TRUE(write_png(golden_path(), actual));
    GTEST_SKIP() << "wrote " << golden_path();
  }
  const auto expected = read_png(golden_path());
  ASSERT_TRUE(expected) << "cannot read " << golden_path();
  // The size has to be confirmed before the loop, which indexes the stored bytes by the length of
  // the drawn image.
  ASSERT_EQ(expected->width, 300u);
  ASSERT_EQ(expected->height, 200u);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < actual.bytes.size(); ++i) differing += actual.bytes[i] != expected->bytes[i];
  // A failed write is ignored on purpose, so that the count of differing bytes is still reported
  // below.
  if (differing != 0) (void)write_png("scale_bar_300x200.actual.png", actual);
  // There is no tolerance: a single byte that differs by 1 fails the test.
  EXPECT_EQ(differing, 0u)
      << "bytes differ; the drawing is in scale_bar_300x200.actual.png in the test's folder";
}

}  // namespace
}  // namespace ij::core
