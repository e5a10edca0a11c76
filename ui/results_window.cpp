/*
 * Builds a second top-level window from QML, with its own engine, theme and table model, and keeps
 * it in step with the data handed in. create does the work in a fixed order: theme, engine,
 * attached theme, then the component that reads them. Later calls go to the model, the appearance
 * object or the platform window, and their changes reach QML as signals. The title follows the
 * model's row count.
 */
#include "ui/results_window.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "ui/models/table_model.hpp"
#include "ui/style/theme.hpp"

namespace ui {

ResultsWindow::ResultsWindow(Passkey)
    : theme_(std::make_unique<Theme>(nullptr)),
      appearance_global_(std::make_unique<AppearanceGlobal>(*theme_)),
      rows_(std::make_unique<TableModel>()) {
  connect(appearance_global_.get(), &AppearanceGlobal::appearance_changed, this,
          &ResultsWindow::appearance_changed);
  // The title counts the rows the window shows.
  connect(rows_.get(), &TableModel::count_changed, this, [this] {
    // window_ is null until create has built the window, which is why create sets the first title
    // itself.
    if (window_) window_->setTitle(title());
  });
}

ResultsWindow::~ResultsWindow() {
  // The window goes before the engine that made it. Resetting both here also ends the QML while
  // columns_ and the callback slots still exist; they are declared later, so member destruction
  // would remove them first.
  window_.reset();
  engine_.reset();
}

std::expected<std::shared_ptr<ResultsWindow>, QString> ResultsWindow::create() {
  if (!qGuiApp || QGuiApplication::platformName().isEmpty())
    return std::unexpected(QStringLiteral("The windowing system is not running: no QGuiApplication exists"));
  auto self = std::make_shared<ResultsWindow>(Passkey{});
  self->theme_->init();
  self->engine_ = std::make_unique<QQmlEngine>();
  self->engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  // Has to precede the creation of the component: Theme::create looks for the attached theme when
  // QML first asks for the singleton, and would otherwise make a separate one.
  Theme::attach(*self->engine_, *self->theme_);
  QQmlComponent component(self->engine_.get(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Quellvista/ResultsWindow.qml")));
  // `results` is passed as an initial property so that it is set before the window's bindings are
  // first evaluated.
  QObject* created = component.isError()
                         ? nullptr
                         : component.createWithInitialProperties(
                               {{QStringLiteral("results"), QVariant::fromValue(self.get())}});
  auto* window = qobject_cast<QQuickWindow*>(created);
  if (!window) {
    // Reached with null when creation failed, or with an object that is not a window and that
    // nothing else owns.
    delete created;
    return std::unexpected(QStringLiteral("The results window could not be built: ") +
                           component.errorString());
  }
  // window_ deletes the window, so the QML engine must not collect it.
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  self->window_.reset(window);
  window->setTitle(self->title());
  return self;
}

std::expected<void, QString> ResultsWindow::show() {
  window_->show();
  // Showing creates the platform window, so a handle still null afterwards means that this failed.
  if (!window_->handle()) return std::unexpected(QStringLiteral("The platform window could not be created."));
  return {};
}

std::expected<void, QString> ResultsWindow::hide() {
  window_->hide();
  return {};
}

void ResultsWindow::set_results(const QVariantList& columns, const QVariantList& rows) {
  if (columns != columns_) {
    columns_ = columns;
    // The header goes first because set_rows signals its changed rows up to the last column that
    // the model knows.
    rows_->set_columns(columns);
    Q_EMIT results_window_columns_changed();
  }
  rows_->set_rows(rows);
}

void ResultsWindow::set_modal_open(bool open) {
  if (open == modal_open_) return;
  modal_open_ = open;
  Q_EMIT modal_open_changed();
}

void ResultsWindow::set_has_native_toolbar(bool installed) {
  if (installed == has_native_toolbar_) return;
  has_native_toolbar_ = installed;
  Q_EMIT has_native_toolbar_changed();
}

int ResultsWindow::appearance() const { return appearance_global_->appearance(); }

// Nothing is emitted here: the constructor forwards the signal of appearance_global_.
void ResultsWindow::set_appearance(int appearance) { appearance_global_->set_appearance(appearance); }

QString ResultsWindow::title() const {
  return QStringLiteral("Quellvistar — Results (%1)").arg(rows_->count());
}

void ResultsWindow::request_close() {
  // The handler runs while the window is still in whatever state the user saw, and hiding follows
  // whatever it does.
  close_requested_.invoke();
  if (window_) window_->hide();
}

}  // namespace ui
