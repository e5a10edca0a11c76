/*
 * Builds a QML window in an engine of its own and blocks in a nested event loop until that window
 * is hidden; if the window cannot be created, the message goes to the log instead.
 */
#include "ui/message_window.hpp"

#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <memory>

namespace ui {

void show_message_window(const QString& title, const QString& text) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quellvista/MessageWindow.qml")));
  std::unique_ptr<QObject> created(
      component.isError() ? nullptr
                          : component.createWithInitialProperties(
                                {{QStringLiteral("title"), title}, {QStringLiteral("message"), text}}));
  auto* window = qobject_cast<QQuickWindow*>(created.get());
  if (!window) {
    qWarning("%s: %s", qPrintable(title), qPrintable(text));
    return;
  }
  QEventLoop loop;
  QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop](bool shown) {
    if (!shown) loop.quit();
  });
  window->setModality(Qt::ApplicationModal);
  window->show();
  // A window that is not visible by now may never report being hidden, and a quit before exec has
  // no effect, so waiting then could last forever.
  if (window->isVisible()) loop.exec();
}

}  // namespace ui
