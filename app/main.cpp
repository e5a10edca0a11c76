// quellvista: hands the process to app_main, which builds the main window and the workspace and runs the UI
// event loop.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/core/app_main.hpp"
#include "ui/app_window.hpp"

int main(int argc, char** argv) {
  QElapsedTimer since_start;
  since_start.start();
  // The software scene graph reaches the first frame in a few hundred milliseconds; on machines without a
  // GPU the OpenGL one (llvmpipe) needs well over a second to compile its shaders. QT_QUICK_BACKEND
  // chooses another one.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

  // `--startup-time` prints the time from start to the first presented frame and quits. It is taken out of
  // the arguments so that it is never mistaken for the file to open.
  bool startup_time = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--startup-time") == 0) {
      startup_time = true;
      continue;
    }
    arguments.push_back(argv[i]);
  }
  arguments.push_back(nullptr);

  app::AppMainOptions options;
  if (startup_time) {
    options.on_window = [&since_start](ui::AppWindow& window) {
      QObject::connect(
          window.window(), &QQuickWindow::frameSwapped, window.window(),
          [&since_start] {
            std::printf("quellvista: first frame after %lld ms\n",
                        static_cast<long long>(since_start.elapsed()));
            std::fflush(stdout);
            QGuiApplication::quit();
          },
          Qt::SingleShotConnection);
    };
  }
  const auto result =
      app::app_main(static_cast<int>(arguments.size()) - 1, arguments.data(), std::move(options));
  if (!result) {
    std::fprintf(stderr, "quellvista: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
