/*
 * Turns the results table held in the state into texts for the window, and empties that table on
 * request. Each model is built under the state lock and published after its release. A clear
 * either happens at once or goes through a question, whose answer compares revisions before
 * touching the table.
 */
#include "app/document/results.hpp"

#include <QString>
#include <memory>

#include "app/core/app_state.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/questions.hpp"
#include "app/document/questions.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr HandlerRow results_row_table[] = {
    {"clear_results", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_clear_results>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           clear_results(w, context);
         })},
};

}  // namespace

ResultsTableModel results_table_model(const AppState& state) {
  ResultsTableModel model;
  // Two more than the table's own columns, for the row number and the label: three result columns
  // give five titles.
  model.columns.reserve(qsizetype(state.result_column_codes.size() + 2));
  model.columns.append(QStringLiteral(" "));
  model.columns.append(QStringLiteral("Label"));
  for (const ij::ops::ResultColumn column : state.result_column_codes) {
    const std::string_view header = ij::ops::column_header(column);
    model.columns.append(to_qstring(header));
  }
  model.rows.reserve(qsizetype(state.result_table_rows.size()));
  qsizetype number = 0;
  for (const ResultsRow& row : state.result_table_rows) {
    QVariantList cells;
    cells.reserve(qsizetype(row.cells.size() + 2));
    cells.append(QString::number(++number));
    cells.append(to_qstring(row.label));
    // A cell without a value still adds an entry, so the cells after it stay under their own
    // titles.
    for (const std::optional<double>& cell : row.cells) cells.append(to_qstring(results_cell_text(cell)));
    model.rows.append(QVariant(cells));
  }
  return model;
}

void publish_results_table(ui::AppWindow& window, const ResultsTableModel& model) {
  // The header first: the table model resets on a new header, then takes the rows as edits.
  window.set_results_columns(model.columns);
  window.set_results_rows(model.rows);
}

void clear_results_table(AppState& state) {
  // The new revision makes a clear question asked about the earlier table no longer match.
  ++state.results_revision;
  state.result_column_codes.clear();
  state.result_table_rows.clear();
}

void ask_clear_results(ui::AppWindow& window, const SharedAppState& state, std::uint64_t results_revision) {
  ask_question(
      window, state, {Question::ClearResults{results_revision}},
      [results_revision](ui::AppWindow& window, const SharedContext& context, std::uint8_t button) {
        if (button != 0) return;
        std::optional<ResultsTableModel> cleared;
        {
          auto state = context->state->lock();
          // Asked at revision 7 and answered at 8, the table stays as it is and only the status
          // message is set.
          if (state->results_revision == results_revision) {
            clear_results_table(*state);
            cleared = results_table_model(*state);
          }
        }
        if (cleared)
          publish_results_table(window, *cleared);
        else
          window.set_status_message(QStringLiteral("Results changed; review them before clearing again."));
      });
}

void clear_results(ui::AppWindow& window, const SharedContext& context) {
  std::optional<std::uint64_t> ask_about;
  ResultsTableModel model;
  {
    auto state = context->state->lock();
    // Both conditions are needed: clearing moves the revision away from the saved one, so without
    // the row check an already empty table could ask again.
    if (!state->result_table_rows.empty() && state->results_revision != state->results_saved_revision) {
      ask_about = state->results_revision;
    } else {
      clear_results_table(*state);
      model = results_table_model(*state);
    }
  }
  // Reached only after the lock's block has ended, because `ask_question` locks the state itself.
  if (ask_about) return ask_clear_results(window, context->state, *ask_about);
  publish_results_table(window, model);
}

std::span<const HandlerRow> results_command_rows() { return results_row_table; }

}  // namespace app
