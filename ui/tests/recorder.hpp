#pragma once
// Test helpers: a recorder registered on every callback of the window, the window's table as data that
// tests walk at run time, and sample values per type.

#include <QColor>
#include <QImage>
#include <QMetaMethod>
#include <QVariant>
#include <string>
#include <vector>

#include "ui/app_window.hpp"

namespace ui::testing {

/// One raised callback: its name and its arguments.
struct Raised {
  std::string name;
  QVariantList args;
};

template <class T>
QVariant as_variant(const T& value) {
  return QVariant::fromValue(value);
}
inline QVariant as_variant(const MenuEntry& entry) { return entry.title; }

/// Registers a recording handler on every callback (functions answer with their empty result).
std::vector<Raised>& record_all(AppWindow& window, std::vector<Raised>& log);

std::vector<std::string> names(const std::vector<Raised>& log);

/// The kinds of table entries.
enum class Kind { Stored, Bound, Callback, ChangeCallback, Function };

/// One property of the table: its name and setter, its default, and the window's own accessors of it
/// (the generated forwarders that the application uses).
struct PropertyEntry {
  const char* name;
  const char* setter;
  Kind kind;
  bool modal;
  bool list;
  QVariant initial;  // invalid for a bound property
  QVariant (*get)(const AppWindow&);
  void (*set)(AppWindow&, const QVariant&);
};

/// One callback of the table.
struct CallbackEntry {
  const char* name;
  Kind kind;
};

const std::vector<PropertyEntry>& property_table();
const std::vector<CallbackEntry>& callback_table();

/// The group of `window` that declares `name`; null for none.
WindowGroup* group_of(const AppWindow& window, const char* name);

/// A value of the same type as `value` that differs from it.
QVariant other_than(const QVariant& value);
/// A sample argument of a callback parameter of meta type `type` (as the recorder sees it).
QVariant sample(int type);

}  // namespace ui::testing
