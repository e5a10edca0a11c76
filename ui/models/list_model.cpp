/*
 * Holds the rows and tells views about each edit with the narrowest notice that fits. set_rows
 * gets the difference from diff_rows, first brings the list to its new length behind the replaced
 * run, then reports the rows that differ inside that run. Views rely on rows being added and
 * removed between the matching begin and end calls, and count_changed follows once the list is
 * complete.
 */
#include "ui/models/list_model.hpp"

#include <algorithm>

#include "ui/models/row_diff.hpp"

namespace ui {

ListModel::ListModel(QObject* parent) : QAbstractListModel(parent) {}

// Going from a, b, c, d to a, x, d gives first 1, replaced 1 and removed 1: row 2 is removed, then
// row 1 is reported as changed.
void ListModel::set_rows(QVariantList rows) {
  const detail::RowDiff d =
      detail::diff_rows(rows_, rows, [](const QVariant& a, const QVariant& b) { return a == b; });
  const int first = int(d.first);
  if (d.removed > 0) {
    const int from = first + int(d.replaced);
    beginRemoveRows({}, from, from + int(d.removed) - 1);
    rows_.remove(from, qsizetype(d.removed));
    endRemoveRows();
  }
  if (d.inserted > 0) {
    const int from = first + int(d.replaced);
    beginInsertRows({}, from, from + int(d.inserted) - 1);
    rows_.insert(from, qsizetype(d.inserted), QVariant());
    for (int i = from; i < from + int(d.inserted); ++i) rows_[i] = rows[i];
    endInsertRows();
  }
  // The replaced run: one data change per run of differing rows.
  int run = -1;
  // The loop runs one step past the replaced run, where differs is false, so that a run of changes
  // reaching the end is still reported.
  for (int i = first; i <= first + int(d.replaced); ++i) {
    const bool differs = i < first + int(d.replaced) && rows_[i] != rows[i];
    if (differs && run < 0) run = i;
    if (!differs && run >= 0) {
      for (int k = run; k < i; ++k) rows_[k] = rows[k];
      Q_EMIT dataChanged(index(run), index(i - 1));
      run = -1;
    }
  }
  // Every row is equal now; keep the caller's list so that later copies share it.
  rows_ = std::move(rows);
  if (d.removed != d.inserted) Q_EMIT count_changed();
}

void ListModel::insert_row(int row, const QVariant& value) {
  row = std::clamp(row, 0, count());
  beginInsertRows({}, row, row);
  rows_.insert(row, value);
  endInsertRows();
  Q_EMIT count_changed();
}

void ListModel::remove_rows(int row, int count) {
  // Clips the range to the list: row -1 with count 3 removes rows 0 and 1.
  const int from = std::max(row, 0), to = std::min(row + count, this->count());
  if (from >= to) return;
  beginRemoveRows({}, from, to - 1);
  rows_.remove(from, to - from);
  endRemoveRows();
  Q_EMIT count_changed();
}

int ListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  if (role == ModelDataRole || role == Qt::DisplayRole) return rows_[index.row()];
  return {};
}

QHash<int, QByteArray> ListModel::roleNames() const {
  return {{ModelDataRole, QByteArrayLiteral("modelData")}, {Qt::DisplayRole, QByteArrayLiteral("display")}};
}

}  // namespace ui
