#pragma once
// Neighbourhood filters: the fixed 3×3 filters (Smooth, Sharpen, Find Edges), the separable Gaussian blur
// and the unsharp combination, and the rank filters over a circular neighbourhood (median, mean, minimum,
// maximum, variance). Every filter works on 32-bit float working planes (one per gray plane, three for
// RGB); pixels beyond the plane repeat the nearest edge pixel. All loops run on the data-parallel pool and
// their results do not depend on how the rows are split.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// The neighbourhood filters, in the order of the filter variants of an operation (the code is the
/// variant's position).
enum class FilterKind : std::uint8_t {
  Smooth = 0,
  Sharpen = 1,
  FindEdges = 2,
  Gaussian = 3,
  Median = 4,
  Mean = 5,
  Min = 6,
  Max = 7,
  Variance = 8,
};

/// The rank statistics, in the order of the rank filter variants.
enum class RankKind : std::uint8_t { Median = 0, Mean = 1, Min = 2, Max = 3, Variance = 4 };

/// Accuracy of the Gaussian kernel for 8-bit, 16-bit and RGB planes, for 32-bit float planes, and for the
/// unsharp mask of any type.
inline constexpr double gaussian_accuracy_integer = 0.002;
inline constexpr double gaussian_accuracy_float = 0.0002;
inline constexpr double gaussian_accuracy_unsharp = 0.01;

/// Filters one plane: `value` is the Gaussian's sigma or the rank filters' radius in pixels (ignored by
/// the fixed filters). Returns a plane of the same type and size. 8-bit, 16-bit and RGB results are
/// rounded halves away from zero (Find Edges: floored) and clamped to the type's range, NaN giving 0;
/// float results are stored unchanged. The only failure is a rank radius too large for the working
/// budget (`check_rank_radius`): an `Unsupported` error whose text the caller shows unchanged. Any thread.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> filter_plane(const core::PlaneBuffer& plane,
                                                                     FilterKind filter, double value);

/// Filters one working plane (width × height values, row-major) with the Gaussian `accuracy` given;
/// `integer_median` selects the histogram median (integer data 0..65535) over the selection median.
/// Fails like `filter_plane`.
[[nodiscard]] std::expected<std::vector<float>, OpError> filter_float_plane(
    FilterKind filter, std::span<const float> data, std::uint64_t width, std::uint64_t height, double value,
    double accuracy, bool integer_median);

/// The plane enlarged by r pixels on every side, each outside pixel taking the value of the nearest
/// plane pixel. Precondition: data has width × height values, both at least 1, and the padded size fits.
[[nodiscard]] std::vector<float> pad_replicate(std::span<const float> data, std::uint64_t width,
                                               std::uint64_t height, std::uint64_t r);

/// The normalized half kernel of a Gaussian of standard deviation `sigma` for a line of `length`
/// pixels: k[0] is the centre weight, k[j] the weight of each pixel at distance j. The kernel ends where
/// the weights fall below `accuracy` (with a parabolic tail reaching zero there) and is cut at
/// max(length, 50) weights; a cut kernel sums to less than one.
[[nodiscard]] std::vector<float> make_gaussian_kernel(std::uint64_t length, double sigma, double accuracy);

/// The separable Gaussian blur of a width × height working plane (sigma below 0.01, or NaN, is 0.01).
[[nodiscard]] std::vector<float> gaussian_blur(std::span<const float> data, std::uint64_t width,
                                               std::uint64_t height, double sigma, double accuracy);

/// The unsharp combination (source − blurred·weight) / (1 − weight), element by element in 32-bit float.
/// Fails when the weight is not finite or not below 1 (the division would be by zero or flip the sign),
/// or when the lists differ in length.
[[nodiscard]] std::expected<std::vector<float>, OpError> unsharp_combine(std::span<const float> source,
                                                                         std::span<const float> blurred,
                                                                         float weight);

/// kRadius of the circular neighbourhood of `radius` (its half height), computed without building it;
/// saturates at the largest 64-bit value for radii too large to represent.
[[nodiscard]] std::uint64_t circle_kernel_radius(double radius) noexcept;

/// The largest kRadius whose half-width list is built (a radius of about a million pixels).
inline constexpr std::uint64_t max_circle_kernel_radius = 1u << 20;

/// The half-widths w(−kRadius) … w(kRadius) of the rows of the circular neighbourhood of `radius` (radius
/// below 0.5 or NaN is 0.5; 1.5 ≤ r < 1.75 and 2.5 ≤ r < 2.85 have their own shapes). Fails when kRadius
/// exceeds `max_circle_kernel_radius`.
[[nodiscard]] std::expected<std::vector<std::int64_t>, OpError> circle_row_half_widths(double radius);

/// Succeeds when the rank neighbourhood of `radius`, padded around a width × height plane, stays within
/// the working budget (the padding of 32-bit values at most `max_work_buffer_bytes`). The text says the
/// radius, the plane and the limit.
[[nodiscard]] std::expected<void, OpError> check_rank_radius(double radius, std::uint64_t width,
                                                             std::uint64_t height);

/// The rank filter of `kind` over the circular neighbourhood of `radius`. The median ranks values by the
/// IEEE total order (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN) and returns the middle one; Min and Max
/// ignore NaNs (a neighbourhood of NaNs gives +∞, respectively −∞); Mean and Variance (population) come
/// from 64-bit running sums per row. Fails like `check_rank_radius`.
[[nodiscard]] std::expected<std::vector<float>, OpError> rank_filter(std::span<const float> data,
                                                                     std::uint64_t width,
                                                                     std::uint64_t height, RankKind kind,
                                                                     double radius);

/// The median over the circular neighbourhood of `radius` by a sliding histogram, for integer data: each
/// value enters as clamp(v, 0, 65535) truncated. Equals `rank_filter` in median mode on such data. The
/// histogram spans only the plane's value range, so small planes and narrow ranges cost little. Fails
/// like `check_rank_radius`.
[[nodiscard]] std::expected<std::vector<float>, OpError> sliding_histogram_median(std::span<const float> data,
                                                                                  std::uint64_t width,
                                                                                  std::uint64_t height,
                                                                                  double radius);

}  // namespace ij::ops
