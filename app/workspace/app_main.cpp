#include "app/workspace/app_main.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFileOpenEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QObject>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/core/debug_environment.hpp"
#include "app/core/ui_post.hpp"
#include "app/document/open_worker.hpp"
#include "app/shell/toolbar.hpp"
#include "app/workspace/workspace.hpp"
#include "ui/app_window.hpp"
#include "ui/style/app_icon.hpp"

namespace app {
namespace {

constexpr int menu_dump_interval_ms = 2000;
// Open requests arriving within this time reach the handler as one list.
constexpr int open_request_gather_ms = 100;

// The window-event hook: the desktop's requests to open a file in the running program are queued, and each
// arms its own single-shot timer; the first to fire delivers the whole burst.
class OpenFileEventFilter final : public QObject {
 public:
  OpenFileEventFilter(std::shared_ptr<PendingOpenFiles> pending, std::shared_ptr<OpenFileHandlerSlot> handler)
      : pending_(std::move(pending)), handler_(std::move(handler)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
    const auto* open = static_cast<QFileOpenEvent*>(event);
    const QString file = open->file().isEmpty() ? open->url().toLocalFile() : open->file();
    if (file.isEmpty()) return true;
    pending_->push(std::filesystem::path(file.toStdString()));
    QTimer::singleShot(open_request_gather_ms, this, [pending = pending_, handler = handler_] {
      drain_open_file_queue(*pending, *handler);
    });
    return true;
  }

 private:
  std::shared_ptr<PendingOpenFiles> pending_;
  std::shared_ptr<OpenFileHandlerSlot> handler_;
};

}  // namespace

std::optional<std::vector<MenuItemSummary>> main_menu_summary(const ui::AppWindow* window) {
  if (!window) return std::nullopt;
  std::vector<MenuItemSummary> menus;
  for (const ui::MenuCommand* menu : window->menu_commands().menus())
    menus.push_back({menu->title().toStdString(), std::size_t(menu->entries()->count())});
  return menus;
}

void dump_main_menu(const ui::AppWindow* window) {
  const auto* application = QCoreApplication::instance();
  if (!application || QThread::currentThread() != application->thread()) return;
  // A Qt program on Linux has no activation policy; it reports the regular policy (0), as a program with
  // windows in the task bar. Its main menu is the window's own menu bar.
  const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
  std::fputs(main_menu_dump_text(active, 0, main_menu_summary(window)).c_str(), stderr);
}

std::expected<void, std::string> app_main(int argc, char** argv, AppMainOptions options) {
  // 1. The arguments after the program's name.
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The file that step 9 opens is read from now on, while the window is made; that open takes the result.
  std::shared_ptr<OpenHeadStart> head_start;
  if (options.make_open_handler)
    if (auto path = startup_path(arguments)) head_start = OpenHeadStart::start(std::move(*path));

  // 2. The open-file queue and the handler slot live until the end of this function.
  auto pending = std::make_shared<PendingOpenFiles>();
  auto handler_slot = std::make_shared<OpenFileHandlerSlot>();

  // 3. The UI backend, with the hook that receives the desktop's open-file requests.
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("quellvista"));
  // Controls that name no style take the process's style, which Qt otherwise settles from whichever
  // style-specific import it meets first: the look would follow the order in which parts are made.
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  if (QGuiApplication::platformName().isEmpty()) return std::unexpected("Unable to start the window system");
  // The first text laid out reads the system's font configuration, and the first picture decoded looks
  // for the image readers: a few tens of milliseconds on the UI thread. A thread of its own does both
  // while the window's markup loads, which leaves the UI thread waiting; the font database and the
  // image readers serve any thread.
  std::jthread warm_up([] {
    (void)QFontDatabase::families();
    (void)ui::app_icon_image();
  });
  OpenFileEventFilter open_filter(pending, handler_slot);
  application.installEventFilter(&open_filter);

  // 4. The workspace: the window, its appearance, the state and the display workers, the settings and
  // every connected callback.
  Engine engine;
  auto built = build_workspace(engine, options.workers);
  options.workers = {};  // starters may hold senders; the slots must be able to close at teardown
  if (!built) return std::unexpected("Unable to create the main window: " + built.error());
  // Every window of the program shows the program's icon.
  warm_up.join();
  QGuiApplication::setWindowIcon(ui::app_icon());
  std::shared_ptr<ui::AppWindow> window = std::move(built->window);
  std::optional<AppContext> context = std::move(built->context);
  const std::shared_ptr<NativeToolbarController> toolbar = std::move(built->native_toolbar);
  const DebugEnvironment& environment = debug_environment();

  // 6. The platform toolbar, installed from the event loop once it runs; its refresh handler shares the
  // controller.
  if (!post_to_ui([weak = std::weak_ptr<ui::AppWindow>(window), toolbar] {
        if (toolbar->active) install_workspace_toolbar(weak, toolbar);
      }))
    return std::unexpected("Unable to post the toolbar installation to the event loop");

  // 7. The debug menu dump.
  std::optional<QTimer> menu_timer;
  if (environment.debug_menu) {
    menu_timer.emplace();
    QObject::connect(&*menu_timer, &QTimer::timeout,
                     [weak = std::weak_ptr<ui::AppWindow>(window)] { dump_main_menu(weak.lock().get()); });
    menu_timer->start(menu_dump_interval_ms);
  }

  // 8. The open-file handler, which alone carries the head start of the command-line file.
  if (options.make_open_handler) {
    AppContext handler_context = *context;
    handler_context.open_head_start = std::move(head_start);
    handler_slot->install(options.make_open_handler(handler_context));
  }
  options.make_open_handler = {};

  // 9. The file named on the command line goes through the same queue, handed over as soon as the loop
  // runs.
  if (auto path = startup_path(arguments)) pending->push(std::move(*path));
  const bool posted = post_to_ui([pending, handler_slot, started = std::move(options.on_loop_started)] {
    drain_open_file_queue(*pending, *handler_slot);
    if (started) started();
  });
  if (!posted) return std::unexpected("Unable to post the start-up task to the event loop");

  // 10. The event loop, until the window closes.
  if (options.on_window) options.on_window(*window);
  options.on_window = {};
  window->window()->show();
  const int status = QGuiApplication::exec();

  // 11. Teardown: the timer, then every holder of the context bundle (so the job slots close and the
  // workers end), then the workers are joined.
  menu_timer.reset();
  release_native_toolbar(*toolbar);
  handler_slot->install({});
  context.reset();
  window.reset();
  engine.join();
  // What the window's teardown handed to deleteLater goes now, while the application lives: left for an
  // event loop that never runs again, those objects and the animations they run would outlive it, and the
  // thread's animation timer, which outlives every application, would drive them in the next one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  application.removeEventFilter(&open_filter);
  if (status != 0) return std::unexpected("The event loop ended with status " + std::to_string(status));
  return {};
}

bool prefer_hardware_scene_graph(bool has_render_node, std::string_view session_type,
                                 std::string_view platform) {
  return has_render_node && (session_type == "x11" || session_type == "wayland") && platform != "offscreen";
}

bool gpu_render_node_present() {
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/dev/dri", error))
    if (item.path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace app
