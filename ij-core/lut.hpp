#pragma once
// Lookup tables: a name and 256 red-green-blue entries that turn display indices into colours. The twelve
// built-in tables are computed here from their defining rules (ramps, control points, a hue wheel) once per
// process; tables read from files keep their entries and take the name of the built-in table they equal.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ij-core/buffer.hpp"
#include "ij-core/paint_value.hpp"

namespace ij::core {

/// The 256 entries of a table; entry i is the colour of display index i.
using LutEntries = std::array<Rgb8, 256>;

/// A colour-ramp mask: bit 0 red, bit 8 green, bit 16 blue.
inline constexpr std::uint32_t lut_mask_red = 0x000001;
inline constexpr std::uint32_t lut_mask_green = 0x000100;
inline constexpr std::uint32_t lut_mask_blue = 0x010000;

/// A plain value: the table's name (a built-in name or "Custom") and exactly 256 entries. Thread-safe to
/// read from any thread.
struct Lut {
  std::string name;
  LutEntries entries{};
  friend bool operator==(const Lut&, const Lut&) = default;

  /// "Grays": entry i = (i, i, i).
  [[nodiscard]] static Lut grays();
  /// "Inverted": entry i = (255 − i, 255 − i, 255 − i).
  [[nodiscard]] static Lut inverted();
  /// A colour ramp named `name`: entry i has i in every component whose mask bit is set, 0 elsewhere.
  [[nodiscard]] static Lut from_color(std::string name, std::uint32_t mask);
  /// The built-in table whose name equals `name` byte for byte (no case folding, no trimming); nothing
  /// for any other text, "Custom" included. Names: Grays, Inverted, Fire, Ice, Spectrum, HiLo, Red, Green,
  /// Blue, Cyan, Magenta, Yellow.
  [[nodiscard]] static std::optional<Lut> by_name(std::string_view name);
  /// A table over entries decoded from a file: nothing unless there are exactly 256; named after the first
  /// built-in table (in the order above) with identical entries, else "Custom". Entries are kept unchanged.
  [[nodiscard]] static std::optional<Lut> from_entries(std::span<const Rgb8> entries);
  /// The default table of channel `c` of a multi-channel image without tables of its own, by c modulo 7:
  /// Red, Green, Blue, Grays, Cyan, Magenta, Yellow.
  [[nodiscard]] static Lut for_channel(std::uint64_t c);
  /// The value that painting with colour (r, g, b) writes into a plane of `type` shown through `entries`
  /// and the display range [min, max]: the colour itself for RGB planes; otherwise the lowest index of the
  /// nearest entry (squared RGB distance), as such for 8-bit planes and mapped through the display range
  /// for 16-bit (truncated) and float (rounded to single precision) planes. A range of exactly [0, 0] keeps
  /// the index; pure black at index 0 with min > 0 gives 0.
  [[nodiscard]] static PaintValue value_for_color(Rgb8 color, PixelType type, const LutEntries& entries,
                                                  double min, double max);
};

/// The 256 entries interpolated from 32 control points per component: x = i/8, linear between points
/// ⌊x⌋ and min(⌊x⌋, 30) + 1, clamped to [0, 255] and truncated.
[[nodiscard]] LutEntries interpolate_lut(const std::array<std::uint8_t, 32>& red,
                                         const std::array<std::uint8_t, 32>& green,
                                         const std::array<std::uint8_t, 32>& blue);

/// The twelve built-in tables in canonical order, computed once (thread-safe) and kept for the process.
[[nodiscard]] std::span<const Lut> builtin_luts();

}  // namespace ij::core
