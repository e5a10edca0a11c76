#pragma once
// One entry of the window's menu tree, as the in-window menu bar and the native menu bar see it.

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <functional>

namespace ui {

/// An entry of the menu tree: its title, identifier, icon name, shortcut text and flags. The root entry,
/// whose sub-entries are the menu bar's menus, has an empty identifier.
struct MenuEntry {
  Q_GADGET
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString icon MEMBER icon)
  Q_PROPERTY(QString shortcut MEMBER shortcut)
  Q_PROPERTY(bool enabled MEMBER enabled)
  Q_PROPERTY(bool checkable MEMBER checkable)
  Q_PROPERTY(bool checked MEMBER checked)
  Q_PROPERTY(bool has_sub_entries MEMBER has_sub_entries)
  Q_PROPERTY(bool separator MEMBER separator)

 public:
  QString title;
  QString id;
  QString icon;
  QString shortcut;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool has_sub_entries = false;
  bool separator = false;

  bool operator==(const MenuEntry&) const = default;
};

/// The window's menu tree: entries by identifier and the sub-entries of each. The window answers the two
/// menu callbacks from it. An empty tree has a root without sub-entries.
class MenuTree {
 public:
  struct Node {
    MenuEntry entry;
    QList<MenuEntry> sub_entries;
  };

  MenuTree() = default;
  explicit MenuTree(QList<Node> nodes, QHash<QString, std::function<void()>> actions = {})
      : nodes_(std::move(nodes)), actions_(std::move(actions)) {}

  /// The sub-entries of `entry` (matched by identifier); empty for an unknown entry.
  [[nodiscard]] QList<MenuEntry> sub_entries(const MenuEntry& entry) const {
    for (const Node& node : nodes_)
      if (node.entry.id == entry.id) return node.sub_entries;
    return {};
  }

  /// Runs the action of `entry` (matched by identifier); an entry without an action does nothing.
  void activate(const MenuEntry& entry) const {
    if (auto it = actions_.find(entry.id); it != actions_.end() && *it) (*it)();
  }

 private:
  QList<Node> nodes_;
  QHash<QString, std::function<void()>> actions_;
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::MenuEntry)
