/*
 * Trims a unit name and rewrites it only when the whole remaining text equals a listed alias, so
 * "10 um" stays.
 */
#include "ij-core/calibration.hpp"

#include <array>

#include "ij-core/utf8.hpp"

namespace ij::core {

std::string normalize_unit(std::string_view text) {
  text = trim_unicode_space(text);
  constexpr std::string_view micro_aliases[] = {"um", "\xCE\xBCm", "micron", "microns", "\\u00B5m"};
  for (std::string_view alias : micro_aliases)
    if (text == alias) return "\xC2\xB5m";
  return std::string(text);
}

}  // namespace ij::core
