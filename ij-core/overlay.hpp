#pragma once
// The scale bar drawn over an image and burnt into exported views: a horizontal bar of a calibrated length
// with an optional label above it (e.g. "50 µm"), anchored in one corner. The canvas overlay measures it
// (`measure_scale_bar`) and draws with the UI toolkit; exports burn it into RGB or RGBA pixels
// (`draw_scale_bar_rgba`). The label font is the process-wide one of label_font.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"

namespace ij::core {

class LabelFont;

/// The corner a scale bar is anchored to. The dialog spells them "lower-right", "lower-left",
/// "upper-right" and "upper-left", in this order.
enum class ScaleBarPosition : std::uint8_t { LowerRight = 0, LowerLeft = 1, UpperRight = 2, UpperLeft = 3 };

/// "lower-right", "lower-left", "upper-right" or "upper-left": the position as the dialog spells it.
[[nodiscard]] std::string_view scale_bar_position_text(ScaleBarPosition position) noexcept;
/// The position the dialog's text names (exactly one of the four texts); nothing for any other text.
[[nodiscard]] std::optional<ScaleBarPosition> scale_bar_position_from_text(std::string_view text) noexcept;

/// A document's scale bar.
struct ScaleBar {
  double length = 0.0;          ///< in calibrated units (pixels without a calibration)
  std::uint32_t thickness = 0;  ///< bar height in image pixels
  std::uint32_t font_size = 0;  ///< label size in image pixels, descender to ascender
  Rgb8 color{255, 255, 255};    ///< of bar and label
  ScaleBarPosition position = ScaleBarPosition::LowerRight;
  bool label = true;  ///< whether the label is shown

  /// The bar proposed for an image of `width` × `height` pixels: the largest 1, 2 or 5 times a power of
  /// ten not above a fifth of the width in calibrated units (pixels without a calibration), thickness
  /// max(3, height / 150), font size max(9, height / 30), white, lower right, label on. Pure.
  [[nodiscard]] static ScaleBar default_for(std::uint64_t width, std::uint32_t height,
                                            const std::optional<Calibration>& calibration);

  friend bool operator==(const ScaleBar&, const ScaleBar&) = default;
};

/// Where bar and label go, in image pixels (x right, y down, origin at the image's top-left corner).
struct ScaleBarLayout {
  std::string label;        ///< the label text; empty when the bar's label is off
  double bar_x = 0.0;       ///< left edge of the bar
  double bar_y = 0.0;       ///< top edge of the bar
  double bar_width = 0.0;   ///< bar length in pixels
  double bar_height = 0.0;  ///< the bar's thickness
  double label_x = 0.0;     ///< left end of the label's text line
  double label_y = 0.0;     ///< top of the label's text line (its ascender line)
  double font_size = 0.0;   ///< copied from the bar
  friend bool operator==(const ScaleBarLayout&, const ScaleBarLayout&) = default;
};

/// The label text for a bar: the length with no decimals when it is whole, else the shortest decimal that
/// reads back as the same double, never with an exponent; one space; the unit ("50 µm", "2.5 px").
[[nodiscard]] std::string scale_bar_label_text(double length, const std::string& unit);

/// The layout of `bar` on a `width` × `height` image. Without a calibration the unit is "px" and one unit
/// is one pixel; with one, its unit text and pixel width. The label band (1.15 font sizes) sits directly
/// above the bar and is reserved whenever the label is on, even when `font` is null (no label font: the
/// text then measures 0). Pure; any thread.
[[nodiscard]] ScaleBarLayout measure_scale_bar(const ScaleBar& bar, std::uint64_t width, std::uint64_t height,
                                               const std::optional<Calibration>& calibration,
                                               const LabelFont* font);
/// The same with the process-wide label font (loaded at the first call, label or not).
[[nodiscard]] ScaleBarLayout measure_scale_bar(const ScaleBar& bar, std::uint64_t width, std::uint64_t height,
                                               const std::optional<Calibration>& calibration);

/// Burns `bar` into `pixels` (`height` rows of `width` pixels of `bytes_per_pixel` bytes, red, green and
/// blue first; 3 for RGB, 4 for RGBA): the bar opaque, clipped at the image edges, then the label blended
/// over it with `font` (none drawn when `font` is null). A fourth byte is never changed. Preconditions
/// (checked; a breach stops the program): bytes_per_pixel ≥ 3 and the buffer holds width × height ×
/// bytes_per_pixel bytes. The buffer belongs to the caller for the call; any thread.
void draw_scale_bar_rgba(std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                         std::uint64_t bytes_per_pixel, const ScaleBar& bar,
                         const std::optional<Calibration>& calibration, const LabelFont* font);
/// The same with the process-wide label font (loaded at the first call, label or not).
void draw_scale_bar_rgba(std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                         std::uint64_t bytes_per_pixel, const ScaleBar& bar,
                         const std::optional<Calibration>& calibration);

}  // namespace ij::core
