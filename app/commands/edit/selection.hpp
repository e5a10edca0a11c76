#pragma once
// The selection commands of the Edit menu, the command palette and the Tool tab: Select All and Select
// None change the active image's selection at once; Restore Selection brings back the one an earlier
// change replaced; Make Inverse, Enlarge / Shrink and Make Band, and the wand, need a pass over the pixels
// and run on the long-lived selection worker; Transform Selection rotates, scales and moves the selection
// with a live outline preview in the selection dialog; the Tool tab's coordinate editor types a rectangle,
// oval or line. Every new selection is installed by `apply_new_selection`, which checks that the image and
// plane it was made for are still the active ones. UI thread; the state is locked only while selections
// and snapshots are read or written, never while a window property is written.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/roi.hpp"
#include "ij-ops/selections.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The texts of these commands, each written once.
inline constexpr std::string_view select_region_first = "Select a region first.";
inline constexpr std::string_view needs_area_selection = "This command needs an area selection.";
inline constexpr std::string_view no_previous_selection = "No previous selection in this image.";
inline constexpr std::string_view source_changed_reopen = "Source changed. Cancel and reopen this command.";
inline constexpr std::string_view selection_source_changed =
    "Selection source changed. Run the command again.";
inline constexpr std::string_view radius_refused =
    "Use a finite radius within ±1,000,000 px; bands need a positive width.";
inline constexpr std::string_view enter_numeric_tolerance = "Enter a numeric tolerance.";
inline constexpr std::string_view tolerance_refused = "Tolerance must be finite and nonnegative.";
inline constexpr std::string_view coordinates_refused = "Use finite, nonnegative coordinates.";
inline constexpr std::string_view box_refused =
    "Use whole pixels and positive dimensions that fit inside the image.";
inline constexpr std::string_view line_refused =
    "Endpoints must fit inside the image and be at least one pixel apart.";
inline constexpr std::string_view use_the_handles = "Use the handles to edit this selection.";
inline constexpr std::string_view selection_updated =
    "Selection updated. Change settings and click again to update.";
inline constexpr std::string_view no_pixels_remain = "No pixels remain in the selection.";

/// A job of the selection worker with the image it was made from, which its result is checked against.
struct SelectionRequest {
  ij::ops::SelectionJob job;
  DocumentSnapshot snapshot;
};

/// The largest radius magnitude Enlarge / Shrink and Make Band accept, in pixels.
inline constexpr double max_selection_radius = 1'000'000.0;

/// Select All: the active image's selection becomes its whole plane (one "Selection" step when it
/// changed); an outline being drawn is dropped. Nothing while a modal dialog is open or another view
/// replaces the plane.
void select_all(ui::AppWindow& window, const SharedAppState& state);

/// Select None: no selection; an outline being drawn is dropped and a floating paste is committed where it
/// lies. The same guard as `select_all`.
void select_none(ui::AppWindow& window, const SharedAppState& state);

/// One `SelectionOperation` (0 MakeBand, 1 EnlargeShrink, 2 MakeInverse, 3 RestoreSelection,
/// 4 TransformSelection): Restore at once, Inverse on the selection worker, the other three open the
/// selection dialog on a snapshot of the active image (Transform with its preview drawn at once).
/// Refusals go to the status line. Nothing while a modal dialog is open.
void run_selection_command(ui::AppWindow& window, const AppContext& context, std::uint8_t operation);

/// Apply (true) or Cancel (false) of the selection dialog: Apply checks that the image is unchanged and
/// the fields, then installs the transformed selection or posts the enlarge / band job; a refusal keeps
/// the dialog open with its message. Cancel and a passed Apply close the dialog; without an image held both
/// close it.
void transform_selection_result(ui::AppWindow& window, const AppContext& context, bool apply);

/// Redraws the cyan outline of the transformed selection (`selection_preview_path`), or removes it with
/// the reason in `transform_message`. Only while the dialog shows the Transform page. The document is not
/// changed.
void preview_selection_transform(ui::AppWindow& window, const SharedAppState& state);

/// A wand click at (x, y) image pixels: reads the tolerance, connectivity, threshold choice and selection
/// mode and posts the wand job; a click outside the image does nothing; a bad tolerance sets
/// `selection_editor_message`. Nothing while a modal dialog is open; refused outside the plane view.
void wand_select_at(ui::AppWindow& window, const AppContext& context, float x, float y);

/// Fills the bundle's `wand_select_at` hook, through which a press of the wand tool on the canvas reaches
/// `wand_select_at`. At start-up.
void install_wand_hook(WindowCells& cells);

/// The Update of the Tool tab's coordinate editor: the four texts as x, y, width and height of a rectangle
/// or oval, or the two end points of a line, validated against the image; a refusal sets
/// `selection_editor_message` and keeps the selection.
void update_selection_coordinates(ui::AppWindow& window, const SharedAppState& state);

/// The selection of `source` scaled, rotated and moved by the Transform fields of the window: "Select a
/// region first." without one, "Enter a number in every field." for a field that is no number, else the
/// region transform's own refusal. Pure apart from reading the window.
[[nodiscard]] std::expected<ij::core::RoiShape, std::string> selection_transform_from_dialog(
    const ui::AppWindow& window, const DocumentSnapshot& source);

/// Installs `result` as the active image's selection when that image and its plane are still the ones of
/// `source` and the 3-D view is not shown; otherwise, and for an error, the status line shows the text
/// (and with `show_status` also `selection_editor_message`). With `show_status` a success reports
/// "Selection updated…" or, for an empty result, "No pixels remain in the selection.". A floating edit or
/// paste is dropped. UI thread.
void apply_new_selection(ui::AppWindow& window, const SharedAppState& state, const DocumentSnapshot& source,
                         std::expected<ij::core::RoiShape, std::string> result, bool show_status);

/// Makes the selection worker's slot and stores its sender in `context.post_selection_job`, so that every
/// copy of the bundle made from then on reaches the worker, which starts later on the returned slot
/// (`start_selection_worker`). UI thread.
[[nodiscard]] std::shared_ptr<JobSlot<SelectionRequest>> reserve_selection_worker(AppContext& context);

/// Starts the selection worker (wand, Make Inverse, enlarge, shrink and band) on `slot`; results come back
/// to `apply_new_selection` while the window's `selection_generation` still equals the job's.
void start_selection_worker(Engine& engine, const AppContext& context,
                            std::shared_ptr<JobSlot<SelectionRequest>> slot);

/// Both: the slot, the sender in `context.post_selection_job` and the worker.
void start_selection_worker(Engine& engine, AppContext& context);

/// The handler rows of `create_mask` (the mask of the selection, served by the fill commands), `select_all`,
/// `select_none`, `run_selection_command`, `transform_selection_result`, `preview_selection_transform`,
/// `wand_select_at` and `update_selection_coordinates`.
[[nodiscard]] std::span<const HandlerRow> selection_command_rows();

}  // namespace app
