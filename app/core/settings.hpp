#pragma once
// The settings files: small text files in the settings folder ($XDG_CONFIG_HOME/quellvista, by default
// ~/.config/quellvista). `appearance.txt` (the chosen appearance), `recent.txt` (the ten newest opened
// paths), `preferences.txt` with its three keys, and the two older one-value files read when
// `preferences.txt` is unusable. The preference files live in the preferences folder, which an environment
// variable can move or remove. Every unreadable, oversized or malformed file falls back to the defaults
// without a message. UI thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/debug_environment.hpp"

namespace app {

/// The most bytes `read_settings_text` accepts.
inline constexpr std::size_t max_settings_text_bytes = 512;
/// The most paths `recent.txt` keeps.
inline constexpr std::size_t max_recent_paths = 10;
/// The Zarr cache sizes (MiB) the preferences may hold, in the order the Preferences dialog offers them.
inline constexpr std::uint64_t zarr_cache_choices_mib[] = {128, 512, 1024, 2048, 4096, 8192};

/// The settings folder for the variables `lookup` reports: `XDG_CONFIG_HOME` (when absolute) or
/// `HOME`/.config, joined with "quellvista". None when neither is known: the program then runs with
/// default settings and saves none.
[[nodiscard]] std::optional<std::filesystem::path> settings_directory(const EnvironmentLookup& lookup);
/// `settings_directory` of the process environment, falling back to the password database's home folder.
[[nodiscard]] std::optional<std::filesystem::path> settings_directory();

/// The folder of the preference files: the settings folder, unless the environment names one (the text of
/// the variable with ".app-preferences" appended) or sets the variable empty (no folder at all).
[[nodiscard]] std::optional<std::filesystem::path> preferences_directory(
    const std::optional<std::filesystem::path>& settings, const DebugEnvironment& environment);

/// The whole file, or none when it cannot be read, holds more than 512 bytes or is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_settings_text(const std::filesystem::path& path);

/// The preferences stored in `folder`: `preferences.txt` when readable (missing keys at their defaults),
/// else the two older files; the defaults without a folder. Reads files only.
[[nodiscard]] Preferences read_preferences(const std::optional<std::filesystem::path>& folder);

/// `read_preferences`, then stores them in the state (and every open entry's scroll quality) under its
/// lock. Returns what was stored.
Preferences load_preferences(const std::optional<std::filesystem::path>& folder, AppStateCell& state);

/// The three lines of `preferences.txt`.
[[nodiscard]] std::string preferences_text(const Preferences& preferences);

/// Writes `preferences.txt` into `folder` (created with its parents) through a temporary file renamed over
/// the old one, which is left untouched on failure. Errors: the failure's text.
[[nodiscard]] std::expected<void, std::string> write_preferences(const std::filesystem::path& folder,
                                                                 const Preferences& preferences);
/// `write_preferences` when there is a folder; a failure is reported on standard error as
/// "Unable to save application preferences: {}". Returns whether the file was written.
bool save_preferences(const std::optional<std::filesystem::path>& folder, const Preferences& preferences);

/// Writes the memory-preview choice as `memory-preview-level.txt` into `folder` (created with its parents):
/// one line holding 0 for Off, else the level; through a temporary file renamed over the old one. Errors:
/// the failure's text.
[[nodiscard]] std::expected<void, std::string> save_memory_preview_level(const std::filesystem::path& folder,
                                                                         std::uint64_t level);

/// Writes `word` ("system", "light" or "dark") as `appearance.txt` into the settings folder (created with
/// its parents) through a temporary file renamed over the old one. Errors: the failure's text.
[[nodiscard]] std::expected<void, std::string> save_appearance(const std::filesystem::path& settings,
                                                               std::string_view word);

/// What a scroll-quality choice did to the state.
struct ScrollQualityChange {
  std::uint8_t scroll_quality = 1;  ///< the state's value afterwards: the dialog shows it
  bool changed = false;             ///< the state or some open entry took a new value
  Preferences preferences;          ///< the preferences afterwards, to save when changed
};

/// The choice of the Preferences dialog's "While scrolling": 0, 1 or 2 is stored in the state and every
/// open entry; any other value changes nothing (the dialog then snaps back). Caller holds the lock.
[[nodiscard]] ScrollQualityChange choose_scroll_quality(AppState& state, int choice);

/// The paths of `recent.txt` in the settings folder, newest first; empty on any failure.
[[nodiscard]] std::vector<std::filesystem::path> read_recent_paths(
    const std::optional<std::filesystem::path>& settings);

/// Records an opened document's path in `recent.txt`: the path moves to the front (equal paths compared
/// component by component are removed), at most ten are kept, and the file is replaced through a temporary
/// file. Paths with a line break or not valid UTF-8 are not stored (they could not be reopened from the
/// list). A failed write is ignored. Returns the list the window should show.
std::vector<std::filesystem::path> remember_recent_path(const std::optional<std::filesystem::path>& settings,
                                                        const std::filesystem::path& path);

/// The display text of each path (invalid UTF-8 shown as U+FFFD), in order.
[[nodiscard]] std::vector<std::string> recent_paths_model(const std::vector<std::filesystem::path>& paths);

/// The appearance at start-up: `appearance.txt` of the settings folder (system when missing or
/// unreadable), replaced by the environment's theme override when there is one.
[[nodiscard]] Appearance startup_appearance(const std::optional<std::filesystem::path>& settings,
                                            const DebugEnvironment& environment);

}  // namespace app
