/*
 * Checks how debug settings are read from environment variables and how the main menu is written
 * out as text. The environment comes in as a lookup function, so the tests answer from a map
 * instead of the process's own variables. The reader hands the theme text on untrimmed; trimming
 * and matching it is the work of parse_appearance.
 */
#include "app/core/debug_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace app {
namespace {

TEST(ParseAppearance, TrimmedAndCaseSensitive) {
  struct Case {
    const char* text;
    Appearance expected;
  };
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
  // nullopt means "not set", which differs from "set to an empty string"; debug_menu rests on that
  // difference.
  const auto lookup = [&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  auto environment = read_debug_environment(lookup);
  EXPECT_TRUE(environment.debug_menu) << "set empty still counts";
  EXPECT_FALSE(environment.trace_volume);
  EXPECT_FALSE(environment.zarr_cache_override);
  EXPECT_EQ(environment.theme_override, " dark ");
  EXPECT_EQ(environment.memory_preview_preference_path, "");

  // The byte FF cannot occur in UTF-8, so the theme counts as absent. "0" and "x" still switch
  // their flags on, because presence alone decides there.
  env = {{"QUELLVISTA_DEBUG_THEME", "dar\xFF"},
         {"QUELLVISTA_TRACE_VOLUME", "0"},
         {"QUELLVISTA_ZARR_CACHE_MB", "x"}};
  environment = read_debug_environment(lookup);
  EXPECT_FALSE(environment.theme_override) << "not valid Unicode";
  EXPECT_FALSE(environment.memory_preview_preference_path);
  EXPECT_FALSE(environment.debug_menu);
  EXPECT_TRUE(environment.trace_volume && environment.zarr_cache_override);
}

TEST(MainMenuDump, Lines) {
  EXPECT_EQ(main_menu_dump_text(false, 0, std::nullopt),
            "[menu] active=false policy=0\n[menu] no main menu\n");
  // A menu without items still gets its line; only a missing list gives "no main menu".
  EXPECT_EQ(main_menu_dump_text(true, 0, std::vector<MenuItemSummary>{{"File", 12}, {"Help", 0}}),
            "[menu] active=true policy=0\n[menu] File (12 items)\n[menu] Help (0 items)\n");
}

}  // namespace
}  // namespace app
