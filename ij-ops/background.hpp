#pragma once
// Rolling-ball background subtraction: a grey-scale opening of the intensity surface by a ball, computed
// on a shrunk copy for large radii and interpolated back, then subtracted from the plane (or returned).
// All work is in 32-bit float; every step runs on the data-parallel pool and does not depend on the split.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// The options of background subtraction, in this order.
struct BackgroundOptions {
  double radius = 50;              ///< rolling-ball radius in pixels of the full-size image
  bool light_background = false;   ///< the background is lighter than the objects
  bool create_background = false;  ///< return the background instead of subtracting it
  bool presmooth = true;           ///< 3×3 mean of the working copy before shrinking and rolling
  friend bool operator==(const BackgroundOptions&, const BackgroundOptions&) = default;
};

/// The ball rolled over the (possibly shrunk) image.
struct RollingBall {
  std::uint64_t shrink_factor = 1;  ///< 1, 2, 4 or 8
  std::int64_t half_width = 1;      ///< h ≥ 1; the patch is (2h + 1) × (2h + 1)
  std::vector<float> heights;       ///< row-major; (i, j) is the surface height at offset (i − h, j − h)

  /// The ball for `radius` (shrink factor, arc trim and heights by the radius). Fails when the radius is
  /// not finite or the patch would exceed the working budget.
  [[nodiscard]] static std::expected<RollingBall, OpError> create(double radius);
  [[nodiscard]] std::uint64_t width() const noexcept {
    return static_cast<std::uint64_t>(2 * half_width + 1);
  }
};

/// Succeeds when the ball of `radius` and its ball-position grid over a width × height plane stay within
/// the working budget and the radius is finite; otherwise `Unsupported`, naming the radius and the plane.
[[nodiscard]] std::expected<void, OpError> check_background_radius(double radius, std::uint64_t width,
                                                                   std::uint64_t height);

/// Subtracts (or, with `create_background`, returns) the rolling-ball background of every channel of the
/// plane. Returns a plane of the same type and size; 8-bit, 16-bit and RGB results are floored after
/// adding 0.5 (or, for a light background, the top value plus 0.5) and clamped; float results are o − b
/// or b unchanged. Fails as `check_background_radius` does. Any thread.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> subtract_background_rolling_ball(
    const core::PlaneBuffer& plane, const BackgroundOptions& options);

/// The background of one working channel: negation for a light background, optional presmoothing,
/// shrinking, rolling, enlarging and negation back. Consumes the samples. Precondition: the ball passed
/// `check_background_radius` for this size.
[[nodiscard]] std::vector<float> roll_ball_over_plane(std::vector<float> samples, std::uint64_t width,
                                                      std::uint64_t height, const RollingBall& ball,
                                                      bool light_background, bool presmooth);

/// The opening of a width × height grid by the ball (minimum of sample minus ball over every ball
/// position, then the maximum of position plus ball over every sample); NaN samples are ignored.
[[nodiscard]] std::vector<float> roll_ball(std::span<const float> samples, std::uint64_t width,
                                           std::uint64_t height, const RollingBall& ball);

/// In place: the 3-tap running mean (× 0.33333334) along every row, then every column; a NaN mean is not
/// stored.
void presmooth_mean3x3(std::span<float> samples, std::uint64_t width, std::uint64_t height);

/// The ⌈width/s⌉ × ⌈height/s⌉ minima of s × s blocks (cut at the edges), NaNs skipped; an all-NaN block
/// gives the largest finite float.
[[nodiscard]] std::vector<float> shrink_by_minimum(std::span<const float> samples, std::uint64_t width,
                                                   std::uint64_t height, std::uint64_t s);

/// One axis of the enlargement: for each full-size coordinate, the shrunk index k and the weight of
/// sample k (sample k + 1 takes 1 − weight).
struct InterpolationTable {
  std::vector<std::uint64_t> index;
  std::vector<float> weight;
};
[[nodiscard]] InterpolationTable interpolation_table(std::uint64_t full_length, std::uint64_t shrunk_length,
                                                     std::uint64_t shrink_factor);

/// The shrunk background (⌈width/s⌉ × ⌈height/s⌉) interpolated to width × height, first along x, then y.
[[nodiscard]] std::vector<float> enlarge_background(std::span<const float> shrunk, std::uint64_t width,
                                                    std::uint64_t height, std::uint64_t s);

/// Writes the result of one channel into `out`: the input `original` minus the background (or the
/// background) rounded and clamped to 0..top for integer types (top 255 or 65535; 0 means a float plane,
/// where nothing is rounded).
void combine_with_background(std::span<const float> original, std::span<const float> background, double top,
                             bool light_background, bool create_background, std::span<float> out);

}  // namespace ij::ops
