#pragma once
// The texts of the question dialog for each kind of question, the list of unsaved work that the quit
// question names, and the ROI deletion that the delete question carries out. No Qt here; the functions
// read the state, so the caller holds its lock.

#include <string>

#include "app/core/app_state.hpp"
#include "app/core/open_request.hpp"

namespace app {

/// The question text and the two button texts (the second empty when the question has one answer besides
/// Cancel). `ProcessAll` counts the planes of the active document (0 without one); `Quit` lists the unsaved
/// work of `state`.
[[nodiscard]] QuestionTexts question_texts(const Question& question, const AppState& state);

/// What is unsaved, in this order and joined with ", ": "{n} image(s)", "ROI set", "Results table";
/// empty when nothing is.
[[nodiscard]] std::string unsaved_work_items(const AppState& state);

/// The selected ROI is removed (the selection stays at its index, or moves to the new last one, or goes
/// when the list empties); without a selection every ROI is removed.
void delete_selected_roi(AppState& state);

}  // namespace app
