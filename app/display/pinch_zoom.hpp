#pragma once
// Zooming the image canvas about a point: the zoom steps of the wheel, the keys and the Zoom tool
// (`zoom_canvas_at`, one level of the zoom table at a time), and the pinch gesture, whose handlers share one
// gesture record. A gesture records at its start which image point lies under the fingers and at which
// zoom it began; every step derives zoom and pan from that record, so that the image point stays under the
// gesture point; when the gesture pauses or ends the sharp view is asked for. Starting a gesture also
// resets the canvas's interaction state (floating edit, floating preview, selection overlay).
//
// UI thread only. The application-state lock is held while a gesture is compared with the active entry and
// released before any window property is written.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The canvas zoom levels of the zoom steps, ascending: 1/72 … 32.
inline constexpr std::array<double, 23> canvas_zoom_levels = {
    1.0 / 72, 1.0 / 48, 1.0 / 32, 1.0 / 24, 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6,
    1.0 / 4,  1.0 / 3,  1.0 / 2,  3.0 / 4,  1.0,      1.5,      2.0,     3.0,
    4.0,      6.0,      8.0,      12.0,     16.0,     24.0,     32.0};
/// The bounds of a pinch: the lower one is the single-precision value nearest to 1/72.
inline constexpr double min_pinch_zoom = 0.013888888992369175;
inline constexpr double max_pinch_zoom = 32.0;

/// The zoom one step from `zoom`: zooming in (direction > 0) the first level above 1.001 × zoom, else 32;
/// zooming out the last level below 0.999 × zoom, else 1/72.
[[nodiscard]] double next_canvas_zoom(double zoom, float direction) noexcept;

/// `leave_fit_mode` (Actual Pixels, and every zoom by the user): the active image stops following the
/// fitted zoom.
void leave_fit_mode(const SharedAppState& state);

/// `zoom_canvas_at`: one zoom step about the canvas point (px, py), under which lies the image point (ix,
/// iy); the image point stays under the pointer and an image smaller than the viewport stays centred. The
/// active entry stops following the fitted zoom. Nothing for an image without positive size.
void zoom_canvas_at(ui::AppWindow& window, const SharedAppState& state, float direction, float px, float py,
                    float ix, float iy);

/// The record of one pinch gesture.
struct ZoomGesture {
  DocumentSnapshot snapshot;
  std::array<std::uint64_t, 3> position{};  ///< (c, z, t) of the entry at the start
  float anchor_x = 0, anchor_y = 0;         ///< image pixels under the gesture point at the start
  float start_zoom = 1;
  float start_scale = 1;
  int resliced_axis = 0;
  float vertical_scale = 1;  ///< the window's vertical scale of image rows at the start
};

/// The gesture record shared by the gesture handlers; empty while no gesture is under way. UI thread.
struct ZoomGestureCell {
  std::optional<ZoomGesture> gesture;
};

/// Whether a pinch may zoom now: an image shown in the plain canvas (no 3-D view, no multi-image layout, no
/// modal dialog) with positive size.
[[nodiscard]] bool zoom_allowed(const ui::AppWindow& window);

/// `begin_zoom_gesture`: drops a recorded gesture, then (when zooming is allowed and the scale is positive
/// and finite) resets the interaction, leaves fit mode and records the gesture start at `point`.
void begin_zoom_gesture(ui::AppWindow& window, const AppContext& context, ZoomGestureCell& cell, float scale,
                        float point_x, float point_y);

/// `pinch_changed`: zoom = start zoom × scale / start scale, clamped to [1/72, 32]; the pan puts the
/// recorded image point under `point`. Drops the gesture when the document, its position, the resliced
/// axis or the vertical scale changed, or zooming is no longer allowed; ignores invalid inputs.
void zoom_about_point(ui::AppWindow& window, const SharedAppState& state, ZoomGestureCell& cell, float scale,
                      float point_x, float point_y);

/// `settle_zoom_gesture`: takes the gesture out and asks for the sharp view (the resliced view refreshes
/// itself; a plane read by regions is re-rendered as the settled view).
void settle_zoom(ui::AppWindow& window, const AppContext& context, ZoomGestureCell& cell);

/// Resets what a view change invalidates: the floating edit (bringing back the previous selection when it
/// held something, or with `keep` for a selection tool), the floating preview, and redraws the selection
/// overlay. Nothing while an alternate view is shown.
void reset_interaction_for_view_change(ui::AppWindow& window, const AppContext& context, bool keep);

/// The handler rows of `leave_fit_mode`, `zoom_canvas_at` and the five gesture callbacks.
[[nodiscard]] std::span<const HandlerRow> pinch_zoom_rows();

}  // namespace app
