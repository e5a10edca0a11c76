/*
 * Serves a flat table to Qt views and tells them about its edits. set_columns and set_rows compare
 * the new data with what is held and signal the difference, while insert_row announces its one row
 * outright. Rows enter and leave between the begin and end calls that QAbstractItemModel requires.
 * Reads end in columns_ and rows_; data passes through cell, which answers a gap with empty text.
 */
#include "ui/models/table_model.hpp"

#include <algorithm>

#include "ui/models/row_diff.hpp"

namespace ui {

TableModel::TableModel(QObject* parent) : QAbstractTableModel(parent) {}

void TableModel::set_columns(const QVariantList& columns) {
  QStringList titles;
  titles.reserve(columns.size());
  for (const QVariant& c : columns) titles.append(c.toString());
  // The comparison is made after conversion to text, so columns that read the same cause no reset,
  // whatever their variant types.
  if (titles == columns_) return;
  beginResetModel();
  columns_ = std::move(titles);
  endResetModel();
  Q_EMIT columns_changed();
}

void TableModel::set_rows(QVariantList rows) {
  const detail::RowDiff d =
      detail::diff_rows(rows_, rows, [](const QVariant& a, const QVariant& b) { return a == b; });
  const int first = int(d.first);
  // Rows enter or leave at `from`, just past the replaced ones: with first 2 and replaced 3, from
  // is 5 and rows 2 to 4 are compared in place.
  const int from = first + int(d.replaced);
  if (d.removed > 0) {
    beginRemoveRows({}, from, from + int(d.removed) - 1);
    rows_.remove(from, qsizetype(d.removed));
    endRemoveRows();
  }
  if (d.inserted > 0) {
    beginInsertRows({}, from, from + int(d.inserted) - 1);
    // Opens the gap with empty variants and fills it before endInsertRows, so a view that reads
    // the new rows on that signal finds their cells.
    rows_.insert(from, qsizetype(d.inserted), QVariant());
    for (int i = from; i < from + int(d.inserted); ++i) rows_[i] = rows[i];
    endInsertRows();
  }
  const int last_column = std::max(int(columns_.size()) - 1, 0);
  int run = -1;
  // The loop runs one step past the replaced rows: at i == from nothing differs, which closes a
  // run reaching the end. If rows 2 and 3 of 2 to 4 differ, one dataChanged covers 2 to 3.
  for (int i = first; i <= from; ++i) {
    const bool differs = i < from && rows_[i] != rows[i];
    if (differs && run < 0) run = i;
    if (!differs && run >= 0) {
      for (int k = run; k < i; ++k) rows_[k] = rows[k];
      Q_EMIT dataChanged(index(run, 0), index(i - 1, last_column));
      run = -1;
    }
  }
  rows_ = std::move(rows);
  if (d.removed != d.inserted) Q_EMIT count_changed();
}

void TableModel::insert_row(int row, const QVariantList& cells) {
  row = std::clamp(row, 0, count());
  beginInsertRows({}, row, row);
  // The list becomes a single QVariant, so this adds one row and not one entry per cell.
  rows_.insert(row, cells);
  endInsertRows();
  Q_EMIT count_changed();
}

QVariant TableModel::cell(int row, int column) const {
  if (row < 0 || row >= count() || column < 0) return QString();
  const QVariantList cells = rows_[row].toList();
  return column < cells.size() ? cells[column] : QVariant(QString());
}

int TableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

int TableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(columns_.size());
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::DisplayRole) return {};
  return cell(index.row(), index.column());
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;
  return section >= 0 && section < columns_.size() ? QVariant(columns_[section]) : QVariant();
}

QHash<int, QByteArray> TableModel::roleNames() const {
  return {{Qt::DisplayRole, QByteArrayLiteral("display")}};
}

}  // namespace ui
