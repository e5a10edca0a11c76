#pragma once
// The operation model: every change the processing library makes to pixels is one `Operation` value, and
// every such change reaches a plane through `apply_operation`. Operations are plain data (copying one copies
// its lists and region deeply); they are stored in lazily computed planes and printed into plane
// descriptions. One table of rows, one per variant, says for each operation its name, class, how it treats
// each pixel type, its output shape and the function that produces its planes; the dispatcher, the scope
// checks and the lazy planes all read it.
//
// A row without a producer would be refused with `Unsupported` ("{name} is not available in this build"),
// never answered with a faked result; every operation of this build has one.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/dims.hpp"
#include "ij-core/paint_value.hpp"
#include "ij-core/roi.hpp"
#include "ij-core/stack.hpp"
#include "ij-core/stack_error.hpp"
#include "ij-ops/background.hpp"
#include "ij-ops/binary.hpp"
#include "ij-ops/geometry.hpp"
#include "ij-ops/math.hpp"
#include "ij-ops/op_error.hpp"
#include "ij-ops/paint.hpp"

namespace ij::ops {

/// The neighbourhood filters, in variant order.
struct FilterOp {
  struct Smooth {
    friend bool operator==(Smooth, Smooth) = default;
  };
  struct Sharpen {
    friend bool operator==(Sharpen, Sharpen) = default;
  };
  struct FindEdges {
    friend bool operator==(FindEdges, FindEdges) = default;
  };
  struct Gaussian {
    double sigma;
    friend bool operator==(Gaussian, Gaussian) = default;
  };
  struct Median {
    double radius;
    friend bool operator==(Median, Median) = default;
  };
  struct Mean {
    double radius;
    friend bool operator==(Mean, Mean) = default;
  };
  struct Min {
    double radius;
    friend bool operator==(Min, Min) = default;
  };
  struct Max {
    double radius;
    friend bool operator==(Max, Max) = default;
  };
  struct Variance {
    double radius;
    friend bool operator==(Variance, Variance) = default;
  };
  std::variant<Smooth, Sharpen, FindEdges, Gaussian, Median, Mean, Min, Max, Variance> value;
  friend bool operator==(const FilterOp&, const FilterOp&) = default;
};

struct Operation;

/// Width and height of a plane.
struct PlaneSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend constexpr bool operator==(PlaneSize, PlaneSize) = default;
};

/// One change to pixels: a tagged union whose variant index is the operation's tag (0–27).
struct Operation {
  struct Crop {
    std::uint64_t x, y, w, h;
    friend bool operator==(Crop, Crop) = default;
  };
  struct FlipH {
    friend bool operator==(FlipH, FlipH) = default;
  };
  struct FlipV {
    friend bool operator==(FlipV, FlipV) = default;
  };
  struct Rot90Cw {
    friend bool operator==(Rot90Cw, Rot90Cw) = default;
  };
  struct Rot90Ccw {
    friend bool operator==(Rot90Ccw, Rot90Ccw) = default;
  };
  struct ConvertU8 {
    double min, max;
    friend bool operator==(ConvertU8, ConvertU8) = default;
  };
  struct ConvertU16 {
    double min, max;
    friend bool operator==(ConvertU16, ConvertU16) = default;
  };
  struct ConvertF32 {
    friend bool operator==(ConvertF32, ConvertF32) = default;
  };
  struct Threshold {
    double lo, hi;
    friend bool operator==(Threshold, Threshold) = default;
  };
  struct ApplyRange {
    double min, max;
    friend bool operator==(ApplyRange, ApplyRange) = default;
  };
  struct SubtractBackground {
    BackgroundOptions options;
    friend bool operator==(const SubtractBackground&, const SubtractBackground&) = default;
  };
  struct Resize {
    std::uint64_t w, h;
    Interpolation interp;
    bool average;
    friend bool operator==(Resize, Resize) = default;
  };
  struct Rotate {
    double angle;  ///< degrees
    Interpolation interp;
    friend bool operator==(Rotate, Rotate) = default;
  };
  struct Translate {
    double dx, dy;
    Interpolation interp;
    friend bool operator==(Translate, Translate) = default;
  };
  struct Canvas {
    std::uint64_t w, h;
    std::int64_t x, y;
    friend bool operator==(Canvas, Canvas) = default;
  };
  /// The members in order; each sees the previous member's result.
  struct Chain {
    std::vector<Operation> operations;
    friend bool operator==(const Chain&, const Chain&);
  };
  struct Unsharp {
    double sigma, weight;
    friend bool operator==(Unsharp, Unsharp) = default;
  };
  struct Convolve {
    std::vector<float> kernel;  ///< row-major, kw × kh values
    std::uint64_t kw, kh;
    bool normalize;
    friend bool operator==(const Convolve&, const Convolve&) = default;
  };
  struct Outliers {
    double radius, threshold;
    bool bright;
    friend bool operator==(Outliers, Outliers) = default;
  };
  struct RemoveNans {
    double radius;
    friend bool operator==(RemoveNans, RemoveNans) = default;
  };
  struct Normalize {
    double saturated;  ///< percent
    friend bool operator==(Normalize, Normalize) = default;
  };
  struct Equalize {
    friend bool operator==(Equalize, Equalize) = default;
  };
  struct Noise {
    double sd;
    std::uint64_t seed;
    friend bool operator==(Noise, Noise) = default;
  };
  struct SaltPepper {
    double fraction;
    std::uint64_t seed;
    friend bool operator==(SaltPepper, SaltPepper) = default;
  };
  struct Filter {
    FilterOp op;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  struct Math {
    MathOp op;
    friend bool operator==(const Math&, const Math&) = default;
  };
  struct Paint {
    std::optional<core::RoiShape> roi;
    core::PaintValue value;
    PaintMode mode;
    friend bool operator==(const Paint&, const Paint&) = default;
  };
  struct Binary {
    BinaryOp op;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  using Variant = std::variant<Crop, FlipH, FlipV, Rot90Cw, Rot90Ccw, ConvertU8, ConvertU16, ConvertF32,
                               Threshold, ApplyRange, SubtractBackground, Resize, Rotate, Translate, Canvas,
                               Chain, Unsharp, Convolve, Outliers, RemoveNans, Normalize, Equalize, Noise,
                               SaltPepper, Filter, Math, Paint, Binary>;
  Variant value;

  /// The tag byte: the variant's position, 0–27.
  [[nodiscard]] std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  /// The size this operation gives a width × height plane, without running it. `Crop` gives (w, h);
  /// quarter turns swap; `Resize` and `Canvas` give (w, h); `Chain` folds its members; others keep it.
  [[nodiscard]] PlaneSize output_size(std::uint64_t width, std::uint64_t height) const;
  /// The pixel type this operation gives a plane of `type`: 8-bit for `ConvertU8` and `Threshold`, 16-bit
  /// for `ConvertU16`, float for `ConvertF32`, `Chain` folds its members, others keep the type.
  [[nodiscard]] core::PixelType output_pixel_type(core::PixelType type) const;
  /// The textual form used in plane descriptions, e.g. "Crop { x: 1, y: 2, w: 3, h: 4 }", "FlipH",
  /// "Filter(Gaussian { sigma: 2.0 })", "Chain([FlipH, Rot90Cw])". Floats print with the fewest digits
  /// that read back to the same value: plain with a fractional digit for 0.0001 ≤ |v| < 1e16 and zero,
  /// exponent form otherwise (1e-5, 2.5e20).
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Operation&, const Operation&) = default;
};

/// The classes the scope checks use.
enum class OperationClass : std::uint8_t {
  GeometryOrType,    ///< changes size or pixel type (also every `Chain`): whole stack, every plane
  SelectionCapable,  ///< may be limited to a selection
  FullImageOnly,     ///< neither: whole planes only
};

/// How an operation treats one pixel type.
enum class TypeHandling : std::uint8_t {
  Direct,         ///< works on the typed pixels
  FloatChannels,  ///< through the float-channel pipeline
  Copy,           ///< returns an unchanged copy
  OwnRules,       ///< the operation's module decides per type
};

/// One row of the operation table.
struct OperationRow {
  std::string_view name;  ///< the variant name, as it starts the textual form
  OperationClass op_class;
  bool range_changing;                   ///< a full-image result gets new default display ranges
  std::array<TypeHandling, 4> handling;  ///< indexed by `PixelType` code: 8-bit, 16-bit, float, RGB
  /// Checks the parameters against the plane before anything is computed; null when there is nothing to
  /// check.
  std::expected<void, OpError> (*check)(const Operation&, const core::PlaneBuffer&);
  /// Produces the plane; null while the operation's module is not part of this build.
  std::expected<core::PlaneBuffer, OpError> (*produce)(const Operation&, const core::PlaneBuffer&,
                                                       std::uint64_t plane_index);
};

/// The table, indexed by tag.
[[nodiscard]] std::span<const OperationRow> operation_rows() noexcept;
/// The row of `op`'s variant.
[[nodiscard]] const OperationRow& operation_row(const Operation& op) noexcept;

/// Applies `op` to `plane` (never changed) and returns a new plane that obeys `output_size` and
/// `output_pixel_type`. `plane_index` (c + C·(z + Z·t)) only seeds the random operations and is passed
/// unchanged to the members of a `Chain`. Errors: `Unsupported` "crop rectangle out of bounds" for a crop
/// (nested or not) that does not lie inside the plane it reaches, `InvalidKernel` for a malformed
/// `Convolve` kernel, `Unsupported` for operations without a producer in this build, and the errors of
/// the operation's module. Any thread, concurrently; inner loops run on the data-parallel pool.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> apply_operation(const Operation& op,
                                                                        const core::PlaneBuffer& plane,
                                                                        std::uint64_t plane_index);

/// The float channels of a plane for the float-channel pipeline: one row-major list of width × height
/// values for a gray plane (raw values, converted exactly), three (R, G, B as 0–255) for an RGB plane.
struct FloatChannels {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::vector<float>> channels;
};

/// Splits `plane` into its float channels; no scaling. Rows in parallel.
[[nodiscard]] FloatChannels split_float_channels(const core::PlaneBuffer& plane);
/// Merges channels back into a plane of `type` (the type they were split from): integer types take
/// clamp(v + 0.5, 0, max) truncated with NaN giving 0, float takes channel 0 as it is, RGB takes channels
/// 0, 1, 2. Precondition: the channel count and sizes are those `split_float_channels` gives for `type`.
[[nodiscard]] core::PlaneBuffer merge_float_channels(const FloatChannels& channels, core::PixelType type);

// ---- Operations over stacks ----------------------------------------------------------------------------

/// Half-open range of 0-based indices start ≤ i < end.
struct IndexRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  [[nodiscard]] constexpr bool contains(std::uint64_t i) const noexcept { return i >= start && i < end; }
  [[nodiscard]] constexpr std::uint64_t length() const noexcept { return end > start ? end - start : 0; }
  friend constexpr bool operator==(IndexRange, IndexRange) = default;
};

/// What an operation (or a measurement) covers: an area (absent: the full image) and the channels,
/// slices and frames.
struct ProcessScope {
  std::optional<core::RoiShape> selection;
  IndexRange channels;
  IndexRange slices;
  IndexRange frames;

  /// The whole image of `dims`: no selection, every channel, slice and frame.
  [[nodiscard]] static ProcessScope full(const core::StackDims& dims);
};

/// Checks the ranges against C, Z and T ("Scope is outside the image dimensions") and that a selection
/// rasterises to at least one pixel of a width × height plane ("Select an area containing image pixels").
/// Errors are `Unsupported`. Pure; any thread.
[[nodiscard]] std::expected<void, OpError> validate_scope(const ProcessScope& scope,
                                                          const core::StackDims& dims);

/// `validate_scope`, then one operation per channel ("One operation per channel is required"), geometry and
/// pixel-type changes only over the full image and every plane ("Geometry and pixel-type changes require
/// the full image and every plane"), and with a selection only operations usable inside one ("This
/// operation supports full images only; selection processing is unavailable"). Errors are `Unsupported`.
[[nodiscard]] std::expected<void, OpError> validate_channel_operations(const ProcessScope& scope,
                                                                       const core::StackDims& dims,
                                                                       std::span<const Operation> operations);

/// Each operation moved into its own shared box, in order.
[[nodiscard]] std::vector<std::shared_ptr<const Operation>> share_operations(
    std::vector<Operation> operations);

/// A new stack of the same C, Z, T whose plane i is channel (i mod C)'s operation applied to source plane i,
/// computed on first access (`LazyOpPlane`). Refuses, before any plane is built, with `Unsupported`: a list
/// whose length is not C ("{} ops for {} channels"), a top-level `Crop` outside the stack's planes ("crop
/// rectangle out of bounds") and operations that disagree on output size or type ("per-channel ops
/// disagree on output shape"); a stack error of building the result is `Stack`. Computes no pixel.
[[nodiscard]] std::expected<core::SharedStack, OpError> apply_channel_operations(
    const core::SharedStack& stack, std::vector<Operation> operations);

/// `apply_channel_operations` with C copies of `op`.
[[nodiscard]] std::expected<core::SharedStack, OpError> apply_operation_per_channel(
    const core::SharedStack& stack, const Operation& op);

/// One plane computed from its source plane on first access. Its load error texts are the source plane's
/// stack error text or the operation's `OpError` text; its description is the operation's textual form,
/// " of plane " and index + 1. Any thread, concurrently.
class LazyOpPlane final : public core::PlaneProvider {
 public:
  LazyOpPlane(core::SharedStack source, std::shared_ptr<const Operation> operation, std::uint64_t index)
      : source_(std::move(source)), operation_(std::move(operation)), index_(index) {}

  [[nodiscard]] std::expected<core::SharedPlane, std::string> load() const override;
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }
  [[nodiscard]] bool cacheable() const override { return true; }

 private:
  core::SharedStack source_;
  std::shared_ptr<const Operation> operation_;
  std::uint64_t index_;
};

}  // namespace ij::ops
