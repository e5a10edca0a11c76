/*
 * Carries one question at a time from its asker to the user and hands the pressed button back to
 * the callback stored with it.
 */
#include "app/document/questions.hpp"

#include <utility>

#include "app/core/qt_text.hpp"
#include "app/core/questions.hpp"
#include "ui/app_window.hpp"

namespace app {

void ask_question(ui::AppWindow& window, const SharedAppState& state, Question question,
                  QuestionAnswer answer) {
  QuestionTexts texts;
  {
    auto guard = state->lock();
    texts = question_texts(question, *guard);
  }
  window.set_question_text(to_qstring(texts.text));
  window.set_question_first_button(to_qstring(texts.first_button));
  window.set_question_second_button(to_qstring(texts.second_button));
  question.answer = std::move(answer);
  // Stored before the dialog becomes visible, so a button press finds it; an earlier pending
  // question is dropped with its answer uncalled.
  state->lock()->pending_question = std::move(question);
  window.set_question_visible(true);
}

void question_answered(ui::AppWindow& window, const std::shared_ptr<const AppContext>& context,
                       std::uint8_t button) {
  window.set_question_visible(false);
  std::optional<Question> question;
  {
    auto state = context->state->lock();
    // The exchange empties the slot, so a repeated press finds nothing. The answer runs after the
    // lock is released, since it may lock the state itself.
    question = std::exchange(state->pending_question, std::nullopt);
  }
  if (question && question->answer) question->answer(window, context, button);
}

}  // namespace app
