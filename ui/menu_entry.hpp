#pragma once
// One entry of the window's menu tree, as the in-window menu bar and the native menu bar see it.

#include <QMetaType>
#include <QString>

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

}  // namespace ui

Q_DECLARE_METATYPE(ui::MenuEntry)
