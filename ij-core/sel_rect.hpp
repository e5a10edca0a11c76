#pragma once

#include <cstdint>

namespace ij::core {

/// A rectangle of pixels: left column x, top row y, width w and height h, all unsigned.
struct SelRect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  friend constexpr bool operator==(const SelRect&, const SelRect&) = default;
};

}  // namespace ij::core
