#pragma once
// The ROI Manager's list of saved regions and the ROIs tab's commands that edit it: Add (the selection
// under an automatic name), Delete (asking first while the list is unsaved), Rename (through the shared
// text-input dialog), choosing a row (its region becomes the active image's selection, on its own plane
// when it has one inside the image) and Show All. The list belongs to the whole run, not to an image.
// Every edit ends with `refresh_roi_overlay`. UI thread; the state is locked only to read or edit the list.

#include <span>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/dims.hpp"
#include "ij-core/roi.hpp"

class QString;

namespace ui {
class AppWindow;
}

namespace app {

/// Appends `shape` to the ROI list and selects it; returns the name it got. The name is built from the
/// centre of the shape's bounds (each coordinate truncated to a signed 64-bit integer, NaN 0, saturating):
/// "{y}-{x}" on an image of one plane, else "{plane}-{y}-{x}" with the 1-based plane number
/// c + C·(z + Z·t) + 1, every number at least four digits ("0003-0120-0045"); a name already in the list
/// gets "-1", "-2", … (the first free one). The record keeps `position` only when C·Z·T > 1. Caller holds
/// the state lock; the caller refreshes the overlay (`refresh_roi_overlay`) after unlocking.
std::string add_roi_to_manager(AppState& state, ij::core::RoiShape shape,
                               const ij::core::PlanePosition& position, const ij::core::StackDims& dims);

/// `add_roi`: the active image's selection joins the list at its current plane and the list is shown;
/// without a selection "ROI Manager: make a selection first". Nothing outside the plane view or without an
/// active image.
void add_roi(ui::AppWindow& window, const SharedAppState& state);

/// Asks "Delete unsaved ROIs? Cancel to save the ROI set first." about the list and selection in `asked`;
/// the answer "Delete" deletes while they are as asked about, and otherwise says "ROI set changed; review it
/// before deleting again.". UI thread.
void ask_delete_rois(ui::AppWindow& window, const SharedAppState& state, Question::DeleteRois asked);

/// `delete_roi`: an unsaved list asks "Delete unsaved ROIs? Cancel to save the ROI set first." (the answer
/// deletes only while the list is still the one asked about); a saved one loses its selected ROI (every ROI
/// without a selection) at once.
void delete_roi(ui::AppWindow& window, const AppContext& context);

/// `rename_roi`: with a ROI selected, the text-input dialog "Rename ROI" opens on its name; the answer comes
/// back to `rename_selected_roi`. Nothing without a selected ROI.
void rename_roi(ui::AppWindow& window, const SharedAppState& state);

/// The answer of the "Rename ROI" dialog: the selected ROI takes `typed` without its leading and trailing
/// blanks; an empty name (or no ROI selected by then) changes nothing.
void rename_selected_roi(ui::AppWindow& window, const SharedAppState& state, const QString& typed);

/// `select_roi`: the ROI at `index` becomes the selected row and a copy of its shape the active image's
/// selection (one "Selection" undo step when it differs); a ROI with a position inside the image also
/// moves the view to its channel, frame and slice. Outside the plane view "Return to XY to edit, measure,
/// or copy image pixels."; an index outside the list does nothing.
void select_roi(ui::AppWindow& window, const AppContext& context, int index);

/// `set_show_all_rois`: every ROI's outline is drawn over the image while `on`.
void set_show_all_rois(ui::AppWindow& window, const SharedAppState& state, bool on);

/// The handler rows of `add_roi`, `delete_roi`, `rename_roi`, `select_roi`, `set_show_all_rois` and
/// `measure_rois`.
[[nodiscard]] std::span<const HandlerRow> roi_manager_rows();

}  // namespace app
