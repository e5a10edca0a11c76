// The plane viewer's worker on a 1024³ 16-bit volume read lazily from a NIfTI file and from a Zarr array
// (chunks 64³, Blosc lz4): a crosshair move renders the three panes XY, XZ and YZ (whole sections, one
// source sample per pane pixel) as the viewer's detail worker does after the throttle; and one XZ section
// alone, to set beside bench/peers/plane_viewer.py (the same section sliced out of the whole volume by
// nibabel and zarr-python). The crosshair walks through the volume by (+7, +5, +3) voxels per move, as a
// drag does. Run bench/peers/plane_viewer.py first: it creates both volumes in $QV_BENCH_DIR (or the
// system's temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/viewer/viewer_sampling.hpp"
#include "ij-core/doc.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = ij::core;

fs::path bench_path(const char* name) {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return (dir ? fs::path(dir) : fs::temp_directory_path()) / name;
}

std::optional<core::ImageDocument> open_volume(benchmark::State& state, bool zarr) {
  if (zarr) {
    auto collection = ij::io::open_zarr_collection(bench_path("qv-bench-plane-viewer.zarr"));
    if (!collection || !*collection) {
      state.SkipWithError("run bench/peers/plane_viewer.py first");
      return std::nullopt;
    }
    const std::vector<bool> all((*collection)->channel_rows.size(), true);
    auto docs = ij::io::open_zarr_image(std::move(**collection), all);
    if (!docs || docs->empty()) {
      state.SkipWithError("the Zarr volume does not open");
      return std::nullopt;
    }
    return std::move(docs->front());
  }
  auto doc = ij::io::read_nifti(bench_path("qv-bench-plane-viewer.nii"));
  if (!doc) {
    state.SkipWithError("run bench/peers/plane_viewer.py first");
    return std::nullopt;
  }
  return std::move(*doc);
}

app::PaneRequests requests_at(const core::ImageDocument& doc, std::uint64_t x, std::uint64_t y,
                              std::uint64_t z, bool xz_only) {
  const core::Hyperstack& s = *doc.stack;
  const core::SelRect rects[3] = {
      {0, 0, s.width(), s.height()}, {0, 0, s.width(), s.slices()}, {0, 0, s.height(), s.slices()}};
  app::PaneRequests requests;
  for (std::size_t i = 0; i < 3; ++i) {
    if (xz_only && i != 1) continue;
    app::ViewerPlaneRequest r;
    r.source = {doc.displays, doc.calibration, doc.stack, 0, z, 0, x, y, false};
    r.rect = rects[i];
    requests[i] = std::move(r);
  }
  return requests;
}

void crosshair_move(benchmark::State& state, bool zarr, bool xz_only) {
  auto doc = open_volume(state, zarr);
  if (!doc) return;
  const std::atomic<std::uint64_t> generation{0};
  app::PaneCaches caches;
  std::uint64_t x = 100, y = 200, z = 300;
  // The mean hides what a user sees at most moves: most stay inside the chunks or spans already read, a
  // few cross into new ones. The median and the 90th percentile of the moves are reported beside it.
  std::vector<double> move_ms;
  move_ms.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    x = (x + 7) % 1024;
    y = (y + 5) % 1024;
    z = (z + 3) % 1024;
    auto outcome = app::render_viewer_planes(caches, requests_at(*doc, x, y, z, xz_only), generation, 0);
    if (!std::holds_alternative<app::ViewerPlanes>(outcome)) {
      state.SkipWithError("the panes did not render");
      return;
    }
    benchmark::DoNotOptimize(outcome);
    move_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(move_ms);
  if (move_ms.empty()) return;
  state.counters["median_ms"] = move_ms[move_ms.size() / 2];
  state.counters["p90_ms"] = move_ms[move_ms.size() * 9 / 10];
}

void BM_NiftiCrosshairMove(benchmark::State& state) { crosshair_move(state, false, false); }
void BM_ZarrCrosshairMove(benchmark::State& state) { crosshair_move(state, true, false); }
void BM_NiftiXzSection(benchmark::State& state) { crosshair_move(state, false, true); }
void BM_ZarrXzSection(benchmark::State& state) { crosshair_move(state, true, true); }

BENCHMARK(BM_NiftiCrosshairMove)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_ZarrCrosshairMove)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_NiftiXzSection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_ZarrXzSection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
