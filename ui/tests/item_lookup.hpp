#pragma once
// Finding the window's parts by object name, for the tests and the benchmarks that drive the real window.

#include <QQuickItem>
#include <QString>
#include <vector>

namespace ui::testing {

/// The item named `name` at or below `from` in the visual tree (items made by repeaters and loaders are not
/// QObject children of their parents); null for none.
inline QQuickItem* find_in(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* found = find_in(child, name)) return found;
  return nullptr;
}

/// Every shown item named `name` at or below `from`, in tree order, appended to `out`.
inline void find_all(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (!from || !from->isVisible()) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* child : from->childItems()) find_all(child, name, out);
}

}  // namespace ui::testing
