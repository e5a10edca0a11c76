/*
 * Turns environment variables into one record and holds two small text helpers, for the appearance
 * setting and the menu dump. read_debug_environment takes its lookup as a parameter, so it can run
 * on made-up variables; debug_environment feeds it std::getenv and keeps the result.
 */
#include "app/core/debug_environment.hpp"

#include <cstdlib>

#include "ij-core/utf8.hpp"

namespace app {

DebugEnvironment read_debug_environment(const EnvironmentLookup& lookup) {
  DebugEnvironment environment;
  if (auto theme = lookup("QUELLVISTA_DEBUG_THEME"); theme && ij::core::is_valid_utf8(*theme))
    environment.theme_override = std::move(theme);
  environment.memory_preview_preference_path = lookup("QUELLVISTA_MEMORY_PREVIEW_PREFERENCE_PATH");
  // Only presence counts: a variable set to "0" or to nothing still turns its flag on.
  environment.debug_menu = lookup("QUELLVISTA_DEBUG_MENU").has_value();
  environment.trace_volume = lookup("QUELLVISTA_TRACE_VOLUME").has_value();
  environment.zarr_cache_override = lookup("QUELLVISTA_ZARR_CACHE_MB").has_value();
  return environment;
}

const DebugEnvironment& debug_environment() {
  // The static is initialised once, even with concurrent first callers; later changes to the
  // environment are not seen.
  static const DebugEnvironment environment = read_debug_environment([](const char* name) {
    const char* value = std::getenv(name);
    // Copies the text, since the buffer getenv points to may change later.
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  return environment;
}

Appearance parse_appearance(std::string_view text) {
  text = ij::core::trim_unicode_space(text);
  if (text == "light") return Appearance::Light;
  if (text == "dark") return Appearance::Dark;
  return Appearance::System;
}

std::string main_menu_dump_text(bool active, int policy,
                                const std::optional<std::vector<MenuItemSummary>>& menu) {
  std::string text =
      "[menu] active=" + std::string(active ? "true" : "false") + " policy=" + std::to_string(policy) + "\n";
  // No menu and an empty menu differ: the latter yields the first line alone.
  if (!menu) return text + "[menu] no main menu\n";
  for (const auto& item : *menu)
    text += "[menu] " + item.title + " (" + std::to_string(item.item_count) + " items)\n";
  return text;
}

}  // namespace app
