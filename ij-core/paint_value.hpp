#pragma once
// The value that painting and filling write into one pixel, shared by the colour-table reverse lookup and
// the pixel writers of the operations library.

#include <cstdint>
#include <variant>

namespace ij::core {

/// One pixel value to write: a gray value for 8-bit, 16-bit and float planes, or a colour for RGB planes.
/// The writer converts it to the plane's type.
struct PaintValue {
  /// The gray value (in the plane's own value scale, not a display index).
  struct Gray {
    double value = 0.0;
    friend constexpr bool operator==(const Gray&, const Gray&) = default;
  };
  /// Red, green and blue bytes.
  struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
  };
  std::variant<Gray, Rgb> value;
  friend constexpr bool operator==(const PaintValue&, const PaintValue&) = default;
};

}  // namespace ij::core
