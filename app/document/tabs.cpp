#include "app/document/tabs.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <QCoreApplication>
#include <QEvent>
#include <QQuickWindow>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <variant>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/questions.hpp"
#include "app/core/running_writes.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/display/playback.hpp"
#include "app/display/present.hpp"
#include "app/document/questions.hpp"
#include "app/viewer/plane_view.hpp"
#include "ij-core/buffer.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// A pyramid or channel-name list that does not fit the document is dropped rather than trusted.
void tidy_new_document(ij::core::ImageDocument& document) {
  if (document.pyramid &&
      (document.pyramid->levels.empty() || document.pyramid->levels.front().stack != document.stack)) {
    document.pyramid.reset();
    document.level = 0;
  }
  if (document.channel_names && document.channel_names->size() != document.stack->channels())
    document.channel_names.reset();
}

// The window without any image.
void show_empty_window(ui::AppWindow& window, const AppContext& context) {
  window.set_inspector_available(false);
  if (const auto views = plane_view_of(context)) views->refresh_volume_view();
  window.set_lut_names({});
  window.set_image_width(0);
  window.set_image_height(0);
  reset_view_images(window);
  window.set_window_title(QString());
  window.set_status_message(QString());
  window.set_image_depth(1);
  window.set_time_frame_count(1);
  window.set_channel_count(1);
  window.set_selection_outline_path(QString());
  window.set_history_entries({});
  window.set_history_can_undo(false);
  window.set_history_can_redo(false);
  if (context.cells && context.cells->refresh_tiles) context.cells->refresh_tiles(window, context);
}

// The index a tab callback names: a negative one counts as 0.
std::uint64_t tab_index(int index) { return std::uint64_t(std::max(index, 0)); }

}  // namespace

std::optional<ViewState> view_to_restore(const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry || entry->fit_pending) return std::nullopt;
  return entry->view_state;
}

void restore_view(ui::AppWindow& window, const SharedAppState& state, const std::optional<ViewState>& view) {
  if (!view) return;
  window.set_canvas_inset_x(view->content_offset_x);
  window.set_canvas_inset_y(view->content_offset_y);
  window.set_canvas_zoom(view->zoom);
  window.set_pan_x(view->pan_x);
  window.set_pan_y(view->pan_y);
  // Each change above stored the window's view as it stood then, the pans not yet among it.
  auto guard = state->lock();
  if (ImageEntry* entry = guard->active_entry()) entry->view_state = *view;
}

void restore_view_of_active(ui::AppWindow& window, const SharedAppState& state) {
  std::optional<ViewState> view;
  {
    auto guard = state->lock();
    view = view_to_restore(*guard);
  }
  restore_view(window, state, view);
}

void keep_view_of(ij::core::ImageDocument& document, const ij::core::ImageDocument& replaced) {
  const ij::core::StackDims dims = document.stack->dims();
  document.c = std::min(replaced.c, dims.channels - 1);
  document.z = std::min(replaced.z, dims.slices - 1);
  document.t = std::min(replaced.t, dims.frames - 1);
  if (dims.width == replaced.stack->width() && dims.height == replaced.stack->height())
    document.selection = replaced.selection;
}

void add_document(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                  std::optional<std::uint64_t> skipped, bool replace) {
  // 1-4. Playback stops; the document is tidied; the view of the tab being left is read.
  end_playback(window, context.cells);
  tidy_new_document(document);
  if (replace || !document.path) document.unsaved = true;
  const std::optional<ViewState> view = read_view_state(window);

  // 5-8. Into the state.
  bool replaced = false;
  {
    auto state = context.state->lock();
    if (replace) state->floating_edit.clear();
    if (replace && !state->documents.empty()) {
      if (ImageEntry* active = state->active_entry()) {
        replace_entry_image(*active, std::move(document), image_edit_label);
        replaced = true;
      }
    }
    if (!replaced) {
      if (!replace) {
        if (ImageEntry* active = state->active_entry(); active && view) active->view_state = *view;
        commit_floating_selection(*state);
      }
      state->documents.push_back(ImageEntry::create(std::move(document), state->scroll_quality));
      state->active_index = state->documents.size() - 1;
    }
  }

  // 9. The window.
  if (!replaced && !replace) reset_view_images(window);
  sync_tabs_to_window(window, context.state);
  sync_active_document_to_window(window, context);
  if (!replaced && !replace) restore_view_of_active(window, context.state);

  // 10. Files left out of the open.
  if (skipped)
    window.set_status_message(window.status_message() +
                              QStringLiteral(" · %1 file(s) skipped").arg(*skipped));
}

namespace {

// With no document open nothing reuses kept plane storage: it goes back to the system, once at the close
// and again a little later, for the planes that workers and the display still held at the close.
constexpr int kept_storage_recheck_ms = 3000;

void give_back_kept_storage() {
  ij::core::forget_kept_samples();
  ::malloc_trim(0);
}

}  // namespace

void close_document(ui::AppWindow& window, const AppContext& context, std::uint64_t index) {
  const std::optional<ViewState> view = read_view_state(window);
  bool active_changed = false;
  bool any_left = false;
  std::optional<ViewState> shown_view;
  {
    auto state = context.state->lock();
    auto& documents = state->documents;
    if (index >= documents.size()) return;
    std::optional<std::uint64_t> remembered;
    if (ImageEntry* active = state->active_entry()) {
      if (view) active->view_state = *view;
      remembered = active->identity;
    }
    if (index == state->active_index) commit_floating_selection(*state);
    documents.erase(documents.begin() + std::ptrdiff_t(index));
    std::uint64_t& active = state->active_index;
    if (active >= documents.size())
      active = documents.empty() ? 0 : documents.size() - 1;
    else if (index < active)
      --active;
    any_left = !documents.empty();
    active_changed = !any_left || !remembered || documents[active].identity != *remembered;
    if (active_changed) shown_view = view_to_restore(*state);
  }
  sync_tabs_to_window(window, context.state);
  // A detail message ("Unable to load detail: ...") was about the view of the document that went.
  if (active_changed) window.set_view_detail_hint(QString());
  if (!any_left) {
    show_empty_window(window, context);
    give_back_kept_storage();
    QTimer::singleShot(kept_storage_recheck_ms, &window, [state = context.state] {
      if (state->lock()->documents.empty()) give_back_kept_storage();
    });
    return;
  }
  if (active_changed) {
    reset_view_images(window);
    sync_active_document_to_window(window, context);
    restore_view(window, context.state, shown_view);
  }
  if (context.cells && context.cells->refresh_tiles) context.cells->refresh_tiles(window, context);
}

void sync_tabs_to_window(ui::AppWindow& window, const SharedAppState& state) {
  QStringList titles;
  int active = 0;
  std::optional<QString> active_identity;
  {
    auto guard = state->lock();
    for (auto& entry : guard->documents) {
      entry.document.unsaved = document_has_unsaved_changes(entry);
      titles << to_qstring((entry.document.unsaved ? "• " : "") + entry.document.display_title());
    }
    active = int(std::min<std::uint64_t>(guard->active_index, std::uint64_t(INT_MAX)));
    if (const ImageEntry* entry = guard->active_entry()) active_identity = QString::number(entry->identity);
  }
  if (window.tab_titles() != titles) window.set_tab_titles(titles);
  window.set_active_tab(active);
  // The multi-image views frame the active image by its identity; it changes with the active tab, not
  // only when the tiles are rebuilt.
  if (active_identity) window.set_active_tile(*active_identity);
}

void select_tab(ui::AppWindow& window, const AppContext& context, int index) {
  const std::uint64_t chosen = tab_index(index);
  bool other = false;
  {
    auto state = context.state->lock();
    other = chosen < state->documents.size() && chosen != state->active_index;
  }
  if (other) end_playback(window, context.cells);
  const std::optional<ViewState> view = read_view_state(window);
  std::optional<ViewState> shown_view;
  {
    auto state = context.state->lock();
    if (chosen >= state->documents.size() || chosen == state->active_index) return;
    if (ImageEntry* active = state->active_entry(); active && view) active->view_state = *view;
    commit_floating_selection(*state);
    state->active_index = chosen;
    shown_view = view_to_restore(*state);
  }
  reset_view_images(window);
  sync_tabs_to_window(window, context.state);
  sync_active_document_to_window(window, context);
  restore_view(window, context.state, shown_view);
}

void close_tab(ui::AppWindow& window, const AppContext& context, int index) {
  const std::uint64_t chosen = tab_index(index);
  std::optional<DocumentSnapshot> snapshot;
  {
    auto state = context.state->lock();
    if (chosen >= state->documents.size()) return;
    snapshot = snapshot_document(state->documents[chosen]);
  }
  if (!snapshot->document.unsaved) {
    close_document(window, context, chosen);
    return;
  }
  select_tab(window, context, int(chosen));
  ask_close_unsaved(window, context.state, std::move(*snapshot));
}

void ask_close_unsaved(ui::AppWindow& window, const SharedAppState& state, DocumentSnapshot snapshot) {
  Question question{Question::CloseUnsaved{snapshot}};
  ask_question(window, state, std::move(question),
               [snapshot = std::move(snapshot)](ui::AppWindow& window, const SharedContext& context,
                                                std::uint8_t button) {
                 if (button == 0) {
                   if (context->save_and_close) context->save_and_close(window, context, snapshot);
                   return;
                 }
                 if (button != 1) return;
                 SnapshotLocation where;
                 {
                   auto state = context->state->lock();
                   where = locate_snapshot_document(state->documents, snapshot);
                   // A save that ended while the question was shown gave the tab its file and left nothing
                   // unsaved: closing it now loses nothing.
                   if (where.state == SnapshotState::Changed) {
                     const ImageEntry& entry = state->documents[where.index];
                     if (entry.version == snapshot.version && !document_has_unsaved_changes(entry))
                       where.state = SnapshotState::Unchanged;
                   }
                 }
                 if (where.state == SnapshotState::Changed)
                   window.set_status_message(QStringLiteral(
                       "Image changed while confirming close; close it again to review the newer changes"));
                 else if (where.state == SnapshotState::Unchanged)
                   close_document(window, *context, where.index);
               });
}

bool confirm_close_with_unsaved(ui::AppWindow& window, const SharedAppState& state) {
  bool unsaved = false;
  {
    auto guard = state->lock();
    unsaved = !unsaved_work_items(*guard).empty();
  }
  // The answer ends the loop without the close requests that quit() sends first: the window's close guard
  // would ask this question again.
  // A save started while the question was shown is waited for, or not, as the user says.
  if (unsaved)
    ask_question(window, state, {Question::Quit{}},
                 [](ui::AppWindow& window, const SharedContext& context, std::uint8_t button) {
                   if (button == 0 && !ask_while_writing(window, context->window, context->state))
                     QCoreApplication::exit(0);
                 });
  return unsaved;
}

namespace {

// The question about the writes asks about nothing once the last of them has ended while it is shown: it
// goes, and the quit that asked it goes on as if asked now (unsaved work is still asked about).
void withdraw_question_after_writes(ui::AppWindow& window, const SharedAppState& state) {
  if (!running_writes().destinations().empty()) return;
  {
    auto guard = state->lock();
    if (!guard->pending_question ||
        !std::holds_alternative<Question::QuitAfterWrites>(guard->pending_question->value))
      return;
    guard->pending_question.reset();
    guard->quit_after_writes = false;
  }
  running_writes().set_on_ended({});
  window.set_question_visible(false);
  if (!confirm_close_with_unsaved(window, state)) QCoreApplication::exit(0);
}

}  // namespace

bool ask_while_writing(ui::AppWindow& window, const std::weak_ptr<ui::AppWindow>& handle,
                       const SharedAppState& state) {
  if (running_writes().destinations().empty()) return false;
  ask_question(window, state, {Question::QuitAfterWrites{}},
               [](ui::AppWindow& window, const SharedContext& context, std::uint8_t button) {
                 if (button == 0) {
                   quit_after_writes(window, context);
                   return;
                 }
                 // Cancel, also of the question asked again while a quit waited: the program stays.
                 running_writes().set_on_ended({});
                 context->state->lock()->quit_after_writes = false;
               });
  running_writes().set_on_ended([handle, weak = std::weak_ptr(state)] {
    // No event loop to take it: the program is ending anyway.
    (void)post_to_ui([handle, weak] {
      const auto w = handle.lock();
      const auto s = weak.lock();
      if (w && s) withdraw_question_after_writes(*w, s);
    });
  });
  return true;
}

void quit_app(ui::AppWindow& window, const AppContext& context) {
  if (ask_while_writing(window, context.window, context.state)) return;
  if (!confirm_close_with_unsaved(window, context.state)) QCoreApplication::exit(0);
}

void quit_after_writes(ui::AppWindow& window, const std::shared_ptr<const AppContext>& context) {
  context->state->lock()->quit_after_writes = true;
  running_writes().set_on_ended([window = context->window, weak = std::weak_ptr(context)] {
    // No event loop to take it: the program is ending anyway.
    (void)post_to_ui([window, weak] {
      const auto w = window.lock();
      const auto c = weak.lock();
      if (w && c) continue_quit_after_writes(*w, *c);
    });
  });
  continue_quit_after_writes(window, *context);
}

void continue_quit_after_writes(ui::AppWindow& window, const AppContext& context) {
  const std::vector<std::string> writing = running_writes().destinations();
  {
    auto state = context.state->lock();
    if (!state->quit_after_writes) return;
    if (writing.empty()) state->quit_after_writes = false;
  }
  if (!writing.empty()) {
    // Whatever is drawn while the program waits, the line says what it waits for.
    hold_status_message(window, {},
                        fmt::format("Quitting when {} {} written…", running_writes_text(writing),
                                    writing.size() > 1 ? "are" : "is"));
    return;
  }
  running_writes().set_on_ended({});
  // What the saves left unsaved (a failed one) is asked about as at any quit.
  if (!confirm_close_with_unsaved(window, context.state)) QCoreApplication::exit(0);
}

namespace {

// Filters the window's close events: a close that the quit question holds back never reaches the window.
class CloseRequestFilter final : public QObject {
 public:
  CloseRequestFilter(QQuickWindow& quick, std::weak_ptr<ui::AppWindow> window, SharedAppState state)
      : QObject(&quick), window_(std::move(window)), state_(std::move(state)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    const auto w = window_.lock();
    if (!w || (!ask_while_writing(*w, window_, state_) && !confirm_close_with_unsaved(*w, state_)))
      return false;
    event->ignore();
    return true;
  }

 private:
  std::weak_ptr<ui::AppWindow> window_;
  SharedAppState state_;
};

}  // namespace

void install_close_request_handler(QQuickWindow& quick, const std::weak_ptr<ui::AppWindow>& window,
                                   const AppContext& context) {
  quick.installEventFilter(new CloseRequestFilter(quick, window, context.state));
}

namespace {

using SharedContext = std::shared_ptr<const AppContext>;

constexpr HandlerRow tab_row_table[] = {
    {"select_tab", WiringStep::View,
     with_context<&ui::AppWindow::on_select_tab>(
         [](ui::AppWindow& w, const SharedContext& c, int index) { select_tab(w, *c, index); })},
    {"close_tab", WiringStep::Files,
     with_context<&ui::AppWindow::on_close_tab>(
         [](ui::AppWindow& w, const SharedContext& c, int index) { close_tab(w, *c, index); })},
    {"quit_app", WiringStep::Files,
     with_context<&ui::AppWindow::on_quit_app>(
         [](ui::AppWindow& w, const SharedContext& c) { quit_app(w, *c); })},
    {"question_answered", WiringStep::Dialogs,
     with_context<&ui::AppWindow::on_question_answered>(
         [](ui::AppWindow& w, const SharedContext& c, quint8 button) { question_answered(w, c, button); })},
};

}  // namespace

std::span<const HandlerRow> tab_command_rows() { return tab_row_table; }

}  // namespace app
