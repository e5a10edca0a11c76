#include "ij-core/calibration.hpp"

#include <array>

namespace ij::core {

namespace {

// The UTF-8 forms of the Unicode space characters (White_Space) that unit names are trimmed of.
constexpr std::array<std::string_view, 25> unicode_spaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The length of the space character at the start (or end) of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  for (std::string_view sp : unicode_spaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::string_view sp : unicode_spaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

}  // namespace

std::string normalize_unit(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  constexpr std::string_view micro_aliases[] = {"um", "\xCE\xBCm", "micron", "microns", "\\u00B5m"};
  for (std::string_view alias : micro_aliases)
    if (text == alias) return "\xC2\xB5m";
  return std::string(text);
}

}  // namespace ij::core
