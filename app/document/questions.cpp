#include "app/document/questions.hpp"

#include <QCoreApplication>
#include <utility>

#include "app/commands/file/open.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/questions.hpp"
#include "app/display/roi_overlay.hpp"
#include "app/document/results.hpp"
#include "app/document/tabs.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

struct Answer {
  ui::AppWindow& window;
  const std::shared_ptr<const AppContext>& shared;
  const AppContext& context;
  std::uint8_t button;

  void open(OpenQuestion question) const {
    if (auto request = answer_request(question, button)) open_paths(window, shared, std::move(*request));
  }
  void operator()(Question::OpenSeveral& q) const { open({std::move(q)}); }
  void operator()(Question::FolderGroups& q) const { open({std::move(q)}); }

  void operator()(Question::CloseUnsaved& q) const {
    if (button == 0) {
      if (context.save_and_close) context.save_and_close(window, shared, q.snapshot);
      return;
    }
    if (button != 1) return;
    SnapshotLocation where;
    {
      auto state = context.state->lock();
      where = locate_snapshot_document(state->documents, q.snapshot);
    }
    if (where.state == SnapshotState::Changed)
      window.set_status_message(
          QStringLiteral("Image changed while confirming close; close it again to review the newer changes"));
    else if (where.state == SnapshotState::Unchanged)
      close_document(window, context, where.index);
  }

  void operator()(Question::Quit&) const {
    // Ends the loop without the close requests that quit() sends first: the window's close guard would
    // ask this question again.
    if (button == 0) QCoreApplication::exit(0);
  }

  void operator()(Question::ClearResults& q) const {
    if (button != 0) return;
    std::optional<ResultsTableModel> cleared;
    {
      auto state = context.state->lock();
      if (state->results_revision == q.results_revision) {
        clear_results_table(*state);
        cleared = results_table_model(*state);
      }
    }
    if (cleared)
      publish_results_table(window, *cleared);
    else
      window.set_status_message(QStringLiteral("Results changed; review them before clearing again."));
  }

  void operator()(Question::DeleteRois& q) const {
    if (button != 0) return;
    bool deleted = false;
    {
      auto state = context.state->lock();
      if (state->roi_list == q.rois && state->roi_selected == q.selected) {
        delete_selected_roi(*state);
        deleted = true;
      }
    }
    if (deleted)
      refresh_roi_overlay(window, context.state);
    else
      window.set_status_message(QStringLiteral("ROI set changed; review it before deleting again."));
  }

  void operator()(Question::ProcessAll& q) const {
    if (button > 1 || !context.fill_with_scope) return;
    if (auto error = context.fill_with_scope(window, shared, q.fill_operation, button == 1))
      window.set_status_message(to_qstring(*error));
  }

  void operator()(Question::MaskFromChannel& q) const {
    if (button > 1 || !context.start_create_mask) return;
    context.start_create_mask(window, shared, q.source, button == 1);
  }
};

}  // namespace

void ask_question(ui::AppWindow& window, const SharedAppState& state, Question question) {
  QuestionTexts texts;
  {
    auto guard = state->lock();
    texts = question_texts(question, *guard);
  }
  window.set_question_text(to_qstring(texts.text));
  window.set_question_first_button(to_qstring(texts.first_button));
  window.set_question_second_button(to_qstring(texts.second_button));
  state->lock()->pending_question = std::move(question);
  window.set_question_visible(true);
}

void question_answered(ui::AppWindow& window, const std::shared_ptr<const AppContext>& context,
                       std::uint8_t button) {
  window.set_question_visible(false);
  std::optional<Question> question;
  {
    auto state = context->state->lock();
    question = std::exchange(state->pending_question, std::nullopt);
  }
  if (!question) return;
  std::visit(Answer{window, context, *context, button}, question->value);
}

}  // namespace app
