#pragma once
// The selection tools' gestures after the press: pointer moves drag a new shape, a freehand stroke, a move
// or a handle of the selection, or a floating paste; the release ends the gesture (a click without
// dragging clears the selection, a finished gesture leaves one "Selection" undo step); Return or a double
// click finishes a polygon being drawn. The press itself is `viewer_pointer_event`. UI thread; the state
// is locked while the gesture is applied and released before the window is written.

#include <span>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// A pointer move with a button held, at (x, y) image pixels. Nothing while another view replaces the plane.
void viewer_pointer_moved(ui::AppWindow& window, const AppContext& context, float x, float y);

/// The button's release: ends the gesture (nothing for the wand, which acts on the press).
void viewer_pointer_released(ui::AppWindow& window, const AppContext& context);

/// Closes the polygon being drawn into the selection, combined with a set-aside selection, as one undo
/// step when it changed.
void finish_outline_drawing(ui::AppWindow& window, const SharedAppState& state);

/// The handler rows of the three handlers.
[[nodiscard]] std::span<const HandlerRow> roi_tool_rows();

}  // namespace app
