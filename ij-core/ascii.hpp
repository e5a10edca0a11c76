#pragma once
// ASCII text helpers for the keywords, extensions and numbers that file formats write in plain text. They
// never consult the locale (std::tolower, std::stoul and std::strtod do, and Qt sets the C locale from the
// environment: under a German locale strtod stops at the point of "0.5"), so a file reads the same on every
// system, and
// they leave every byte outside A–Z and 0–9 alone, so UTF-8 text passes through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ij-core/numeric.hpp"

namespace ij::core {

/// `c` with A–Z mapped to a–z; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with A–Z mapped to a–z ("Brain.NII.GZ" gives "brain.nii.gz").
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// True when `a` and `b` are equal once A–Z are folded to a–z.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

/// An unsigned decimal number: an optional "+", then one or more ASCII digits and nothing else ("+42" gives
/// 42). Nothing for an empty text, a sign alone, any other character (blanks included) or a value past
/// 2^64 − 1.
[[nodiscard]] constexpr std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto shifted = checked_mul(v, 10u);
    const auto next = shifted ? checked_add(*shifted, static_cast<std::uint64_t>(c - '0')) : std::nullopt;
    if (!next) return std::nullopt;
    v = *next;
  }
  return v;
}

/// Whether a decimal text may also spell an infinity or NaN.
enum class NonFinite : std::uint8_t {
  Refused,   ///< digits only: "inf" and "nan" are no numbers
  Accepted,  ///< also "inf", "infinity" and "nan" in any letter case, after the optional sign
};

/// A decimal real number as files and users write it, read alike under every locale: an optional sign,
/// digits with an optional point (a digit on at least one side: "5.", ".5"), then an optional exponent
/// ("e" or "E", an optional sign, digits). Rounded to the nearest double, as IEEE rounding does: a value
/// beyond the double range is an infinity of its sign ("1e400"), one below its smallest a zero. Nothing for
/// anything else (blanks, a comma, hexadecimal forms, a second sign).
[[nodiscard]] std::optional<double> parse_decimal_real(std::string_view text,
                                                       NonFinite non_finite = NonFinite::Refused);

}  // namespace ij::core
