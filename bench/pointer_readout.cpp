// The pointer read-out over a lazily read 1 GiB TIFF (128 pages of 2048 × 2048, 16-bit, none of them in the
// plane cache; the file itself is in the page cache, having just been written): 1,000 pointer moves over
// 2 s, each at a new pixel of another page, on the thread that stands for the UI thread. Reported: the
// longest, the 99th-percentile and the median time that thread spent per move (resolving the read-out) and
// per answer (the last freshness test of the worker's text), and how many answers reached it. The moves go
// through the document view (the plane viewer's road, which queues whole-plane sources to the worker) and
// through the main canvas (which answers at once for a source that does not read regions).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/display/pixel_readout.hpp"
#include "bench/multipage_tiff.hpp"
#include "ij-io/open/dispatch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int moves = 1000;
constexpr auto move_interval = std::chrono::microseconds(2000);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value below which the fraction `q` of `v` lies.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const auto at = std::ptrdiff_t(q * double(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[std::size_t(at)];
}

template <bool DocumentView>
void BM_PointerMovesOverALazyGigabyteTiff(benchmark::State& state) {
  static bench::MultipageTiff file;
  auto document = ij::io::open_path(file.path);
  if (!document) {
    state.SkipWithError(document.error().text().c_str());
    return;
  }
  auto app_state = std::make_shared<app::AppStateCell>();
  std::shared_ptr<const app::DocumentSnapshot> snapshot;
  {
    auto locked = app_state->lock();
    locked->documents.push_back(app::ImageEntry::create(std::move(*document), 1));
    snapshot = std::make_shared<app::DocumentSnapshot>(app::snapshot_document(locked->documents.front()));
  }

  // Answers wait here for the UI thread, as posted closures wait in its event loop.
  struct Answer {
    app::SharedCounter generation;
    app::PixelReadoutRequest request;
  };
  std::mutex queue_mutex;
  std::deque<Answer> queue;
  app::Engine engine;
  auto readout =
      app::start_cursor_readout_worker(engine, app_state,
                                       [&](const app::SharedCounter& generation, const app::SharedAppState&,
                                           app::PixelReadoutRequest request, std::string) {
                                         std::scoped_lock lock(queue_mutex);
                                         queue.push_back({generation, std::move(request)});
                                       });

  for (auto _ : state) {
    std::vector<double> move_ms, answer_ms;
    std::size_t shown = 0;
    const auto start = Clock::now();
    for (int i = 0; i < moves; ++i) {
      std::this_thread::sleep_until(start + i * move_interval);
      const float x = float((i * 37) % bench::width), y = float((i * 53) % bench::height);
      const auto before = Clock::now();
      const std::string text =
          DocumentView ? app::pixel_readout_at(readout, snapshot, 0, std::uint64_t(i) % bench::pages, 0, x, y)
                       : app::active_pixel_readout_at(readout, x, y);
      move_ms.push_back(ms(Clock::now() - before));
      benchmark::DoNotOptimize(text);
      std::deque<Answer> arrived;
      {
        std::scoped_lock lock(queue_mutex);
        arrived.swap(queue);
      }
      for (const Answer& answer : arrived) {
        const auto t = Clock::now();
        shown += app::readout_answer_current(answer.generation, app_state, answer.request) ? 1 : 0;
        answer_ms.push_back(ms(Clock::now() - t));
      }
    }
    state.counters["longest_move_ms"] = *std::max_element(move_ms.begin(), move_ms.end());
    state.counters["median_move_ms"] = quantile(move_ms, 0.5);
    state.counters["p99_move_ms"] = quantile(move_ms, 0.99);
    state.counters["longest_answer_ms"] =
        answer_ms.empty() ? 0 : *std::max_element(answer_ms.begin(), answer_ms.end());
    state.counters["answers"] = double(answer_ms.size());
    state.counters["shown"] = double(shown);
  }
  readout = {};
  engine.join();
}

void BM_PointerMovesDocumentView(benchmark::State& state) {
  BM_PointerMovesOverALazyGigabyteTiff<true>(state);
}
void BM_PointerMovesMainCanvas(benchmark::State& state) {
  BM_PointerMovesOverALazyGigabyteTiff<false>(state);
}
BENCHMARK(BM_PointerMovesDocumentView)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointerMovesMainCanvas)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
