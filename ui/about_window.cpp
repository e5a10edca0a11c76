/*
 * Loads a QML window into an engine of its own and relays between it and the application: state
 * reaches the markup through properties with change signals, and button presses come back through
 * stored handlers. Construction goes through create(), which returns either a complete object or
 * an error text.
 */
#include "ui/about_window.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtGlobal>

#include "ui/style/theme.hpp"

namespace ui {

AboutWindow::AboutWindow(Passkey)
    : theme_(std::make_unique<Theme>(nullptr)),
      appearance_global_(std::make_unique<AppearanceGlobal>(*theme_)) {
  // Forwards the change so that bindings to this object's own appearance property are evaluated
  // again.
  connect(appearance_global_.get(), &AppearanceGlobal::appearance_changed, this,
          &AboutWindow::appearance_changed);
}

AboutWindow::~AboutWindow() {
  // The window goes before the engine that built it, while the theme and appearance members still
  // exist.
  window_.reset();
  engine_.reset();
}

std::expected<std::unique_ptr<AboutWindow>, QString> AboutWindow::create() {
  if (!qGuiApp || QGuiApplication::platformName().isEmpty())
    return std::unexpected(QStringLiteral("The windowing system is not running: no QGuiApplication exists"));
  auto self = std::make_unique<AboutWindow>(Passkey{});
  self->theme_->init();
  self->engine_ = std::make_unique<QQmlEngine>();
  self->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  Theme::attach(*self->engine_, *self->theme_);
  QQmlComponent component(self->engine_.get(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Quellvista/AboutDialog.qml")));
  QObject* created = component.isError() ? nullptr
                                         : component.createWithInitialProperties(
                                               {{QStringLiteral("about"), QVariant::fromValue(self.get())}});
  auto* window = qobject_cast<QQuickWindow*>(created);
  if (!window) {
    // Also covers a root object that loaded but is not a window; deleting null does nothing.
    delete created;
    return std::unexpected(QStringLiteral("The About window could not be built: ") + component.errorString());
  }
  // Keeps the QML garbage collector from deleting an object that window_ owns.
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  self->window_.reset(window);
  return self;
}

void AboutWindow::set_about_version_text(const QString& text) {
  if (text == version_text_) return;
  version_text_ = text;
  Q_EMIT about_version_text_changed();
}

int AboutWindow::appearance() const { return appearance_global_->appearance(); }

void AboutWindow::set_appearance(int appearance) { appearance_global_->set_appearance(appearance); }

QString AboutWindow::toolkit_version() { return QString::fromLatin1(qVersion()); }

void AboutWindow::open_help_topic(int topic) {
  // Without an installed handler the call does nothing.
  if (open_help_) open_help_(quint8(topic));
}

void AboutWindow::close_about_window() {
  if (close_) close_();
}

}  // namespace ui
