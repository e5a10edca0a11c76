// The main window's list models and property groups under the loads the UI puts on them: the results
// table refilled with 10,000 rows (all new, or one row changed), one row inserted into a 10,000-row
// table, and a tab switch with 50 tabs open written through AppWindow as the presenting code writes it.
// The window runs on the offscreen platform with a view attached to each model, so every emitted edit
// reaches a listener as it would reach a QML view.

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QQuickWindow>
#include <memory>
#include <vector>

#include "ui/app_window.hpp"
#include "ui/models/list_model.hpp"
#include "ui/models/table_model.hpp"

namespace {

// Counts what a view would be told: inserts, removals, data changes and resets, while it lives.
struct EditCounter {
  long long inserted = 0, removed = 0, changed = 0, resets = 0;
  std::vector<QMetaObject::Connection> connections;

  explicit EditCounter(QAbstractItemModel* model) {
    connections = {
        QObject::connect(model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) { inserted += last - first + 1; }),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) { removed += last - first + 1; }),
        QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& top, const QModelIndex& bottom) {
                           changed += bottom.row() - top.row() + 1;
                         }),
        QObject::connect(model, &QAbstractItemModel::modelReset, [this] { ++resets; })};
  }
  ~EditCounter() {
    for (const auto& c : connections) QObject::disconnect(c);
  }
  EditCounter(const EditCounter&) = delete;
  EditCounter& operator=(const EditCounter&) = delete;
};

std::shared_ptr<ui::AppWindow>& window() {
  static std::shared_ptr<ui::AppWindow> w = [] {
    auto created = ui::AppWindow::create();
    if (!created) std::abort();
    return *created;
  }();
  return w;
}

QVariantList results_rows(int count, int generation) {
  QVariantList rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i)
    rows.append(QVariant(QVariantList{i + 1, QStringLiteral("cells-%1.tif").arg(i), 100.5 + i + generation,
                                      12.25 * i, 0.0, 255.0}));
  return rows;
}

void report(benchmark::State& state, const EditCounter& edits) {
  const double n = double(state.iterations());
  state.counters["inserted_per_update"] = double(edits.inserted) / n;
  state.counters["removed_per_update"] = double(edits.removed) / n;
  state.counters["changed_per_update"] = double(edits.changed) / n;
  state.counters["resets_per_update"] = double(edits.resets) / n;
}

// 10,000 new rows over 10,000 old ones: every row differs.
void BM_ResultsAllRowsNew(benchmark::State& state) {
  auto w = window();
  w->set_results_columns({QStringLiteral(" "), QStringLiteral("Label"), QStringLiteral("Mean"),
                          QStringLiteral("Area"), QStringLiteral("Min"), QStringLiteral("Max")});
  const QVariantList first = results_rows(10'000, 0), second = results_rows(10'000, 1);
  EditCounter edits(w->results_rows_model());
  bool flip = false;
  for (auto _ : state) {
    w->set_results_rows(flip ? first : second);
    flip = !flip;
  }
  report(state, edits);
}
BENCHMARK(BM_ResultsAllRowsNew)->Unit(benchmark::kMillisecond);

// The table filled from empty with 10,000 rows, then cleared.
void BM_ResultsFillFromEmpty(benchmark::State& state) {
  auto w = window();
  const QVariantList rows = results_rows(10'000, 0);
  EditCounter edits(w->results_rows_model());
  for (auto _ : state) {
    w->set_results_rows(rows);
    state.PauseTiming();
    w->set_results_rows({});
    state.ResumeTiming();
  }
  state.counters["rows"] = 10'000;
  benchmark::DoNotOptimize(edits.inserted);
}
BENCHMARK(BM_ResultsFillFromEmpty)->Unit(benchmark::kMillisecond);

// A measurement appended to 10,000 rows: the table is written whole, as Measure does, and the model
// tells its view of one inserted row.
void BM_ResultsOneRowInserted(benchmark::State& state) {
  auto w = window();
  const QVariantList rows = results_rows(10'000, 0);
  QVariantList longer = rows;
  longer.insert(5'000, QVariant(QVariantList{0, QStringLiteral("new"), 1.0, 2.0, 3.0, 4.0}));
  w->set_results_rows(rows);
  EditCounter edits(w->results_rows_model());
  bool flip = false;
  for (auto _ : state) {
    w->set_results_rows(flip ? rows : longer);
    flip = !flip;
  }
  report(state, edits);
}
BENCHMARK(BM_ResultsOneRowInserted)->Unit(benchmark::kMicrosecond);

// The same insertion through the model's own call, without comparing the rows.
void BM_ResultsModelInsertRow(benchmark::State& state) {
  auto w = window();
  w->set_results_rows(results_rows(10'000, 0));
  ui::TableModel* model = w->results_rows_model();
  const QVariantList cells{0, QStringLiteral("new"), 1.0, 2.0, 3.0, 4.0};
  for (auto _ : state) {
    model->insert_row(5'000, cells);
    state.PauseTiming();
    w->set_results_rows(results_rows(10'000, 0));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ResultsModelInsertRow)->Unit(benchmark::kMicrosecond);

// A tab switch with 50 open: the active tab, the titles (the active one marked), the window title, the
// image geometry and position, the display range texts and the LUT, all through AppWindow.
void BM_SwitchTabWith50Open(benchmark::State& state) {
  auto w = window();
  QStringList titles;
  for (int i = 0; i < 50; ++i) titles << QStringLiteral("image-%1.tif").arg(i);
  w->set_tab_titles(titles);
  EditCounter edits(w->tab_titles_model());
  int tab = 0;
  for (auto _ : state) {
    const int next = (tab + 1) % 50;
    QStringList marked = titles;
    marked[next] = QStringLiteral("\u2022 ") + marked[next];
    w->set_active_tab(next);
    w->set_tab_titles(marked);
    w->set_window_title(titles[next]);
    w->set_image_width(512 + next);
    w->set_image_height(512 + next);
    w->set_image_depth(1 + next % 5);
    w->set_z_index(next % 5);
    w->set_channel_count(1 + next % 3);
    w->set_canvas_zoom(1.0f + float(next) / 100);
    w->set_pan_x(float(next));
    w->set_pan_y(float(-next));
    w->write_display_min(float(next));
    w->write_display_max(float(255 - next));
    w->set_display_min_text(QString::number(next));
    w->set_display_max_text(QString::number(255 - next));
    w->set_lut_index(next % 7);
    w->set_status_message(titles[next]);
    tab = next;
  }
  report(state, edits);
}
BENCHMARK(BM_SwitchTabWith50Open)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  window().reset();
  return 0;
}
