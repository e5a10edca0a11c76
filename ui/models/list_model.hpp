#pragma once
// A list of rows for QML views: each row one value (a text, a number, a map of fields), shown through the
// role `modelData` (and `display`). Replacing the whole list emits only the inserts, removals and data
// changes of the rows that differ, so a view keeps its delegates, scroll position and selection.

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QList>
#include <QVariant>

namespace ui {

/// A row model over a list of values. UI thread only.
class ListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the window's groups own their list models")
  Q_PROPERTY(int count READ count NOTIFY count_changed)

 public:
  enum Role { ModelDataRole = Qt::UserRole + 1 };

  explicit ListModel(QObject* parent = nullptr);

  /// Replaces the rows with `rows`, emitting the edits between the old and the new rows: the run of
  /// changed rows in the middle as data changes, and one removal or insertion for a change of length.
  void set_rows(QVariantList rows);
  /// Any list whose elements convert to QVariant (QStringList, QList<bool>, QVariantList).
  template <class List>
  void assign(const List& list) {
    QVariantList rows;
    rows.reserve(list.size());
    for (const auto& value : list) rows.append(QVariant::fromValue(value));
    set_rows(std::move(rows));
  }
  /// Inserts `value` before row `row` (clamped to the row count).
  void insert_row(int row, const QVariant& value);
  /// Removes `count` rows from `row`; rows outside the list are ignored.
  void remove_rows(int row, int count);

  [[nodiscard]] int count() const { return int(rows_.size()); }
  [[nodiscard]] const QVariantList& rows() const { return rows_; }
  /// The value of row `row`, or an invalid value outside the list.
  Q_INVOKABLE QVariant at(int row) const { return rows_.value(row); }

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void count_changed();

 private:
  QVariantList rows_;
};

}  // namespace ui
