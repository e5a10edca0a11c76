#pragma once
// The Undo and Redo commands of the active image: a point of the outline being drawn first, then the
// selection held by a gesture in progress, then the image's history steps. UI thread; the state is locked
// while the step is applied and released before the window is refreshed. A step that brings back a computed
// stack not wholly in memory copies it into memory in the background, as its command did.

#include <span>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// Undo: nothing outside the plane view (with its message), while a modal dialog is open, or without an
/// active image; an empty history refreshes nothing.
void undo(ui::AppWindow& window, const SharedContext& context);

/// Redo, with the preconditions of `undo`; nothing while a floating shape is held.
void redo(ui::AppWindow& window, const SharedContext& context);

/// A row of the History tab: goes to the state right after that step (Undo or Redo up to it), with the
/// preconditions of `undo`.
void select_history_entry(ui::AppWindow& window, const SharedContext& context, int index);

/// The handler rows of `undo`, `redo` and `select_history_entry`.
[[nodiscard]] std::span<const HandlerRow> history_command_rows();

}  // namespace app
