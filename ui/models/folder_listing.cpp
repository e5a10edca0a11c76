/*
 * Reads one folder into sorted rows for a list view and answers the path questions of a file
 * panel. Each setter returns early on an unchanged value, else stores it, calls refresh and then
 * emits its own signal, so listeners already find the new rows. Rows hold bare names and data
 * joins them to folder_, which is why a new folder must be followed by a refresh at once.
 */
#include "ui/models/folder_listing.hpp"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

namespace ui {

QString typed_panel_path(const QString& folder, const QString& typed) {
  const QString name = typed.trimmed();
  if (name.isEmpty()) return {};
  if (name == QStringLiteral("~")) return QDir::homePath();
  // Dropping just the tilde keeps the slash as separator: with the home folder "/home/u",
  // "~/a/../b" becomes "/home/u/b". A name such as "~x" is taken as relative to the folder.
  if (name.startsWith(QStringLiteral("~/"))) return QDir::cleanPath(QDir::homePath() + name.mid(1));
  if (QDir::isAbsolutePath(name)) return QDir::cleanPath(name);
  return QDir::cleanPath(folder + QLatin1Char('/') + name);
}

QString name_with_default_extension(const QString& name, const QStringList& extensions) {
  if (name.isEmpty() || extensions.isEmpty() || extensions.front().isEmpty()) return name;
  // Only the last component is tested, so dots in folder names do not count: with "tif" first,
  // "a.b/scan" becomes "a.b/scan.tif" and ".scan" becomes ".scan.tif". "scan." stays because it
  // has a dot past its first character, and "a/" because its last component is empty.
  const QString file = name.section(QLatin1Char('/'), -1);
  // A leading dot is a hidden file's name, not an extension.
  if (file.isEmpty() || file.indexOf(QLatin1Char('.'), 1) >= 0) return name;
  return name + QLatin1Char('.') + extensions.front();
}

bool panel_name_matches(const QString& name, const QStringList& patterns) {
  if (patterns.isEmpty()) return true;
  for (const QString& pattern : patterns) {
    if (pattern == QStringLiteral("*")) return true;
    // The converted expression is anchored at both ends, so "*.tif" accepts "A.TIF" but not
    // "a.tif.bak".
    const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern),
                                  QRegularExpression::CaseInsensitiveOption);
    if (glob.match(name).hasMatch()) return true;
  }
  return false;
}

FolderListing::FolderListing(QObject* parent) : QAbstractListModel(parent) {}

void FolderListing::set_folder(const QString& folder) {
  // Cleaning comes before the comparison so that another spelling of the shown folder, such as
  // "/a/b/.." for "/a", causes no second read and no signal.
  const QString cleaned = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (folder.isEmpty() || !QFileInfo(cleaned).isDir()) return;
  if (cleaned == folder_) return;
  folder_ = cleaned;
  refresh();
  Q_EMIT folder_changed();
}

void FolderListing::set_patterns(const QStringList& patterns) {
  if (patterns == patterns_) return;
  patterns_ = patterns;
  refresh();
  Q_EMIT patterns_changed();
}

void FolderListing::set_folders_only(bool folders_only) {
  if (folders_only == folders_only_) return;
  folders_only_ = folders_only;
  refresh();
  Q_EMIT folders_only_changed();
}

void FolderListing::refresh() {
  // The rows are gathered aside, so the model is in its reset state just for the move. With no
  // folder set yet the list becomes empty.
  std::vector<Row> rows;
  if (!folder_.isEmpty()) {
    QDir dir(folder_);
    dir.setFilter(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : dir.entryInfoList()) {
      const bool folder = info.isDir();
      if (!folder && (folders_only_ || !panel_name_matches(info.fileName(), patterns_))) continue;
      rows.push_back({info.fileName(), folder});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.is_folder != b.is_folder) return a.is_folder;
      return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
  }
  const int before = count();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (before != count()) Q_EMIT count_changed();
}

QString FolderListing::parent_folder() const {
  QDir dir(folder_);
  return dir.cdUp() ? dir.absolutePath() : folder_;
}

bool FolderListing::is_folder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

bool FolderListing::exists(const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); }

bool FolderListing::is_image_store(const QString& path) {
  if (!is_folder(path)) return false;
  const QDir folder(path);
  for (const char* name : {"zarr.json", ".zarray", ".zgroup"})
    if (QFileInfo(folder.filePath(QString::fromLatin1(name))).isFile()) return true;
  return false;
}

QString FolderListing::file_name(const QString& path) { return QFileInfo(path).fileName(); }

QString FolderListing::folder_of(const QString& path) { return QFileInfo(path).absolutePath(); }

QString FolderListing::start_folder(const QString& preferred) {
  return is_folder(preferred) ? QDir::cleanPath(QFileInfo(preferred).absoluteFilePath()) : QDir::homePath();
}

QString FolderListing::url_of(const QString& path) { return QUrl::fromLocalFile(path).toString(); }

int FolderListing::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant FolderListing::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const Row& row = rows_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return row.name;
    case PathRole:
      // A root folder already ends in a slash; cleaning removes the doubled one that the join
      // makes there.
      return QDir::cleanPath(folder_ + QLatin1Char('/') + row.name);
    case IsFolderRole:
      return row.is_folder;
    default:
      return {};
  }
}

QHash<int, QByteArray> FolderListing::roleNames() const {
  return {{NameRole, "name"}, {PathRole, "path"}, {IsFolderRole, "is_folder"}};
}

}  // namespace ui
