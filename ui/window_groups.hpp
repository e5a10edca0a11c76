#pragma once
// The groups of the main window's interface: one QObject per `QV_GROUP` of ui/app_window.def, holding
// that group's properties (Qt bindable properties), list models and callbacks. QML reaches a group as
// `app.<group>`; C++ reaches the members through ui::AppWindow by their own names.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <cmath>
#include <functional>

#include "ui/binding_storage.hpp"
#include "ui/callback_slot.hpp"
#include "ui/menu_entry.hpp"
#include "ui/models/list_model.hpp"
#include "ui/models/table_model.hpp"

namespace ui {

class AppWindow;

namespace detail {
/// Whether a write of `value` over `current` is no change. Images compare by identity (a new image is a
/// change: comparing pixels would cost a pass over every frame), floats treat NaN as equal to NaN, so
/// that a change signal fires once per real change.
template <class T>
[[nodiscard]] bool same(const T& current, const T& value) {
  return current == value;
}
[[nodiscard]] inline bool same(const float& current, const float& value) {
  return current == value || (std::isnan(current) && std::isnan(value));
}
[[nodiscard]] inline bool same(const QImage& current, const QImage& value) {
  return current.cacheKey() == value.cacheKey();
}
/// Whether an image is open and the current view has more than one Z plane (app_window.cpp).
[[nodiscard]] bool has_multiple_planes(const AppWindow& w);
/// The default of a table entry as its type (so that `{}` stands for the empty value).
template <class T>
[[nodiscard]] T initial(T value) {
  return value;
}
}  // namespace detail

/// Base of the window's groups: the handler registration that their callbacks share.
class WindowGroup : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 protected:
  template <class Signature, class Handler>
  void register_handler(detail::CallbackSlot<Signature>& slot, Handler&& handler, const char* name) {
    if (!slot.set(std::forward<Handler>(handler))) refuse_registration(name);
  }
  static void refuse_registration(const char* name);
};

// Each QV_GROUP closes the class before it and opens its own; this struct is what the first one closes.
struct WindowGroupsBegin {
#ifdef Q_MOC_RUN
#define QV_GROUP(Class, member)      \
  }                                  \
  ;                                  \
  class Class : public WindowGroup { \
    Q_OBJECT QML_ELEMENT QML_UNCREATABLE("the main window creates its groups") public:
#define QV_STORED(type, name, setter)                                                         \
  Q_PROPERTY(type name READ name WRITE setter NOTIFY name##_changed BINDABLE bindable_##name) \
  Q_SIGNAL void name##_changed();
#define QV_PROPERTY(type, name, init) QV_STORED(type, name, set_##name)
#define QV_PROPERTY_WRITE(type, name, init) QV_STORED(type, name, write_##name)
// A list's model follows the property's change signal, not a property notifier: a model reset creates
// delegates whose bindings observe other properties of the group, and observers added while Qt 6.4 is still
// walking a property's notifiers lose later changes of those properties.
#define QV_LIST(type, name, init) \
  QV_STORED(type, name, set_##name) Q_PROPERTY(ui::ListModel* name##_model READ name##_model CONSTANT)
#define QV_TABLE(type, name, init, columns) \
  QV_STORED(type, name, set_##name) Q_PROPERTY(ui::TableModel* name##_model READ name##_model CONSTANT)
#define QV_BOUND(type, name, expression) QV_STORED(type, name, set_##name)
#define QV_CALLBACK(name, params, args) Q_INVOKABLE void name params;
#define QV_FUNCTION(result, name, params, args) Q_INVOKABLE result name params;
#else
#define QV_GROUP(Class, member)                                                                         \
  }                                                                                                     \
  ;                                                                                                     \
  class Class : public WindowGroup {                                                                    \
    Q_OBJECT                                                                                            \
    QML_ELEMENT                                                                                         \
    QML_UNCREATABLE("the main window creates its groups")                                               \
    using Self = Class;                                                                                 \
                                                                                                        \
   public:                                                                                              \
    explicit Class(QObject* parent = nullptr) : WindowGroup(parent) { reserve_binding_storage(*this); } \
    /** This group of `window`. */                                                                      \
    [[nodiscard]] static Class& of(const AppWindow& window);
// A stored property: the setter writes past any binding and notifies once per real change.
#define QV_STORED(type, name, init, setter)                                              \
 public:                                                                                 \
  [[nodiscard]] type name() const { return name##_.value(); }                            \
  void setter(const type& value) {                                                       \
    if (detail::same(name##_.valueBypassingBindings(), value)) return;                   \
    name##_.setValueBypassingBindings(value);                                            \
    name##_.notify();                                                                    \
  }                                                                                      \
  [[nodiscard]] QBindable<type> bindable_##name() { return QBindable<type>(&name##_); }  \
  Q_SIGNAL void name##_changed();                                                        \
                                                                                         \
 private:                                                                                \
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Self, type, name##_, detail::initial<type>(init), \
                                       &Self::name##_changed)
#define QV_PROPERTY(type, name, init) QV_STORED(type, name, init, set_##name)
#define QV_PROPERTY_WRITE(type, name, init) QV_STORED(type, name, init, write_##name)
#define QV_LIST(type, name, init)                                                                          \
  QV_STORED(type, name, init, set_##name)                                                                  \
                                                                                                           \
 public:                                                                                                   \
  [[nodiscard]] ListModel* name##_model() const { return &name##_model_; }                                 \
                                                                                                           \
 private:                                                                                                  \
  mutable ListModel name##_model_{this};                                                                   \
  QMetaObject::Connection name##_model_link_ =                                                             \
      (name##_model_.assign(name##_.value()), QObject::connect(this, &Self::name##_changed, this, [this] { \
         name##_model_.assign(name##_.value());                                                            \
       }));
#define QV_TABLE(type, name, init, columns)                                                                  \
  QV_STORED(type, name, init, set_##name)                                                                    \
                                                                                                             \
 public:                                                                                                     \
  [[nodiscard]] TableModel* name##_model() const { return &name##_model_; }                                  \
                                                                                                             \
 private:                                                                                                    \
  mutable TableModel name##_model_{this};                                                                    \
  QMetaObject::Connection name##_model_link_ =                                                               \
      (name##_model_.set_rows(name##_.value()), QObject::connect(this, &Self::name##_changed, this, [this] { \
         name##_model_.set_rows(name##_.value());                                                            \
       }));                                                                                                  \
  QMetaObject::Connection name##_columns_link_ =                                                             \
      (name##_model_.set_columns(columns##_.value()),                                                        \
       QObject::connect(this, &Self::columns##_changed, this,                                                \
                        [this] { name##_model_.set_columns(columns##_.value()); }));
// A computed property: its binding is installed by the window; a write replaces it for good.
#define QV_BOUND(type, name, expression)                                                \
 public:                                                                                \
  [[nodiscard]] type name() const { return name##_.value(); }                           \
  void set_##name(const type& value) { name##_.setValue(value); }                       \
  [[nodiscard]] QBindable<type> bindable_##name() { return QBindable<type>(&name##_); } \
  Q_SIGNAL void name##_changed();                                                       \
                                                                                        \
 private:                                                                               \
  Q_OBJECT_BINDABLE_PROPERTY(Self, type, name##_, &Self::name##_changed)
#define QV_CALLBACK(name, params, args)                                            \
 public:                                                                           \
  Q_INVOKABLE void name params { name##_slot_.invoke args; }                       \
  void on_##name(std::function<void params> handler) {                             \
    register_handler(name##_slot_, std::move(handler), #name);                     \
  }                                                                                \
  [[nodiscard]] bool name##_handled() const { return name##_slot_.has_handler(); } \
                                                                                   \
 private:                                                                          \
  detail::CallbackSlot<void params> name##_slot_;
#define QV_CHANGE_CALLBACK(name, property)                                         \
 public:                                                                           \
  void on_##name(std::function<void()> handler) {                                  \
    register_handler(name##_slot_, std::move(handler), #name);                     \
  }                                                                                \
  [[nodiscard]] bool name##_handled() const { return name##_slot_.has_handler(); } \
                                                                                   \
 private:                                                                          \
  detail::CallbackSlot<void()> name##_slot_;                                       \
  QPropertyNotifier name##_link_ = property##_.addNotifier([this] { name##_slot_.invoke(); });
#define QV_FUNCTION(result, name, params, args)                                    \
 public:                                                                           \
  Q_INVOKABLE result name params { return name##_slot_.invoke args; }              \
  void on_##name(std::function<result params> handler) {                           \
    register_handler(name##_slot_, std::move(handler), #name);                     \
  }                                                                                \
  [[nodiscard]] bool name##_handled() const { return name##_slot_.has_handler(); } \
                                                                                   \
 private:                                                                          \
  detail::CallbackSlot<result params> name##_slot_;
#endif
#include "ui/app_window.def"
#undef QV_STORED
};

// The group of each member, by the member's name: `detail::owner::canvas_zoom` is ViewGroup. A name
// declared by two groups makes its lookup ambiguous, so the build refuses it.
namespace detail::owner {
namespace before_the_groups {
#define QV_GROUP(Class, member)       \
  }                                   \
  inline namespace member##_members { \
    using Group = Class;
#define QV_MEMBER(name) using name = Group;
#define QV_PROPERTY(type, name, init) QV_MEMBER(name)
#define QV_PROPERTY_WRITE(type, name, init) QV_MEMBER(name)
#define QV_BOUND(type, name, expression) QV_MEMBER(name)
#define QV_CALLBACK(name, params, args) QV_MEMBER(name)
#define QV_CHANGE_CALLBACK(name, property) QV_MEMBER(name)
#define QV_FUNCTION(result, name, params, args) QV_MEMBER(name)
#include "ui/app_window.def"
#undef QV_MEMBER
}  // namespace before_the_groups
}  // namespace detail::owner

}  // namespace ui
