#pragma once

#include <cstdint>
#include <optional>

#include "ij-core/numeric.hpp"

namespace ij::core {

/// Plane position: channel c, slice z, frame t.
struct PlanePosition {
  std::uint64_t c = 0;
  std::uint64_t z = 0;
  std::uint64_t t = 0;
  friend constexpr bool operator==(const PlanePosition&, const PlanePosition&) = default;
};

/// The shape of a stack: width, height, channels (C), slices (Z), frames (T). Planes are laid out with the
/// channel fastest, then the slice, then the frame: index = c + C·(z + Z·t).
struct StackDims {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint64_t slices = 0;
  std::uint64_t frames = 0;

  /// C·Z·T, or nothing when the product overflows 64 bits.
  [[nodiscard]] constexpr std::optional<std::uint64_t> plane_count() const noexcept {
    return checked_product({channels, slices, frames});
  }
  /// c + C·(z + Z·t). Precondition: the position is inside the stack (so the index cannot overflow).
  [[nodiscard]] constexpr std::uint64_t plane_index(std::uint64_t c, std::uint64_t z,
                                                    std::uint64_t t) const noexcept {
    return c + channels * (z + slices * t);
  }
  /// The inverse of `plane_index`. Precondition: C ≥ 1 and Z ≥ 1.
  [[nodiscard]] constexpr PlanePosition position(std::uint64_t index) const noexcept {
    return {index % channels, (index / channels) % slices, index / (channels * slices)};
  }
  [[nodiscard]] constexpr bool contains(std::uint64_t c, std::uint64_t z, std::uint64_t t) const noexcept {
    return c < channels && z < slices && t < frames;
  }
  friend constexpr bool operator==(const StackDims&, const StackDims&) = default;
};

}  // namespace ij::core
