/*
 * Finds the settings folder and reads and writes the small text files in it: preferences, recent
 * paths and appearance. Reads go through `read_bounded`, and a missing, oversized or malformed
 * file leads to defaults or an empty list instead of an error. Writes go through
 * `write_settings_file`, which creates the folder first. An absent folder is allowed in most calls
 * and means defaults on reading and nothing written. `load_preferences` and
 * `choose_scroll_quality` also bring the values into the application state.
 */
#include "app/core/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <system_error>

#include "ij-core/ascii.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/file/publication.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// recent.txt is read without the settings bound; this only keeps a damaged file from filling memory.
constexpr std::size_t max_recent_file_bytes = 1 << 20;

std::string_view trim(std::string_view text) { return ij::core::trim_unicode_space(text); }

// At most `limit` + 1 bytes of a regular file, so the caller can tell a file over the limit; none when it
// cannot be opened or read. Opened without blocking so that a FIFO in its place cannot stall start-up.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  // The type is checked on the open descriptor, so it describes the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
      // At least 1 on each pass, because the loop ends once `bytes` exceeds the limit; a request
      // for 0 bytes would look like the end of the file. With a limit of 5000 and a larger file,
      // the reads ask for 4096 and then 905 bytes, stopping at 5001.
      const std::size_t want = std::min(buffer.size(), limit + 1 - bytes.size());
      const ssize_t got = ::read(fd, buffer.data(), want);
      if (got < 0 && errno == EINTR) continue;
      // A read error drops what was read so far, so a partial file is not mistaken for a whole
      // one.
      if (got < 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      // An empty file ends here with an empty string, which differs from the absent result of a
      // failure.
      if (got == 0 || bytes.size() > limit) {
        text = std::move(bytes);
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

// Lines ended by a line feed, each without a carriage return before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, whose storage must outlive them. "a\r\nb\n" gives "a" and
  // "b": a final line feed adds no empty line, while an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Decimal digits only, into `value`; false on anything else or overflow.
bool parse_digits(std::string_view digits, std::uint64_t& value) {
  // The shared parser also takes a leading "+", which these files never write.
  const auto parsed = digits.starts_with('+') ? std::nullopt : ij::core::parse_decimal(digits);
  if (!parsed) return false;
  value = *parsed;
  return true;
}

// An optional "+" and digits; "-" is refused.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One plus is removed here and `parse_digits` refuses another, so "+5" is 5 and "++5" is an
  // error.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  if (!parse_digits(text, value)) return std::nullopt;
  return value;
}

// An optional "+" or "-" and digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  // The negative side reaches one further, so "-2147483648" passes and "2147483648" does not.
  if (!parse_digits(text, magnitude) || magnitude > (negative ? 2147483648ULL : 2147483647ULL))
    return std::nullopt;
  // Negated in 64 bits, because 2147483648 does not fit the 32-bit type before the sign is
  // applied.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

std::optional<std::uint64_t> allowed_zarr_cache(std::string_view text) {
  const auto value = parse_u64(text);
  // A number that is not among the offered choices is refused, not moved to the nearest one.
  if (!value || std::ranges::find(zarr_cache_choices_mib, *value) == std::end(zarr_cache_choices_mib))
    return std::nullopt;
  return value;
}

Preferences parse_preferences(std::string_view text) {
  // Starts from the defaults, and lines with an unknown key or a bad value are skipped. For a
  // repeated key the last valid line wins: "scroll_quality=1" followed by "scroll_quality=7"
  // leaves 1.
  Preferences preferences;
  for (const auto line : split_lines(text)) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, equals));
    const auto value = trim(line.substr(equals + 1));
    if (key == "overview_enabled") {
      if (value == "true") preferences.overview_enabled = true;
      if (value == "false") preferences.overview_enabled = false;
    } else if (key == "scroll_quality") {
      // The range is checked before narrowing to 8 bits, where 256 would turn into 0.
      if (const auto quality = parse_i32(value); quality && *quality >= 0 && *quality <= 2)
        preferences.scroll_quality = static_cast<std::uint8_t>(*quality);
    } else if (key == "zarr_cache_mib") {
      if (const auto mib = allowed_zarr_cache(value)) preferences.zarr_cache_mib = *mib;
    }
  }
  return preferences;
}

// The recent list holds one path per line, so a line break inside a path would split it in two on
// reading. A single path with invalid UTF-8 would make `read_recent_paths` reject the whole file.
bool storable_path(const fs::path& path) {
  const std::string& bytes = path.native();
  return !bytes.empty() && bytes.find_first_of("\r\n") == std::string::npos && ij::core::is_valid_utf8(bytes);
}

std::expected<void, std::string> write_settings_file(const fs::path& folder, std::string_view name,
                                                     std::string_view text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  if (auto written = ij::io::write_bytes_atomically(folder / name, bytes); !written)
    return std::unexpected(written.error().text());
  return {};
}

std::optional<std::string> environment_value(const char* name) {
  // Copied at once, as a later change to the environment may invalidate the pointer. An unset
  // variable gives none, a variable set to nothing gives an empty string.
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::optional<fs::path> settings_directory(const EnvironmentLookup& lookup) {
  // Relative values are ignored, as the XDG base-directory rules ask.
  if (const auto config = lookup("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
    return fs::path(*config) / "quellvista";
  if (const auto home = lookup("HOME"); home && !home->empty()) return fs::path(*home) / ".config/quellvista";
  return std::nullopt;
}

std::optional<fs::path> settings_directory() {
  if (auto folder = settings_directory(environment_value)) return folder;
  // Backs the strings that `entry` points to, so the folder must be built before this buffer goes.
  // The user database is asked only when the environment names no folder. A call for an unknown
  // user can return 0 with `found` null, hence both tests.
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / ".config/quellvista";
  return std::nullopt;
}

std::optional<fs::path> preferences_directory(const std::optional<fs::path>& settings,
                                              const DebugEnvironment& environment) {
  if (!environment.memory_preview_preference_path) return settings;
  const std::string& text = *environment.memory_preview_preference_path;
  // Set but empty means no preferences folder at all: reading then gives the defaults and
  // `save_preferences` returns false.
  if (text.empty()) return std::nullopt;
  // Appended to the text, not joined as a component: ".../f" names the sibling ".../f.app-preferences".
  return fs::path(text + ".app-preferences");
}

std::optional<std::string> read_settings_text(const fs::path& path) {
  auto text = read_bounded(path, max_settings_text_bytes);
  // `read_bounded` hands back up to one byte over the limit, and such a file is refused whole
  // instead of being cut.
  if (!text || text->size() > max_settings_text_bytes || !ij::core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

Preferences read_preferences(const std::optional<fs::path>& folder) {
  if (!folder) return Preferences{};
  // A readable "preferences.txt" decides everything, even for keys it lacks. The two single-value
  // files below count only when it cannot be used.
  if (const auto text = read_settings_text(*folder / "preferences.txt")) return parse_preferences(*text);
  Preferences preferences;
  if (const auto text = read_settings_text(*folder / "zarr-cache-mb.txt"))
    preferences.zarr_cache_mib = allowed_zarr_cache(trim(*text)).value_or(512);
  // Any text but "0" switches the overview on, an empty file included.
  if (const auto text = read_settings_text(*folder / "memory-preview-level.txt"))
    preferences.overview_enabled = trim(*text) != "0";
  return preferences;
}

Preferences load_preferences(const std::optional<fs::path>& folder, AppStateCell& state) {
  // The file is read before the state is locked, so slow storage does not hold up other users of
  // the state.
  const Preferences preferences = read_preferences(folder);
  state.lock()->set_preferences(preferences);
  return preferences;
}

std::string preferences_text(const Preferences& preferences) {
  // The keys and the words true and false must match what `parse_preferences` accepts, or a saved
  // value would be skipped on the next start.
  return "scroll_quality=" + std::to_string(preferences.scroll_quality) +
         "\noverview_enabled=" + (preferences.overview_enabled ? "true" : "false") +
         "\nzarr_cache_mib=" + std::to_string(preferences.zarr_cache_mib) + "\n";
}

std::expected<void, std::string> write_preferences(const fs::path& folder, const Preferences& preferences) {
  return write_settings_file(folder, "preferences.txt", preferences_text(preferences));
}

bool save_preferences(const std::optional<fs::path>& folder, const Preferences& preferences) {
  // Having no folder fails silently, while a failed write is also reported on standard error.
  if (!folder) return false;
  if (auto written = write_preferences(*folder, preferences); !written) {
    std::fprintf(stderr, "Unable to save application preferences: %s\n", written.error().c_str());
    return false;
  }
  return true;
}

std::expected<void, std::string> save_memory_preview_level(const fs::path& folder, std::uint64_t level) {
  // `read_preferences` takes from this file only whether it says "0", so levels 1 and 3 read back
  // alike.
  return write_settings_file(folder, "memory-preview-level.txt", std::to_string(level) + "\n");
}

std::expected<void, std::string> save_appearance(const fs::path& settings, std::string_view word) {
  // Exactly the word: the file holds nothing else.
  return write_settings_file(settings, "appearance.txt", std::string(word));
}

ScrollQualityChange choose_scroll_quality(AppState& state, int choice) {
  ScrollQualityChange change;
  if (choice >= 0 && choice <= 2) {
    const auto value = static_cast<std::uint8_t>(choice);
    // Compared before the new value is stored, or there would be no difference left to see.
    // Documents carry their own quality, so one that differs counts as a change even when the
    // session already has the chosen value. A choice outside 0 to 2 changes nothing and reports
    // the current values.
    change.changed = state.scroll_quality != value;
    for (auto& entry : state.documents) change.changed = change.changed || entry.scroll_quality != value;
    state.set_preferences(Preferences{state.zarr_cache_mib, value, state.overview_enabled});
  }
  change.scroll_quality = state.scroll_quality;
  change.preferences = state.preferences();
  return change;
}

std::vector<fs::path> read_recent_paths(const std::optional<fs::path>& settings) {
  std::vector<fs::path> paths;
  if (!settings) return paths;
  const auto text = read_bounded(*settings / "recent.txt", max_recent_file_bytes);
  if (!text || text->size() > max_recent_file_bytes || !ij::core::is_valid_utf8(*text)) return paths;
  // Lines are not trimmed, since spaces at either end can belong to a file name.
  for (const auto line : split_lines(*text))
    if (!line.empty()) paths.emplace_back(std::string(line));
  return paths;
}

std::vector<fs::path> remember_recent_path(const std::optional<fs::path>& settings, const fs::path& path) {
  auto paths = read_recent_paths(settings);
  // Removing the path before inserting it moves a known one to the front without a duplicate:
  // remembering c in a, b, c gives c, a, b. Paths are compared as written, so two spellings of one
  // file stay separate entries.
  std::erase_if(paths, [&](const fs::path& p) { return p == path || !storable_path(p); });
  if (storable_path(path)) paths.insert(paths.begin(), path);
  // The newest path is first, so the cut drops the oldest ones.
  if (paths.size() > max_recent_paths) paths.resize(max_recent_paths);
  if (settings) {
    std::string text;
    for (const auto& p : paths) text += p.native() + "\n";
    (void)write_settings_file(*settings, "recent.txt", text);  // a failed write is not reported
  }
  return paths;
}

std::vector<std::string> recent_paths_model(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  // These texts are for display; open a file by its entry in `paths`, at the same index.
  for (const auto& path : paths) texts.push_back(ij::core::utf8_lossy(path.native()));
  return texts;
}

Appearance startup_appearance(const std::optional<fs::path>& settings, const DebugEnvironment& environment) {
  // The override is taken before any file is looked at, so it works without a settings folder too.
  if (environment.theme_override) return parse_appearance(*environment.theme_override);
  if (!settings) return Appearance::System;
  // Read without the settings bound, like recent.txt; one word is expected.
  const auto text = read_bounded(*settings / "appearance.txt", max_recent_file_bytes);
  if (!text || text->size() > max_recent_file_bytes) return Appearance::System;
  return parse_appearance(*text);
}

}  // namespace app
