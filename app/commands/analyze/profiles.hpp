#pragma once
// Analyze ▸ Histogram, Plot Profile and Plot Z-axis Profile: small charts of the active image shown in the
// window's plot panel. Each fills the panel's picture (`plot_image`), its heading (`plot_caption`) and its
// line of figures (`plot_title`), then shows it (`plot_visible`). The histogram and the line profile are
// computed on the UI thread from planes already at hand; the Z-axis profile reads every slice on a
// command thread and comes back through `finish_z_profile`. A plot command made later wins: a Z-axis
// profile that finishes after a newer plot command was given is dropped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/completion.hpp"
#include "app/core/handlers.hpp"
#include "app/display/render.hpp"
#include "ij-core/roi.hpp"

namespace ij::core {
class PlaneBuffer;
}

namespace ui {
class AppWindow;
}

namespace app {

/// The size of the histogram picture: two columns per bin.
inline constexpr std::uint32_t histogram_plot_width = 512;
inline constexpr std::uint32_t histogram_plot_height = 240;
/// The height of the tallest bar of the histogram picture.
inline constexpr std::uint32_t histogram_plot_bar_height = 236;

/// The profile of a line `line_width` pixels wide. Below 2: `ij::ops::line_profile`. Otherwise n + 1
/// values for the rounded length n (one for n = 0, the bilinear value at the start): value k < n is the
/// mean of `line_width` bilinear samples across the line through x1 + k·dx/n, y1 + k·dy/n at offsets
/// i − (w − 1)/2 perpendicular to it, each taken in single precision; the last is the same mean about the
/// end point. Samples more than one pixel outside the plane count 0. A line or band whose sample count
/// passes `ij::ops::max_line_profile_samples` (only a damaged region file draws one) gives no values.
/// Any thread.
[[nodiscard]] std::vector<double> wide_line_profile(const ij::core::PlaneBuffer& plane,
                                                    const ij::core::RoiShape::Line& line, int line_width);

/// The histogram chart and its figures for the pixels of `plane` under `mask` (none: the whole plane).
struct HistogramPlot {
  RgbaImage picture;
  /// "N={n}   mean={mean}   sd={sd}   min={min}   max={max}   mode={mode}   bins=256 × {bin width}", or
  /// "N=0 · No pixels in selection".
  std::string text;
};

/// 256 bars two pixels wide on opaque (27, 27, 27), each ⌊count·236 / largest count⌋ rows tall from the
/// bottom row, in opaque (200, 200, 200); the figures of the counted pixels (NaN is not counted) with
/// mean, sd and mode to three decimals, min and max in their shortest form and the bin width to four
/// decimals. The mode is the lower edge of the last bin holding the largest count. Any thread.
[[nodiscard]] HistogramPlot render_histogram_plot(const ij::core::PlaneBuffer& plane,
                                                  const ij::core::RoiMask* mask);

/// What the Z-axis profile's thread takes and its completion reports: the request number, the stack, the
/// channel and frame, the mask (none: whole planes) and the display title.
struct ZProfileJob {
  RequestStamp request;
  ij::core::SharedStack stack;
  std::uint64_t c = 0;
  std::uint64_t t = 0;
  std::optional<ij::core::RoiMask> mask;
  std::string title;
};

/// The Z-axis profile's completion: dropped when a newer plot command was given (the status "Measuring
/// {Z} slices…" is cleared when no newer profile will replace it); an error shows "Z profile failed:
/// {error}"; otherwise the chart of the means with the heading "Z-axis profile — {title}", the figures
/// "mean per slice{ (selection) when masked}    {chart text}", the panel shown and the status cleared.
/// UI thread.
void finish_z_profile(ui::AppWindow& window, const ZProfileJob& job,
                      std::expected<std::vector<double>, std::string> means);

/// `plot_profile`: in the plane view, the profile of the active image's line selection on its current
/// plane when that plane is in memory (nothing otherwise); without a line selection the status says "Plot
/// Profile: draw a line first (Line tool)". The heading is "Profile — {title}", the figures "length
/// {length}    {chart text}" with the length "{L} px" to one decimal, or calibrated "{length} {unit}" to
/// two. UI thread; the state is locked only while the plane and the line are taken.
void plot_profile(ui::AppWindow& window, const SharedContext& context);

/// `plot_z_profile`: in the plane view, with an active image of more than one slice (else "Z-axis profile
/// needs a stack"), the status "Measuring {Z} slices…" and the mean of every slice of the current channel
/// and frame under the area selection (whole planes without one, or for lines and points) on a command
/// thread, reported to `finish_z_profile`. UI thread.
void plot_z_profile(ui::AppWindow& window, const SharedContext& context);

/// `show_histogram`: in the plane view, the histogram of the current plane of the active image (read from
/// its file when needed; nothing when that fails) under its area selection, or of the whole plane. The
/// heading is "Histogram — {title}", with " (selection)" for an area selection. UI thread; the state is
/// locked only while the stack and the selection are taken.
void show_histogram(ui::AppWindow& window, const SharedContext& context);

/// The handler rows of `show_histogram`, `plot_profile` and `plot_z_profile`.
[[nodiscard]] std::span<const HandlerRow> profile_command_rows();

}  // namespace app
