#pragma once
// Geometric operations on one plane (resize, rotate, translate, canvas) with the sampling kernels they
// share, and the transform of a region's outline. Planes are sampled channel by channel in 64-bit floating
// point (one channel for gray planes, red, green and blue for RGB) and the results are rounded and clamped
// back into the input's pixel type: ⌊v + 0.5⌋ limited to the type's range for integer types (NaN gives 0),
// the nearest single-precision value for float planes. Positions outside the input read 0.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/roi.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// How a geometric operation reads between pixels.
enum class Interpolation : std::uint8_t { None = 0, Bilinear = 1, Bicubic = 2 };

/// The axis along which `downsample_axis` reduces.
enum class Axis : std::uint8_t { X = 0, Y = 1 };

/// One channel of a plane: width × height samples, row-major, sample (x, y) at y × width + x.
struct ChannelGrid {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<double> samples;

  [[nodiscard]] double at(std::uint64_t x, std::uint64_t y) const noexcept { return samples[y * width + x]; }
};

// Every function below is a pure function of its arguments; any thread may call it. The plane operations
// compute their output rows on the data-parallel pool; results do not depend on how rows are split.

/// The plane's samples as grids: one for gray planes (values converted exactly), three for RGB (red,
/// green, blue components).
[[nodiscard]] std::vector<ChannelGrid> plane_to_channels(const core::PlaneBuffer& plane);

/// A width × height plane of `type` from its grids (one, or three for RGB), rounded and clamped as the
/// header says. Fails with `Incompatible` when the grid count or a grid's size does not fit.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> channels_to_plane(core::PixelType type,
                                                                          std::uint64_t width,
                                                                          std::uint64_t height,
                                                                          std::span<const ChannelGrid> grids);

/// Bilinear value at (x, y), for a position inside [0, width − 1] × [0, height − 1] (negative
/// coordinates read as column or row 0). Precondition: the grid is not empty.
[[nodiscard]] double sample_bilinear(const ChannelGrid& grid, double x, double y) noexcept;

/// Cubic convolution (a = −0.5) at (x, y) over the 4 × 4 neighbourhood; within a pixel of the edge the
/// bilinear value of the clamped position; 0 further out.
[[nodiscard]] double sample_bicubic(const ChannelGrid& grid, double x, double y) noexcept;

/// The grid resampled to new_width × new_height by mapping destination positions back into the source
/// (centres aligned; with interpolation a quarter-pixel shift on each axis that changes size). The same
/// size returns a copy.
[[nodiscard]] ChannelGrid resample_channel(const ChannelGrid& grid, std::uint64_t new_width,
                                           std::uint64_t new_height, Interpolation interp);

/// Reduces single-precision samples (width × height, row-major) along `axis` to `new_length` (smaller
/// than the current length) by a weighted mean whose kernel width follows `interp` (1, 2 or 4
/// destination pixels); edge samples repeat. Returns the reduced samples, row-major.
[[nodiscard]] core::Samples<float> downsample_axis(std::span<const float> samples, std::uint64_t width,
                                                   std::uint64_t height, std::uint64_t new_length, Axis axis,
                                                   Interpolation interp);

/// The plane resampled to width × height. With `average` and a target smaller on some axis, each
/// shrinking axis is reduced by `downsample_axis` (x first), and a growing axis is then resampled.
/// Fails with `Unsupported` when the result would pass the 256 MiB plane limit. A size of 0 gives an
/// empty plane.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> resize_plane(const core::PlaneBuffer& plane,
                                                                     std::uint64_t width,
                                                                     std::uint64_t height,
                                                                     Interpolation interp, bool average);

/// The plane rotated by `angle_degrees` about its centre ((W − 1) / 2, (H − 1) / 2), same size; a positive
/// angle turns the content clockwise as displayed. Corners that leave the plane are lost and uncovered
/// areas are 0. Fails with `Unsupported` when the angle is not finite.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> rotate_plane(const core::PlaneBuffer& plane,
                                                                     Interpolation interp,
                                                                     double angle_degrees);

/// The plane shifted by (dx, dy) pixels, same size. Whole shifts, and every shift with `None`, move by the
/// offsets truncated toward zero. Fails with `Unsupported` when an offset is not finite.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> translate_plane(const core::PlaneBuffer& plane,
                                                                        Interpolation interp, double dx,
                                                                        double dy);

/// A width × height canvas of zeros with the plane's top-left pixel placed at (x, y); positions may be
/// negative or beyond the canvas, which crops the plane. Fails with `Unsupported` when the canvas would
/// pass the 256 MiB plane limit.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> canvas_plane(const core::PlaneBuffer& plane,
                                                                     std::uint64_t width,
                                                                     std::uint64_t height, std::int64_t x,
                                                                     std::int64_t y);

/// "Use finite values, positive scales up to 1000, and offsets within ±1 billion pixels."
[[nodiscard]] OpError roi_transform_parameters_error();
/// "The selection is empty."
[[nodiscard]] OpError empty_selection_error();

/// The region scaled by (scale_x, scale_y) about the centre of its bounding box, rotated by
/// `angle_degrees` (clockwise as displayed) about the same centre, then moved by (dx, dy) pixels. The
/// identity returns the region unchanged; any other transform turns rectangles into 4-point polygons and
/// ovals into freehand polygons of 64 to 8192 points. Fails with `InvalidSelection`: the parameter text
/// for non-finite values, scales outside (0, 1000] or offsets beyond ±1e9, the empty-selection text
/// when the bounding box is not finite.
[[nodiscard]] std::expected<core::RoiShape, OpError> transform_roi(const core::RoiShape& roi,
                                                                   double angle_degrees, double scale_x,
                                                                   double scale_y, double dx, double dy);

}  // namespace ij::ops
