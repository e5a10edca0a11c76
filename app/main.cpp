// quellvista: constructs the application and its main window and runs the UI event loop.
#include <cstdio>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStringList>

#include "ui/app_window.hpp"

int main(int argc, char** argv) {
  QElapsedTimer since_start;
  since_start.start();
  // The software scene graph reaches the first frame in a few hundred milliseconds; on machines without a
  // GPU the OpenGL one (llvmpipe) needs well over a second to compile its shaders. QT_QUICK_BACKEND
  // chooses another one.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("quellvista"));

  // `--startup-time` prints the time from start to the first presented frame and quits.
  QStringList args = QGuiApplication::arguments();
  args.removeFirst();
  const bool startup_time = args.removeAll(QStringLiteral("--startup-time")) > 0;
  // The file to open at start; the open command takes it up.
  const QString file_to_open = args.isEmpty() ? QString() : args.first();
  (void)file_to_open;

  auto window = ui::AppWindow::create();
  if (!window) {
    std::fprintf(stderr, "quellvista: %s\n", qPrintable(window.error()));
    return 1;
  }
  if (startup_time) {
    QObject::connect((*window)->window(), &QQuickWindow::frameSwapped, &application, [&] {
      std::printf("quellvista: first frame after %lld ms\n", static_cast<long long>(since_start.elapsed()));
      std::fflush(stdout);
      QGuiApplication::quit();
    }, Qt::SingleShotConnection);
  }
  (*window)->window()->show();
  return QGuiApplication::exec();
}
