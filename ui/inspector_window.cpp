/*
 * Runs a second window whose body binds to an AppWindow of its own that holds values only. The
 * application pushes the state record in through set_window_state and the mirrored values through
 * write_<name>. Other changes to mirrored values are noted by note_edit and handed to the
 * registered handlers in one queued pass. A flag raised during a write keeps a pushed value from
 * being taken for an edit. A platform close request ends in request_close, which hides the window
 * and keeps it for the next show.
 */
#include "ui/inspector_window.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <string_view>

#include "ui/style/theme.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

// The main window's setter of every value of its table, by the value's name (lists, tables and dialog
// flags are properties with a `set_` setter).
struct AssignValue {
// Makes one static function per value, named after it, so that code expanding a value's name
// reaches the right setter without knowing whether it begins with set_ or write_.
#define QV_STORED_SETTER(type, name, setter) \
  static void name(AppWindow& w, const type& value) { w.setter(value); }
#define QV_PROPERTY(type, name, init) QV_STORED_SETTER(type, name, set_##name)
#define QV_PROPERTY_WRITE(type, name, init) QV_STORED_SETTER(type, name, write_##name)
#define QV_BOUND(type, name, expression) QV_STORED_SETTER(type, name, set_##name)
#include "ui/app_window.def"
#undef QV_STORED_SETTER
};

constexpr std::string_view mirrored_names[] = {
#define QV_MIRRORED(type, name, setter) #name,
#include "ui/inspector_window.def"
};

// The mirrored values reach the window through the mirror passes, which know about edits in progress;
// the state record never writes them.
bool is_mirrored(std::string_view name) {
  return std::ranges::find(mirrored_names, name) != std::end(mirrored_names);
}

bool same_record(const WindowState& a, const WindowState& b) {
#define QV_STATE(name) \
  if (!detail::same(a.name, b.name)) return false;
#include "ui/app_window.def"
  return true;
}

// The platform's close request goes to the window's handler; the window itself only ever hides.
class CloseRequestFilter final : public QObject {
 public:
  CloseRequestFilter(InspectorWindow& owner, QObject* parent) : QObject(parent), owner_(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    event->ignore();
    owner_.request_close();
    return true;
  }

 private:
  InspectorWindow& owner_;
};

constexpr int inspector_window_width = 320;
constexpr int inspector_window_height = 620;
constexpr int inspector_window_min_width = 280;
constexpr int inspector_window_min_height = 300;

}  // namespace

InspectorWindow::InspectorWindow(Passkey) : values_(AppWindow::create_values()) {
// The starting values count as seen and are read before the signals are connected, so the first
// pass reports only what differs from them.
#define QV_MIRRORED(type, name, setter) name##_seen_ = values_->name();
#include "ui/inspector_window.def"
  watch_edits();
}

InspectorWindow::~InspectorWindow() {
  // The body goes before its window, and both before the engine that made them and the values they show.
  root_.reset();
  window_.reset();
  engine_.reset();
}

std::expected<std::shared_ptr<InspectorWindow>, QString> InspectorWindow::create() {
  if (!qGuiApp || QGuiApplication::platformName().isEmpty())
    return std::unexpected(QStringLiteral("The windowing system is not running: no QGuiApplication exists"));
  register_window_types();
  auto self = std::make_shared<InspectorWindow>(Passkey{});

  // The window's own UI globals: its colour scheme follows its own appearance.
  self->engine_ = std::make_unique<QQmlEngine>();
  self->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  Theme::attach(*self->engine_, *self->values_->theme());
  QQmlComponent component(self->engine_.get(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Quellvista/InspectorWindow.qml")));
  QObject* created = component.isError()
                         ? nullptr
                         : component.createWithInitialProperties(
                               {{QStringLiteral("app"), QVariant::fromValue(self->values_.get())},
                                {QStringLiteral("panel"), QVariant::fromValue(self.get())}});
  auto* root = qobject_cast<QQuickItem*>(created);
  // Also reached when the body loads but its root is no QQuickItem; `created` is then a live
  // object without an owner and must be deleted. After a load error it is null, which delete
  // accepts.
  if (!root) {
    delete created;
    return std::unexpected(QStringLiteral("The inspector window could not be built: ") +
                           component.errorString());
  }
  self->root_.reset(root);

  self->window_ = std::make_unique<QQuickWindow>();
  QQuickWindow& window = *self->window_;
  window.setTitle(QStringLiteral("Quellvistar — Inspector"));
  window.setMinimumSize({inspector_window_min_width, inspector_window_min_height});
  window.resize(inspector_window_width, inspector_window_height);
  window.setColor(self->values_->window_background());
  AppWindow* values = self->values_.get();
  connect(values->chrome(), &ChromeGroup::window_background_changed, &window,
          [values, w = &window] { w->setColor(values->window_background()); });
  // This shows the body in the window but does not pass ownership, which stays with root_.
  root->setParentItem(window.contentItem());
  window.installEventFilter(new CloseRequestFilter(*self, &window));
  return self;
}

std::expected<void, QString> InspectorWindow::show() {
  window_->show();
  // The handle is null until the platform window exists, so after show() it tells whether creation
  // worked.
  if (!window_->handle()) return std::unexpected(QStringLiteral("The platform window could not be created."));
  return {};
}

std::expected<void, QString> InspectorWindow::hide() {
  window_->hide();
  return {};
}

WindowState InspectorWindow::window_state() const { return state_ ? *state_ : WindowState{}; }

void InspectorWindow::set_window_state(const WindowState& state) {
  // An equal record is dropped whole, so values changed in this window since the last record are
  // not set back. The first record goes through, as state_ is still null.
  if (state_ && same_record(*state_, state)) return;
  state_ = std::make_unique<WindowState>(state);
  AppWindow& w = *values_;
// Only fields that differ are assigned. The name is tested at run time, so AssignValue needs a
// function for mirrored fields too.
#define QV_STATE(name) \
  if (!is_mirrored(#name) && !detail::same(w.name(), state.name)) AssignValue::name(w, state.name);
#include "ui/app_window.def"
}

void InspectorWindow::set_native_toolbar_shown(bool shown) {
  if (shown == native_toolbar_shown_) return;
  native_toolbar_shown_ = shown;
  Q_EMIT native_toolbar_shown_changed();
}

void InspectorWindow::request_close() {
  close_requested_.invoke();
  if (window_) window_->hide();
}

// The flag covers just the setter call, during which note_edit ignores change signals. The value
// is then read back as seen and a waiting edit of it is dropped, so its handler is not called for
// a value that has been replaced.
#define QV_MIRRORED(type, name, setter)                   \
  void InspectorWindow::write_##name(const type& value) { \
    writing_ = true;                                      \
    values_->setter(value);                               \
    writing_ = false;                                     \
    name##_seen_ = values_->name();                       \
    edited_[std::size_t(Mirrored::name)] = false;         \
    pending_[std::size_t(Mirrored::name)] = false;        \
  }
#include "ui/inspector_window.def"

void InspectorWindow::watch_edits() {
#define QV_MIRRORED(type, name, setter)                                                   \
  connect(&detail::owner::name::of(*values_), &detail::owner::name::name##_changed, this, \
          [this] { note_edit(Mirrored::name); });
#include "ui/inspector_window.def"
}

void InspectorWindow::note_edit(Mirrored property) {
  if (writing_) return;
  edited_[std::size_t(property)] = true;
  pending_[std::size_t(property)] = true;
  // Edits made before the event loop runs share one pass: a value going 1, 2, 3 reaches its
  // handler once, with 3, and one going 1, 2, 1 not at all.
  if (trackers_due_) return;
  trackers_due_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // A direct run of the trackers clears the flag, and this queued call then does nothing.
        if (trackers_due_) run_edit_trackers();
      },
      Qt::QueuedConnection);
}

void InspectorWindow::run_edit_trackers() {
  // Cleared first, so that an edit made by a handler during the pass queues a new pass.
  trackers_due_ = false;
  // A handler may write the main window, whose change handlers refresh this window at once; the
  // properties still pending are left alone by that refresh.
#define QV_MIRRORED(type, name, setter)            \
  if (pending_[std::size_t(Mirrored::name)]) {     \
    pending_[std::size_t(Mirrored::name)] = false; \
    const type value = values_->name();            \
    if (!detail::same(value, name##_seen_)) {      \
      name##_seen_ = value;                        \
      name##_edited_.invoke(value);                \
    }                                              \
  }
#include "ui/inspector_window.def"
}

}  // namespace ui
