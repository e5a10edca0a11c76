/*
 * Checks how row models turn a rewritten list into notifications for a view: first the bare diff
 * of two sequences, then the list and table models, then the models behind the window's own lists.
 * A test hands a change to edits_of, which records the model's signals as short strings, so the
 * exact edits are compared and not just the final rows. Steps within a test share one model and
 * often one row list, so an expectation holds only after the steps before it.
 */
#include "ui/models/list_model.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <string>
#include <vector>

#include "ui/models/row_diff.hpp"
#include "ui/models/table_model.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

// What a view is told, in order: "+first..last", "-first..last", "~first..last", "reset".
std::vector<std::string> edits_of(QAbstractItemModel& model, const std::function<void()>& change) {
  std::vector<std::string> edits;
  auto range = [](char kind, int first, int last) {
    return std::string(1, kind) + std::to_string(first) + ".." + std::to_string(last);
  };
  const auto a =
      QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                       [&](const QModelIndex&, int f, int l) { edits.push_back(range('+', f, l)); });
  const auto b =
      QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                       [&](const QModelIndex&, int f, int l) { edits.push_back(range('-', f, l)); });
  const auto c = QObject::connect(&model, &QAbstractItemModel::dataChanged,
                                  [&](const QModelIndex& top, const QModelIndex& bottom) {
                                    // Only the row numbers are kept, so a change to one table cell
                                    // reads the same as a change to its whole row.
                                    edits.push_back(range('~', top.row(), bottom.row()));
                                  });
  const auto d = QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { edits.push_back("reset"); });
  change();
  // The lambdas hold references to the local `edits` and `range`, while the model outlives this
  // call; a connection left in place would write to dead locals at the model's next change.
  for (const auto& connection : {a, b, c, d}) QObject::disconnect(connection);
  return edits;
}

QVariantList numbers(int count) {
  QVariantList rows;
  for (int i = 0; i < count; ++i) rows.append(i);
  return rows;
}

TEST(RowDiff, FindsTheOneChangedRunBetweenEqualEnds) {
  struct Case {
    std::vector<int> before, after;
    detail::RowDiff expected;
  };
  for (const Case& c : {
           // Expected values are first, replaced, removed, inserted. Between the equal ends, old
           // and new rows pair up as replaced and the surplus is removed or inserted: {1,2,3,4} to
           // {1,7,8,9,4} leaves 2,3 against 7,8,9, so two are replaced from row 1 and one is
           // inserted. For equal lists the common start takes all three rows, hence first is 3.
           Case{{1, 2, 3}, {1, 2, 3}, {3, 0, 0, 0}},
           Case{{1, 2, 3}, {1, 9, 2, 3}, {1, 0, 0, 1}},
           Case{{1, 2, 3}, {1, 3}, {1, 0, 1, 0}},
           Case{{1, 2, 3}, {1, 7, 3}, {1, 1, 0, 0}},
           Case{{1, 2, 3, 4}, {1, 7, 8, 9, 4}, {1, 2, 0, 1}},
           Case{{}, {5, 6}, {0, 0, 0, 2}},
           Case{{5, 6}, {}, {0, 0, 2, 0}},
           // Repeated rows: the common ends never overlap.
           Case{{1, 1}, {1, 1, 1}, {2, 0, 0, 1}},
       }) {
    const detail::RowDiff d = detail::diff_rows(c.before, c.after, std::equal_to<>());
    EXPECT_EQ(d.first, c.expected.first);
    EXPECT_EQ(d.replaced, c.expected.replaced);
    EXPECT_EQ(d.removed, c.expected.removed);
    EXPECT_EQ(d.inserted, c.expected.inserted);
  }
}

TEST(ListModel, AnUpdateTellsTheViewOnlyOfTheRowsThatChanged) {
  ListModel model;
  model.set_rows(numbers(10'000));
  QVariantList rows = numbers(10'000);
  rows.insert(4'321, QStringLiteral("new"));
  EXPECT_EQ(edits_of(model, [&] { model.set_rows(rows); }), std::vector<std::string>{"+4321..4321"});
  EXPECT_EQ(model.count(), 10'001);
  EXPECT_EQ(model.at(4'321), QVariant(QStringLiteral("new")));
  // The old row 4321 moved down one place and kept its value.
  EXPECT_EQ(model.data(model.index(4'322), ListModel::ModelDataRole), QVariant(4'321));

  rows[100] = QStringLiteral("changed");
  EXPECT_EQ(edits_of(model, [&] { model.set_rows(rows); }), std::vector<std::string>{"~100..100"});
  rows.remove(9'000, 3);
  // A removed range is given in the numbering from before the removal.
  EXPECT_EQ(edits_of(model, [&] { model.set_rows(rows); }), std::vector<std::string>{"-9000..9002"});
  // Two rows changed far apart: one run from the first to the last, two data changes inside it.
  rows[10] = 1;
  rows[20] = 2;
  EXPECT_EQ(edits_of(model, [&] { model.set_rows(rows); }), (std::vector<std::string>{"~10..10", "~20..20"}));
  // The same rows again: nothing.
  EXPECT_TRUE(edits_of(model, [&] { model.set_rows(rows); }).empty());
  // Right signals could still go with wrong contents, so the stored rows are compared after all
  // the edits.
  EXPECT_EQ(model.rows(), rows);
}

TEST(ListModel, CountFollowsTheRowsAndStringListsAreRows) {
  ListModel model;
  QSignalSpy count(&model, &ListModel::count_changed);
  model.assign(QStringList{QStringLiteral("a.tif"), QStringLiteral("b.tif")});
  EXPECT_EQ(count.count(), 1);
  EXPECT_EQ(model.roleNames().value(ListModel::ModelDataRole), QByteArray("modelData"));
  EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole), QVariant(QStringLiteral("b.tif")));
  model.assign(QStringList{QStringLiteral("a.tif"), QStringLiteral("c.tif")});
  EXPECT_EQ(count.count(), 1);  // same length
  // A position past the end is clamped: with two rows, 99 inserts at row 2.
  model.insert_row(99, QStringLiteral("last"));
  EXPECT_EQ(model.at(2), QVariant(QStringLiteral("last")));
  // The count is clamped too: of ten rows asked for from row 1, only two exist.
  model.remove_rows(1, 10);
  EXPECT_EQ(model.count(), 1);
  // One signal per change of length: 0 to 2, 2 to 3 and 3 to 1.
  EXPECT_EQ(count.count(), 3);
  EXPECT_FALSE(model.at(5).isValid());
}

TEST(TableModel, ResultsRowsUpdateByRowAndColumnsReset) {
  TableModel model;
  EXPECT_EQ(edits_of(model,
                     [&] {
                       model.set_columns({QStringLiteral("Label"), QStringLiteral("Mean")});
                     }),
            std::vector<std::string>{"reset"});
  QVariantList rows;
  // The explicit QVariant keeps each row nested; appending a bare QVariantList would add its cells
  // as separate rows.
  for (int i = 0; i < 10'000; ++i) rows.append(QVariant(QVariantList{QStringLiteral("r%1").arg(i), i * 0.5}));
  EXPECT_EQ(edits_of(model, [&] { model.set_rows(rows); }), std::vector<std::string>{"+0..9999"});
  rows.insert(10'000, QVariant(QVariantList{QStringLiteral("appended"), 1.5}));
  EXPECT_EQ(edits_of(model, [&] { model.set_rows(rows); }), std::vector<std::string>{"+10000..10000"});
  EXPECT_EQ(model.columnCount(), 2);
  EXPECT_EQ(model.cell(10'000, 0), QVariant(QStringLiteral("appended")));
  EXPECT_EQ(model.data(model.index(3, 1), Qt::DisplayRole), QVariant(1.5));
  EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole), QVariant(QStringLiteral("Mean")));
  // Row headers count from 1, so section 0 shows 1.
  EXPECT_EQ(model.headerData(0, Qt::Vertical, Qt::DisplayRole), QVariant(1));
  // A short row shows empty cells; cells outside the table are empty.
  model.insert_row(0, {QStringLiteral("short")});
  // An absent cell is an empty string, unlike ListModel::at, which gives an invalid QVariant
  // outside its rows.
  EXPECT_EQ(model.cell(0, 1), QVariant(QString()));
  EXPECT_EQ(model.cell(-1, 0), QVariant(QString()));
  EXPECT_EQ(model.count(), 10'002);
}

// The window's lists keep their models current: writing the whole list through AppWindow tells the
// view of the one row that changed.
TEST(ListModel, TheWindowsListsUpdateTheirModelsByRow) {
  auto created = AppWindow::create();
  ASSERT_TRUE(created);
  auto w = *created;
  // No setter has run yet, so the model must start with the property's initial list.
  EXPECT_EQ(w->memory_preview_choices_model()->rows(), QVariantList{QStringLiteral("Off")});
  QStringList titles;
  for (int i = 0; i < 50; ++i) titles << QStringLiteral("image-%1.tif").arg(i);
  w->set_tab_titles(titles);
  EXPECT_EQ(w->tab_titles_model()->count(), 50);
  titles[7] = QStringLiteral("\u2022 image-7.tif");
  EXPECT_EQ(edits_of(*w->tab_titles_model(), [&] { w->set_tab_titles(titles); }),
            std::vector<std::string>{"~7..7"});
  w->set_results_columns({QStringLiteral("Area")});
  EXPECT_EQ(w->results_rows_model()->columns(), QStringList{QStringLiteral("Area")});
  EXPECT_EQ(edits_of(*w->results_rows_model(), [&] { w->set_results_rows({QVariant(QVariantList{4.5})}); }),
            std::vector<std::string>{"+0..0"});
  // Every list of the table has its model, holding the list's rows.
  for (const testing::PropertyEntry& p : testing::property_table()) {
    if (!p.list) continue;
    WindowGroup* group = testing::group_of(*w, p.name);
    // The model is found by name, the list's name plus "_model", so a list added to the table
    // needs a property so named on its group. Without one the lookup yields null and the assertion
    // below ends the test.
    auto* model = group->property((std::string(p.name) + "_model").c_str()).value<QAbstractItemModel*>();
    ASSERT_TRUE(model) << p.name;
    EXPECT_EQ(model->rowCount(), p.get(*w).toList().size()) << p.name;
  }
}

}  // namespace
}  // namespace ui
