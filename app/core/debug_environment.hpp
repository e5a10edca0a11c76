#pragma once
// The environment variables the application reads, once per process, and the appearance text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

/// What the environment asks of this run.
struct DebugEnvironment {
  /// `QUELLVISTA_DEBUG_THEME`; absent when unset or not valid UTF-8.
  std::optional<std::string> theme_override;
  /// `QUELLVISTA_MEMORY_PREVIEW_PREFERENCE_PATH` as raw bytes; present (possibly empty) when set.
  std::optional<std::string> memory_preview_preference_path;
  bool debug_menu = false;           ///< `QUELLVISTA_DEBUG_MENU` is set, whatever its value
  bool trace_volume = false;         ///< `QUELLVISTA_TRACE_VOLUME` is set
  bool zarr_cache_override = false;  ///< `QUELLVISTA_ZARR_CACHE_MB` is set
};

/// Looks a variable up: its value when set (possibly empty), none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

/// The record for the variables `lookup` reports. Pure apart from `lookup`.
[[nodiscard]] DebugEnvironment read_debug_environment(const EnvironmentLookup& lookup);
/// The process's record, read from the environment at the first call. Any thread.
[[nodiscard]] const DebugEnvironment& debug_environment();

/// The window's appearance: follow the desktop, light or dark.
enum class Appearance : std::uint8_t { System = 0, Light = 1, Dark = 2 };

/// "light" or "dark" after trimming white space (spaces, tabs, line ends) at both ends, case-sensitive;
/// anything else follows the system.
[[nodiscard]] Appearance parse_appearance(std::string_view text);

/// One item of the main menu as the debug dump lists it.
struct MenuItemSummary {
  std::string title;
  std::size_t item_count = 0;  ///< items of its submenu; 0 without one
};

/// The lines of the main-menu dump (`QUELLVISTA_DEBUG_MENU`): "[menu] active={} policy={}", then
/// "[menu] no main menu" or one "[menu] {} ({} items)" line per item, each ended by a line feed.
[[nodiscard]] std::string main_menu_dump_text(bool active, int policy,
                                              const std::optional<std::vector<MenuItemSummary>>& menu);

}  // namespace app
