// The View menu's MIP command on a 512³ 16-bit TIFF, as a user takes it: the real program (app_main, the
// file given as on the command line) on the offscreen platform; once the window has drawn the file's first
// plane, the menu row's own action runs, and the clock stops when the window is handed the first MIP frame
// (its count of presented 3-D frames moves) and again when it has drawn that frame. Between them: the 3-D
// job, the renderer built beside the sampling of the file's 512 planes onto the 384³ grid (the largest
// within 64 Mi samples), the upload and the first full-quality cast. The volume is bench_volume_view's
// pattern (a bright shell and a gradient); bench/peers/volume_view.py --file=PATH reads the same file and
// renders its first frame with VTK. QV_BENCH_VOLUME_TIFF=PATH writes the file there and keeps it (an
// existing file there is used as it is), so that the peer reads the very same bytes; otherwise it lives in
// /tmp for the run. QV_BENCH_FRAME_HASHES=1 goes on after the first frame, as a check that a change keeps
// every frame byte for byte: it prints a hash of the first frame, then of the settled frame after a
// rotation drag, of the Surface view, and of the Surface view rotated again. app_main runs once per process,
// so run the program several times for medians; pin it with taskset to compare core counts (lavapipe's
// threads follow the pinning).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/commands/file/open.hpp"
#include "app/core/app_context.hpp"
#include "app/core/open_files.hpp"
#include "app/workspace/app_main.hpp"
#include "bench/lavapipe_main.hpp"
#include "bench/multipage_tiff.hpp"
#include "ui/app_window.hpp"
#include "ui/menu/command_table.hpp"

namespace {

constexpr std::uint64_t side = 512;

// bench_volume_view's pattern at 512³: a bright shell at r² = 0.5 and a gradient along x + y.
void pattern_page(std::uint64_t z, std::span<std::uint16_t> samples) {
  const double c = static_cast<double>(side) / 2;
  for (std::uint64_t y = 0; y < side; ++y)
    for (std::uint64_t x = 0; x < side; ++x) {
      const double dx = (x - c) / c, dy = (y - c) / c, dz = (z - c) / c;
      const double r = dx * dx + dy * dy + dz * dz;
      const double shell = std::abs(r - 0.5) < 0.05 ? 3000.0 : 0.0;
      samples[y * side + x] = static_cast<std::uint16_t>(shell + 1000.0 * (x + y) / (2.0 * side));
    }
}

// bench_volume_view's CT value at a voxel (its function ct_value): the stored word, before the rescale.
std::int16_t ct_word(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (z * 83492791u);
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  h ^= h >> 15;
  const int noise = static_cast<int>(h % 61u) - 30;
  const double dx = (x - 255.5) / 230.0, dy = (y - 255.5) / 170.0;
  const double body = dx * dx + dy * dy;
  int hu = -1000;
  if (body < 1.0) {
    hu = body > 0.85 ? -100 : 40;
    const double sx = x - 256.0, sy = y - 330.0;
    if (sx * sx + sy * sy < 18.0 * 18.0) hu = 900;
    const double ax = x - 230.0, ay = y - 260.0, bx = x - 290.0, by = y - 250.0;
    if (ax * ax + ay * ay < 8.0 * 8.0 || bx * bx + by * by < 6.0 * 6.0) hu = 320;
    if (z % 40 < 3 && x % 97 < 3 && y % 83 < 3) hu = 1400;
  }
  return static_cast<std::int16_t>(std::clamp(hu + noise, -1024, 3071) + 1024);
}

// The CT as a single-file NIfTI-1 volume: int16 words, slope 1, intercept −1024, spacing in mm.
void write_ct_nifti(const std::filesystem::path& path) {
  constexpr std::uint32_t nx = 512, ny = 512, nz = 120;
  std::vector<std::uint8_t> header(352, 0);
  const auto put = [&](std::size_t at, const auto& value) {
    std::memcpy(header.data() + at, &value, sizeof value);
  };
  put(0, std::int32_t{348});
  const std::int16_t dims[8] = {3, nx, ny, nz, 1, 1, 1, 1};
  std::memcpy(header.data() + 40, dims, sizeof dims);
  put(70, std::int16_t{4});   // int16
  put(72, std::int16_t{16});  // bits per voxel
  const float pixdim[8] = {1.0f, 0.7f, 0.7f, 1.0f, 0, 0, 0, 0};
  std::memcpy(header.data() + 76, pixdim, sizeof pixdim);
  put(108, 352.0f);    // voxel offset
  put(112, 1.0f);      // slope
  put(116, -1024.0f);  // intercept
  header[123] = 2;     // millimetres
  std::memcpy(header.data() + 344, "n+1", 4);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(header.data(), 1, header.size(), f);
  std::vector<std::int16_t> plane(std::size_t{nx} * ny);
  for (std::uint32_t z = 0; z < nz; ++z) {
    for (std::uint32_t y = 0; y < ny; ++y)
      for (std::uint32_t x = 0; x < nx; ++x) plane[std::size_t{y} * nx + x] = ct_word(x, y, z);
    std::fwrite(plane.data(), 2, plane.size(), f);
  }
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
}

struct FirstFrameRun {
  QElapsedTimer clock;
  bool shown = false;        // the file's first plane was handed to the window
  int swaps = 0;             // frames the window swapped
  int shown_swaps = -1;      // the count when the plane was handed over
  double clicked_at = -1;    // the menu row's action ran
  double delivered_at = -1;  // the first MIP frame was handed to the window
  double drawn_at = -1;      // the window swapped after it
  int delivered_swaps = 0;
  int frame_width = 0, frame_height = 0;
};

double now_ms(const FirstFrameRun& run) { return double(run.clock.nsecsElapsed()) / 1e6; }

// FNV-1a over the frame's pixels, row by row.
std::uint64_t frame_hash(const QImage& image) {
  std::uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    for (qsizetype i = 0; i < qsizetype(image.width()) * 4; ++i) h = (h ^ row[i]) * 1099511628211ull;
  }
  return h;
}

// The views hashed after the first frame: each step once the frame before it has settled (a full-quality
// frame and nothing new for 500 ms).
struct HashRun {
  int step = 0;
  double last_delivery = -1;
  int deliveries = 0;       // 3-D frames handed to the window
  int step_deliveries = 0;  // the count when the last step was taken
};

void BM_MenuToFirstMip(benchmark::State& state) {
  static const std::filesystem::path kept = [] {
    const char* at = std::getenv("QV_BENCH_VOLUME_TIFF");
    return at ? std::filesystem::path(at) : std::filesystem::path();
  }();
  static std::optional<bench::MultipageTiff> written;
  const char* kind = std::getenv("QV_BENCH_VOLUME_KIND");
  const bool ct = kind && std::string_view(kind) == "ct";
  std::filesystem::path file = kept;
  if (ct) {
    if (file.empty()) file = "/tmp/qv-bench-ct.nii";
    if (!std::filesystem::exists(file)) write_ct_nifti(file);
  } else {
    if (kept.empty() || !std::filesystem::exists(kept))
      if (!written) written.emplace(side, std::uint32_t(side), std::uint32_t(side), 16, pattern_page, kept);
    if (written) file = written->path;
  }
  const bool hashes = std::getenv("QV_BENCH_FRAME_HASHES") != nullptr;
  for (auto _ : state) {
    FirstFrameRun run;
    HashRun hash_run;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    app::AppMainOptions options;
    options.make_open_handler = [](const app::AppContext& context) {
      return app::OpenFileHandler(app::make_open_file_handler(context.window, context));
    };
    std::unique_ptr<QTimer> poll;
    options.on_window = [&](ui::AppWindow& window) {
      run.clock.start();
      QTimer::singleShot(120000, window.window(), [&run, &window] {
        std::fprintf(stderr, "not finished; status: %s; clicked %g delivered %g\n",
                     window.status_message().toStdString().c_str(), run.clicked_at, run.delivered_at);
        QCoreApplication::exit(0);
      });
      const auto on_plane = [&run] {
        if (!run.shown) run.shown = true;
      };
      QObject::connect(&window, &ui::AppWindow::preview_image_changed, window.window(), on_plane);
      QObject::connect(&window, &ui::AppWindow::frame_image_changed, window.window(), on_plane);
      QObject::connect(&window, &ui::AppWindow::secondary_frame_image_changed, window.window(), on_plane);
      QObject::connect(&window, &ui::AppWindow::volume_frames_presented_changed, window.window(),
                       [&run, &window, &hash_run] {
                         hash_run.last_delivery = now_ms(run);
                         ++hash_run.deliveries;
                         if (run.clicked_at < 0 || run.delivered_at >= 0) return;
                         run.delivered_at = now_ms(run);
                         run.delivered_swaps = run.swaps;
                         run.frame_width = window.secondary_frame_image().width();
                         run.frame_height = window.secondary_frame_image().height();
                       });
      QObject::connect(window.window(), &QQuickWindow::frameSwapped, window.window(), [&run, hashes] {
        ++run.swaps;
        if (run.shown && run.shown_swaps < 0) run.shown_swaps = run.swaps;
        if (run.delivered_at >= 0 && run.drawn_at < 0 && run.swaps > run.delivered_swaps) {
          run.drawn_at = now_ms(run);
          if (!hashes) QCoreApplication::exit(0);
        }
      });
      poll = std::make_unique<QTimer>();
      poll->setTimerType(Qt::PreciseTimer);
      poll->setInterval(1);
      QObject::connect(poll.get(), &QTimer::timeout, window.window(), [&run, &window, &hash_run, hashes] {
        if (hashes && run.drawn_at >= 0) {
          // The window's flag tells whether the frame it shows is an interactive one.
          if (hash_run.deliveries <= hash_run.step_deliveries || window.volume_flag_a() ||
              now_ms(run) - hash_run.last_delivery < 500)
            return;
          static const char* const names[] = {"first MIP", "MIP rotated", "Surface", "Surface rotated"};
          std::fprintf(stderr, "frame hash %s %dx%d: %016llx\n", names[hash_run.step],
                       window.secondary_frame_image().width(), window.secondary_frame_image().height(),
                       static_cast<unsigned long long>(frame_hash(window.secondary_frame_image())));
          hash_run.step_deliveries = hash_run.deliveries;
          switch (hash_run.step++) {
            case 0:
            case 2:
              window.volume_rotate(140.0f, 55.0f);
              break;
            case 1:
              ui::find_command_row("image.view.surface")->run(window);
              break;
            default:
              QCoreApplication::exit(0);
          }
          return;
        }
        // The plane is on screen (drawn, and one more frame after it, as a user sees it first): the click.
        if (run.clicked_at >= 0 || run.shown_swaps < 0 || run.swaps < run.shown_swaps + 1) return;
        const ui::CommandRow* row = ui::find_command_row("image.view.mip");
        if (!row || !row->run) {
          std::fprintf(stderr, "no View ▸ MIP row\n");
          QCoreApplication::exit(0);
          return;
        }
        run.clicked_at = now_ms(run);
        row->run(window);
      });
      poll->start();
    };
    std::string program = "quellvista", path = file.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    const auto result = app::app_main(2, argv, std::move(options));
    poll.reset();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    if (run.drawn_at < 0) {
      state.SkipWithError("the first MIP frame was never drawn");
      return;
    }
    state.SetIterationTime((run.delivered_at - run.clicked_at) / 1e3);
    state.counters["delivered_ms"] = run.delivered_at - run.clicked_at;
    state.counters["drawn_ms"] = run.drawn_at - run.clicked_at;
    state.counters["click_at_ms"] = run.clicked_at;
    state.counters["width"] = run.frame_width;
    state.counters["height"] = run.frame_height;
  }
}
BENCHMARK(BM_MenuToFirstMip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::lavapipe_benchmark_main(argc, argv); }
