#pragma once
// The edit history of an image entry: the one way to replace an entry's image with an undo step, the
// selection steps that a finished selection gesture leaves, applying a step (which yields its inverse),
// the selection held while a gesture is in progress, and the Undo and Redo commands over the whole state.
// Also whether a background result still belongs to the entry it was made for, and the placement of a
// floating paste. No Qt here: every function works on the state, with its lock held by the caller, on the
// UI thread; nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_state.hpp"

namespace app {

/// The label of a selection step.
inline constexpr std::string_view selection_step_label = "Selection";

/// Bookkeeping after any change of the entry's document that is not a selection change: the
/// memory-resident overview is reset, the version and the edit number move on, the unsaved flag is
/// recomputed.
void mark_entry_edited(ImageEntry& entry);

/// The entry's image becomes `document` with the undo step `label`: a pyramid that is not the document's
/// own and a channel-name list of the wrong length are dropped first; an unfinished selection gesture
/// becomes its own step before this one; a different selection is published for Restore Selection; the
/// redo list is emptied and the history trimmed.
void replace_entry_image(ImageEntry& entry, ij::core::ImageDocument document, std::string_view label);

/// Publishes the current selection for Restore Selection.
void publish_selection(ImageEntry& entry);

/// At the start of a selection gesture: unless a previous selection is held already, publishes the
/// current selection and holds it with the current channel, slice and frame.
void remember_previous_selection(ImageEntry& entry);

/// Replaces the selection as one "Selection" step (none when nothing changed).
void set_selection_recorded(ImageEntry& entry, std::optional<ij::core::RoiShape> shape);

/// At the end of a selection gesture: the held selection becomes a "Selection" step unless it equals the
/// current one; nothing held, nothing done. Version, edit number and unsaved flag stay.
void commit_selection_history(ImageEntry& entry);

/// Applies one step to the entry and returns its inverse (same label): a document step swaps the documents
/// (the entry keeps its path and name) and restores the edit number; a selection step swaps the selection
/// and the channel, slice and frame.
[[nodiscard]] EditStep swap_history_record(ImageEntry& entry, EditStep step);

/// Takes the held previous selection back into the document (its position is not restored); false when
/// none was held.
[[nodiscard]] bool restore_previous_selection(ImageEntry& entry);

/// Puts a copy of the held previous selection into the document; it stays held.
void reapply_previous_selection(ImageEntry& entry);

/// Abandons the gesture in progress: a selection set aside by a combining gesture returns to the active
/// document, the floating edit is emptied and the selection from before the gesture is restored.
void commit_floating_selection(AppState& state);

/// What Undo or Redo did to the state, so the handler knows what to refresh.
enum class HistoryStep : std::uint8_t {
  None,      ///< nothing to do: no refresh
  Outline,   ///< a point of the outline being drawn moved: refresh the selection panel only
  Document,  ///< the selection or the document changed: refresh the tabs and the whole window
};

/// The Undo command on the active entry: a point of the outline being drawn first, else the held
/// previous selection, else the newest undo step (its inverse goes onto the redo list).
[[nodiscard]] HistoryStep undo_in_state(AppState& state);

/// The Redo command on the active entry: nothing while a floating shape is held; a point undone from the
/// outline being drawn first; else the newest redo step (its inverse goes onto the undo list, which is
/// neither trimmed nor does it empty the redo list).
[[nodiscard]] HistoryStep redo_in_state(AppState& state);

/// Goes to the state the active entry had right after step `index` of its history, counting the undo
/// steps oldest first and then the redo steps in the order Redo applies them: a gesture in progress is
/// abandoned, then Undo or Redo is applied as many times as it takes. An index outside the history does
/// nothing (None); reaching the current state again after abandoning a gesture is a Document step.
[[nodiscard]] HistoryStep go_to_history_entry(AppState& state, std::int64_t index);

/// What the History tab shows of the active entry.
struct HistoryView {
  std::vector<std::string> labels;  ///< the undo steps' labels, oldest first
  bool undo_available = false;
  bool redo_available = false;
  bool pasted_pixels_floating = false;  ///< pasted pixels float over the active image
  friend bool operator==(const HistoryView&, const HistoryView&) = default;
};
[[nodiscard]] HistoryView history_view(const AppState& state);

/// The rectangle a floating paste covers in an image of `width` × `height` pixels (both at least 1): the
/// paste's own selection moved to its position, else its `pasted_width` × `pasted_height` pixels at
/// (x, y) clipped to the image but never smaller than 1 × 1.
[[nodiscard]] ij::core::RoiShape floating_paste_rect(std::uint64_t width, std::uint64_t height,
                                                     std::int64_t x, std::int64_t y,
                                                     std::uint64_t pasted_width, std::uint64_t pasted_height,
                                                     const std::optional<ij::core::RoiShape>& own_selection);

}  // namespace app
