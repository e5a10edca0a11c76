#pragma once
// The main window's handle: its construction, its groups (ui/window_groups.hpp), every property, callback
// and code of the window's interface table (ui/app_window.def) by name, and the few operations the
// application calls on it.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/menu/menu_commands.hpp"
#include "ui/menu/toolbar_items.hpp"
#include "ui/menu_entry.hpp"
#include "ui/style/theme.hpp"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class QWindow;

namespace ui {

struct WindowState;
class WindowGroup;
class ListModel;
class TableModel;
// The groups are only named here: their bindable properties are costly to compile, so only the sources
// that reach a group itself (ui/window_groups.hpp) pay for them; every member is reached through the
// window's out-of-line forwarders below. (moc reads the table once per run, inside the class.)
#ifndef Q_MOC_RUN
#define QV_GROUP(Class, member) class Class;
#include "ui/app_window.def"
#endif

/// The main window. The application constructs it once with `create`, registers one handler per
/// callback (`on_<name>`), writes and reads its properties (`<name>()`, `set_<name>()`, signal
/// `<name>_changed`) and raises callbacks itself by calling `<name>(...)`. Each member lives in one group
/// of the table, which the QML body binds to (`app.display.display_min`); the members here forward to
/// it. Every member belongs to the UI thread.
class AppWindow : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("ui/window_groups.hpp")
  QML_NAMED_ELEMENT(AppWindowHandle)
  QML_UNCREATABLE("the application creates the main window")
  Q_PROPERTY(
      ui::WindowState window_state READ window_state WRITE set_window_state NOTIFY window_state_changed)
  Q_PROPERTY(ui::Theme* theme READ theme CONSTANT)
  Q_PROPERTY(ui::AppearanceGlobal* appearance_global READ appearance_global CONSTANT)
  Q_PROPERTY(bool has_native_menu_bar READ has_native_menu_bar CONSTANT)
  Q_PROPERTY(QList<ui::MenuCommand*> menu_bar READ menu_bar CONSTANT)
  Q_PROPERTY(QList<ui::MenuCommand*> keyed_commands READ keyed_commands CONSTANT)
  Q_PROPERTY(QList<ui::ToolbarItem*> toolbar_items READ toolbar_items CONSTANT)
  Q_PROPERTY(ui::MenuCommand* context_menu READ context_menu CONSTANT)
  Q_PROPERTY(bool space_pan READ space_pan NOTIFY space_pan_changed)
  Q_PROPERTY(bool menu_keys_elsewhere READ menu_keys_elsewhere NOTIFY menu_keys_elsewhere_changed)

  // Declared before the groups, whose bindings read the theme, so that it outlives them.
  std::unique_ptr<Theme> theme_;
  std::unique_ptr<AppearanceGlobal> appearance_global_;

#ifdef Q_MOC_RUN
#define QV_GROUP(Class, member) Q_PROPERTY(ui::Class* member READ member CONSTANT)
#define QV_PROPERTY(type, name, init) Q_SIGNAL void name##_changed();
#define QV_PROPERTY_WRITE(type, name, init) Q_SIGNAL void name##_changed();
#define QV_BOUND(type, name, expression) Q_SIGNAL void name##_changed();
#else
#define QV_GROUP(Class, member)                                   \
 public:                                                          \
  [[nodiscard]] Class* member() const { return member##_.get(); } \
                                                                  \
 private:                                                         \
  std::unique_ptr<Class> member##_;
#define QV_FORWARD_STORED(type, name, setter)                         \
 public:                                                              \
  [[nodiscard]] type name() const;                                    \
  void setter(const type& value);                                     \
  /** Relayed from the group's signal while anything is connected. */ \
  Q_SIGNAL void name##_changed();
#define QV_PROPERTY(type, name, init) QV_FORWARD_STORED(type, name, set_##name)
#define QV_PROPERTY_WRITE(type, name, init) QV_FORWARD_STORED(type, name, write_##name)
#define QV_BOUND(type, name, expression) QV_FORWARD_STORED(type, name, set_##name)
#define QV_LIST(type, name, init)           \
  QV_FORWARD_STORED(type, name, set_##name) \
  [[nodiscard]] ListModel* name##_model() const;
#define QV_TABLE(type, name, init, columns) \
  QV_FORWARD_STORED(type, name, set_##name) \
  [[nodiscard]] TableModel* name##_model() const;
#define QV_CALLBACK(name, params, args) \
 public:                                \
  void name params;                     \
  void on_##name(std::function<void params> handler);
#define QV_CHANGE_CALLBACK(name, property) \
 public:                                   \
  void on_##name(std::function<void()> handler);
#define QV_FUNCTION(result, name, params, args) \
 public:                                        \
  result name params;                           \
  void on_##name(std::function<result params> handler);
#endif
#include "ui/app_window.def"
#undef QV_FORWARD_STORED

 private:
  struct Passkey {};

 public:
  /// Constructs the window: the state at its defaults, the UI globals, the QML body, the platform window,
  /// keyboard focus on the key handler, the menu tree and the change handlers, in that order. The window
  /// is not shown. Fails with the platform's error when no QGuiApplication runs, the body fails to load or
  /// the platform window cannot be created.
  [[nodiscard]] static std::expected<std::shared_ptr<AppWindow>, QString> create();

  /// Constructs the window's values alone: the state at its defaults with its bindings, the menu tree and
  /// the UI globals, without a body, a platform window or change handlers. The detached inspector keeps
  /// its copy of the main window's values in one, so that it shows the main window's pages unchanged.
  [[nodiscard]] static std::shared_ptr<AppWindow> create_values();

  explicit AppWindow(Passkey);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  /// Every group, in the table's order.
  [[nodiscard]] QList<WindowGroup*> groups() const;

  /// The platform window that shows the body; show it and reach every window-level operation through it.
  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }

  /// Gives keyboard focus to the main key-handling element.
  Q_INVOKABLE void focus_key_handler();

  /// Fits the image into the part of the canvas that the docked panels leave free, with a 24 px margin:
  /// copies the fit offsets into the canvas insets, sets the zoom and resets the pan. Does nothing while
  /// the image has no positive width or height.
  Q_INVOKABLE void fit_image_to_view();

  /// One keyboard zoom step by `factor`: the comparison zoom in the multi-image layout, the 3-D zoom
  /// (× 50) in the 3-D view, else `zoom_canvas_at` about the centre of the visible canvas with the image
  /// pixel under it (never an infinite or NaN point, whatever the zoom).
  Q_INVOKABLE void zoom_step(float factor);

  /// The callbacks and functions of the table that no handler answers yet, in table order (those the
  /// window answers itself are registered at construction).
  [[nodiscard]] std::vector<std::string_view> unhandled_callbacks() const;

  /// Raises `volume_value_at`; "" when no handler is registered.
  [[nodiscard]] QString invoke_volume_value_at(float x, float y) { return volume_value_at(x, y); }

  /// Reports the pointer position in image coordinates: raises `viewer_pointer_hover` (x, y) from the
  /// hovered pointer area of the canvas, or `clear_pointer_readout`; nothing while the plane viewer or
  /// the multi-image view is shown or no image is.
  Q_INVOKABLE void emit_view_position();

  /// The window-state record gathered from its 69 sources, or the record the application wrote.
  [[nodiscard]] WindowState window_state() const;
  void set_window_state(const WindowState& state);

  [[nodiscard]] Theme* theme() const { return theme_.get(); }
  [[nodiscard]] AppearanceGlobal* appearance_global() const { return appearance_global_.get(); }
  /// Linux windows have no platform menu bar; the menu bar is drawn inside the window.
  [[nodiscard]] bool has_native_menu_bar() const { return false; }

  /// The menu bar's top-level entries (the sub-entries of the root).
  Q_INVOKABLE QList<ui::MenuEntry> menu_bar_entries() { return menu_sub_entries(MenuEntry{}); }
  /// The window's command table as live nodes (ui/menu/menu_commands.hpp).
  [[nodiscard]] const MenuCommands& menu_commands() const { return *menu_commands_; }
  /// The seven menus of the bar, and every node with a key equivalent.
  [[nodiscard]] QList<MenuCommand*> menu_bar() const { return menu_commands_->menus(); }
  [[nodiscard]] QList<MenuCommand*> keyed_commands() const { return menu_commands_->keyed(); }
  /// The six items of the workspace toolbar, in order (ui/menu/toolbar_items.hpp).
  [[nodiscard]] QList<ToolbarItem*> toolbar_items() const;
  /// The image viewport's context menu (Play, Stop).
  [[nodiscard]] MenuCommand* context_menu() const { return menu_commands_->viewport_menu(); }
  /// Opens the viewport's context menu as a popup at (`x`, `y`), in the window's coordinates.
  Q_INVOKABLE void show_context_menu(double x, double y) { Q_EMIT context_menu_requested(x, y); }
  /// What the window's handler of `menu_entry_activated` does: chooses the entry with `entry`'s identifier.
  void activate_menu_entry(const MenuEntry& entry) { menu_commands_->activate(entry); }

  /// View ▸ Fit Image and the tool palette's fit: the comparison area is reset while a multi-image layout
  /// is shown, the 3-D view's own fit runs while it is shown, else an image of positive size is taken out
  /// of fit mode and fitted into the view.
  Q_INVOKABLE void fit_image();

  /// The window's main key handler, fed every key that no focused control inside the window body
  /// consumed: undo and redo, the clipboard commands, selection nudges and slice steps (`key_command`),
  /// zoom steps, adding the selection to the ROI list, finishing an outline, clearing, and Space held for
  /// the canvas's temporary pan. `key` and `modifiers` are Qt's; `text` the event's text. Returns whether
  /// the key was accepted (a key that is not goes on to the menu bar's shortcuts).
  Q_INVOKABLE bool key_pressed(int key, const QString& text, int modifiers);
  /// The release of a key: Shift ends a pan drag (and suspends a Shift drag of the 3-D view) without
  /// being accepted; Space does the same, ends the temporary pan and is accepted.
  Q_INVOKABLE bool key_released(int key, const QString& text);
  /// Space is held: a left press on the canvas pans, whatever the tool.
  [[nodiscard]] bool space_pan() const { return space_pan_; }

  /// Lets the menu bar's key equivalents serve `window` too while it has the keyboard, as a platform menu
  /// bar serves every window of its program: the detached panels and the About window, which have no menu
  /// bar of their own.
  void share_menu_keys(QWindow* window);
  /// One of those windows has the keyboard (the main window's own keys are off then, its shared ones on).
  [[nodiscard]] bool menu_keys_elsewhere() const { return menu_keys_elsewhere_; }
  /// Raises the main window and gives it the keyboard, unless it is hidden or minimised.
  Q_INVOKABLE void bring_to_front();

  /// Reports from the window body: the content area's size, and the two pointer areas of the canvas
  /// (enabled, hovered, pointer position in the area's own coordinates).
  Q_INVOKABLE void report_content_size(float width, float height);
  /// The content area's size as last reported (bindable: the canvas geometry follows it).
  [[nodiscard]] float content_width() const { return content_width_.value(); }
  [[nodiscard]] float content_height() const { return content_height_.value(); }
  Q_INVOKABLE void report_canvas_pointer(bool enabled, bool hovered, float x, float y);
  Q_INVOKABLE void report_image_pointer(bool hovered, float x, float y);

 Q_SIGNALS:
  void window_state_changed();
  /// Asks the body to move keyboard focus to the key handler.
  void key_handler_focus_requested();
  /// Asks the body to open the viewport's context menu at (`x`, `y`).
  void context_menu_requested(double x, double y);
  void space_pan_changed();
  void menu_keys_elsewhere_changed();
  /// A Shift or Space release ends the canvas's pan drag; a 3-D drag that pans is suspended.
  void pan_drag_ended();

 protected:
  void connectNotify(const QMetaMethod& signal) override;

 private:
  void install_bindings();
  void install_change_handlers();
  void follow_focus_window();

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> root_;
  std::unique_ptr<MenuCommands> menu_commands_;
  std::vector<std::unique_ptr<ToolbarItem>> toolbar_items_;
  std::unique_ptr<WindowState> pinned_state_;
  QSet<int> relayed_signals_;
  QProperty<float> content_width_{0.0f};
  QProperty<float> content_height_{0.0f};

  bool canvas_pointer_enabled_ = false;
  bool canvas_pointer_hovered_ = false;
  float canvas_pointer_x_ = 0;
  float canvas_pointer_y_ = 0;
  bool image_pointer_hovered_ = false;
  float image_pointer_x_ = 0;
  float image_pointer_y_ = 0;
  bool space_pan_ = false;
  QList<QPointer<QWindow>> menu_key_windows_;
  bool menu_keys_elsewhere_ = false;
};

/// Registers the QML module's types and the window's value types, once per program; every window that
/// loads a body calls it first.
void register_window_types();

/// The window-state record: one field per source, in the record's order, of the source's type.
struct WindowState {
#define QV_STATE(name) std::remove_cvref_t<decltype(std::declval<const AppWindow&>().name())> name{};
#include "ui/app_window.def"
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::WindowState)
