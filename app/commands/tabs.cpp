#include "app/commands/tabs.hpp"

#include <QStringList>

#include "app/core/document_sync.hpp"
#include "app/display/present.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// A pyramid or channel-name list that does not fit the document is dropped rather than trusted.
void tidy(ij::core::ImageDocument& document) {
  if (document.pyramid &&
      (document.pyramid->levels.empty() || document.pyramid->levels.front().stack != document.stack)) {
    document.pyramid.reset();
    document.level = 0;
  }
  if (document.channel_names && document.channel_names->size() != document.stack->channels())
    document.channel_names.reset();
}

// The document replaces the entry's own as one edit that Undo reverts.
void replace_entry_image(ImageEntry& entry, ij::core::ImageDocument document, const char* label) {
  entry.undo_steps.push_back(EditStep{label, std::move(entry.document)});
  entry.redo_steps.clear();
  entry.document = std::move(document);
  ++entry.version;
  entry.edit_number = entry.next_edit_number++;
  trim_edit_history(entry);
  entry.document.unsaved = document_has_unsaved_changes(entry);
}

// The stored view of the active entry; a new entry keeps the window's view until its first frame fits it.
void restore_view_of_active(ui::AppWindow& window, const SharedAppState& state) {
  std::optional<ViewState> view;
  {
    auto guard = state->lock();
    const ImageEntry* entry = guard->active_entry();
    if (!entry || entry->fit_pending) return;
    view = entry->view_state;
  }
  window.set_canvas_inset_x(view->content_offset_x);
  window.set_canvas_inset_y(view->content_offset_y);
  window.set_canvas_zoom(view->zoom);
  window.set_pan_x(view->pan_x);
  window.set_pan_y(view->pan_y);
}

}  // namespace

void add_document(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                  std::optional<std::uint64_t> skipped, bool replace) {
  // 1-4. Playback stops; the document is tidied; the view of the tab being left is read.
  if (window.playing()) window.toggle_animation();
  tidy(document);
  if (replace || !document.path) document.unsaved = true;
  const std::optional<ViewState> view = read_view_state(window);

  // 5-8. Into the state.
  bool replaced = false;
  {
    auto state = context.state->lock();
    if (replace && !state->documents.empty()) {
      if (ImageEntry* active = state->active_entry()) {
        replace_entry_image(*active, std::move(document), image_edit_label);
        replaced = true;
      }
    }
    if (!replaced) {
      if (ImageEntry* active = state->active_entry(); active && !replace && view) active->view_state = *view;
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

void sync_tabs_to_window(ui::AppWindow& window, const SharedAppState& state) {
  QStringList titles;
  int active = 0;
  {
    auto guard = state->lock();
    for (auto& entry : guard->documents) {
      entry.document.unsaved = document_has_unsaved_changes(entry);
      titles << QString::fromStdString((entry.document.unsaved ? "• " : "") + entry.document.display_title());
    }
    active = int(guard->active_index);
  }
  if (window.tab_titles() != titles) window.set_tab_titles(titles);
  window.set_active_tab(active);
}

}  // namespace app
