/*
 * Copies the history summary under the state lock, writes it to the window after the lock is
 * released, then redraws the canvas overlays. The `refresh_overlay` callback first commits the
 * floating selection, so that both the history and the overlays show the state after the commit.
 */
#include "app/display/selection_panel.hpp"

#include <QStringList>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/overlays.hpp"
#include "ui/app_window.hpp"

namespace app {

void sync_history_panel(ui::AppWindow& window, const SharedAppState& state) {
  HistoryView view;
  {
    auto guard = state->lock();
    view = history_view(*guard);
  }
  QStringList labels;
  for (const auto& label : view.labels) labels << to_qstring(label);
  // The label list is replaced only when it differs; the three flags are written every time.
  if (window.history_entries() != labels) window.set_history_entries(labels);
  window.set_history_can_undo(view.undo_available);
  window.set_history_can_redo(view.redo_available);
  window.set_pasted_pixels_floating(view.pasted_pixels_floating);
}

void refresh_selection_panel(ui::AppWindow& window, const SharedAppState& state) {
  sync_history_panel(window, state);
  refresh_canvas_overlays(window, state);
}

namespace {

void refresh_overlay(ui::AppWindow& window, const SharedAppState& state) {
  window.set_selection_generation(window.selection_generation() + 1);
  {
    auto guard = state->lock();
    // The lock has a scope of its own because `refresh_selection_panel` locks the state again.
    commit_floating_selection(*guard);
  }
  refresh_selection_panel(window, state);
}

constexpr HandlerRow selection_panel_row_table[] = {
    {"refresh_overlay", WiringStep::Edit,
     with_state<&ui::AppWindow::on_refresh_overlay>(
         [](ui::AppWindow& w, const SharedAppState& state) { refresh_overlay(w, state); })},
};

}  // namespace

std::span<const HandlerRow> selection_panel_rows() { return selection_panel_row_table; }

}  // namespace app
