#pragma once
// The canvas as the display code reads it: whether an alternate view replaces the XY plane, the view
// geometry of an entry in the window now, the plane job of the active entry for that view, and render
// pixels as a QImage. Presenting, navigating and redrawing all stand on these; they stand on nothing of
// theirs. UI thread.

#include <QImage>
#include <cstdint>
#include <optional>

#include "app/core/app_context.hpp"
#include "app/display/pipeline.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The image as a `QImage` over the same shared pixels (no copy); the pixels live as long as any copy of
/// the returned image. A null image for an image without pixels.
[[nodiscard]] QImage to_qimage(const RgbaImage& image);

/// Whether the 3-D view or a resliced XZ/YZ plane replaces the XY plane on the canvas.
[[nodiscard]] bool alternate_view_active(const ui::AppWindow& window);

/// The view geometry of `entry` in the window now: canvas size, insets and pan, zoom (the fit zoom while
/// the entry waits for its first fit), calibration aspect and the window's scale factor. UI thread.
[[nodiscard]] ViewGeometry current_view_geometry(const ui::AppWindow& window, const ImageEntry& entry);

/// The plane job of the active entry at its current position with quality 0: planned for the window's view
/// with the context's view token while the window exists, else drawn whole; none without an active entry.
/// UI thread.
[[nodiscard]] std::optional<PlaneJob> active_entry_plane_job(const AppContext& context, bool want_histogram,
                                                             std::uint64_t generation);

}  // namespace app
