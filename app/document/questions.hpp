#pragma once
// The question dialog's two ends: `ask_question` shows a question at once (replacing one still pending)
// with the answer its asker hands in; `question_answered` takes the pending question out and hands the
// button to that answer. The askers own their questions: what each answer does (open as asked, save first
// or close, quit, clear the results, delete the ROIs, fill, make the mask, or say that what was asked
// about changed meanwhile) is written beside the command that asks. UI thread; the state is locked only to
// store or take the question.

#include <cstdint>
#include <memory>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// Writes the question's texts, stores it with `answer` as the pending question (dropping the one before)
/// and shows the dialog.
void ask_question(ui::AppWindow& window, const SharedAppState& state, Question question,
                  QuestionAnswer answer);

/// The answer of the question dialog: 0 first button, 1 second, 2 Cancel (any other code counts as
/// Cancel). The dialog is hidden first; without a pending question nothing else happens. The pending
/// question's answer gets `context`, which work it starts holds weakly.
void question_answered(ui::AppWindow& window, const std::shared_ptr<const AppContext>& context,
                       std::uint8_t button);

}  // namespace app
