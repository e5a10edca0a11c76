#pragma once
// The threshold panel and the masks made from a threshold range: showing and preparing the panel, the
// sliders, Auto and its dark-background side, the Mask tab's "Make mask" (a new 8-bit image of the
// current channel, from the current plane or the whole stack, built on a command thread) and the panel's
// "Create mask…" (the threshold applied). A document's threshold range is the tint the canvas draws
// (`threshold_tint`); every handler here changes it only under the state lock and redraws afterwards.

#include <expected>
#include <span>
#include <string>

#include "app/core/handlers.hpp"
#include "ij-core/doc.hpp"

namespace ui {
class AppWindow;
}

namespace app {

class RerenderTimer;

/// The panel's start values from the active image (`prepare_threshold_panel`): the seventeen method
/// names, the slider range (the current plane's minimum and maximum when it is in memory, else the
/// channel's display range, widened to contain the threshold), the bounds (the threshold, else the data
/// range) and their shortest decimal texts, an empty range message, the overlay flag and the panel shown.
/// Nothing without an active image. UI thread; the state is locked only while the document is copied.
void prepare_threshold_panel(ui::AppWindow& window, const AppContext& context);

/// `toggle_threshold`: while the panel is shown, the active document's threshold is removed and the panel
/// and its tint go; otherwise the panel is prepared and the inspector shows its Mask tab. UI thread.
void toggle_threshold(ui::AppWindow& window, const AppContext& context);

/// `set_dark_background`: the active entry's threshold polarity and the window's copy of it; redraw.
/// Nothing without an active image. UI thread.
void set_dark_background(ui::AppWindow& window, const AppContext& context, bool on);

/// `set_threshold_range`: stores (smaller, larger) of the two values as the active document's threshold
/// (a NaN value yields to the other), then the controls follow and the tint is redrawn through `timer`.
/// UI thread.
void set_threshold_range(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float lower,
                         float upper);

/// `auto_threshold`: with the current plane in memory, the window's method and dark-background choice give
/// the automatic range (`auto_threshold_plane`), stored as the threshold; the sliders show it held inside
/// the plane's minimum and maximum. Always redraws; a plane not in memory changes nothing else. UI thread.
void auto_threshold(ui::AppWindow& window, const AppContext& context);

/// The mask worker's image: "Choose a threshold range first." without a threshold; else channel c of the
/// source thresholded to 0/255 over the whole stack (planes computed when read, position of the source)
/// or over the current plane only, titled "MASK_C{c + 1}-{title}", with the source's calibration and the
/// display range 0–255. Stack and operation errors are their texts. Any thread.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> threshold_mask_of(
    const ij::core::ImageDocument& source, bool whole_stack);

/// `start_create_mask`: refuses a snapshot whose tab was closed or changed ("Mask source changed or
/// closed. Create the mask again."); else "Create mask…" and `threshold_mask_of` on a command thread,
/// whose image opens in a new tab (label "Create mask"). UI thread.
void start_create_mask(ui::AppWindow& window, const SharedContext& context, const DocumentSnapshot& snapshot,
                       bool whole_stack);

/// `make_mask`: nothing while a modal dialog is open, outside the plane view, without an image or without
/// a threshold; a single slice and frame starts the mask of the current plane at once, more ask "Create
/// mask from channel {c} in a new tab?". UI thread.
void make_mask(ui::AppWindow& window, const SharedContext& context);

/// `threshold_create_mask`: with a threshold, hides the panel and removes the threshold (and its tint);
/// several channels make the mask of the current channel on a command thread (label "Threshold"), one
/// channel goes to the processing-scope dialog with one Threshold operation (label "Threshold"). UI thread.
void threshold_create_mask(ui::AppWindow& window, const SharedContext& context);

/// The handler rows of the threshold panel's callbacks.
[[nodiscard]] std::span<const HandlerRow> threshold_command_rows();

}  // namespace app
