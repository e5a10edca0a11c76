#pragma once
// The About window: a top-level window of its own with its own UI globals (theme and appearance), so its
// colours follow its own appearance setting, which the application copies from the main window before it
// shows it. The application creates it once, keeps it and shows it again on every request; closing it only
// hides it.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <expected>
#include <functional>
#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace ui {

class Theme;
class AppearanceGlobal;

/// The About window's interface. UI thread only.
class AboutWindow : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AboutWindowHandle)
  QML_UNCREATABLE("the application creates the About window")
  Q_PROPERTY(QString about_version_text READ about_version_text WRITE set_about_version_text NOTIFY
                 about_version_text_changed)
  Q_PROPERTY(int appearance READ appearance WRITE set_appearance NOTIFY appearance_changed)
  Q_PROPERTY(QString toolkit_version READ toolkit_version CONSTANT)

  struct Passkey {};

 public:
  /// Builds the window (hidden) in an engine of its own; the window's QML types are registered by the main
  /// window's `AppWindow::create`, which runs first. Fails with the platform's error when no
  /// QGuiApplication runs or the window's markup does not load.
  [[nodiscard]] static std::expected<std::unique_ptr<AboutWindow>, QString> create();

  explicit AboutWindow(Passkey);
  ~AboutWindow() override;

  /// The platform window; `show`/`hide` it and query its visibility through it.
  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }

  [[nodiscard]] QString about_version_text() const { return version_text_; }
  void set_about_version_text(const QString& text);
  /// 0 system, 1 light, 2 dark: the scheme of the window's own theme.
  [[nodiscard]] int appearance() const;
  void set_appearance(int appearance);
  /// The UI toolkit's version, for its credit.
  [[nodiscard]] static QString toolkit_version();

  /// Raised by the four help buttons with a help topic code.
  Q_INVOKABLE void open_help_topic(int topic);
  /// Raised by "Close" and by Escape.
  Q_INVOKABLE void close_about_window();
  void on_open_help_topic(std::function<void(quint8 topic)> handler) { open_help_ = std::move(handler); }
  void on_close_about_window(std::function<void()> handler) { close_ = std::move(handler); }

 Q_SIGNALS:
  void about_version_text_changed();
  void appearance_changed();

 private:
  // The globals outlive the window and the engine that read them.
  std::unique_ptr<Theme> theme_;
  std::unique_ptr<AppearanceGlobal> appearance_global_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QString version_text_;
  std::function<void(quint8)> open_help_;
  std::function<void()> close_;
};

}  // namespace ui
