/*
 * Keeps an entry's history as two lists of steps, where a step's record holds the state on its far
 * side. Undo and Redo take the last step of one list, swap its record with the live state and push
 * the result onto the other, so one routine serves both directions. While a gesture runs, the
 * earlier selection sits in previous_selection; it is committed before an image is replaced, or
 * restored before steps are applied, because a step fits only the state it was recorded against.
 */
#include "app/core/history.hpp"

#include <algorithm>
#include <utility>

namespace app {
namespace {

// A pyramid whose finest level is not the document's own stack, or a channel-name list that does not fit
// the stack, would describe another image.
void tidy_replacement(ij::core::ImageDocument& document) {
  document.pyramid.reset();
  document.level = 0;
  if (document.channel_names && document.stack &&
      document.channel_names->size() != document.stack->channels())
    document.channel_names.reset();
}

// The redo list goes because its records continue from the state before this step and would not
// fit the new one.
void push_undo_step(ImageEntry& entry, EditStep step) {
  entry.undo_steps.push_back(std::move(step));
  entry.redo_steps.clear();
  trim_edit_history(entry);
}

}  // namespace

void mark_entry_edited(ImageEntry& entry) {
  forget_resident_preview(entry);
  ++entry.version;
  // The counter does not go back on undo: after edits 1 and 2, undoing to 1 and editing again
  // gives 3, so a number never stands for two different states.
  entry.edit_number = entry.next_edit_number++;
  entry.document.unsaved = document_has_unsaved_changes(entry);
}

void replace_entry_image(ImageEntry& entry, ij::core::ImageDocument document, std::string_view label) {
  tidy_replacement(document);
  // Has to run while the old document is still in place: the held selection is compared with that
  // document's selection, not with the incoming one's.
  commit_selection_history(entry);
  if (entry.document.selection != document.selection) publish_selection(entry);
  // Taken before mark_entry_edited assigns a new number, so that undoing this step brings back the
  // number that belongs to the outgoing document.
  const std::uint64_t edit_number = entry.edit_number;
  entry.undo_steps.push_back(EditStep{
      std::string(label), DocumentRecord{std::exchange(entry.document, std::move(document)), edit_number}});
  mark_entry_edited(entry);
  entry.redo_steps.clear();
  trim_edit_history(entry);
}

void publish_selection(ImageEntry& entry) { entry.published_selection = entry.document.selection; }

void remember_previous_selection(ImageEntry& entry) {
  // Later calls within a gesture keep the first record, so the whole gesture becomes one step that
  // starts from its beginning.
  if (entry.previous_selection) return;
  publish_selection(entry);
  const auto& d = entry.document;
  entry.previous_selection = SelectionRecord{d.selection, {d.c, d.z, d.t}};
}

void set_selection_recorded(ImageEntry& entry, std::optional<ij::core::RoiShape> shape) {
  remember_previous_selection(entry);
  entry.document.selection = std::move(shape);
  commit_selection_history(entry);
}

void commit_selection_history(ImageEntry& entry) {
  std::optional<SelectionRecord> held = std::exchange(entry.previous_selection, std::nullopt);
  // Only the selections are compared: a gesture that changed nothing but the channel, slice or
  // frame leaves no step, and the redo list survives.
  if (!held || held->selection == entry.document.selection) return;
  push_undo_step(entry, EditStep{std::string(selection_step_label), std::move(*held)});
}

// Swapping makes a step its own inverse. With image B (edit 5) live and A (edit 4) in the record,
// the call leaves A and 4 in the entry and B and 5 in the returned step; applying that step swaps
// them back.
EditStep swap_history_record(ImageEntry& entry, EditStep step) {
  if (auto* record = std::get_if<DocumentRecord>(&step.record)) {
    forget_resident_preview(entry);
    ++entry.version;
    // Where the image lives and what it is called are not edits: a save or a rename since the step was
    // recorded stays, so that the undone image is not shown, nor saved again, as the file it came from.
    auto path = std::move(entry.document.path);
    auto name = std::move(entry.document.name);
    std::swap(entry.document, record->document);
    // The record now holds a moved-from path and name, which is harmless because the next swap
    // overwrites them with the entry's own in the same way.
    entry.document.path = std::move(path);
    entry.document.name = std::move(name);
    std::swap(entry.edit_number, record->edit_number);
    entry.document.unsaved = document_has_unsaved_changes(entry);
    return step;
  }
  auto& selection = std::get<SelectionRecord>(step.record);
  publish_selection(entry);
  auto& d = entry.document;
  std::swap(d.selection, selection.selection);
  // Copied first, since the next line overwrites the record's position with the current one for
  // the inverse.
  const ij::core::PlanePosition position = selection.position;
  selection.position = {d.c, d.z, d.t};
  d.c = position.c;
  d.z = position.z;
  d.t = position.t;
  return step;
}

bool restore_previous_selection(ImageEntry& entry) {
  std::optional<SelectionRecord> held = std::exchange(entry.previous_selection, std::nullopt);
  if (!held) return false;
  entry.document.selection = std::move(held->selection);
  return true;
}

void reapply_previous_selection(ImageEntry& entry) {
  if (entry.previous_selection) entry.document.selection = entry.previous_selection->selection;
}

void commit_floating_selection(AppState& state) {
  ImageEntry* entry = state.active_entry();
  if (!entry) {
    state.floating_edit.clear();
    return;
  }
  // Moved out before the floating edit is cleared. If a previous selection is held as well, the
  // restore below replaces this one.
  if (state.floating_edit.set_aside) entry->document.selection = std::move(state.floating_edit.set_aside);
  state.floating_edit.clear();
  (void)restore_previous_selection(*entry);
}

HistoryStep undo_in_state(AppState& state) {
  ImageEntry* entry = state.active_entry();
  if (!entry) return HistoryStep::None;
  FloatingEdit& floating = state.floating_edit;
  // With two points drawn, two Undos take back the points, and the emptied outline stays. The
  // third clears the floating edit and restores the held selection, if there is one; otherwise it
  // goes straight on to the undo steps.
  if (floating.outline && !floating.outline->empty()) {
    floating.point_redo.push_back(floating.outline->back());
    floating.outline->pop_back();
    if (floating.outline->empty()) reapply_previous_selection(*entry);
    return HistoryStep::Outline;
  }
  floating.clear();
  if (restore_previous_selection(*entry)) return HistoryStep::Document;
  if (entry->undo_steps.empty()) return HistoryStep::None;
  EditStep step = std::move(entry->undo_steps.back());
  entry->undo_steps.pop_back();
  // Pushed directly, as push_undo_step would empty the redo list that is being filled here.
  entry->redo_steps.push_back(swap_history_record(*entry, std::move(step)));
  return HistoryStep::Document;
}

HistoryStep redo_in_state(AppState& state) {
  ImageEntry* entry = state.active_entry();
  if (!entry) return HistoryStep::None;
  FloatingEdit& floating = state.floating_edit;
  if (floating.floating_shape) return HistoryStep::None;
  if (floating.outline) {
    // An outline in progress shields the redo steps, even when it has no point left to redo.
    if (floating.point_redo.empty()) return HistoryStep::Outline;
    // Undoing the last point had put the earlier selection back on show; the first point redone
    // takes it away again.
    if (floating.outline->empty()) entry->document.selection.reset();
    floating.outline->push_back(floating.point_redo.back());
    floating.point_redo.pop_back();
    return HistoryStep::Outline;
  }
  if (entry->redo_steps.empty()) return HistoryStep::None;
  EditStep step = std::move(entry->redo_steps.back());
  entry->redo_steps.pop_back();
  entry->undo_steps.push_back(swap_history_record(*entry, std::move(step)));
  return HistoryStep::Document;
}

HistoryStep go_to_history_entry(AppState& state, std::int64_t index) {
  ImageEntry* entry = state.active_entry();
  if (!entry || index < 0) return HistoryStep::None;
  // The target is the length the undo list must reach. With 3 undo and 2 redo steps, index 0 gives
  // 1 and needs two Undos, index 4 gives 5 and needs two Redos, and index 5 is refused.
  const std::uint64_t target = std::uint64_t(index) + 1;
  if (target > entry->undo_steps.size() + entry->redo_steps.size()) return HistoryStep::None;
  const bool gesture_held = entry->previous_selection || state.floating_edit.outline ||
                            state.floating_edit.floating_shape || state.floating_edit.set_aside;
  if (!gesture_held && target == entry->undo_steps.size()) return HistoryStep::None;
  // With a gesture still held, Undo would take back points instead of steps, and Redo would return
  // without moving a record, so its loop would not end.
  commit_floating_selection(state);
  // Each step moves one record between the lists, so the loops end.
  while (entry->undo_steps.size() > target) (void)undo_in_state(state);
  while (entry->undo_steps.size() < target) (void)redo_in_state(state);
  return HistoryStep::Document;
}

HistoryView history_view(const AppState& state) {
  HistoryView view;
  const ImageEntry* entry = state.active_entry();
  const FloatingEdit& floating = state.floating_edit;
  if (entry)
    for (const auto& step : entry->undo_steps) view.labels.push_back(step.label);
  view.undo_available = (entry && !entry->undo_steps.empty()) || floating.drawing_outline() ||
                        floating.floating_shape.has_value();
  view.redo_available = floating.drawing_outline()
                            ? !floating.point_redo.empty()
                            : entry && !floating.floating_shape && !entry->redo_steps.empty();
  view.pasted_pixels_floating =
      entry && floating.pixels && floating.pixels->shown_stack == entry->document.stack;
  return view;
}

// A 30×20 paste at (-10, 70) in a 100×80 image gives 20×10 at (0, 70). At x = 500 it keeps the
// last column, 99, with width 1. The paste's own selection is moved but not clipped.
ij::core::RoiShape floating_paste_rect(std::uint64_t width, std::uint64_t height, std::int64_t x,
                                       std::int64_t y, std::uint64_t pasted_width,
                                       std::uint64_t pasted_height,
                                       const std::optional<ij::core::RoiShape>& own_selection) {
  if (own_selection) return own_selection->translated(double(x), double(y));
  // Signed 128-bit sums: a position far outside and a large paste cannot overflow.
  using wide = __int128;
  const wide w = wide(std::max<std::uint64_t>(width, 1));
  const wide h = wide(std::max<std::uint64_t>(height, 1));
  const wide left = std::clamp<wide>(x, 0, w - 1);
  const wide top = std::clamp<wide>(y, 0, h - 1);
  // As left is at most w - 1, the lower bound left + 1 never exceeds w, which std::clamp requires.
  const wide right = std::clamp<wide>(wide(x) + wide(pasted_width), left + 1, w);
  const wide bottom = std::clamp<wide>(wide(y) + wide(pasted_height), top + 1, h);
  return {ij::core::RoiShape::Rect{
      {std::uint64_t(left), std::uint64_t(top), std::uint64_t(right - left), std::uint64_t(bottom - top)}}};
}

}  // namespace app
