// Scrolling through the slices of a 2048 × 2048 16-bit 500-slice TIFF read lazily, as a user who holds the
// next-slice key down at 60 steps per second: the time from each step to the window holding that slice's
// picture, and to the next frame the window swaps after it, with the neighbour prefetch on. The real
// program runs (app_main, the file given as on the command line) on the offscreen platform.
//
// Two passes: forward from slice 1 through slices never read (every plane is read from the file into fresh
// memory), then back to slice 1 over the slices the plane cache now holds. The time column is the median
// step-to-swap time of the first pass; the counters hold, per pass, the medians and 99th percentiles of
// both times and how many slices were never shown because a later one was ready first. app_main runs once
// per process, so run the program several times for medians of runs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/commands/file/open.hpp"
#include "app/core/open_files.hpp"
#include "app/display/present.hpp"
#include "app/workspace/app_main.hpp"
#include "bench/multipage_tiff.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace {

constexpr std::uint64_t slices = 500;
constexpr std::size_t pass_steps = 480;
constexpr std::size_t steps = 2 * pass_steps;
constexpr double step_interval_ms = 1000.0 / 60.0;
constexpr int settle_ms = 500;  // after the first image, before the first step

struct ScrollRun {
  // Weak: a presenter kept past teardown would keep the histogram worker's slot open.
  std::weak_ptr<app::RenderPresenter> presenter;
  QElapsedTimer clock;
  std::vector<double> step_at;     // ms, per step; step k asks for slice `target(k)`
  std::vector<double> image_at;    // ms, when the window first held that slice or one past it
  std::vector<double> swapped_at;  // ms, the first swapped frame after image_at
  std::vector<bool> shown_exactly;
  std::uint64_t shown_z = 0;
  bool started = false;
  std::size_t next_step = 0;
  double schedule_origin = 0;

  std::optional<std::uint64_t> presented_z() {
    const auto held = presenter.lock();
    if (!held) return std::nullopt;
    std::scoped_lock lock(held->shown_mutex);
    if (!held->shown) return std::nullopt;
    return held->shown->z;
  }
};

// The slice step k asks for (index from 0): forward to `pass_steps`, then back to 0.
std::uint64_t target(std::size_t k) { return k < pass_steps ? k + 1 : steps - 1 - k; }
bool reached(std::size_t k, std::uint64_t z) { return k < pass_steps ? z >= target(k) : z <= target(k); }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = std::min(values.size() - 1, std::size_t(fraction * double(values.size() - 1) + 0.5));
  return values[index];
}

// Steps whose slice (or a later one) the window now holds get `now` as their picture time.
void picture_shown(ScrollRun& run, QTimer& stepper, double now) {
  const auto z = run.presented_z();
  if (!z) return;
  if (!run.started) {
    if (*z != 0) return;
    run.started = true;
    run.schedule_origin = now + settle_ms;
    stepper.start();
    return;
  }
  for (std::size_t k = 0; k < steps; ++k) {
    if (run.step_at[k] < 0 || run.image_at[k] >= 0 || !reached(k, *z)) continue;
    run.image_at[k] = now;
    run.shown_exactly[k] = (target(k) == *z);
  }
  run.shown_z = *z;
}

void BM_SliceScroll(benchmark::State& state) {
  static bench::MultipageTiff file(slices);
  ScrollRun run;
  run.step_at.assign(steps, -1);
  run.image_at.assign(steps, -1);
  run.swapped_at.assign(steps, -1);
  run.shown_exactly.assign(steps, false);

  for (auto _ : state) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    app::AppMainOptions options;
    options.make_open_handler = [&run](const app::AppContext& context) {
      run.presenter = context.render_presenter;
      return app::OpenFileHandler(app::make_open_file_handler(context.window, context));
    };
    std::unique_ptr<QTimer> stepper;
    options.on_window = [&run, &stepper](ui::AppWindow& window) {
      run.clock.start();
      QTimer::singleShot(60000, window.window(), [&run, &window] {
        if (run.started) return;
        std::fprintf(stderr, "no first slice; status: %s; detail: %s\n",
                     window.status_message().toStdString().c_str(),
                     window.view_detail_label().toStdString().c_str());
        QGuiApplication::quit();
      });
      stepper = std::make_unique<QTimer>();
      stepper->setTimerType(Qt::PreciseTimer);
      stepper->setInterval(1);
      QObject::connect(stepper.get(), &QTimer::timeout, window.window(), [&run, &window] {
        const double now = double(run.clock.nsecsElapsed()) / 1e6;
        if (run.next_step >= steps) {
          // The last slice must be shown before the run ends; a missing one counts at the end time.
          const bool done =
              std::all_of(run.swapped_at.begin(), run.swapped_at.end(), [](double at) { return at >= 0; });
          if (done || now - run.step_at.back() > 5000) QGuiApplication::quit();
          return;
        }
        if (now < run.schedule_origin + double(run.next_step) * step_interval_ms) return;
        const bool forward = run.next_step < pass_steps;
        run.step_at[run.next_step++] = now;
        window.key_command(quint8(forward ? ui::KeyCommand::NextSlice : ui::KeyCommand::PreviousSlice));
      });
      // The presenter records the plane it shows just after it hands the picture to the window: the slice
      // is read once that handler has returned, the time is the picture's.
      const auto on_picture = [&run, &stepper, &window] {
        const double now = double(run.clock.nsecsElapsed()) / 1e6;
        QMetaObject::invokeMethod(
            window.window(), [&run, &stepper, now] { picture_shown(run, *stepper, now); },
            Qt::QueuedConnection);
      };
      // A plane is drawn into one of the three layers (preview, frame, detail).
      QObject::connect(&window, &ui::AppWindow::preview_image_changed, window.window(), on_picture);
      QObject::connect(&window, &ui::AppWindow::frame_image_changed, window.window(), on_picture);
      QObject::connect(&window, &ui::AppWindow::secondary_frame_image_changed, window.window(), on_picture);
      QObject::connect(window.window(), &QQuickWindow::frameSwapped, window.window(), [&run] {
        const double now = double(run.clock.nsecsElapsed()) / 1e6;
        for (std::size_t k = 0; k < steps; ++k)
          if (run.image_at[k] >= 0 && run.swapped_at[k] < 0) run.swapped_at[k] = now;
      });
    };
    std::string program = "quellvista", path = file.path.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    const auto result = app::app_main(2, argv, std::move(options));
    stepper.reset();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    if (!run.started) {
      state.SkipWithError("the first slice was never shown");
      return;
    }
    const double end = run.step_at.back() + 5000;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<double> to_image, to_swap;
      std::size_t skipped = 0;
      for (std::size_t k = pass * pass_steps; k < (pass + 1) * pass_steps; ++k) {
        to_image.push_back((run.image_at[k] >= 0 ? run.image_at[k] : end) - run.step_at[k]);
        to_swap.push_back((run.swapped_at[k] >= 0 ? run.swapped_at[k] : end) - run.step_at[k]);
        skipped += run.shown_exactly[k] ? 0 : 1;
      }
      const std::string name = pass == 0 ? "cold_" : "cached_";
      if (pass == 0) state.SetIterationTime(percentile(to_swap, 0.5) / 1e3);
      state.counters[name + "image_p50_ms"] = percentile(to_image, 0.5);
      state.counters[name + "image_p99_ms"] = percentile(to_image, 0.99);
      state.counters[name + "swap_p50_ms"] = percentile(to_swap, 0.5);
      state.counters[name + "swap_p99_ms"] = percentile(to_swap, 0.99);
      state.counters[name + "skipped"] = double(skipped);
    }
    state.counters["last_z"] = double(run.shown_z);
  }
}
BENCHMARK(BM_SliceScroll)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
