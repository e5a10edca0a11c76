#pragma once
// Stacks built out of the planes of other stacks: concatenation, slice selection, RGB splits and
// flattening. Every result plane is produced on first access from a shared reference to its source.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/calibration.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/overlay.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// One plane of another stack, handed out as it is (no copy, not cached again).
class StackPlaneRef final : public core::PlaneProvider {
 public:
  StackPlaneRef(core::SharedStack source, std::uint64_t index) : source_(std::move(source)), index_(index) {}
  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  /// "plane {index + 1}".
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }
  [[nodiscard]] bool cacheable() const override { return false; }
  [[nodiscard]] core::SharedPlane resident_plane() const override { return source_->resident_plane(index_); }

 private:
  core::SharedStack source_;
  std::uint64_t index_;
};

/// One colour component (0 red, 1 green, 2 blue) of an RGB plane, as an 8-bit plane.
class RgbComponentPlane final : public core::PlaneProvider {
 public:
  RgbComponentPlane(core::SharedStack source, std::uint64_t index, std::uint8_t component)
      : source_(std::move(source)), index_(index), component_(component) {}
  /// Fails with "not an RGB plane" for a plane of another type.
  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  /// "{red|green|blue} of plane {index + 1}".
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }

 private:
  core::SharedStack source_;
  std::uint64_t index_;
  std::uint8_t component_;
};

/// A scale bar burned into flattened planes, with the calibration it measures in (pixels without).
struct FlattenOverlay {
  core::ScaleBar bar;
  std::optional<core::Calibration> calibration;
};

/// Slice z of frame t rendered to RGB as the document shows it: all active channels summed in composite
/// mode (C > 1), else `channel` through its display (the last display for a channel past the list).
class FlattenedRgbPlane final : public core::PlaneProvider {
 public:
  FlattenedRgbPlane(std::vector<core::ChannelDisplay> displays, std::optional<FlattenOverlay> overlay,
                    core::SharedStack source, std::uint64_t channel, std::uint64_t z, std::uint64_t t,
                    bool composite)
      : displays_(std::move(displays)),
        overlay_(std::move(overlay)),
        source_(std::move(source)),
        channel_(channel),
        z_(z),
        t_(t),
        composite_(composite) {}
  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  /// "RGB of z{z + 1} t{t + 1}".
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }

 private:
  std::vector<core::ChannelDisplay> displays_;
  std::optional<FlattenOverlay> overlay_;
  core::SharedStack source_;
  std::uint64_t channel_, z_, t_;
  bool composite_;
};

/// The slices of every stack one after another, in every frame. All stacks need the first one's width,
/// height, C, T and pixel type ("stacks must share size, type, channels and frames to concatenate");
/// at least one stack.
[[nodiscard]] std::expected<core::SharedStack, OpError> concatenate_stacks(
    std::span<const core::SharedStack> stacks);

/// The listed slices (0-based, in list order, repeats allowed) of every channel and frame. An empty list
/// or an index ≥ Z fails with "slice range outside 1–{Z}".
[[nodiscard]] std::expected<core::SharedStack, OpError> select_slices(
    const core::SharedStack& stack, std::span<const std::uint64_t> z_indices);

/// An RGB stack as 8-bit channels: source channel c gives channels 3c (red), 3c + 1 (green), 3c + 2
/// (blue). Other types fail with "RGB Stack needs an RGB image".
[[nodiscard]] std::expected<core::SharedStack, OpError> rgb_to_channel_stack(const core::SharedStack& stack);

/// One RGB plane per slice and frame rendered through `displays` (at least one), as `FlattenedRgbPlane`.
[[nodiscard]] std::expected<core::SharedStack, OpError> flatten_channels_to_rgb(
    const core::SharedStack& stack, std::span<const core::ChannelDisplay> displays, bool composite,
    std::uint64_t channel, const std::optional<FlattenOverlay>& overlay);

/// One XZ section (a row y of every slice) or YZ section (a column x), stretched to the reslice depth.
class ReslicedPlane final : public core::PlaneProvider {
 public:
  ReslicedPlane(core::SharedStack source, std::uint64_t c, std::uint64_t t, std::uint64_t position,
                double z_scale, bool axis_yz)
      : source_(std::move(source)), c_(c), t_(t), position_(position), z_scale_(z_scale), axis_yz_(axis_yz) {}
  /// The section read in tiles of at most 64 MiB, then resized to the depth (bilinear, height only).
  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  /// "reslice C{c} T{t} at {position}", 0-based.
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }

 private:
  core::SharedStack source_;
  std::uint64_t c_, t_, position_;
  double z_scale_;
  bool axis_yz_;
};

/// The output depth D = max(1, round(Z × z_scale)) of a reslice, after the checks every plane repeats:
/// "reslice source is empty", "reslice spacing must be positive and finite", "resliced plane exceeds
/// 256 MiB" (line length × max(Z, D) × 4 bytes, for every pixel type).
[[nodiscard]] std::expected<std::uint64_t, OpError> reslice_depth(std::uint64_t width, std::uint64_t height,
                                                                  std::uint64_t channels,
                                                                  std::uint64_t slices, std::uint64_t frames,
                                                                  bool axis_yz, double z_scale);

/// The stack turned on its side: plane (c, p, t) is the XZ section at row p (YZ: column p) of channel c and
/// frame t, slice 0 at the top, `z_scale` the slice height in pixels. Refuses a single slice ("Reslice
/// needs a Z-stack"), the `reslice_depth` cases and more than a million planes ("reslice exceeds one
/// million output planes"). Sections are read when first needed.
[[nodiscard]] std::expected<core::SharedStack, OpError> reslice_stack(const core::SharedStack& stack,
                                                                      bool axis_yz, double z_scale);

/// The first `max_slices` slices of channel 1, frame 1 laid out as tiles of one plane, left to right then
/// top to bottom, each scaled by `scale` (tiles truncated to whole pixels; averaged bilinear resize) and
/// separated by `border` pixels of white (255, 65535 or 1.0); cells without a slice stay 0. Fails with
/// "montage tiles would be empty" for no columns, rows or tile pixels, with "montage exceeds 256 MiB" past
/// the plane budget, and with the `StackError` of a slice that cannot be read.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> make_montage(const core::SharedStack& stack,
                                                                     std::uint64_t columns,
                                                                     std::uint64_t rows,
                                                                     std::uint64_t max_slices,
                                                                     std::uint64_t border, double scale);

}  // namespace ij::ops
