#pragma once
// "Measure across C / Z / T…" of the ROIs tab: the saved regions measured on every chosen channel, slice
// and frame of the active image in one run. Opening the dialog stores a measuring context in the state
// (`pending_measure_across`: the source snapshot, copies of the regions, the intensity image, the line
// width, the settings and a cancel flag); every change of a choice validates it into a request and writes
// the summary or the first error; Measure starts the measurement run on a command thread, whose progress
// and end come back to the dialog. Cancel raises the flag, so a run in progress adds nothing.
//
// UI thread. The state is locked only to store, copy or take the context and to append the rows; the
// cancel flag is read without it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/threshold_range.hpp"
#include "ij-ops/scope.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct ResultRow;

/// The refusal of Measure when the source or the intensity image changed or closed since the opening.
inline constexpr std::string_view measure_across_source_changed =
    "Source or intensity image changed or closed. Cancel and reopen measurement.";
/// The end of a run whose source or intensity image changed or closed while it ran.
inline constexpr std::string_view measure_across_discarded =
    "The source or intensity image changed or closed; results were discarded. Reopen measurement to try "
    "again.";
/// The end of a run cancelled after its last report.
inline constexpr std::string_view measure_across_cancelled = "Measurement cancelled; no results added.";

/// The dialog's choices validated against the context: the regions to measure (indices into its saved
/// regions), the channel, slice and frame ranges (0-based, half-open, in the scope) and the threshold limit.
struct MeasureAcrossPlan {
  std::vector<std::size_t> regions;
  ij::ops::ProcessScope scope;
  std::optional<ij::core::ThresholdRange> limit;
};

/// The plan of the window's choices for `request`, or the first error: "Select a saved ROI, then reopen
/// this dialog." (the selected ROI only, with none selected at the opening), "Add regions to the ROI
/// Manager first.", "{Channels|Z slices|Time frames}: enter an ordered range from 1 to {count}.", "Set a
/// threshold on the source image, or turn off threshold limiting.". Reads the window only.
[[nodiscard]] std::expected<MeasureAcrossPlan, std::string> measure_across_request_from_dialog(
    const ui::AppWindow& window, const MeasureAcrossRequest& request);

/// `measure_across_changed` (also run once when the dialog opens): nothing while a run is busy or without
/// a context; else `measure_across_valid` and the summary "{n} ROI(s) × {m} plane(s).\nAppends labeled
/// results; source pixels stay unchanged." or the error in `measure_across_message`.
void refresh_measure_across_summary(ui::AppWindow& window, const SharedAppState& state);

/// `show_measure_across`: nothing while a modal dialog is open or without an active image; "Add regions to
/// the ROI Manager first." or the intensity image's refusal in `status_message`; else a new context in
/// place of any earlier one, the dialog's counts, full ranges, all saved ROIs, the Set Measurements
/// threshold choice, the summary, and the dialog shown.
void show_measure_across(ui::AppWindow& window, const AppContext& context);

/// `measure_across_result`: false (Cancel) raises the context's flag, drops it and hides the dialog; true
/// (Measure) does nothing while a run is busy or without a context, shows a validation error or
/// `measure_across_source_changed` in the dialog, else marks the dialog busy with "Measuring… Cancel
/// discards the entire run." and starts the run.
void measure_across_result(ui::AppWindow& window, const AppContext& context, bool run);

/// The end of a run (UI thread): dropped when the window is gone or the flag was raised before it arrived;
/// otherwise the context is over, and the error text, `measure_across_cancelled` or
/// `measure_across_discarded` stays in the dialog, or every row is appended with the Ch, Slice and Frame
/// columns kept, the results panel shown, the dialog closed and "{title}: added {n} ROI measurements."
/// in `status_message`.
void finish_measure_across(ui::AppWindow& window, const AppContext& context,
                           const MeasureAcrossRequest& request,
                           std::expected<std::vector<ResultRow>, std::string> result);

/// The handler rows of `show_measure_across`, `measure_across_result` and `measure_across_changed`.
[[nodiscard]] std::span<const HandlerRow> measure_across_rows();

}  // namespace app
