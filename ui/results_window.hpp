#pragma once
// The results window: the results panel popped out of the main window into a top-level window of its
// own, with its own UI globals (theme and appearance). It holds only copies: the application copies the
// main window's results columns and rows, its modal flag and its appearance in at every synchronisation,
// and routes the window's callbacks to the main window's handlers. Its title counts the rows. The
// application makes it once and keeps it; closing it only hides it.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <expected>
#include <functional>
#include <memory>

#include "ui/callback_slot.hpp"

class QQmlEngine;
class QQuickWindow;

namespace ui {

class Theme;
class AppearanceGlobal;
class TableModel;

/// The results window's interface. UI thread only.
class ResultsWindow : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ResultsWindowHandle)
  QML_UNCREATABLE("the application creates the results window")
  Q_PROPERTY(
      QVariantList results_window_columns READ results_window_columns NOTIFY results_window_columns_changed)
  Q_PROPERTY(ui::TableModel* results_window_rows READ results_window_rows CONSTANT)
  Q_PROPERTY(bool modal_open READ modal_open WRITE set_modal_open NOTIFY modal_open_changed)
  Q_PROPERTY(bool has_native_toolbar READ has_native_toolbar WRITE set_has_native_toolbar NOTIFY
                 has_native_toolbar_changed)
  Q_PROPERTY(int appearance READ appearance WRITE set_appearance NOTIFY appearance_changed)

  struct Passkey {};

 public:
  /// Builds the window hidden ("Quellvistar — Results (0)", 720 × 420, at least 420 × 200) in an engine of
  /// its own; the module's types are registered by the main window's `AppWindow::create`, which runs
  /// first. Fails with the platform's error when no QGuiApplication runs or the markup does not load.
  [[nodiscard]] static std::expected<std::shared_ptr<ResultsWindow>, QString> create();

  explicit ResultsWindow(Passkey);
  ~ResultsWindow() override;
  ResultsWindow(const ResultsWindow&) = delete;
  ResultsWindow& operator=(const ResultsWindow&) = delete;

  /// The platform window.
  [[nodiscard]] QQuickWindow* window() const { return window_.get(); }
  /// Shows or hides the platform window; fails when the platform cannot make it.
  [[nodiscard]] std::expected<void, QString> show();
  [[nodiscard]] std::expected<void, QString> hide();

  [[nodiscard]] QVariantList results_window_columns() const { return columns_; }
  [[nodiscard]] TableModel* results_window_rows() const { return rows_.get(); }
  /// Copies the main window's column titles and rows in; only the rows that differ change.
  void set_results(const QVariantList& columns, const QVariantList& rows);
  [[nodiscard]] bool modal_open() const { return modal_open_; }
  void set_modal_open(bool open);
  [[nodiscard]] bool has_native_toolbar() const { return has_native_toolbar_; }
  void set_has_native_toolbar(bool installed);
  /// 0 system, 1 light, 2 dark: the scheme of the window's own theme.
  [[nodiscard]] int appearance() const;
  void set_appearance(int appearance);
  /// The window's title for the rows shown: "Quellvistar — Results ({n})".
  [[nodiscard]] QString title() const;

  // The panel's callbacks, each with the one handler its `on_` registers.
  Q_INVOKABLE void measure() { measure_.invoke(); }
  Q_INVOKABLE void save_results_csv() { save_results_csv_.invoke(); }
  Q_INVOKABLE void clear_results() { clear_results_.invoke(); }
  Q_INVOKABLE void dock_results() { dock_results_.invoke(); }
  Q_INVOKABLE void hide_results() { hide_results_.invoke(); }
  /// The title bar's close button: the handler runs, then the window hides; it is never destroyed.
  Q_INVOKABLE void request_close();
  void on_measure(std::function<void()> handler) { measure_.set(std::move(handler)); }
  void on_save_results_csv(std::function<void()> handler) { save_results_csv_.set(std::move(handler)); }
  void on_clear_results(std::function<void()> handler) { clear_results_.set(std::move(handler)); }
  void on_dock_results(std::function<void()> handler) { dock_results_.set(std::move(handler)); }
  void on_hide_results(std::function<void()> handler) { hide_results_.set(std::move(handler)); }
  void on_close_requested(std::function<void()> handler) { close_requested_.set(std::move(handler)); }

 Q_SIGNALS:
  void results_window_columns_changed();
  void modal_open_changed();
  void has_native_toolbar_changed();
  void appearance_changed();

 private:
  // The globals outlive the window and the engine that read them.
  std::unique_ptr<Theme> theme_;
  std::unique_ptr<AppearanceGlobal> appearance_global_;
  std::unique_ptr<TableModel> rows_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QVariantList columns_;
  bool modal_open_ = false;
  bool has_native_toolbar_ = false;
  detail::CallbackSlot<void()> measure_, save_results_csv_, clear_results_, dock_results_, hide_results_,
      close_requested_;
};

}  // namespace ui
