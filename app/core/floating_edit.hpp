#pragma once
// The parts of the floating edit that the pointer gestures keep: the gesture a press started, and pasted
// pixels floating over the document with the two preview images the canvas drags without re-rendering the
// document. Guarded by the application state's lock, like the rest of the floating edit.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// core and display include each other: the state keeps the render description of the floating preview
// (display/render.hpp, which stands on ij-core alone), a completion asks for the redraw it returns
// (completion.cpp) and the wiring hands out the pointer read-out (handlers.hpp). Everything else in
// display stands on core.
#include "app/display/render.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/roi.hpp"
#include "ij-core/selection.hpp"
#include "ij-core/stack.hpp"

namespace app {

/// The selection gesture a press on the image started, continued by the pointer moves and ended by the
/// release. Coordinates are image pixels.
struct SelectionGesture {
  enum class Kind : std::uint8_t { Handle = 0, NewShape = 1, Freehand = 2, Move = 3 };
  /// What a new shape drag draws.
  enum class ShapeMode : std::uint8_t { Rectangle = 0, Line = 3, Oval = 4 };
  /// Whether the pointer has left the drag threshold around the press point.
  enum class Moved : std::uint8_t { Not = 0, Yes = 1, Untracked = 2 };
  Kind kind = Kind::NewShape;
  ShapeMode shape_mode = ShapeMode::Rectangle;
  Moved moved = Moved::Not;
  bool constrain = false;  ///< Shift was held at the press
  int tool = 0;
  double press_x = 0.0, press_y = 0.0;
  double threshold = 0.0;  ///< the drag threshold, image pixels
  double anchor_x = 0.0, anchor_y = 0.0;
  std::size_t handle = 0;                         ///< kind Handle: the handle's index
  std::optional<ij::core::RoiShape> press_shape;  ///< kind Handle: the selection at the press
  std::vector<ij::core::RoiPoint> points;         ///< kind Freehand: the points drawn so far
};

/// The display a floating preview was rendered with, and its two images: the plane beneath the floating
/// region, and the floating pixels through the same display, transparent outside their mask.
struct FloatingPreviewCache {
  std::optional<std::pair<double, double>> threshold_overlay;  ///< (lower, upper) when the tint shows
  ij::core::Lut lut;
  double min = 0.0;
  double max = 0.0;
  RgbaImage base;
  RgbaImage floating;
};

/// Pasted pixels not yet part of the document. The document shows them already (its stack is
/// `shown_stack`, whose plane `plane_index` draws them at (x, y) over the same plane of `base_stack`); a
/// drag moves them without copying planes.
struct FloatingPixels {
  ij::core::SharedStack base_stack;   ///< the document's stack before the paste
  ij::core::SharedStack shown_stack;  ///< the stack the paste produced, at the current position
  std::uint64_t plane_index = 0;
  ij::core::PlanePosition position;
  ij::core::SharedPlane plane;              ///< the floating pixels, of the base stack's pixel type
  std::optional<ij::core::RoiMask> mask;    ///< in the floating plane's own pixels; none: all of it
  std::optional<ij::core::RoiShape> shape;  ///< the pasted region relative to the plane's origin
  std::int64_t x = 0, y = 0;                ///< the floating plane's top-left pixel in the image
  bool dragging = false;
  double drag_pointer_x = 0.0, drag_pointer_y = 0.0;  ///< the pointer when the drag began
  std::int64_t drag_start_x = 0, drag_start_y = 0;    ///< the position when the drag began
  std::optional<FloatingPreviewCache> cache;
};

}  // namespace app
