#pragma once
// The detached inspector: a window of its own that shows the docked inspector's pages over a copy of the
// main window's values. The window owns no image or tool state: the application pushes the main window's
// values in (its state record one way, the mirrored properties of ui/inspector_window.def both ways), the
// window reports each edit made in it through the property's edit callback, and its pages' commands are
// the callbacks of ui/inspector_window.def, which the application forwards to the main window.
//
// Edit trackers: after a mirrored property changes in the window (by a control, not by the application's
// setter), the tracker waits for the next turn of the event loop and then reports the value the property
// holds, once, if it differs from the value it last saw. The application's setter updates the tracker's
// memory, so a value that came from the main window is never reported back as an edit. Each property also
// keeps whether it was edited in the window since the application last wrote it, and whether that edit
// is still waiting for its tracker, so that the mirror passes never write a stale value in either
// direction.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "ui/app_window.hpp"
#include "ui/callback_slot.hpp"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace ui {

// moc reads no more of this file than the class's Qt declarations.
#ifndef Q_MOC_RUN
/// The mirrored properties, in the table's order.
enum class Mirrored : std::size_t {
#define QV_MIRRORED(type, name, setter) name,
#include "ui/inspector_window.def"
};
inline constexpr std::size_t mirrored_count = 0
#define QV_MIRRORED(type, name, setter) +1
#include "ui/inspector_window.def"
    ;
#endif

class InspectorWindow : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(InspectorWindowHandle)
  QML_UNCREATABLE("the application creates the inspector window")
  Q_PROPERTY(bool native_toolbar_shown READ native_toolbar_shown WRITE set_native_toolbar_shown NOTIFY
                 native_toolbar_shown_changed)

  struct Passkey {};

 public:
  /// Builds the window hidden: its copy of the main window's values at their defaults, its own UI globals,
  /// the body (ui/qml/inspector/InspectorWindow.qml), the platform window ("Quellvistar — Inspector",
  /// 320 × 620, at least 280 × 300) and the edit trackers. Fails with the platform's error when no
  /// QGuiApplication runs or the body fails to load. UI thread.
  [[nodiscard]] static std::expected<std::shared_ptr<InspectorWindow>, QString> create();

  explicit InspectorWindow(Passkey);
  ~InspectorWindow() override;
  InspectorWindow(const InspectorWindow&) = delete;
  InspectorWindow& operator=(const InspectorWindow&) = delete;

  /// The window's copy of the main window's values, which its pages bind to as the docked pages bind to
  /// the main window. Controls write its mirrored properties; the application writes the rest through
  /// `set_window_state`.
  [[nodiscard]] AppWindow& values() const { return *values_; }
  /// The platform window.
  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }

  /// Shows or hides the platform window; fails when the platform cannot make it.
  [[nodiscard]] std::expected<void, QString> show();
  [[nodiscard]] std::expected<void, QString> hide();

  /// The main window's state record as last copied in. A record that differs field by field is stored and
  /// its fields are written into the copy, each only when it differs; the mirrored fields are left to the
  /// mirror passes.
  [[nodiscard]] WindowState window_state() const;
  void set_window_state(const WindowState& state);

  /// The window's colour scheme: 0 system, 1 light, 2 dark.
  [[nodiscard]] quint8 appearance() const { return values_->appearance(); }
  void set_appearance(quint8 appearance) { values_->write_appearance(appearance); }

  /// Set once the application has installed a platform toolbar on the window: its header row then hides.
  [[nodiscard]] bool native_toolbar_shown() const { return native_toolbar_shown_; }
  void set_native_toolbar_shown(bool shown);

  /// Whether the property was edited in the window since the application last wrote it.
  [[nodiscard]] bool is_edited(Mirrored property) const { return edited_[std::size_t(property)]; }
  /// Whether the property's tracker has still to report an edit.
  [[nodiscard]] bool is_edit_pending(Mirrored property) const { return pending_[std::size_t(property)]; }

#ifndef Q_MOC_RUN
  // The mirrored properties: `name()` reads the window's value; `write_name(value)` is the application's
  // write of the main window's value (named apart from commands such as `set_display_min`): the tracker
  // remembers it and the property is no longer edited. `name_seen()` is the value the tracker remembers:
  // the one last taken from the main window or reported to it. `on_name_edited` registers the handler of
  // the property's edits.
#define QV_MIRRORED(type, name, setter)                                                                  \
  [[nodiscard]] type name() const { return values_->name(); }                                            \
  void write_##name(const type& value);                                                                  \
  [[nodiscard]] const type& name##_seen() const { return name##_seen_; }                                 \
  void on_##name##_edited(std::function<void(type)> handler) { name##_edited_.set(std::move(handler)); } \
                                                                                                         \
 private:                                                                                                \
  detail::CallbackSlot<void(type)> name##_edited_;                                                       \
  type name##_seen_{};                                                                                   \
                                                                                                         \
 public:
#include "ui/inspector_window.def"

  // The commands of the pages: raised by `name(...)`, handled by the one handler `on_name` registers.
#define QV_COMMAND(name, params, args)     \
  void name params { values_->name args; } \
  void on_##name(std::function<void params> handler) { values_->on_##name(std::move(handler)); }
#include "ui/inspector_window.def"
#endif

  /// The header's "Dock inspector" button, and the hide request of the panel.
  Q_INVOKABLE void dock_inspector() { dock_inspector_.invoke(); }
  void on_dock_inspector(std::function<void()> handler) { dock_inspector_.set(std::move(handler)); }
  Q_INVOKABLE void hide_inspector() { hide_inspector_.invoke(); }
  void on_hide_inspector(std::function<void()> handler) { hide_inspector_.set(std::move(handler)); }
  /// The close button of the window's title bar: the handler runs, then the window is hidden, never
  /// destroyed.
  void on_close_requested(std::function<void()> handler) { close_requested_.set(std::move(handler)); }
  /// What the title bar's close button does (the platform's close request).
  void request_close();

 Q_SIGNALS:
  void native_toolbar_shown_changed();

 private:
  void watch_edits();
  void note_edit(Mirrored property);
  // The trackers' turn: each property edited since reports the value it holds now, if it is new.
  void run_edit_trackers();

  std::shared_ptr<AppWindow> values_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> root_;
  std::unique_ptr<WindowState> state_;
#ifndef Q_MOC_RUN
  std::array<bool, mirrored_count> edited_{};
  std::array<bool, mirrored_count> pending_{};
#endif
  bool trackers_due_ = false;
  // While the application writes a mirrored property, its change is not an edit.
  bool writing_ = false;
  bool native_toolbar_shown_ = false;
  detail::CallbackSlot<void()> dock_inspector_;
  detail::CallbackSlot<void()> hide_inspector_;
  detail::CallbackSlot<void()> close_requested_;
};

}  // namespace ui
