#pragma once
// Bringing the main window up to date with the active entry after an open, a tab switch or an edit: its
// title and status line, sizes and plane counts, positions, channel list, resolution choices, and a redraw.

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// Pixel height over width as the canvas stretches rows: 1 without a calibration, for sizes that are not
/// positive finite numbers, and for a quotient too small or too large for a float.
[[nodiscard]] float pixel_aspect(const std::optional<ij::core::Calibration>& calibration);

/// Clears the view's pictures (frame, detail and preview layers). UI thread.
void reset_view_images(ui::AppWindow& window);

/// The full refresh of the window from the active entry; nothing without one. A side of 2^31 pixels or more
/// clears the view and shows "Image dimensions exceed the canvas limit" instead. UI thread; the state is
/// locked only while the entry is copied.
void sync_active_document_to_window(ui::AppWindow& window, const AppContext& context);

/// True in the plane (XY) view; false, with the status "Return to XY to edit, measure, or copy image
/// pixels.", while the 3-D view or a resliced plane is shown. UI thread.
[[nodiscard]] bool require_plane_view(ui::AppWindow& window);

}  // namespace app
