#pragma once
// Binary morphology on 8-bit masks: every non-zero pixel is foreground, and results hold only 0 and 255.

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// The binary operations. The first four run `iterations` neighbour-count passes with threshold `count`.
struct BinaryOp {
  struct Erode {
    std::uint64_t iterations = 1, count = 1;
    friend bool operator==(const Erode&, const Erode&) = default;
  };
  struct Dilate {
    std::uint64_t iterations = 1, count = 1;
    friend bool operator==(const Dilate&, const Dilate&) = default;
  };
  struct Open {
    std::uint64_t iterations = 1, count = 1;
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Close {
    std::uint64_t iterations = 1, count = 1;
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct Outline {
    friend bool operator==(const Outline&, const Outline&) = default;
  };
  struct FillHoles {
    friend bool operator==(const FillHoles&, const FillHoles&) = default;
  };
  struct Skeletonize {
    friend bool operator==(const Skeletonize&, const Skeletonize&) = default;
  };
  struct Watershed {
    friend bool operator==(const Watershed&, const Watershed&) = default;
  };

  std::variant<Erode, Dilate, Open, Close, Outline, FillHoles, Skeletonize, Watershed> value;
  friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
};

/// "binary ops need an 8-bit mask, not {display name of the type}"
[[nodiscard]] OpError not_binary_error(core::PixelType type);

/// The operation on an 8-bit plane read as a mask (non-zero is foreground); a new 8-bit plane of the same
/// size holding 0 and 255. Erosion and dilation change a pixel when at least `count` of its 8 neighbours
/// hold the target value (outside the plane reads background); opening and closing run all their
/// erosions before all their dilations (or the reverse). Outline keeps the inner boundary, FillHoles
/// fills background not 4-connected to the border, Skeletonize thins to one-pixel lines, Watershed cuts
/// touching particles apart. Fails with `NotBinary` for other pixel types. Passes of erosion, dilation
/// and outline and the thinning passes run rows on the data-parallel pool; results do not depend on the
/// split. Any thread.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> binary_plane(const core::PlaneBuffer& plane,
                                                                     const BinaryOp& operation);

/// A (width + 2) × (height + 2) copy of the mask with a border of 0.
[[nodiscard]] std::vector<std::uint8_t> padded_snapshot(std::span<const std::uint8_t> mask,
                                                        std::uint64_t width, std::uint64_t height);

/// One erosion (value 0) or dilation (value 255) pass in place: a pixel that is not `value` becomes
/// `value` when at least `count` of its 8 neighbours (outside reading 0) are `value`.
void neighbour_count_pass(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height,
                          std::uint64_t count, std::uint8_t value);

/// The thinning tables: entries 1 remove on even passes, 2 on odd passes, 3 on both.
[[nodiscard]] std::span<const std::uint8_t, 256> skeleton_table() noexcept;
[[nodiscard]] std::span<const std::uint8_t, 256> skeleton_table_final() noexcept;

/// One thinning pass over a zero-bordered buffer of padded_width × padded_height, in place: every
/// non-zero interior pixel whose neighbourhood code (upper-left 1, upper 2, upper-right 4, right 8,
/// lower-right 16, lower 32, lower-left 64, left 128, read before the pass) has a table entry that removes
/// on this pass's parity becomes 0. Returns how many pixels were removed.
std::uint64_t thinning_pass(std::span<std::uint8_t> padded, std::uint64_t padded_width,
                            std::uint64_t padded_height, std::uint64_t pass,
                            std::span<const std::uint8_t, 256> table);

}  // namespace ij::ops
