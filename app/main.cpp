// quellvista: hands the process to app_main, which builds the main window and the workspace and runs the UI
// event loop.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/file/open.hpp"
#include "app/core/qt_text.hpp"
#include "app/workspace/app_main.hpp"
#include "ui/app_window.hpp"

namespace {

// How long the picture must stay unchanged after the first image before `--first-image` grabs it, and how
// long it waits for an image at all.
constexpr int settle_ms = 400;
constexpr int first_image_timeout_ms = 60000;

// `--first-image[=PNG]`: prints the time from start to the first presented image, then, once the picture
// has settled, the window's tab titles, status line, title, canvas rectangle and view placement, writes the
// window's picture to PNG when given, and quits. Used by the end-to-end tests and the start-up timings.
struct FirstImageReport {
  QElapsedTimer* since_start = nullptr;
  std::string grab_path;
  bool reported_first = false;
  std::unique_ptr<QTimer> settle;  // made once the application object exists

  void attach(ui::AppWindow& window) {
    settle = std::make_unique<QTimer>();
    settle->setSingleShot(true);
    QObject::connect(settle.get(), &QTimer::timeout, window.window(), [this, &window] { finish(window); });
    auto on_image = [this, &window] {
      if (window.frame_image().isNull() && window.secondary_frame_image().isNull()) return;
      if (!reported_first) {
        reported_first = true;
        // The image is presented with the next frame the window swaps.
        QObject::connect(
            window.window(), &QQuickWindow::frameSwapped, window.window(),
            [this] {
              std::printf("quellvista: first image after %lld ms\n",
                          static_cast<long long>(since_start->elapsed()));
              std::fflush(stdout);
            },
            Qt::SingleShotConnection);
      }
      settle->start(settle_ms);
    };
    QObject::connect(&window, &ui::AppWindow::frame_image_changed, window.window(), on_image);
    QObject::connect(&window, &ui::AppWindow::secondary_frame_image_changed, window.window(), on_image);
    // An open that ends without a tab (it failed, or it asks a question) brings no image: say so at once.
    // The count falls before the completion writes its message and adds the tab, so the look waits for
    // the events already queued.
    QObject::connect(&window, &ui::AppWindow::opens_in_progress_changed, window.window(), [&window] {
      if (window.opens_in_progress() != 0) return;
      QTimer::singleShot(0, window.window(), [&window] {
        if (window.opens_in_progress() == 0 && window.tab_titles().isEmpty()) report_no_image(window);
      });
    });
    QTimer::singleShot(first_image_timeout_ms, window.window(), [&window] { report_no_image(window); });
  }

  static void report_no_image(ui::AppWindow& window) {
    std::printf("quellvista: no image; status: %s; detail: %s\n",
                window.status_message().toStdString().c_str(),
                window.view_detail_label().toStdString().c_str());
    std::fflush(stdout);
    QGuiApplication::exit(2);
  }

  void finish(ui::AppWindow& window) {
    std::printf("quellvista: tab titles: %s\n",
                window.tab_titles().join(QStringLiteral("|")).toStdString().c_str());
    std::printf("quellvista: status: %s\n", window.status_message().toStdString().c_str());
    std::printf("quellvista: window title: %s\n", window.window_title().toStdString().c_str());
    // The harness reads the canvas item's place in the window; the application itself never does.
    const QQuickItem* body = window.window()->contentItem()->childItems().value(0);
    if (const auto* canvas = body ? body->findChild<QQuickItem*>(QStringLiteral("image_canvas")) : nullptr) {
      const QPointF origin = canvas->mapToScene(QPointF(0, 0));
      std::printf("quellvista: canvas: %g %g %g %g\n", origin.x(), origin.y(), canvas->width(),
                  canvas->height());
    }
    std::printf("quellvista: view: zoom %g pan %g %g frame %g %g %g %g detail %g %g %g %g\n",
                double(window.canvas_zoom()), double(window.pan_x()), double(window.pan_y()),
                double(window.frame_origin_x()), double(window.frame_origin_y()),
                double(window.frame_extent_x()), double(window.frame_extent_y()),
                double(window.secondary_frame_origin_x()), double(window.secondary_frame_origin_y()),
                double(window.secondary_frame_extent_x()), double(window.secondary_frame_extent_y()));
    if (!grab_path.empty()) {
      const QImage picture = window.window()->grabWindow();
      if (!picture.save(app::to_qstring(grab_path))) std::printf("quellvista: grab not written\n");
    }
    std::fflush(stdout);
    QGuiApplication::quit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer since_start;
  since_start.start();
  // The software scene graph reaches the first frame in a few hundred milliseconds; on machines without a
  // GPU, or on a virtual display, the OpenGL one (llvmpipe) needs well over a second to compile its
  // shaders. A desktop session with a GPU keeps Qt's hardware scene graph. QT_QUICK_BACKEND chooses
  // another one.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") &&
      !app::prefer_hardware_scene_graph(app::gpu_render_node_present(),
                                        qEnvironmentVariable("XDG_SESSION_TYPE").toStdString(),
                                        qEnvironmentVariable("QT_QPA_PLATFORM").toStdString()))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

  // `--startup-time` prints the time from start to the first presented frame and quits; `--first-image`
  // waits for the first image instead. Both are taken out of the arguments so that neither is mistaken for
  // the file to open.
  bool startup_time = false;
  bool first_image = false;
  FirstImageReport report;
  report.since_start = &since_start;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--startup-time") == 0) {
      startup_time = true;
      continue;
    }
    if (i > 0 && std::strncmp(argv[i], "--first-image", 13) == 0 &&
        (argv[i][13] == '\0' || argv[i][13] == '=')) {
      first_image = true;
      if (argv[i][13] == '=') report.grab_path = argv[i] + 14;
      continue;
    }
    arguments.push_back(argv[i]);
  }
  arguments.push_back(nullptr);

  app::AppMainOptions options;
  // The command-line file and the desktop's open requests go through the open-file handler.
  options.make_open_handler = [](const app::AppContext& context) {
    return app::OpenFileHandler(app::make_open_file_handler(context.window, context));
  };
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
  } else if (first_image) {
    options.on_window = [&report](ui::AppWindow& window) { report.attach(window); };
  }
  const auto result =
      app::app_main(static_cast<int>(arguments.size()) - 1, arguments.data(), std::move(options));
  if (!result) {
    std::fprintf(stderr, "quellvista: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
