// A long session in one process: the real program (app_main, offscreen) opens a 4-page 2048 × 2048 16-bit
// TIFF through File ▸ Open… as a user does (the open panel, the file's path typed, Return), waits for its
// picture, closes the tab, and does so 200 times. The process's threads, open descriptors and resident
// memory are counted before the first open and after the 1st, 100th and 200th close, each once the window
// has been idle for a few seconds (kept plane storage is given back by then); the counters hold them and
// the growth per open, over the whole session and from the 1st close on (what the first open starts for
// good, such as the thread pool, is not growth). The time column is the mean time of one open-show-close
// cycle.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/workspace/app_main.hpp"
#include "bench/multipage_tiff.hpp"
#include "ui/app_window.hpp"
#include "ui/tests/item_lookup.hpp"

namespace {

constexpr int cycles = 200;
constexpr int checkpoint_every = 100;
constexpr int idle_ms = 4000;    // past the 3 s after which released plane storage goes back
constexpr int hang_ms = 120000;  // one step that takes longer ends the run as failed

struct ProcessCounts {
  double threads = 0, descriptors = 0, rss_mib = 0;
};

double entries_in(const char* folder) {
  double n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++n;
  return n;
}

ProcessCounts count_process() {
  ProcessCounts counts;
  counts.threads = entries_in("/proc/self/task");
  counts.descriptors = entries_in("/proc/self/fd") - 1;  // less the one that lists them
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) counts.rss_mib = std::stod(line.substr(6)) / 1024.0;
  return counts;
}

enum class Step { FirstFrame, Idle, Ask, Panel, Opening, Closing, Done };

struct Soak {
  ui::AppWindow* window = nullptr;
  std::string path;
  Step step = Step::FirstFrame;
  int closed = 0;
  bool swapped = false;
  QElapsedTimer since_step, session;
  double cycle_ms_total = 0;
  std::vector<ProcessCounts> counts;  // before the first open, then at each checkpoint
  std::string failure;

  void go(Step next) {
    step = next;
    since_step.restart();
  }

  // One look at the window, every few milliseconds: move on when the step's event has come.
  void tick() {
    if (step == Step::Done) return;
    if (since_step.elapsed() > hang_ms) {
      failure = "step " + std::to_string(int(step)) + " of cycle " + std::to_string(closed) +
                " never finished; status: " + window->status_message().toStdString();
      finish();
      return;
    }
    switch (step) {
      case Step::FirstFrame:
        if (swapped) go(Step::Idle);
        break;
      case Step::Idle:
        if (since_step.elapsed() < idle_ms) break;
        counts.push_back(count_process());
        if (closed == cycles) {
          finish();
          break;
        }
        session.start();
        go(Step::Ask);
        break;
      case Step::Ask:
        window->open_file();
        go(Step::Panel);
        break;
      case Step::Panel: {
        QQuickItem* panel =
            ui::testing::find_in(window->window()->contentItem(), QStringLiteral("open_file_panel"));
        QQuickItem* name = panel && panel->isVisible()
                               ? ui::testing::find_in(panel, QStringLiteral("file_panel_name"))
                               : nullptr;
        if (!name) break;
        name->forceActiveFocus();
        name->setProperty("text", QString::fromStdString(path));
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
          QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
          QCoreApplication::sendEvent(window->window(), &key);
        }
        go(Step::Opening);
        break;
      }
      case Step::Opening:
        // The picture is in the frame layer, or in the detail layer alone.
        if (window->tab_titles().size() != 1 ||
            (window->frame_image().isNull() && window->secondary_frame_image().isNull()))
          break;
        window->close_tab(0);
        go(Step::Closing);
        break;
      case Step::Closing:
        if (!window->tab_titles().isEmpty()) break;
        ++closed;
        if (closed == 1 || closed % checkpoint_every == 0) {
          cycle_ms_total += double(session.elapsed());
          go(Step::Idle);
        } else {
          go(Step::Ask);
        }
        break;
      case Step::Done:
        break;
    }
  }

  void finish() {
    step = Step::Done;
    QGuiApplication::quit();
  }
};

void BM_OpenCloseSoak(benchmark::State& state) {
  static bench::MultipageTiff file(4);
  for (auto _ : state) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The recent-files list and the panel's last folder go into a settings folder of this run.
    char settings[] = "/tmp/qv-bench-soak-XXXXXX";
    if (!::mkdtemp(settings)) {
      state.SkipWithError("no settings folder");
      return;
    }
    ::setenv("XDG_CONFIG_HOME", settings, 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    Soak soak;
    soak.path = file.path.string();
    std::unique_ptr<QTimer> ticker;
    app::AppMainOptions options;
    options.on_window = [&soak, &ticker](ui::AppWindow& window) {
      soak.window = &window;
      soak.go(Step::FirstFrame);
      QObject::connect(window.window(), &QQuickWindow::frameSwapped, window.window(),
                       [&soak] { soak.swapped = true; });
      ticker = std::make_unique<QTimer>();
      ticker->setInterval(5);
      QObject::connect(ticker.get(), &QTimer::timeout, window.window(), [&soak] { soak.tick(); });
      ticker->start();
    };
    std::string program = "quellvista";
    char* argv[] = {program.data(), nullptr};
    const auto result = app::app_main(1, argv, std::move(options));
    ticker.reset();
    std::error_code ec;
    std::filesystem::remove_all(settings, ec);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    if (!soak.failure.empty()) {
      state.SkipWithError(soak.failure.c_str());
      return;
    }
    const char* at[] = {"0", "1", "100", "200"};
    if (soak.counts.size() != std::size(at)) {
      state.SkipWithError("the session ended before its last count");
      return;
    }
    state.SetIterationTime(soak.cycle_ms_total / cycles / 1e3);
    for (std::size_t k = 0; k < std::size(at); ++k) {
      state.counters[std::string("threads_") + at[k]] = soak.counts[k].threads;
      state.counters[std::string("fds_") + at[k]] = soak.counts[k].descriptors;
      state.counters[std::string("rss_mib_") + at[k]] = soak.counts[k].rss_mib;
    }
    const ProcessCounts& first = soak.counts[0];
    const ProcessCounts& after_one = soak.counts[1];
    const ProcessCounts& last = soak.counts.back();
    state.counters["threads_per_open"] = (last.threads - first.threads) / cycles;
    state.counters["fds_per_open"] = (last.descriptors - first.descriptors) / cycles;
    state.counters["rss_kib_per_open"] = (last.rss_mib - first.rss_mib) * 1024.0 / cycles;
    state.counters["threads_per_open_after_1"] = (last.threads - after_one.threads) / (cycles - 1);
    state.counters["fds_per_open_after_1"] = (last.descriptors - after_one.descriptors) / (cycles - 1);
    state.counters["rss_kib_per_open_after_1"] = (last.rss_mib - after_one.rss_mib) * 1024.0 / (cycles - 1);
  }
}
BENCHMARK(BM_OpenCloseSoak)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
