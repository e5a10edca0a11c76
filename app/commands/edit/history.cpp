/*
 * Carries out undo, redo and the jump to a history row through one shared step; the three differ
 * only in the state function they hand to it. That function changes the locked state and reports
 * what kind of change it made, and the report alone decides how much of the window is refreshed
 * afterwards.
 */
#include "app/commands/edit/history.hpp"

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/selection_panel.hpp"
#include "app/document/memory.hpp"
#include "app/document/tabs.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

template <class Apply>
void apply_history_step(ui::AppWindow& window, const SharedContext& context, Apply apply) {
  if (!require_plane_view(window) || window.modal_open()) return;
  HistoryStep done = HistoryStep::None;
  // Read under the lock and after the step, so it is the stack the step left in the document, and
  // it can still be used once the lock is released.
  ij::core::SharedStack shown;
  {
    auto state = context->state->lock();
    if (!state->active_entry()) return;
    done = apply(*state);
    shown = state->active_entry()->document.stack;
  }
  switch (done) {
    case HistoryStep::None:
      return;
    case HistoryStep::Outline:
      // An outline step refreshes the history panel only; the tabs, the document view and the
      // selection generation stay as they are.
      sync_history_panel(window, context->state);
      return;
    case HistoryStep::Document:
      window.set_selection_generation(window.selection_generation() + 1);
      sync_tabs_to_window(window, context->state);
      sync_active_document_to_window(window, *context);
      // A result brought back is copied into memory as when it was made: its first copy stopped when it
      // was undone.
      keep_computed_stack_in_memory(window, context, shown);
      return;
  }
}

constexpr HandlerRow history_row_table[] = {
    {"undo", WiringStep::Edit,
     with_context<&ui::AppWindow::on_undo>([](ui::AppWindow& w, const SharedContext& c) { undo(w, c); })},
    {"redo", WiringStep::Edit,
     with_context<&ui::AppWindow::on_redo>([](ui::AppWindow& w, const SharedContext& c) { redo(w, c); })},
    {"select_history_entry", WiringStep::History,
     with_context<&ui::AppWindow::on_select_history_entry>(
         [](ui::AppWindow& w, const SharedContext& c, int index) { select_history_entry(w, c, index); })},
};

}  // namespace

void undo(ui::AppWindow& window, const SharedContext& context) {
  apply_history_step(window, context, undo_in_state);
}

void redo(ui::AppWindow& window, const SharedContext& context) {
  apply_history_step(window, context, redo_in_state);
}

void select_history_entry(ui::AppWindow& window, const SharedContext& context, int index) {
  // The index is captured here because the shared step passes its function nothing but the state.
  apply_history_step(window, context, [index](AppState& state) { return go_to_history_entry(state, index); });
}

std::span<const HandlerRow> history_command_rows() { return history_row_table; }

}  // namespace app
