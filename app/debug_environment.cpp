/*
 * Checks and repairs UTF-8 text, and turns environment variables and a stored appearance word into
 * typed settings. One decoding step, `utf8_sequence`, serves both the strict check and the lossy
 * conversion: each walks the bytes by the length it returns, and only the conversion uses the
 * prefix it reports on failure. The environment is read through a lookup function, and the
 * process-wide result is read once and then kept.
 */
#include "app/debug_environment.hpp"

#include <cstdlib>

namespace app {

namespace {

// The length of the well-formed sequence at p, or 0 with `valid_prefix` set to the number of bytes that
// start a well-formed sequence (at least 1) when there is none.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& valid_prefix) {
  const unsigned lead = *p;
  // Even a byte that starts nothing counts as one, so the lossy loop always moves forward.
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    // Lead bytes 80 to C1 and F5 to FF end here: continuation bytes, overlong two-byte leads and
    // values past the Unicode range.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (p + i >= end) return 0;
    const unsigned byte = p[i];
    if (i == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return 0;
    // Grows only after a byte is accepted. For E2 82 41 the third byte fails with the prefix at 2,
    // so `utf8_lossy` writes one U+FFFD and then reads 41 as "A".
    valid_prefix = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  std::size_t prefix = 0;
  while (p < end) {
    const std::size_t length = utf8_sequence(p, end, prefix);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  std::size_t prefix = 0;
  while (p < end) {
    const std::size_t length = utf8_sequence(p, end, prefix);
    if (length == 0) {
      text += "\xEF\xBF\xBD";  // U+FFFD for the maximal ill-formed subpart
      p += prefix;
    } else {
      text.append(bytes.data() + (p - begin), length);
      p += length;
    }
  }
  return text;
}

DebugEnvironment read_debug_environment(const EnvironmentLookup& lookup) {
  DebugEnvironment environment;
  if (auto theme = lookup("QUELLVISTA_DEBUG_THEME"); theme && is_valid_utf8(*theme))
    environment.theme_override = std::move(theme);
  environment.memory_preview_preference_path = lookup("QUELLVISTA_MEMORY_PREVIEW_PREFERENCE_PATH");
  // Only presence counts for the three flags: a variable set to an empty text or to "0" still
  // turns its flag on.
  environment.debug_menu = lookup("QUELLVISTA_DEBUG_MENU").has_value();
  environment.trace_volume = lookup("QUELLVISTA_TRACE_VOLUME").has_value();
  environment.zarr_cache_override = lookup("QUELLVISTA_ZARR_CACHE_MB").has_value();
  return environment;
}

const DebugEnvironment& debug_environment() {
  // Initialised on the first call, once even with several threads, so later changes to the
  // environment are not seen.
  static const DebugEnvironment environment = read_debug_environment([](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  return environment;
}

Appearance parse_appearance(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return Appearance::System;
  // A non-blank character is known to exist, so the second search succeeds. For " dark\n" first is
  // 1 and the last is 4, which gives the four characters "dark". The comparison is case-sensitive,
  // so "Dark" yields System.
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (text == "light") return Appearance::Light;
  if (text == "dark") return Appearance::Dark;
  return Appearance::System;
}

}  // namespace app
