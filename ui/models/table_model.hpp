#pragma once
// A table for QML views (the results table): a header of column titles and rows of cells. Replacing the
// rows emits only the edits of the rows that differ; a new header resets the table.

#include <QtQml/qqmlregistration.h>

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>
#include <QVariant>

namespace ui {

/// A table model over rows that are lists of cells; a row shorter than the header shows empty cells.
/// UI thread only.
class TableModel : public QAbstractTableModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the window's groups own their table models")
  Q_PROPERTY(int count READ count NOTIFY count_changed)
  Q_PROPERTY(QStringList columns READ columns NOTIFY columns_changed)

 public:
  explicit TableModel(QObject* parent = nullptr);

  /// Sets the column titles (each converted to text); a change resets the table.
  void set_columns(const QVariantList& columns);
  /// Replaces the rows (each a QVariantList of cells) with the edits between the old and the new rows.
  void set_rows(QVariantList rows);
  /// Inserts one row before row `row` (clamped to the row count).
  void insert_row(int row, const QVariantList& cells);

  [[nodiscard]] int count() const { return int(rows_.size()); }
  [[nodiscard]] const QStringList& columns() const { return columns_; }
  [[nodiscard]] const QVariantList& rows() const { return rows_; }
  /// The text of cell (`row`, `column`); "" outside the table.
  Q_INVOKABLE QVariant cell(int row, int column) const;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void count_changed();
  void columns_changed();

 private:
  QStringList columns_;
  QVariantList rows_;
};

}  // namespace ui
