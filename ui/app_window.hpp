#pragma once
// The main window's handle: every property, callback and code of the window's interface table
// (ui/app_window.def), its construction, and the few operations the application calls on it.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <expected>
#include <functional>
#include <memory>

#include "ui/callback_slot.hpp"
#include "ui/color_scheme.hpp"
#include "ui/menu_entry.hpp"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace ui {

struct WindowState;

namespace detail {
/// Stores `value` and reports whether it differed. Images compare by identity (a new image is a change),
/// floats treat NaN as equal to NaN, so that a change signal fires once per real change.
template <class T>
bool store(T& slot, const T& value) {
  if (slot == value) return false;
  slot = value;
  return true;
}
bool store(float& slot, const float& value);
bool store(QImage& slot, const QImage& value);
}  // namespace detail

/// The main window. The application constructs it once with `create`, registers one handler per
/// callback (`on_<name>`), writes and reads its properties (`<name>()`, `set_<name>()`, signal
/// `<name>_changed`) and raises callbacks itself by calling the signal `<name>(...)`. The QML body binds
/// to the same object. Every member belongs to the UI thread.
class AppWindow : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AppWindowHandle)
  QML_UNCREATABLE("the application creates the main window")
  Q_PROPERTY(
      ui::WindowState window_state READ window_state WRITE set_window_state NOTIFY window_state_changed)
  Q_PROPERTY(ui::ColorSchemeGlobal* scheme READ scheme CONSTANT)
  Q_PROPERTY(ui::AppearanceGlobal* appearance_global READ appearance_global CONSTANT)
  Q_PROPERTY(bool has_native_menu_bar READ has_native_menu_bar CONSTANT)
  Q_PROPERTY(int z_slider_value READ z_slider_value NOTIFY slider_values_changed)
  Q_PROPERTY(int time_slider_value READ time_slider_value NOTIFY slider_values_changed)

#ifdef Q_MOC_RUN
#define QV_PROPERTY(type, name, init)                                    \
  Q_PROPERTY(type name READ name WRITE set_##name NOTIFY name##_changed) \
  Q_SIGNAL void name##_changed();
#define QV_PROPERTY_WRITE(type, name, init)                                \
  Q_PROPERTY(type name READ name WRITE write_##name NOTIFY name##_changed) \
  Q_SIGNAL void name##_changed();
#define QV_BOUND(type, name, init)                                       \
  Q_PROPERTY(type name READ name WRITE set_##name NOTIFY name##_changed) \
  Q_SIGNAL void name##_changed();                                        \
  Q_INVOKABLE void update_##name(const type& value);
#define QV_CALLBACK(name, params) Q_SIGNAL void name params;
#define QV_FUNCTION(result, name, params, args) Q_INVOKABLE result name params;
#else
// A stored property whose setter is named `setter`.
#define QV_STORED_PROPERTY(type, name, init, setter)  \
 public:                                              \
  [[nodiscard]] type name() const { return name##_; } \
  void setter(const type& value) {                    \
    if (detail::store(name##_, value)) {              \
      emit name##_changed();                          \
      refresh_bound_values();                         \
    }                                                 \
  }                                                   \
  Q_SIGNAL void name##_changed();                     \
                                                      \
 private:                                             \
  type name##_ = init;
#define QV_PROPERTY(type, name, init) QV_STORED_PROPERTY(type, name, init, set_##name)
#define QV_PROPERTY_WRITE(type, name, init) QV_STORED_PROPERTY(type, name, init, write_##name)
#define QV_CHANGE_CALLBACK(name, property)                     \
 public:                                                       \
  void on_##name(std::function<void()> handler) {              \
    register_handler(name##_slot_, std::move(handler), #name); \
  }                                                            \
                                                               \
 private:                                                      \
  detail::CallbackSlot<void()> name##_slot_;
#define QV_BOUND(type, name, init)                                                 \
 public:                                                                           \
  [[nodiscard]] type name() const { return name##_; }                              \
  void set_##name(const type& value) {                                             \
    name##_pinned_ = true;                                                         \
    if (detail::store(name##_, value)) {                                           \
      emit name##_changed();                                                       \
      refresh_bound_values();                                                      \
    }                                                                              \
  }                                                                                \
  /** The window's own computation; ignored once the application wrote a value. */ \
  Q_INVOKABLE void update_##name(const type& value) {                              \
    if (!name##_pinned_ && detail::store(name##_, value)) {                        \
      emit name##_changed();                                                       \
      refresh_bound_values();                                                      \
    }                                                                              \
  }                                                                                \
  Q_SIGNAL void name##_changed();                                                  \
                                                                                   \
 private:                                                                          \
  type name##_ = init;                                                             \
  bool name##_pinned_ = false;
#define QV_CALLBACK(name, params)                              \
 public:                                                       \
  Q_SIGNAL void name params;                                   \
  void on_##name(std::function<void params> handler) {         \
    register_handler(name##_slot_, std::move(handler), #name); \
  }                                                            \
                                                               \
 private:                                                      \
  detail::CallbackSlot<void params> name##_slot_;
#define QV_FUNCTION(result, name, params, args)                       \
 public:                                                              \
  Q_INVOKABLE result name params { return name##_slot_.invoke args; } \
  void on_##name(std::function<result params> handler) {              \
    register_handler(name##_slot_, std::move(handler), #name);        \
  }                                                                   \
                                                                      \
 private:                                                             \
  detail::CallbackSlot<result params> name##_slot_;
#endif
  // moc takes the access of the declarations from here: the interface is public.
 public:
#include "ui/app_window.def"

 private:
  struct Passkey {};

 public:
  /// Constructs the window: the state at its defaults, the UI globals, the QML body, the platform window,
  /// keyboard focus on the key handler, the menu tree and the change handlers, in that order. The window
  /// is not shown. Fails with the platform's error when no QGuiApplication runs, the body fails to load or
  /// the platform window cannot be created.
  [[nodiscard]] static std::expected<std::shared_ptr<AppWindow>, QString> create(MenuTree menu = {});

  explicit AppWindow(Passkey);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  /// The platform window that shows the body; show it and reach every window-level operation through it.
  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }

  /// Gives keyboard focus to the main key-handling element.
  void focus_key_handler();

  /// Raises `volume_value_at`; "" when no handler is registered.
  [[nodiscard]] QString invoke_volume_value_at(float x, float y) { return volume_value_at(x, y); }

  /// Reports the pointer position in image coordinates: raises `view_viewer_pointer_hover` (x, y) from the
  /// hovered pointer area of the canvas, or `view_clear_pointer_readout`; nothing while the plane viewer
  /// or the multi-image view is shown or no image is.
  Q_INVOKABLE void emit_view_position();

  /// The window-state record gathered from its 68 sources, or the record the application wrote.
  [[nodiscard]] WindowState window_state() const;
  void set_window_state(const WindowState& state);

  [[nodiscard]] ColorSchemeGlobal* scheme() const { return scheme_.get(); }
  [[nodiscard]] AppearanceGlobal* appearance_global() const { return appearance_global_.get(); }
  /// Linux windows have no platform menu bar; the menu bar is drawn inside the window.
  [[nodiscard]] bool has_native_menu_bar() const { return false; }
  [[nodiscard]] int z_slider_value() const { return z_slider_value_; }
  [[nodiscard]] int time_slider_value() const { return time_slider_value_; }

  /// The menu bar's top-level entries (the sub-entries of the root).
  Q_INVOKABLE QList<ui::MenuEntry> menu_bar_entries() { return menu_sub_entries(MenuEntry{}); }

  /// Reports from the window body: the content area's size, and the two pointer areas of the canvas
  /// (enabled, hovered, pointer position in the area's own coordinates).
  Q_INVOKABLE void report_content_size(float width, float height);
  Q_INVOKABLE void report_canvas_pointer(bool enabled, bool hovered, float x, float y);
  Q_INVOKABLE void report_image_pointer(bool hovered, float x, float y);

 Q_SIGNALS:
  void window_state_changed();
  void slider_values_changed();
  /// Internal callbacks of `emit_view_position`, handled in the markup.
  void view_viewer_pointer_hover(float x, float y);
  void view_clear_pointer_readout();
  /// Asks the body to move keyboard focus to the key handler.
  void key_handler_focus_requested();

 private:
  template <class Signature, class Handler>
  void register_handler(detail::CallbackSlot<Signature>& slot, Handler&& handler, const char* name) {
    if (!slot.set(std::forward<Handler>(handler))) refuse_registration(name);
  }
  static void refuse_registration(const char* name);
  template <class... A>
  void connect_slot(void (AppWindow::*signal)(A...), detail::CallbackSlot<void(A...)>& slot);
  void connect_callbacks();
  void install_change_handlers();
  void refresh_bound_values();
  void update_z_slider();
  void update_time_slider();

  std::unique_ptr<ColorSchemeGlobal> scheme_;
  std::unique_ptr<AppearanceGlobal> appearance_global_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> root_;
  MenuTree menu_;
  std::unique_ptr<WindowState> pinned_state_;

  float content_width_ = 0;
  float content_height_ = 0;
  float results_height_setting_ = 220;  // the docked results panel's height setting at start
  bool canvas_pointer_enabled_ = false;
  bool canvas_pointer_hovered_ = false;
  float canvas_pointer_x_ = 0;
  float canvas_pointer_y_ = 0;
  bool image_pointer_hovered_ = false;
  float image_pointer_x_ = 0;
  float image_pointer_y_ = 0;
  int z_slider_value_ = 0;
  int time_slider_value_ = 0;
  bool refreshing_ = false;
};

/// The window-state record: one field per source, in the record's order, of the source's type.
struct WindowState {
#define QV_STATE(name) std::remove_cvref_t<decltype(std::declval<const AppWindow&>().name())> name{};
#include "ui/app_window.def"
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::WindowState)
