// Resident memory while panning: a lazy 100,000 × 100,000 16-bit pyramid keeps its overview level in
// memory (the resident preview) and is panned across its whole width and height at zoom 1 in a 1920 × 1080
// view for ten seconds, each view drawn from tiles through one tile cache. Reports the process's resident
// size (VmRSS, and the peak VmHWM) against the budgets in force: the tile cache's, the resident previews'
// and the plane cache's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "app/display/pipeline.hpp"
#include "app/display/resident_preview.hpp"
#include "app/display/viewport_tiles.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

class NoSectionsInBench final : public ij::core::VolumeSliceSource {
 public:
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> slice(
      ij::core::SliceAxis, std::uint64_t, std::uint64_t, std::uint64_t,
      const ij::core::SelRect&) const override {
    return std::unexpected(std::string("no sections"));
  }
};

app::ImageEntry sparse_pyramid_entry() {
  auto document = app::testing::synthetic_pyramid_document(100'000, 100'000, 8);
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>(*document.pyramid);
  const auto& first = pyramid->levels.front().stack;
  pyramid->levels.front().stack = *ij::core::Hyperstack::with_source(
      first->slots(), first->dims(), first->pixel_type(), std::make_shared<NoSectionsInBench>());
  auto rebuilt =
      *ij::core::ImageDocument::create(pyramid->levels.front().stack, std::nullopt, document.displays);
  rebuilt.pyramid = std::move(pyramid);
  return app::ImageEntry::create(std::move(rebuilt), 1);
}

void BM_PanWholePyramidTenSeconds(benchmark::State& state) {
  auto cell = std::make_shared<app::AppStateCell>();
  cell->lock()->documents.push_back(sparse_pyramid_entry());
  std::vector<app::ResidentPreviewJob> jobs;
  {
    auto locked = cell->lock();
    jobs = app::decide_resident_previews(*locked, true, std::nullopt);
  }
  app::ResidentPreviewQueue queue;
  for (auto& job : jobs) queue.push(std::move(job));
  app::resident_preview_worker(queue, cell, {});
  std::uint64_t resident_bytes = 0;
  app::ImageEntry entry = [&] {
    auto locked = cell->lock();
    resident_bytes = app::resident_reserved_bytes(locked->documents);
    return locked->documents.front();
  }();
  const double before = status_mib("VmRSS");

  std::uint64_t views = 0;
  app::ViewportTileCache cache;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A serpentine over the image, one 1920 × 1080 view at a time.
    for (double y = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(10); y += 1080) {
      if (y >= 100'000) y = 0;
      for (double x = 0; x < 100'000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
           x += 960) {
        app::ViewGeometry view;
        view.zoom = 1.0;
        view.canvas_width = 1920 - 64;
        view.canvas_height = 1080 - 64;
        view.pan_x = -x;
        view.pan_y = -y;
        const auto plan = app::plan_viewport_render(entry, 0, 0, 0, view, app::render_quality::settled);
        if (!plan) continue;
        auto image = app::render_viewport_request(plan->request, cache);
        benchmark::DoNotOptimize(image);
        ++views;
      }
    }
  }
  state.counters["views"] = double(views);
  state.counters["rss_before_mib"] = before;
  state.counters["rss_after_mib"] = status_mib("VmRSS");
  state.counters["rss_peak_mib"] = status_mib("VmHWM");
  state.counters["tile_cache_budget_mib"] = double(cache.budget_bytes()) / (1 << 20);
  state.counters["tile_cache_used_mib"] = double(cache.used_bytes()) / (1 << 20);
  state.counters["resident_preview_mib"] = double(resident_bytes) / (1 << 20);
}
BENCHMARK(BM_PanWholePyramidTenSeconds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
