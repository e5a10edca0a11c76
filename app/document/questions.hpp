#pragma once
// The question dialog's two ends: `ask_question` shows a question at once (replacing one still pending),
// `question_answered` takes the pending question out and carries out the answer for every kind: the open
// questions open the paths as asked; the close question saves first or closes; the quit question ends the
// event loop; the results, ROI, fill and mask questions act on what they were asked about, or say that it
// changed meanwhile. UI thread; the state is locked only to store or take the question.

#include <cstdint>
#include <memory>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// Writes the question's texts, stores it as the pending question (dropping the one before) and shows the
/// dialog.
void ask_question(ui::AppWindow& window, const SharedAppState& state, Question question);

/// The answer of the question dialog: 0 first button, 1 second, 2 Cancel (any other code counts as
/// Cancel). The dialog is hidden first; without a pending question nothing else happens. The open answers
/// hand `context` to the open road, whose work in flight holds it weakly.
void question_answered(ui::AppWindow& window, const std::shared_ptr<const AppContext>& context,
                       std::uint8_t button);

}  // namespace app
