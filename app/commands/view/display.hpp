#pragma once
// How the active image is shown: each channel's display range and lookup table, which channels are shown
// and the composite flag. Every command changes the active entry's document under the state lock,
// recomputes its unsaved flag, mirrors the result into the window after unlocking and redraws. None of them
// records an undo step; pixel values change only through Apply, which goes the processing-scope road.
//
// UI thread only. Auto and Reset read the histogram of the current plane on the UI thread, and only of a
// plane already in memory, so no command waits for file input.

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"

namespace ij::core {
struct PlaneHistogram;
}

namespace ui {
class AppWindow;
}

namespace app {

/// The text shown when a typed bound is not a finite number.
inline constexpr std::string_view typed_range_not_numbers =
    "Enter two finite numbers (for example, 0.5 or 1e3).";
/// The text shown when the typed minimum is above the typed maximum.
inline constexpr std::string_view typed_range_out_of_order = "Minimum must not exceed maximum.";
/// The status text of Apply on a 32-bit image.
inline constexpr std::string_view apply_range_float_refused =
    "Apply changes 8/16-bit and RGB pixels; 32-bit images keep their values (as in ImageJ)";

/// A typed bound: the text without surrounding white space read as a decimal number ("0.5", "-3", "1e3",
/// with "−" U+2212 read as "-"); none when it is empty, has anything else in it or is not finite. Pure.
[[nodiscard]] std::optional<double> parse_typed_bound(std::string_view text);

/// The automatic display range of a histogram: with total pixel count n, a bin qualifies when its count is
/// above n / 5000 and at most n / 10 (integer division); with k the first qualifying bin from the bottom
/// and i the first from the top, the range is (lower + k·w, lower + i·w) for the histogram's bin width w.
/// None for an empty histogram, when no bin qualifies, or when k is not below i. Pure.
[[nodiscard]] std::optional<std::pair<double, double>> auto_display_range_of(
    const ij::core::PlaneHistogram& histogram);

/// `set_lut`: the named built-in table becomes the current channel's, when it differs from it (name and
/// colours); then the LUT controls and the tab strip follow and the view is redrawn. Nothing while a modal
/// dialog is open, for a name that is not built in, or for an RGB image.
void set_lut(ui::AppWindow& window, const AppContext& context, std::string_view name);

/// `set_composite_mode`: the document's composite flag and `composite_mode` become `on`; redraw.
void set_composite_mode(ui::AppWindow& window, const AppContext& context, bool on);

/// `toggle_channel_visible`: flips the shown flag of `channel` (a negative index counts as 0; one past the
/// last channel changes nothing), leaving the unsaved flag alone; `channel_shown` gets the flags of the
/// first eight channels, `channel_visibility` those of all; redraw.
void toggle_channel_visible(ui::AppWindow& window, const AppContext& context, int channel);

/// `set_display_min`: the current channel's minimum becomes `value`, but never above its maximum (a NaN
/// maximum accepts any value; a NaN value changes nothing). The controls follow, waiting plane work is
/// dropped and the plane is drawn again: a quick reduced pass at once and the full pass 150 ms after the
/// last change, through `timer`.
void set_display_min(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float value);

/// `set_display_max`: as `set_display_min` for the maximum, never below the minimum.
void set_display_max(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float value);

/// `apply_typed_display_range`: reads `display_min_text` and `display_max_text` (the threshold's two texts
/// when `threshold`) with `parse_typed_bound`. Not numbers: `typed_range_not_numbers` into
/// `display_range_message` (`threshold_range_message`); minimum above maximum: `typed_range_out_of_order`;
/// either way nothing else changes. Otherwise the current channel's range (the threshold) becomes the pair,
/// equal bounds included; the controls are rewritten from it, the messages cleared, and the view redrawn.
void apply_typed_display_range(ui::AppWindow& window, const AppContext& context, bool threshold);

/// `auto_display_range`: `auto_display_range_of` the current plane's histogram becomes the current
/// channel's range and the controls follow. Only a plane already in memory is read; otherwise, and when
/// no range is found, the range stays. Redraws in every case with an active image.
void auto_display_range(ui::AppWindow& window, const AppContext& context);

/// `reset_display_range`: the current plane's histogram range becomes the channel's display range and the
/// sliders' bounds; then the controls follow and the view is redrawn. Nothing for a plane not in memory.
void reset_display_range(ui::AppWindow& window, const AppContext& context);

/// `apply_display_range_to_pixels`: a 32-bit image only gets `apply_range_float_refused` as its status;
/// otherwise one ApplyRange per channel with that channel's range, label "Apply", goes to the plane-view
/// test (`require_plane_view`) and then to the context's `open_process_scope`.
void apply_display_range_to_pixels(ui::AppWindow& window, const AppContext& context);

/// `select_view_resolution`: row 0 of the view-resolution list lets the level follow the view, row k ≥ 1
/// fixes pyramid level k − 1; then the whole window is refreshed. Nothing while a modal dialog is open, for
/// a negative row, without an active image, or when its pyramid has fewer than k levels.
void select_view_resolution(ui::AppWindow& window, const AppContext& context, int index);

/// The handler rows of the display-range, LUT, composite and channel callbacks.
[[nodiscard]] std::span<const HandlerRow> display_command_rows();

}  // namespace app
