#include "ij-core/label_font.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ij-core/tests/label_fonts.hpp"
#include "ij-core/tests/temp_dir.hpp"

namespace ij::core {
namespace {

namespace fs = std::filesystem;

using testing::bold;
using testing::dejavu_bold;
using testing::dejavu_regular;
using testing::Image;

std::vector<std::uint8_t> file_bytes(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, int v) {
  b[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The offset of a table of a single sfnt font (table records follow the 12-byte header).
std::size_t table_offset(const std::vector<std::uint8_t>& font, const char (&tag)[5]) {
  const std::size_t count = std::size_t{font[4]} << 8 | font[5];
  for (std::size_t i = 0; i < count; ++i)
    if (std::memcmp(font.data() + 12 + 16 * i, tag, 4) == 0) return be32(font, 12 + 16 * i + 8);
  ADD_FAILURE() << "no table " << tag;
  return 0;
}

// DejaVu Sans Bold with chosen vertical metrics written into hhea and OS/2.
struct Metrics {
  int hhea_ascender, hhea_descender;
  int typo_ascender, typo_descender;
  int win_ascent, win_descent;
  int os2_version;
  bool use_typo_metrics;
};
std::vector<std::uint8_t> patched_font(const Metrics& m) {
  auto font = file_bytes(dejavu_bold);
  const std::size_t hhea = table_offset(font, "hhea"), os2 = table_offset(font, "OS/2");
  put16(font, hhea + 4, m.hhea_ascender);
  put16(font, hhea + 6, m.hhea_descender);
  put16(font, os2 + 0, m.os2_version);
  const int selection = (font[os2 + 62] << 8 | font[os2 + 63]) & ~0x80;
  put16(font, os2 + 62, selection | (m.use_typo_metrics ? 0x80 : 0));
  put16(font, os2 + 68, m.typo_ascender);
  put16(font, os2 + 70, m.typo_descender);
  put16(font, os2 + 74, m.win_ascent);
  put16(font, os2 + 76, m.win_descent);
  return font;
}

// A font collection of one font: the collection header in front, every table offset moved along.
std::vector<std::uint8_t> as_collection(const std::vector<std::uint8_t>& font,
                                        std::uint32_t first_offset = 16) {
  std::vector<std::uint8_t> out(16, 0);
  std::memcpy(out.data(), "ttcf", 4);
  put32(out, 4, 0x00010000u);
  put32(out, 8, 1);
  put32(out, 12, first_offset);
  auto shifted = font;
  const std::size_t count = std::size_t{font[4]} << 8 | font[5];
  for (std::size_t i = 0; i < count; ++i) put32(shifted, 12 + 16 * i + 8, be32(font, 12 + 16 * i + 8) + 16);
  out.insert(out.end(), shifted.begin(), shifted.end());
  return out;
}

using testing::TempDir;

float width_of(const LabelFont& font, char32_t ch, float size) {
  return font.scale(size) * static_cast<float>(font.advance(font.glyph_for(ch)).value_or(0));
}

TEST(LabelFont, ProcessFontIsTheDebianEntryAndIsLoadedOnce) {
  const auto first = label_font();
  ASSERT_TRUE(first);
  // Entries 1 to 3 are macOS paths; on this system the DejaVu entry is the first that loads.
  EXPECT_EQ(first->ascender(), 1901);
  EXPECT_EQ(first->descender(), -483);
  EXPECT_EQ(width_of(*first, U'W', 40), width_of(*bold(), U'W', 40));
  EXPECT_EQ(label_font().get(), first.get());
}

TEST(LabelFont, SearchTakesTheFirstFileThatParses) {
  TempDir dir;
  const std::string empty = dir.write("empty.ttf", std::vector<std::uint8_t>{}).string();
  const std::string text =
      dir.write("notes.ttf", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}).string();
  const std::string regular = dir.write("regular.ttf", file_bytes(dejavu_regular)).string();
  const std::string missing = (dir.path() / "missing.ttf").string();
  const std::string folder = dir.path().string();

  // Missing, empty, non-font files and folders are skipped.
  const std::string_view skip_then_bold[] = {missing, empty, text, folder, dejavu_bold, regular};
  auto a = load_label_font(skip_then_bold);
  ASSERT_TRUE(a);
  EXPECT_EQ(width_of(*a, U'W', 40), width_of(*bold(), U'W', 40));
  const std::string_view regular_first[] = {regular, dejavu_bold};
  auto b = load_label_font(regular_first);
  ASSERT_TRUE(b);
  EXPECT_NE(width_of(*b, U'W', 40), width_of(*bold(), U'W', 40));

  const std::string_view none[] = {missing, empty, text};
  EXPECT_FALSE(load_label_font(none));
}

TEST(LabelFont, RelativeEntriesAreNeverResolvedAgainstTheWorkingFolder) {
  TempDir dir;
  const auto font = file_bytes(dejavu_bold);
  // A file whose name is the Windows entry, in the working folder.
  const std::string windows_name(label_font_paths[6]);
  const std::string there = dir.write(windows_name, font).string();
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const std::string_view relative[] = {label_font_paths[6], "DejaVuSans-Bold.ttf"};
  (void)dir.write("DejaVuSans-Bold.ttf", font);
  const bool found = load_label_font(relative) != nullptr;
  fs::current_path(before);
  EXPECT_FALSE(found);
  const std::string_view absolute[] = {there};
  EXPECT_TRUE(load_label_font(absolute));
}

TEST(LabelFont, SignatureAndCollectionsAreChecked) {
  const auto font = file_bytes(dejavu_bold);
  EXPECT_TRUE(LabelFont::from_bytes(font));
  auto collection = LabelFont::from_bytes(as_collection(font));
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->ascender(), 1901);
  EXPECT_EQ(width_of(*collection, U'W', 40), width_of(*bold(), U'W', 40));

  // First font past the end, or not an sfnt font.
  EXPECT_FALSE(LabelFont::from_bytes(as_collection(font, static_cast<std::uint32_t>(font.size() + 16))));
  auto bad_inner = as_collection(font);
  std::memcpy(bad_inner.data() + 16, "wOFF", 4);
  EXPECT_FALSE(LabelFont::from_bytes(bad_inner));
  // A format the engine could read but that is not a TrueType or OpenType file.
  auto woff = font;
  std::memcpy(woff.data(), "wOFF", 4);
  EXPECT_FALSE(LabelFont::from_bytes(woff));
  EXPECT_FALSE(LabelFont::from_bytes({0x00, 0x01, 0x00, 0x00}));  // right tag, no font
  EXPECT_FALSE(LabelFont::from_bytes({}));
}

TEST(LabelFont, AscenderAndDescenderFollowTheOpenTypeRules) {
  struct Case {
    Metrics m;
    int ascender, descender;
  };
  const Case cases[] = {
      {{1854, -434, 1556, -492, 1901, 483, 1, false}, 1854, -434},  // hhea
      {{0, 0, 1556, -492, 1901, 483, 1, false}, 1556, -492},        // zeros: typographic values
      {{0, 0, 0, 0, 1901, 483, 1, false}, 1901, -483},              // then the Windows metrics
      {{1854, -434, 1556, -492, 1901, 483, 4, true}, 1556, -492},   // USE_TYPO_METRICS, version 4
      {{1854, -434, 1556, -492, 1901, 483, 3, true}, 1854, -434},   // the flag needs version 4
  };
  for (const Case& c : cases) {
    auto font = LabelFont::from_bytes(patched_font(c.m));
    ASSERT_TRUE(font);
    EXPECT_EQ(font->ascender(), c.ascender);
    EXPECT_EQ(font->descender(), c.descender);
  }
  // No line height at all: the font cannot size a label and is not taken.
  EXPECT_FALSE(LabelFont::from_bytes(patched_font({0, 0, 0, 0, 0, 0, 1, false})));
}

TEST(LabelFont, BaselineLiesAscenderTimesScaleBelowTheTop) {
  auto font = LabelFont::from_bytes(patched_font({1854, -434, 1556, -492, 1901, 483, 1, false}));
  ASSERT_TRUE(font);
  EXPECT_EQ(font->scale(26.0f), 26.0f / 2288.0f);
  EXPECT_NEAR(label_baseline(*font, 0.0f, 26.0f), 21.07, 0.005);
  EXPECT_EQ(label_baseline(*font, 100.0f, 26.0f), 100.0f + 1854.0f * (26.0f / 2288.0f));
}

TEST(LabelFont, WidthSumsAdvancesWithoutKerning) {
  auto font = bold();
  ASSERT_TRUE(font);
  EXPECT_EQ(label_text_width(*font, "", 20), 0.0f);
  // DejaVu kerns "AV"; the label does not.
  EXPECT_EQ(label_text_width(*font, "AV", 20), width_of(*font, U'A', 20) + width_of(*font, U'V', 20));
  // "µ" is two bytes of UTF-8 and one character.
  const float expected = ((width_of(*font, U'5', 26) + width_of(*font, U'0', 26)) +
                          width_of(*font, U' ', 26) + width_of(*font, U'µ', 26)) +
                         width_of(*font, U'm', 26);
  EXPECT_EQ(label_text_width(*font, "50 µm", 26), expected);
  EXPECT_GT(width_of(*font, U'µ', 26), 0.0f);
  // Unmapped characters use glyph 0; malformed bytes count as U+FFFD.
  EXPECT_EQ(font->glyph_for(U'\U0010FFFF'), 0u);
  EXPECT_EQ(label_text_width(*font, "\xF4\x8F\xBF\xBF", 20),
            font->scale(20.0f) * static_cast<float>(font->advance(0).value_or(0)));
  EXPECT_EQ(label_text_width(*font, "\xFF", 20), label_text_width(*font, "\xEF\xBF\xBD", 20));
  EXPECT_EQ(label_text_width(*font, "a\xC3", 20), label_text_width(*font, "a\xEF\xBF\xBD", 20));
}

TEST(LabelFont, BlendIsLinearRoundedAwayFromZeroAndClamped) {
  EXPECT_EQ(blend_label_byte(0, 255, 0.5f), 128);  // 127.5
  EXPECT_EQ(blend_label_byte(255, 0, 0.5f), 128);
  EXPECT_EQ(blend_label_byte(255, 0, -0.5f), 128);  // the magnitude of the coverage counts
  EXPECT_EQ(blend_label_byte(90, 200, 0.0f), 90);
  EXPECT_EQ(blend_label_byte(90, 200, 1.0f), 200);
  EXPECT_EQ(blend_label_byte(0, 255, 1.5f), 255);  // overlapping contours: 382.5, clamped
  EXPECT_EQ(blend_label_byte(200, 0, 1.5f), 0);    // −100, clamped
}

TEST(LabelFont, SpaceAdvancesWithoutDrawing) {
  auto font = bold();
  ASSERT_TRUE(font);
  Image blank(60, 30, 3, 17);
  draw_label(*font, blank.bytes, 60, 30, 3, "   ", 5.0, 2.0, 20.0, {255, 255, 255});
  EXPECT_EQ(blank.bytes, std::vector<std::uint8_t>(60 * 30 * 3, 17));

  Image spaced(60, 30, 3, 0), shifted(60, 30, 3, 0);
  draw_label(*font, spaced.bytes, 60, 30, 3, " I", 5.0, 2.0, 20.0, {255, 255, 255});
  const float pen = 5.0f + width_of(*font, U' ', 20);
  draw_label(*font, shifted.bytes, 60, 30, 3, "I", pen, 2.0, 20.0, {255, 255, 255});
  EXPECT_EQ(spaced.bytes, shifted.bytes);
  EXPECT_NE(spaced.bytes, std::vector<std::uint8_t>(60 * 30 * 3, 0));
}

TEST(LabelFont, GlyphsAreClippedAtTheEdgesAndKeepAlpha) {
  auto font = bold();
  ASSERT_TRUE(font);
  // The same text drawn into a large image and, shifted by whole pixels, into a small one that cuts it.
  Image large(120, 80, 4, 0);
  for (std::size_t i = 3; i < large.bytes.size(); i += 4) large.bytes[i] = 77;
  draw_label(*font, large.bytes, 120, 80, 4, "W8g", 40.0, 30.0, 36.0, {250, 120, 10});
  Image small(30, 20, 4, 0);
  for (std::size_t i = 3; i < small.bytes.size(); i += 4) small.bytes[i] = 77;
  draw_label(*font, small.bytes, 30, 20, 4, "W8g", 40.0 - 50.0, 30.0 - 40.0, 36.0, {250, 120, 10});

  int painted = 0;
  for (std::uint64_t y = 0; y < 20; ++y)
    for (std::uint64_t x = 0; x < 30; ++x) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(small.at(x, y)[k], large.at(x + 50, y + 40)[k], 1);
      painted += small.at(x, y)[0] != 0;
    }
  EXPECT_GT(painted, 20);
  for (std::size_t i = 3; i < large.bytes.size(); i += 4) ASSERT_EQ(large.bytes[i], 77);
  for (std::size_t i = 3; i < small.bytes.size(); i += 4) ASSERT_EQ(small.bytes[i], 77);
  // Far outside the image: nothing is drawn and nothing breaks.
  Image untouched(30, 20, 3, 9);
  draw_label(*font, untouched.bytes, 30, 20, 3, "W", -1e6, 5.0, 36.0, {255, 255, 255});
  draw_label(*font, untouched.bytes, 30, 20, 3, "W", 5.0, 1e12, 36.0, {255, 255, 255});
  EXPECT_EQ(untouched.bytes, std::vector<std::uint8_t>(30 * 20 * 3, 9));
}

TEST(LabelFont, HugeFontSizeDrawsOnlyWhatIsInsideTheImage) {
  auto font = bold();
  ASSERT_TRUE(font);
  // "I" is a solid bar; centred on a 40 × 30 image at two million pixels it covers all of it, while its
  // box is hundreds of thousands of pixels wide: only the image's part is rasterised.
  const auto outline = font->outline(font->glyph_for(U'I'));
  ASSERT_TRUE(outline);
  const float size = 2e6f, s = font->scale(size);
  const double pen = 20.0 - 0.5 * (outline->x_min + outline->x_max) * s;
  const double baseline = 15.0 + 0.5 * (outline->y_min + outline->y_max) * s;
  Image image(40, 30, 3, 0);
  draw_label(*font, image.bytes, 40, 30, 3, "I", pen, baseline - font->ascender() * s, size, {255, 255, 255});
  EXPECT_EQ(image.bytes, std::vector<std::uint8_t>(40 * 30 * 3, 255));
}

TEST(LabelFont, ConcurrentDrawingGivesTheSameImage) {
  auto font = bold();
  ASSERT_TRUE(font);
  Image reference(200, 40, 3, 0);
  draw_label(*font, reference.bytes, 200, 40, 3, "Quellvista 0.25 µm", 3.3, 4.6, 24.0, {255, 255, 255});
  std::vector<Image> images(4, Image(200, 40, 3, 0));
  std::vector<std::thread> threads;
  for (auto& img : images)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::fill(img.bytes.begin(), img.bytes.end(), 0);
        draw_label(*font, img.bytes, 200, 40, 3, "Quellvista 0.25 µm", 3.3, 4.6, 24.0, {255, 255, 255});
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& img : images) EXPECT_EQ(img.bytes, reference.bytes);
}

TEST(LabelFontDeathTest, BufferSmallerThanTheImageStopsTheProgram) {
  auto font = bold();
  ASSERT_TRUE(font);
  std::vector<std::uint8_t> small(10 * 10 * 3 - 1);
  EXPECT_DEATH(draw_label(*font, small, 10, 10, 3, "A", 0, 0, 8, {255, 255, 255}), "too small");
  std::vector<std::uint8_t> gray(100);
  EXPECT_DEATH(draw_label(*font, gray, 10, 10, 1, "A", 0, 0, 8, {255, 255, 255}), "too small");
}

}  // namespace
}  // namespace ij::core
