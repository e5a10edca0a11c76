#pragma once
// The results table as the window shows it: the text model of the results panel, its publication into
// the window, and Clear Results (which asks first while the table holds unsaved rows).

#include <QVariantList>
#include <cstdint>
#include <span>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct AppState;

/// The results panel's text model: the column titles (" ", "Label", then each table column's header)
/// and one list of cell texts per row (its number from 1, its label, then `results_cell_text` of each
/// cell).
struct ResultsTableModel {
  QVariantList columns;
  QVariantList rows;
};

/// The model of the table in `state`. Caller holds the state lock.
[[nodiscard]] ResultsTableModel results_table_model(const AppState& state);

/// Writes the model into `results_columns` and `results_rows`. Callers hold no lock. UI thread.
void publish_results_table(ui::AppWindow& window, const ResultsTableModel& model);

/// Empties the table: every column and row goes and the revision moves on. Caller holds the state lock.
void clear_results_table(AppState& state);

/// Asks "Clear unsaved results? Cancel to save the table first."; the answer "Clear Results" empties the
/// table and publishes it while the table is still at `results_revision`, and otherwise says "Results
/// changed; review them before clearing again.". UI thread.
void ask_clear_results(ui::AppWindow& window, const SharedAppState& state, std::uint64_t results_revision);

/// `clear_results`: a table with unsaved rows asks "Clear unsaved results? Cancel to save the table
/// first." (the answer clears it only while it is the version asked about); any other table is emptied at
/// once and the empty table published. UI thread.
void clear_results(ui::AppWindow& window, const SharedContext& context);

/// The handler rows of `clear_results`.
[[nodiscard]] std::span<const HandlerRow> results_command_rows();

}  // namespace app
