#pragma once
// Test helpers of the label-drawing tests: the packaged DejaVu fonts and an image to draw into.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ij-core/label_font.hpp"

namespace ij::core::testing {

inline constexpr std::string_view dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr std::string_view dejavu_regular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

/// DejaVu Sans Bold, loaded; a missing font fails the test.
inline std::shared_ptr<const LabelFont> bold() {
  const std::string_view paths[] = {dejavu_bold};
  auto font = load_label_font(paths);
  EXPECT_TRUE(font) << "fonts-dejavu-core is a build dependency";
  return font;
}

/// Interleaved 8-bit samples, `bpp` per pixel, in rows of `width` pixels.
struct Image {
  std::uint64_t width, height, bpp;
  std::vector<std::uint8_t> bytes;
  Image(std::uint64_t w, std::uint64_t h, std::uint64_t b, std::uint8_t fill = 0)
      : width(w), height(h), bpp(b), bytes(w * h * b, fill) {}
  [[nodiscard]] const std::uint8_t* at(std::uint64_t x, std::uint64_t y) const {
    return bytes.data() + (y * width + x) * bpp;
  }
};

}  // namespace ij::core::testing
