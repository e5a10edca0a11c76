// Gaussian Blur (sigma 2) over every slice of a 20-slice 2048 × 2048 8-bit TIFF from the menu, as a user
// runs it: the real program (app_main, the file given as on the command line) on the offscreen platform,
// the command's value prompt accepted, the scope dialog set to Z 1-20 and applied, each step once the
// window has drawn the one before. Measured from Apply: the job's end (the result is the image's stack), the
// result's picture in the window, and the whole result, every processed plane computed; the result is
// lazy, so the planes nobody has asked for by then are read one after another as a save reads them. The
// time column is Apply to the whole result; bench/peers/process_stack.py reads and blurs the same file with
// tifffile and OpenCV. app_main runs once per process, so run the program several times for medians.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/commands/file/open.hpp"
#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/core/open_files.hpp"
#include "app/workspace/app_main.hpp"
#include "bench/multipage_tiff.hpp"
#include "ui/app_window.hpp"

namespace {

constexpr std::uint64_t slices = 20;
constexpr std::uint8_t gaussian_blur_code = 3;

struct ProcessRun {
  app::SharedAppState state;
  QElapsedTimer clock;
  double applied_at = -1, job_done_at = -1, picture_at = -1, whole_at = -1;
  std::uint64_t computed_before_reads = 0;  // planes the program had computed itself by the job's end
  bool started = false, applied = false;
  int step = 0;        // 0 nothing asked, 1 the prompt asked for, 2 the scope dialog asked for
  int swaps = 0;       // frames the window swapped
  int step_swaps = 0;  // the count when the last step was taken
  ij::core::SharedStack source, result;
};

double now_ms(const ProcessRun& run) { return double(run.clock.nsecsElapsed()) / 1e6; }

// The active image's stack, under the state's lock.
ij::core::SharedStack active_stack(const ProcessRun& run) {
  auto locked = run.state->lock();
  const app::ImageEntry* entry = locked->active_entry();
  return entry ? entry->document.stack : nullptr;
}

std::uint64_t resident_planes(const ij::core::Hyperstack& stack) {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < stack.plane_count(); ++i) n += stack.resident_plane(i) ? 1 : 0;
  return n;
}

void BM_GaussianOverStack(benchmark::State& state) {
  static bench::MultipageTiff file(slices, 2048, 2048, 8);
  ProcessRun run;
  for (auto _ : state) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    app::AppMainOptions options;
    options.make_open_handler = [&run](const app::AppContext& context) {
      run.state = context.state;
      return app::OpenFileHandler(app::make_open_file_handler(context.window, context));
    };
    std::unique_ptr<QTimer> poll;
    std::thread reader;
    std::atomic<bool> read_done{false};
    options.on_window = [&](ui::AppWindow& window) {
      run.clock.start();
      QTimer::singleShot(60000, window.window(), [&run, &window] {
        std::fprintf(stderr, "not finished; status: %s; job %g picture %g whole %g\n",
                     window.status_message().toStdString().c_str(), run.job_done_at, run.picture_at,
                     run.whole_at);
        QCoreApplication::exit(0);
      });
      poll = std::make_unique<QTimer>();
      poll->setTimerType(Qt::PreciseTimer);
      poll->setInterval(1);
      // A plane is drawn into one of the three layers (preview, frame, detail).
      const auto on_picture = [&run] {
        if (run.started && run.job_done_at >= 0 && run.picture_at < 0) run.picture_at = now_ms(run);
        run.started = true;
      };
      QObject::connect(&window, &ui::AppWindow::preview_image_changed, window.window(), on_picture);
      QObject::connect(&window, &ui::AppWindow::frame_image_changed, window.window(), on_picture);
      QObject::connect(&window, &ui::AppWindow::secondary_frame_image_changed, window.window(), on_picture);
      QObject::connect(poll.get(), &QTimer::timeout, window.window(), [&] {
        if (!run.started) return;
        if (!run.applied) {
          // The first slice is shown: the menu command, its prompt accepted, the dialog's Z range, Apply;
          // each step once the window has drawn the last one, as a user sees each dialog first.
          if (run.step > 0 && run.swaps < run.step_swaps + 1) return;
          run.step_swaps = run.swaps;
          if (run.step == 0) {
            run.source = active_stack(run);
            window.open_process_dialog(gaussian_blur_code);
          } else if (run.step == 1) {
            window.text_input_result(true);
          } else {
            run.applied = true;
            window.set_scope_first_z(1);
            window.set_scope_last_z(int(slices));
            run.applied_at = now_ms(run);
            window.process_scope_result(true);
          }
          ++run.step;
          return;
        }
        if (run.job_done_at < 0) {
          run.result = active_stack(run);
          if (!run.result || run.result == run.source) return;
          run.job_done_at = now_ms(run);
          run.computed_before_reads = resident_planes(*run.result);
          // The planes not yet computed, read as a save reads them, one after another.
          reader = std::thread([&run, &read_done] {
            for (std::uint64_t i = 0; i < run.result->plane_count(); ++i) (void)run.result->plane_at(i);
            read_done = true;
          });
          return;
        }
        if (run.whole_at < 0 && read_done) run.whole_at = now_ms(run);
        // The processed image is unsaved: the loop ends without the close requests that would ask about it.
        if (run.whole_at >= 0 && run.picture_at >= 0) QCoreApplication::exit(0);
      });
      QObject::connect(window.window(), &QQuickWindow::frameSwapped, window.window(),
                       [&run] { ++run.swaps; });
      poll->start();
    };
    std::string program = "quellvista", path = file.path.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    const auto result = app::app_main(2, argv, std::move(options));
    if (reader.joinable()) reader.join();
    poll.reset();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    if (run.whole_at < 0) {
      state.SkipWithError("the processed stack was never complete");
      return;
    }
    state.SetIterationTime((run.whole_at - run.applied_at) / 1e3);
    state.counters["job_ms"] = run.job_done_at - run.applied_at;
    state.counters["picture_ms"] = run.picture_at - run.applied_at;
    state.counters["whole_ms"] = run.whole_at - run.applied_at;
    state.counters["computed_by_job_end"] = double(run.computed_before_reads);
    run.result.reset();
  }
}
BENCHMARK(BM_GaussianOverStack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
