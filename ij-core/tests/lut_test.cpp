/*
 * Checks the 256-entry colour tables in both directions: from a name, a channel number or 32
 * control points to a table, and from a colour back to a pixel value. Sample entries of the
 * built-in tables run as a parameterised suite, so a wrong one is reported under its table and
 * index. The other tests stand alone and share no state. Table names tie them together, because
 * lookup by name, recognition by entries and the choice for a channel have to agree on the same
 * tables.
 */
#include "ij-core/lut.hpp"

#include <gtest/gtest.h>

namespace ij::core {
namespace {

struct EntryCase {
  const char* table;
  int index;
  Rgb8 expected;
};

class LutEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LutEntryTest, BuiltInEntryMatchesItsRule) {
  const EntryCase& c = GetParam();
  const auto lut = Lut::by_name(c.table);
  ASSERT_TRUE(lut);
  // Comparing the name as well catches a lookup that returns another table which happens to hold
  // the same colour at this index.
  EXPECT_EQ(lut->name, c.table);
  const Rgb8 e = lut->entries[c.index];
  // The int conversions make the components print as numbers instead of characters.
  EXPECT_EQ(e, c.expected) << c.table << "[" << c.index << "] = (" << int{e.r} << ", " << int{e.g} << ", "
                           << int{e.b} << ")";
}

// Several rows sit where a table changes its rule: HiLo is plain gray at 1 and 254 but blue at 0
// and red at 255, and Spectrum is back at red at 255.
INSTANTIATE_TEST_SUITE_P(
    TellingRows, LutEntryTest,
    ::testing::Values(EntryCase{"Fire", 0, {0, 0, 0}}, EntryCase{"Fire", 1, {0, 0, 7}},
                      EntryCase{"Fire", 64, {146, 0, 210}}, EntryCase{"Fire", 128, {240, 79, 0}},
                      EntryCase{"Fire", 255, {255, 255, 255}}, EntryCase{"Ice", 0, {0, 156, 140}},
                      EntryCase{"Ice", 128, {217, 92, 245}}, EntryCase{"Ice", 255, {230, 0, 27}},
                      EntryCase{"Spectrum", 0, {255, 0, 0}}, EntryCase{"Spectrum", 1, {255, 6, 0}},
                      EntryCase{"Spectrum", 64, {126, 255, 0}}, EntryCase{"Spectrum", 128, {0, 252, 255}},
                      EntryCase{"Spectrum", 200, {180, 0, 255}}, EntryCase{"Spectrum", 254, {255, 0, 6}},
                      EntryCase{"Spectrum", 255, {255, 0, 0}}, EntryCase{"HiLo", 0, {0, 0, 255}},
                      EntryCase{"HiLo", 1, {1, 1, 1}}, EntryCase{"HiLo", 254, {254, 254, 254}},
                      EntryCase{"HiLo", 255, {255, 0, 0}}, EntryCase{"Green", 200, {0, 200, 0}},
                      EntryCase{"Grays", 200, {200, 200, 200}}, EntryCase{"Magenta", 200, {200, 0, 200}},
                      EntryCase{"Inverted", 0, {255, 255, 255}}, EntryCase{"Inverted", 255, {0, 0, 0}},
                      EntryCase{"Red", 255, {255, 0, 0}}, EntryCase{"Yellow", 255, {255, 255, 0}},
                      EntryCase{"Cyan", 7, {0, 7, 7}}, EntryCase{"Blue", 9, {0, 0, 9}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so a table
      // and index pair may be listed only once.
      return std::string(info.param.table) + "_" + std::to_string(info.param.index);
    });

TEST(Lut, BuiltInsComeInCanonicalOrderWithDistinctEntries) {
  const char* names[] = {"Grays", "Inverted", "Fire", "Ice",  "Spectrum", "HiLo",
                         "Red",   "Green",    "Blue", "Cyan", "Magenta",  "Yellow"};
  const auto all = builtin_luts();
  ASSERT_EQ(all.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(all[i].name, names[i]);
    // Compares each table with those before it. Two tables with equal entries would leave
    // from_entries no way to tell which name to give.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i].entries, all[j].entries) << names[i] << names[j];
  }
}

TEST(Lut, ByNameIsExact) {
  // Case and surrounding spaces count. "Custom" is the name from_entries gives to unknown tables,
  // so it must not be found as a built-in.
  for (const char* name : {"grays", " Grays", "Grays ", "Custom", ""})
    EXPECT_FALSE(Lut::by_name(name)) << name;
  EXPECT_EQ(Lut::by_name("Grays"), Lut::grays());
  EXPECT_EQ(Lut::by_name("Inverted"), Lut::inverted());
}

TEST(Lut, FromEntriesNamesKnownTablesAndKeepsEntries) {
  const auto hilo = *Lut::by_name("HiLo");
  const auto named = Lut::from_entries(hilo.entries);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, hilo);

  auto changed = Lut::grays().entries;
  // One changed entry out of 256 is enough to lose the built-in name.
  changed[17] = Rgb8{1, 2, 3};
  const auto custom = Lut::from_entries(changed);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->name, "Custom");
  EXPECT_EQ(custom->entries, changed);

  // One entry too few and one too many: a list that is not exactly 256 long is refused, not padded
  // or cut.
  std::vector<Rgb8> short_list(255), long_list(257);
  EXPECT_FALSE(Lut::from_entries(short_list));
  EXPECT_FALSE(Lut::from_entries(long_list));
  EXPECT_FALSE(Lut::from_entries({}));
}

// The channel is taken modulo 7 over the full 64 bits. UINT64_MAX leaves remainder 1, so Green;
// cutting it to 32 bits first would leave 3, Grays.
TEST(Lut, ForChannelCyclesThroughSevenColours) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "Red"},    {1, "Green"}, {2, "Blue"},   {3, "Grays"}, {4, "Cyan"},          {5, "Magenta"},
      {6, "Yellow"}, {7, "Red"},   {10, "Grays"}, {11, "Cyan"}, {UINT64_MAX, "Green"}};
  for (auto [c, name] : cases) {
    const Lut l = Lut::for_channel(c);
    EXPECT_EQ(l.name, name) << c;
    EXPECT_EQ(l, *Lut::by_name(name));
  }
}

TEST(Lut, InterpolationTruncatesAndHoldsTheLastPoint) {
  std::array<std::uint8_t, 32> up{}, flat{}, last{};
  // Points are 8 entries apart and rise by 8, so entry i should equal i up to 248. Entry 9 is one
  // eighth of the way from 8 to 16, which gives 9.
  for (int i = 0; i < 32; ++i) up[i] = static_cast<std::uint8_t>(i * 8);
  last[31] = 255;
  const auto e = interpolate_lut(up, flat, last);
  EXPECT_EQ(e[0], (Rgb8{0, 0, 0}));
  EXPECT_EQ(e[9], (Rgb8{9, 0, 0}));
  // Indices 248..255 sit past the last point: i1 = 31, i2 = 31, so the value stays at point 31.
  EXPECT_EQ(e[248].r, 248);
  EXPECT_EQ(e[255].r, 248);
  // Entry 240 is exactly point 30, still 0; entry 244 is halfway to point 31.
  EXPECT_EQ(e[240].b, 0);
  EXPECT_EQ(e[244].b, 127);  // 255 × 0.5 truncated
  EXPECT_EQ(e[255].b, 255);
}

struct PaintCase {
  const char* name;
  Rgb8 color;
  PixelType type;
  const char* table;
  double min, max;
  PaintValue expected;
};

// The nearest entry's index is scaled into min to max. For 16 bits, index 1 in 100 to 1100 gives
// 100 + 1000 / 255 = 103.9, cut to 103, while black stays 0 despite the minimum of 100. An empty
// range returns the index itself, and RGB pixels take the colour unchanged.
TEST(Lut, ValueForColorFindsNearestEntry) {
  const PaintCase cases[] = {
      {"exact gray", {200, 200, 200}, PixelType::U8, "Grays", 0, 255, {PaintValue::Gray{200}}},
      {"nearest gray", {10, 20, 30}, PixelType::U8, "Grays", 0, 255, {PaintValue::Gray{20}}},
      {"black 16-bit keeps 0", {0, 0, 0}, PixelType::U16, "Grays", 100, 1100, {PaintValue::Gray{0}}},
      {"white 16-bit", {255, 255, 255}, PixelType::U16, "Grays", 100, 1100, {PaintValue::Gray{1100}}},
      {"16-bit truncated", {1, 1, 1}, PixelType::U16, "Grays", 100, 1100, {PaintValue::Gray{103}}},
      {"zero range keeps index", {255, 255, 255}, PixelType::U16, "Grays", 0, 0, {PaintValue::Gray{255}}},
      {"float single precision",
       {1, 1, 1},
       PixelType::F32,
       "Grays",
       0,
       1,
       {PaintValue::Gray{static_cast<double>(static_cast<float>(1.0 / 255.0))}}},
      {"black with min 0 maps", {0, 0, 0}, PixelType::F32, "Grays", -5, 5, {PaintValue::Gray{-5}}},
      {"rgb passes colour", {1, 2, 3}, PixelType::Rgb, "Grays", 0, 255, {PaintValue::Rgb{1, 2, 3}}},
      // Red (255, 0, 0) is nearest both HiLo 255 and grays near 85; the lowest index with the least
      // distance wins: HiLo entry 255 is an exact match.
      {"hilo red", {255, 0, 0}, PixelType::U8, "HiLo", 0, 255, {PaintValue::Gray{255}}},
  };
  for (const PaintCase& c : cases) {
    const auto lut = Lut::by_name(c.table);
    ASSERT_TRUE(lut);
    EXPECT_EQ(Lut::value_for_color(c.color, c.type, lut->entries, c.min, c.max), c.expected) << c.name;
  }
}

TEST(Lut, ValueForColorPrefersLowestIndexAmongEquallyNear) {
  LutEntries e;
  // The filler is far from the target, so only entries 3, 7 and 9 compete. All three differ from
  // blue 11 by 1, and index 3 has to win.
  e.fill(Rgb8{100, 100, 100});
  e[3] = Rgb8{0, 0, 10};
  e[7] = Rgb8{0, 0, 10};
  e[9] = Rgb8{0, 0, 12};
  EXPECT_EQ(Lut::value_for_color({0, 0, 11}, PixelType::U8, e, 0, 255), (PaintValue{PaintValue::Gray{3}}));
}

}  // namespace
}  // namespace ij::core
