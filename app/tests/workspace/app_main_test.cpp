#include "app/workspace/app_main.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QFileOpenEvent>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/settings.hpp"
#include "app/core/ui_post.hpp"
#include "app/tests/test_application.hpp"
#include "app/tests/test_files.hpp"
#include "app/tests/thread_count.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

using testing::thread_count;

// A joined thread can still be listed for a moment after pthread_join returns (the kernel wakes the joiner
// before it releases the task), so the count after teardown is allowed time to settle. The limit only guards
// against a hang: a thread that is really left stays past it, and a busy machine can take seconds to settle.
std::size_t thread_count_settled(std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t count = thread_count();
  while (count > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = thread_count();
  }
  return count;
}

class AppMain : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    char pattern[] = "/tmp/qv-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Runs app_main with `args`; `during` runs on the UI thread once the loop runs, and the loop ends 300 ms
  // later.
  std::expected<void, std::string> run(std::vector<std::string> args, std::function<void()> during,
                                       AppMainOptions options) {
    args.insert(args.begin(), "quellvista");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    options.on_loop_started = [during] {
      if (during) during();
      // Owned by this run's application, so that the timer goes with it.
      QTimer::singleShot(300, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    };
    return app_main(argc, argv.data(), std::move(options));
  }
  // Runs `body` in a fresh process (`testing::in_fresh_process`), where its one app_main makes the
  // process's first application; the child ends before its TearDown, so its settings folder goes first.
  void in_fresh_process(const std::function<void()>& body) {
    testing::in_fresh_process([&] {
      body();
      std::error_code ec;
      fs::remove_all(home_, ec);
    });
  }
  fs::path home_;
};

TEST_F(AppMain, CommandLineFileThenDesktopRequestsReachTheHandlerInOrder) {
  in_fresh_process([&] {
    std::vector<std::vector<fs::path>> calls;
    AppMainOptions options;
    options.make_open_handler = [&](const AppContext& context) -> OpenFileHandler {
      EXPECT_TRUE(context.state);
      return [&](std::vector<fs::path> paths) { calls.push_back(std::move(paths)); };
    };
    const auto result = run(
        {"/data/a.tif", "/data/b.tif"},
        [] {
          for (const char* file : {"/x/1.tif", "/x/2.tif", "/x/3.tif"}) {
            QFileOpenEvent event{QString(file)};
            QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
          }
        },
        std::move(options));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<fs::path>{"/data/a.tif"})) << "only the first argument";
    EXPECT_EQ(calls[1], (std::vector<fs::path>{"/x/1.tif", "/x/2.tif", "/x/3.tif"})) << "one list of three";
  });
}

TEST_F(AppMain, NothingIsOpenedForDotOrAFinderArgument) {
  for (const char* argument : {".", "-psn_0_4711"}) {
    in_fresh_process([&] {
      int calls = 0;
      AppMainOptions options;
      options.make_open_handler = [&](const AppContext&) -> OpenFileHandler {
        return [&](std::vector<fs::path>) { ++calls; };
      };
      ASSERT_TRUE(run({argument}, {}, std::move(options)));
      EXPECT_EQ(calls, 0) << argument;
    });
  }
}

// Teardown drops the bundle and the window (with every closure of the wiring), so every started worker's
// slot closes, the pointer read-out worker's too; the workers are joined and no thread of ours is left.
TEST_F(AppMain, TeardownStopsAndJoinsEveryWorker) {
  in_fresh_process([&] {
    std::atomic<int> alive{0};
    std::atomic<int> jobs{0};
    struct Capture {
      std::atomic<int>* alive;
      explicit Capture(std::atomic<int>* a) : alive(a) { ++*alive; }
      Capture(const Capture& other) : alive(other.alive) { ++*alive; }
      ~Capture() { --*alive; }
    };
    // Each worker's sender lives only in the handler's captured context copy, like the real bundle fields.
    auto senders = std::make_shared<std::vector<JobSlot<int>::Sender>>();
    AppMainOptions options;
    for (auto& start : options.workers)
      start = [&, senders](Engine& engine, AppContext&) {
        senders->push_back(engine.start_worker<int>("test", [c = Capture(&alive), &jobs](int) { ++jobs; }));
      };
    std::size_t threads_during = 0;
    std::size_t threads_before = 0;
    std::weak_ptr<std::vector<JobSlot<int>::Sender>> watch = senders;
    options.make_open_handler = [s = std::move(senders)](const AppContext&) -> OpenFileHandler {
      return [s](std::vector<fs::path>) {};
    };
    threads_before = thread_count();
    const auto result = run(
        {},
        [&] {
          threads_during = thread_count();
          EXPECT_FALSE(watch.expired());
          for (const auto& sender : *watch.lock()) sender.post(1);
        },
        std::move(options));
    ASSERT_TRUE(result);
    // The six display workers and the pointer read-out worker.
    EXPECT_GE(threads_during, threads_before + display_worker_count + 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(alive.load(), 0) << "every worker ended and dropped its captures";
    EXPECT_LE(thread_count_settled(threads_before), threads_before) << "no thread left";
  });
}

using testing::write_file;

// The settings of a previous run reach the window before it is shown; the window is up while the loop
// runs and is gone, with every worker thread, once app_main returns.
TEST_F(AppMain, TheWindowShowsTheSettingsAndGoesAtTeardown) {
  in_fresh_process([&] {
    const fs::path folder = home_ / "quellvista";
    write_file(folder / "appearance.txt", "dark\n");
    write_file(folder / "preferences.txt", "scroll_quality=2\noverview_enabled=false\nzarr_cache_mib=1024\n");
    write_file(folder / "recent.txt", "/data/new.tif\n/data/old.tif\n");

    struct Seen {
      quint8 appearance = 255;
      int scroll_quality_choice = -1;
      bool keep_overview = true;
      QStringList recent_files;
      bool visible = false;
    } before_show, running;
    const auto seen = [](const ui::AppWindow& window) {
      return Seen{window.appearance(), window.scroll_quality_choice(), window.keep_overview(),
                  window.recent_files(), window.window()->isVisible()};
    };
    std::weak_ptr<ui::AppWindow> watch;
    int after_choice = -1;
    AppMainOptions options;
    options.on_window = [&](ui::AppWindow& window) { before_show = seen(window); };
    options.make_open_handler = [&](const AppContext& context) -> OpenFileHandler {
      watch = context.window;
      return [](std::vector<fs::path>) {};
    };
    const std::size_t threads_before = thread_count();
    const auto result = run(
        {},
        [&] {
          const auto window = watch.lock();
          ASSERT_TRUE(window);
          running = seen(*window);
          // The dialog's "While scrolling" choice goes through the registered handler into the state, the
          // window and the saved file.
          window->set_scroll_quality(0);
          after_choice = window->scroll_quality_choice();
        },
        std::move(options));
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(before_show.appearance, 2) << "dark";
    EXPECT_EQ(before_show.scroll_quality_choice, 2);
    EXPECT_FALSE(before_show.keep_overview);
    EXPECT_EQ(before_show.recent_files.size(), 2);
    EXPECT_FALSE(before_show.visible);
    EXPECT_TRUE(running.visible);
    EXPECT_EQ(running.recent_files, before_show.recent_files);
    EXPECT_EQ(after_choice, 0);
    EXPECT_EQ(read_settings_text(folder / "preferences.txt"),
              std::optional<std::string>("scroll_quality=0\noverview_enabled=false\nzarr_cache_mib=1024\n"));
    EXPECT_TRUE(watch.expired()) << "the window is dropped at teardown";
    EXPECT_LE(thread_count_settled(threads_before), threads_before) << "no thread left";
  });
}

TEST_F(AppMain, PostToUiFailsWithoutAnEventLoop) {
  in_fresh_process([&] {
    EXPECT_FALSE(post_to_ui([] {}));
    bool ran = false;
    ASSERT_TRUE(run({}, [&] { EXPECT_TRUE(post_to_ui([&] { ran = true; })); }, {}));
    EXPECT_TRUE(ran);
  });
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Only a desktop session with a GPU keeps the hardware scene graph; a virtual display or the offscreen
// platform (no session type) draws in software, as a machine without a render node does.
TEST(SceneGraphChoice, HardwareOnlyWithAGpuInADesktopSession) {
  struct Case {
    bool render_node;
    const char* session;
    const char* platform;
    bool hardware;
  };
  const Case cases[] = {{true, "x11", "xcb", true},        {true, "wayland", "", true},
                        {true, "", "xcb", false},          {false, "x11", "xcb", false},
                        {true, "x11", "offscreen", false}, {true, "tty", "", false}};
  for (const Case& c : cases)
    EXPECT_EQ(prefer_hardware_scene_graph(c.render_node, c.session, c.platform), c.hardware)
        << c.render_node << " " << c.session << " " << c.platform;
}

}  // namespace
}  // namespace app
