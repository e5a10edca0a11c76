#pragma once
// The window's command table as live objects: one `MenuCommand` per row of ui/menu/command_table.hpp,
// whose enabled and checked states follow the change signals of the window properties that the rows read
// (`command_state_inputs`). The in-window menu bar, the key equivalents and the menu-tree callbacks
// of the window read them; Open Recent holds one entry per row of `recent_files`.

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "ui/menu/command_table.hpp"
#include "ui/menu_entry.hpp"

namespace ui {

class AppWindow;
class MenuCommand;

/// The children of a menu as a list model: roles `kind` (a `CommandKind`) and `command` (the
/// `MenuCommand`), so that a view chooses its delegate by kind.
class MenuCommandList : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("each menu command holds its own list")
  Q_PROPERTY(int count READ count NOTIFY count_changed)

 public:
  enum Role { KindRole = Qt::UserRole + 1, CommandRole };
  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int count() const { return int(commands_.size()); }
  [[nodiscard]] const QList<MenuCommand*>& commands() const { return commands_; }
  /// Appends a row.
  void append(MenuCommand* command);
  /// Drops the rows from `count` on.
  void truncate(int count);

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void count_changed();

 private:
  QList<MenuCommand*> commands_;
};

/// One node of the menu tree, bound to the window: its title, key equivalent, kind, live enabled and
/// checked states and, for a menu, its children. UI thread only.
class MenuCommand : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the window builds its commands")
  Q_PROPERTY(QString id READ id CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY title_changed)
  Q_PROPERTY(QString keys READ keys CONSTANT)
  Q_PROPERTY(QString keys_text READ keys_text CONSTANT)
  Q_PROPERTY(int kind READ kind CONSTANT)
  Q_PROPERTY(bool checkable READ checkable CONSTANT)
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabled_changed)
  Q_PROPERTY(bool reachable READ reachable NOTIFY reachable_changed)
  Q_PROPERTY(bool checked READ checked NOTIFY checked_changed)
  Q_PROPERTY(ui::MenuCommandList* entries READ entries CONSTANT)
  Q_PROPERTY(ui::MenuEntry entry READ entry)

 public:
  /// A node of `row`, inside `parent` (null for a menu of the bar); a recent-file entry has no row and
  /// takes `title` as its path.
  MenuCommand(AppWindow& window, const CommandRow* row, MenuCommand* parent, QString id, QString title);

  [[nodiscard]] QString id() const { return id_; }
  [[nodiscard]] QString title() const { return title_; }
  void set_title(const QString& title);
  /// Portable key-sequence text ("Ctrl+Shift+Z"), empty without a key equivalent.
  [[nodiscard]] QString keys() const;
  /// The key equivalent as this platform writes it.
  [[nodiscard]] QString keys_text() const;
  [[nodiscard]] int kind() const;
  [[nodiscard]] bool checkable() const { return row_ && row_->checkable; }
  [[nodiscard]] bool enabled() const { return enabled_; }
  /// Enabled, and so is every menu above it: a disabled menu makes everything inside it unreachable.
  [[nodiscard]] bool reachable() const { return reachable_; }
  [[nodiscard]] bool checked() const { return checked_; }
  /// Evaluates the row's predicates over the window again (the parent's reachable state first), and
  /// signals each state that changed.
  void refresh();
  [[nodiscard]] MenuCommandList* entries() const { return entries_.get(); }
  [[nodiscard]] MenuCommand* parent_command() const { return parent_; }
  /// The node as the menu-tree callbacks pass it, with its current states.
  [[nodiscard]] MenuEntry entry() const;

  /// Runs the entry's action while it is reachable; menus and separators do nothing.
  Q_INVOKABLE void trigger();
  /// What a click or the key equivalent does: raises the window's `menu_entry_activated` with `entry()`,
  /// whose handler triggers the entry, as a platform menu bar would.
  Q_INVOKABLE void choose();

 Q_SIGNALS:
  void title_changed();
  void enabled_changed();
  void reachable_changed();
  void checked_changed();

 private:
  AppWindow& window_;
  const CommandRow* row_;
  MenuCommand* parent_;
  QString id_;
  QString title_;
  std::unique_ptr<MenuCommandList> entries_;
  bool enabled_ = true;
  bool reachable_ = true;
  bool checked_ = false;
};

/// Every node of the command table for one window, plus the Open Recent entries that follow
/// `recent_files` (each keeps its row and is updated in place when its row's text changes). Every state is
/// evaluated again when one of the window properties the rows read changes.
class MenuCommands {
 public:
  explicit MenuCommands(AppWindow& window);
  ~MenuCommands();
  MenuCommands(const MenuCommands&) = delete;
  MenuCommands& operator=(const MenuCommands&) = delete;

  /// The seven menus of the bar, in order.
  [[nodiscard]] const QList<MenuCommand*>& menus() const { return menus_; }
  /// The image viewport's context menu (Play, Stop).
  [[nodiscard]] MenuCommand* viewport_menu() const { return viewport_menu_; }
  /// Every node that has a key equivalent, in table order.
  [[nodiscard]] const QList<MenuCommand*>& keyed() const { return keyed_; }
  /// The node with `id`, or null.
  [[nodiscard]] MenuCommand* find(const QString& id) const;

  /// The children of `entry` (by identifier) with their current states; the root (empty identifier)
  /// gives the menus of the bar, an unknown entry none.
  [[nodiscard]] QList<MenuEntry> sub_entries(const MenuEntry& entry) const;
  /// Chooses the entry with `entry`'s identifier, as a click on it would.
  void activate(const MenuEntry& entry) const;

 private:
  void follow_recent_files();
  void refresh();

  AppWindow& window_;
  std::vector<std::unique_ptr<MenuCommand>> nodes_;
  std::vector<std::unique_ptr<MenuCommand>> recent_;
  QHash<QString, MenuCommand*> by_id_;
  QList<MenuCommand*> menus_;
  QList<MenuCommand*> keyed_;
  MenuCommand* recent_menu_ = nullptr;
  MenuCommand* viewport_menu_ = nullptr;
  // Holds the connections to the window's signals: they end with it.
  std::unique_ptr<QObject> links_;
};

}  // namespace ui
