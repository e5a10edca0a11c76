/*
 * Expands the window's definition list, ui/app_window.def, under different macro definitions, so
 * that one list yields recording handlers, a table of properties and a table of callbacks. Both
 * tables are built on first use and then shared. Tests walk them in loops, reading and writing
 * through each property's accessors, with values made by other_than and sample, while group_of
 * finds the object that declares a name.
 */
#include "ui/tests/recorder.hpp"

#include "ui/window_groups.hpp"

namespace ui::testing {

// Each handler keeps a reference to `log`, so `log` must stay alive and in place for as long as
// the window can raise callbacks.
std::vector<Raised>& record_all(AppWindow& window, std::vector<Raised>& log) {
#define QV_CALLBACK(name, params, args) \
  window.on_##name([&log](const auto&... a) { log.push_back({#name, QVariantList{as_variant(a)...}}); });
#define QV_CHANGE_CALLBACK(name, property) window.on_##name([&log] { log.push_back({#name, {}}); });
// These handlers must also answer their caller. `result()` is the value-initialized type, for
// example false for bool or an empty string.
#define QV_FUNCTION(result, name, params, args)             \
  window.on_##name([&log](const auto&... a) {               \
    log.push_back({#name, QVariantList{as_variant(a)...}}); \
    return result();                                        \
  });
#include "ui/app_window.def"
  return log;
}

// Keeps order and repeats, so comparing the result with a list also checks that nothing else was
// raised.
std::vector<std::string> names(const std::vector<Raised>& log) {
  std::vector<std::string> out;
  for (const Raised& r : log) out.push_back(r.name);
  return out;
}

namespace {
// A variant that cannot be converted gives a default-constructed T, so a wrongly typed write
// stores a default instead of failing.
template <class T>
T from_variant(const QVariant& v) {
  return v.value<T>();
}
}  // namespace

const std::vector<PropertyEntry>& property_table() {
  static const std::vector<PropertyEntry> table = [] {
    std::vector<PropertyEntry> t;
    // One-shot flags: QV_MODAL, QV_LIST and QV_TABLE raise them just before their entry, and
    // QV_ENTRY lowers them after pushing it. Without that reset, later plain properties would
    // inherit the mark.
    bool modal = false, list = false;
// The two lambdas capture nothing, which lets them convert to the plain function pointers of
// PropertyEntry.
#define QV_ENTRY(type, name, init, setter, kind)                                           \
  t.push_back({#name, #setter, kind, modal, list, init,                                    \
               [](const AppWindow& w) { return QVariant::fromValue(w.name()); },           \
               [](AppWindow& w, const QVariant& v) { w.setter(from_variant<type>(v)); }}); \
  modal = list = false;
#define QV_PROPERTY(type, name, init) \
  QV_ENTRY(type, name, QVariant::fromValue(detail::initial<type>(init)), set_##name, Kind::Stored)
#define QV_PROPERTY_WRITE(type, name, init) \
  QV_ENTRY(type, name, QVariant::fromValue(detail::initial<type>(init)), write_##name, Kind::Stored)
#define QV_MODAL(name, init) \
  modal = true;              \
  QV_PROPERTY(bool, name, init)
#define QV_LIST(type, name, init) \
  list = true;                    \
  QV_PROPERTY(type, name, init)
#define QV_TABLE(type, name, init, columns) \
  list = true;                              \
  QV_PROPERTY(type, name, init)
#define QV_BOUND(type, name, expression) QV_ENTRY(type, name, QVariant(), set_##name, Kind::Bound)
#include "ui/app_window.def"
#undef QV_ENTRY
    return t;
  }();
  return table;
}

const std::vector<CallbackEntry>& callback_table() {
  static const std::vector<CallbackEntry> table = {
#define QV_CALLBACK(name, params, args) {#name, Kind::Callback},
#define QV_CHANGE_CALLBACK(name, property) {#name, Kind::ChangeCallback},
#define QV_FUNCTION(result, name, params, args) {#name, Kind::Function},
#include "ui/app_window.def"
  };
  return table;
}

// The first group that matches wins. Methods are searched from methodOffset() so that those
// inherited from QObject do not match; properties are searched with the inherited ones.
WindowGroup* group_of(const AppWindow& window, const char* name) {
  for (WindowGroup* group : window.groups()) {
    const QMetaObject* meta = group->metaObject();
    if (meta->indexOfProperty(name) >= 0) return group;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
      if (meta->method(i).name() == name) return group;
  }
  return nullptr;
}

QVariant other_than(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return !value.toBool();
    case QMetaType::Int:
      return value.toInt() + 1;
    case QMetaType::UChar:
      // The cast back to quint8 wraps, so 255 gives 0, which still differs.
      return QVariant::fromValue(quint8(value.value<quint8>() + 1));
    case QMetaType::Float:
      return value.toFloat() + 1.5f;
    case QMetaType::QString:
      return value.toString() + QStringLiteral("x");
    case QMetaType::QStringList:
      // Appending changes the length, so the result differs even from an empty list.
      return value.toStringList() + QStringList{QStringLiteral("x")};
    case QMetaType::QVariantList:
      return value.toList() + QVariantList{1};
    case QMetaType::QColor:
      // Two fixed colours are enough: the second serves only when the value already is the first.
      return value.value<QColor>() == QColor(1, 2, 3) ? QColor(4, 5, 6) : QColor(1, 2, 3);
    case QMetaType::QImage: {
      QImage image(2, 2, QImage::Format_RGBA8888);
      image.fill(Qt::red);
      return image;
    }
    default:
      // This list type has no constant usable as a case label, so its meta type is compared at run
      // time.
      if (value.metaType() == QMetaType::fromType<QList<bool>>())
        return QVariant::fromValue(value.value<QList<bool>>() + QList<bool>{true});
      if (value.metaType() == QMetaType::fromType<QList<qreal>>())
        return QVariant::fromValue(value.value<QList<qreal>>() + QList<qreal>{0.5});
      return {};
  }
}

QVariant sample(int type) {
  switch (type) {
    case QMetaType::Bool:
      return true;
    case QMetaType::Int:
      return 7;
    case QMetaType::UChar:
      return QVariant::fromValue(quint8(3));
    case QMetaType::Float:
      return 2.5f;
    case QMetaType::QString:
      return QStringLiteral("12");
    case QMetaType::QStringList:
      return QStringList{QStringLiteral("/a.tif"), QStringLiteral("/b.tif")};
    default:
      // The id of MenuEntry is known only at run time, hence no case label. The title is filled in
      // because it is what the recorder logs for an entry.
      if (type == qMetaTypeId<MenuEntry>()) {
        MenuEntry entry;
        entry.title = QStringLiteral("File");
        return QVariant::fromValue(entry);
      }
      return {};
  }
}

}  // namespace ui::testing
