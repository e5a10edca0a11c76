#pragma once
// The rows of the window's file panels: the entries of one folder, folders first, then the files whose
// names match the chosen filter. The folder is read once when it or the filter changes (and on refresh):
// no watcher and no thread, so a panel shown and dismissed any number of times holds no system resources
// while it is hidden. Beside it, the rules of the panels' name field, kept here so that they are tested
// without a window.

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <vector>

namespace ui {

/// The path that a name typed into a panel stands for: an absolute path as it is, "~" and "~/…" below
/// the home folder, anything else relative to `folder`; "." and ".." are resolved. Empty for an empty or
/// blank name.
[[nodiscard]] QString typed_panel_path(const QString& folder, const QString& typed);

/// `name` with ".{first extension}" appended when its file name has no extension at all and the filter
/// has one; a name that carries any extension is the user's choice and stays.
[[nodiscard]] QString name_with_default_extension(const QString& name, const QStringList& extensions);

/// True when the file name `name` matches one of the shell patterns (`*` and `?`, letter case ignored);
/// an empty list or "*" matches everything.
[[nodiscard]] bool panel_name_matches(const QString& name, const QStringList& patterns);

/// The entries of one folder for a panel's list. UI thread only.
class FolderListing : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  /// The folder shown, absolute and cleaned; setting a path that is not a readable folder keeps the old.
  Q_PROPERTY(QString folder READ folder WRITE set_folder NOTIFY folder_changed)
  /// The filter's patterns ("*.tif", "zarr.json"); folders are listed whatever the patterns.
  Q_PROPERTY(QStringList patterns READ patterns WRITE set_patterns NOTIFY patterns_changed)
  /// Lists folders only (the folder chooser).
  Q_PROPERTY(bool folders_only READ folders_only WRITE set_folders_only NOTIFY folders_only_changed)
  Q_PROPERTY(int count READ count NOTIFY count_changed)

 public:
  enum Role { NameRole = Qt::UserRole + 1, PathRole, IsFolderRole };

  explicit FolderListing(QObject* parent = nullptr);

  [[nodiscard]] const QString& folder() const { return folder_; }
  void set_folder(const QString& folder);
  [[nodiscard]] const QStringList& patterns() const { return patterns_; }
  void set_patterns(const QStringList& patterns);
  [[nodiscard]] bool folders_only() const { return folders_only_; }
  void set_folders_only(bool folders_only);
  [[nodiscard]] int count() const { return int(rows_.size()); }

  /// Reads the folder again.
  Q_INVOKABLE void refresh();
  /// The folder above the shown one; the shown one at the root.
  Q_INVOKABLE QString parent_folder() const;
  /// `typed_panel_path` against the shown folder.
  Q_INVOKABLE QString resolve(const QString& typed) const { return typed_panel_path(folder_, typed); }
  Q_INVOKABLE static QString with_default_extension(const QString& name, const QStringList& extensions) {
    return name_with_default_extension(name, extensions);
  }
  Q_INVOKABLE static bool is_folder(const QString& path);
  Q_INVOKABLE static bool exists(const QString& path);
  /// True for a Zarr store folder (one holding "zarr.json", ".zarray" or ".zgroup"): an image the open
  /// panel opens, as the file layer does, rather than a folder to step into.
  Q_INVOKABLE static bool is_image_store(const QString& path);
  /// The last component of `path`, and the folder that holds it.
  Q_INVOKABLE static QString file_name(const QString& path);
  Q_INVOKABLE static QString folder_of(const QString& path);
  /// The folder a panel starts in: `preferred` when it is an existing folder, else the home folder.
  Q_INVOKABLE static QString start_folder(const QString& preferred);
  /// The file URL of `path`, the form the panels' answers take.
  Q_INVOKABLE static QString url_of(const QString& path);

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void folder_changed();
  void patterns_changed();
  void folders_only_changed();
  void count_changed();

 private:
  struct Row {
    QString name;
    bool is_folder = false;
  };
  QString folder_;
  QStringList patterns_;
  bool folders_only_ = false;
  std::vector<Row> rows_;
};

}  // namespace ui
