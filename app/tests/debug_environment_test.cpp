/*
 * Checks how debug settings are read from environment variables, and the text helpers for
 * appearance names and UTF-8. The reader takes a lookup function, so a map stands in for the real
 * environment. Some variables count by presence alone, others carry a text that is kept as given
 * and interpreted later.
 */
#include "app/debug_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace app {
namespace {

TEST(ParseAppearance, TrimmedAndCaseSensitive) {
  struct Case {
    const char* text;
    Appearance expected;
  };
  // Blanks, tabs and line ends around the word are dropped, then the whole word must match
  // exactly. Anything else, such as "dark mode", gives System.
  const Case cases[] = {
      {"light", Appearance::Light}, {" dark\n", Appearance::Dark}, {"\tlight\r\n", Appearance::Light},
      {"Dark", Appearance::System}, {"", Appearance::System},      {"dark mode", Appearance::System},
      {"  ", Appearance::System},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_appearance(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DebugEnvironment, PresenceAndValues) {
  std::map<std::string, std::string> env = {
      {"QUELLVISTA_DEBUG_MENU", ""},
      {"QUELLVISTA_DEBUG_THEME", " dark "},
      {"QUELLVISTA_MEMORY_PREVIEW_PREFERENCE_PATH", ""},
  };
  // Holds the map by reference, so the new content assigned further down is seen without a new
  // lookup.
  const auto lookup = [&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  auto environment = read_debug_environment(lookup);
  EXPECT_TRUE(environment.debug_menu) << "set empty still counts";
  EXPECT_FALSE(environment.trace_volume);
  EXPECT_FALSE(environment.zarr_cache_override);
  // The spaces are kept here; trimming is left to parse_appearance.
  EXPECT_EQ(environment.theme_override, " dark ");
  EXPECT_EQ(environment.memory_preview_preference_path, "");

  // "0" and "x" still switch their flags on, because only the presence of these two variables
  // counts.
  env = {{"QUELLVISTA_DEBUG_THEME", "dar\xFF"}, {"QUELLVISTA_TRACE_VOLUME", "0"}, {"QUELLVISTA_ZARR_CACHE_MB", "x"}};
  environment = read_debug_environment(lookup);
  EXPECT_FALSE(environment.theme_override) << "not valid Unicode";
  EXPECT_FALSE(environment.memory_preview_preference_path);
  EXPECT_FALSE(environment.debug_menu);
  EXPECT_TRUE(environment.trace_volume && environment.zarr_cache_override);
}

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    const char* bytes;
    bool valid;
    const char* lossy;
  };
  // The literals are split after \xFF because a hex escape takes in every hex digit that follows,
  // and b is one. Overlong forms, surrogates and values past the limit get one replacement for
  // each byte.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                 // cut sequence: one replacement
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
}  // namespace app
