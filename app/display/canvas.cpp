/*
 * Turns window properties and an image entry into the inputs of the display code. On the main path
 * active_entry_plane_job finds the active entry under the state lock, has current_view_geometry
 * read the canvas, and hands both to the job builder. Canvas size, scale factor and zoom get lower
 * bounds above zero, so that they can be divided by.
 */
#include "app/display/canvas.hpp"

#include <QQuickWindow>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "ui/app_window.hpp"
#include "ui/window_layout.hpp"

namespace app {
namespace {

// The quotient is checked too, because two valid sizes can still overflow to infinity or underflow
// to zero. Pixels 0.5 wide and 1.0 high give 2.0.
double calibration_aspect(const std::optional<ij::core::Calibration>& calibration) {
  if (!calibration) return 1.0;
  const double w = calibration->pixel_width, h = calibration->pixel_height;
  if (!(std::isfinite(w) && w > 0 && std::isfinite(h) && h > 0)) return 1.0;
  const double q = h / w;
  return std::isfinite(q) && q > 0 ? q : 1.0;
}

}  // namespace

QImage to_qimage(const RgbaImage& image) {
  // Checked before the reference is allocated, since a null QImage would not run the cleanup that
  // deletes it.
  if (!image.pixels || image.width == 0 || image.height == 0) return {};
  // The QImage keeps one reference to the shared pixels until its last copy goes.
  auto* keep = new std::shared_ptr<std::uint8_t[]>(image.pixels);
  return QImage(
      image.pixels.get(), int(image.width), int(image.height), int(image.width) * 4, QImage::Format_RGBA8888,
      [](void* info) { delete static_cast<std::shared_ptr<std::uint8_t[]>*>(info); }, keep);
}

bool alternate_view_active(const ui::AppWindow& window) {
  // The window has no separate flag for a volume rendering in progress: it shows in the 3-D view.
  return window.volume_view_shown() || window.resliced_view_active();
}

ViewGeometry current_view_geometry(const ui::AppWindow& window, const ImageEntry& entry) {
  ViewGeometry v;
  v.canvas_width = std::max(1.0, double(window.canvas_width()));
  v.canvas_height = std::max(1.0, double(window.canvas_height()));
  const double w = double(entry.document.stack->width()), h = double(entry.document.stack->height());
  v.aspect = calibration_aspect(entry.document.calibration);
  const QQuickWindow* quick = window.window();
  v.scale_factor = std::max(0.01, quick ? double(quick->devicePixelRatio()) : 1.0);
  // Until the first fit the window's pan does not apply: `pan_x` and `pan_y` keep their defaults
  // and the insets come from the fit offsets.
  if (entry.fit_pending) {
    v.inset_x = window.fit_offset_x();
    v.inset_y = window.fit_offset_y();
    const std::optional<float> zoom =
        ui::fit_zoom(v.canvas_width - v.inset_x, v.canvas_height - v.inset_y, w, h, v.aspect);
    // A canvas of 24 pixels or less on either side, or a fit that yields no zoom, falls back to
    // the window's present zoom.
    if (v.canvas_width > 24 && v.canvas_height > 24 && zoom) {
      v.zoom = *zoom;
    } else {
      v.zoom = window.canvas_zoom();
    }
  } else {
    v.inset_x = window.canvas_inset_x();
    v.inset_y = window.canvas_inset_y();
    v.pan_x = window.pan_x();
    v.pan_y = window.pan_y();
    v.zoom = window.canvas_zoom();
  }
  v.zoom = std::max(v.zoom, DBL_MIN);
  return v;
}

std::optional<PlaneJob> active_entry_plane_job(const AppContext& context, bool want_histogram,
                                               std::uint64_t generation) {
  const auto window = context.window.lock();
  // The lock is held until the job is built, because `entry` points into the locked state.
  auto state = context.state->lock();
  const ImageEntry* entry = state->active_entry();
  if (!entry) return std::nullopt;
  const auto& doc = entry->document;
  const PlanePosition3 position{doc.c, doc.z, doc.t};
  if (!window) return build_plane_render_job(*entry, position, want_histogram, generation);
  return build_view_render_job(*entry, position, current_view_geometry(*window, *entry),
                               render_quality::navigation, want_histogram, generation, context.view_token);
}

}  // namespace app
