// The passes the adaptive view asks for on a 100,000 × 100,000 uint16 OME-Zarr pyramid (nine levels, 512 ×
// 512 chunks, sparse: only the chunks around the image centre are stored, the rest read as the fill value),
// made by the benchmark in $QV_BENCH_DIR or the system's temporary folder, viewed through a 1600 × 1000
// canvas:
// - QuickPassDuringZoom: one frame of a continuous zoom (×1.05 per frame about the canvas centre, from 1/64
//   to 2 and back) redrawn from the tiles already in memory (quality 4), as the adaptive view asks while the
//   view moves; each iteration is one frame.
// - NavigationPass: the quick render after a move to the plane (quality 0), tiles read anew.
// - DetailPass / SettledPass: the renders asked for once the view stood still (quality 3, then 2), each with
//   a fresh tile cache (the Zarr chunk cache stays warm).
// The settled render is asked for 200 ms after the last change; its time here adds to that delay.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/display/pyramid.hpp"
#include "app/display/viewport_tiles.hpp"
#include "ij-io/open/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t side = 100'000;
constexpr std::uint64_t chunk = 512;
constexpr int levels = 9;
constexpr double canvas_w = 1600, canvas_h = 1000;

fs::path store_dir() {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return (dir ? fs::path(dir) : fs::temp_directory_path()) / "adaptive-view-100k.zarr";
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The chunks within `radius` chunks of the level's centre; every other chunk is missing (fill value 0).
void write_level(const fs::path& dir, std::uint64_t level_side, int radius, std::uint16_t base) {
  write_text(
      dir / "zarr.json",
      "{\"zarr_format\":3,\"node_type\":\"array\",\"shape\":[" + std::to_string(level_side) + "," +
          std::to_string(level_side) +
          "],\"data_type\":\"uint16\",\"chunk_grid\":{\"name\":\"regular\",\"configuration\":"
          "{\"chunk_shape\":[512,512]}},\"chunk_key_encoding\":{\"name\":\"default\"},\"fill_value\":0,"
          "\"codecs\":[{\"name\":\"bytes\",\"configuration\":{\"endian\":\"little\"}}]}");
  const std::int64_t chunks = std::int64_t((level_side + chunk - 1) / chunk), mid = chunks / 2;
  std::vector<std::uint16_t> pixels(chunk * chunk);
  for (std::int64_t cy = std::max<std::int64_t>(0, mid - radius); cy <= std::min(chunks - 1, mid + radius);
       ++cy)
    for (std::int64_t cx = std::max<std::int64_t>(0, mid - radius); cx <= std::min(chunks - 1, mid + radius);
         ++cx) {
      for (std::uint64_t i = 0; i < pixels.size(); ++i)
        pixels[i] = std::uint16_t(base + (i % chunk) * 7 + (i / chunk) * 13 + std::uint64_t(cx + cy) * 101);
      const fs::path file = dir / "c" / std::to_string(cy) / std::to_string(cx);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * 2));
    }
}

void make_store(const fs::path& store) {
  if (fs::exists(store / "zarr.json")) return;
  std::string datasets;
  for (int i = 0; i < levels; ++i) {
    const double scale = double(1ULL << i);
    datasets += (i ? "," : "") + std::string("{\"path\":\"") + std::to_string(i) +
                "\",\"coordinateTransformations\":[{\"type\":\"scale\",\"scale\":[" + std::to_string(scale) +
                "," + std::to_string(scale) + "]}]}";
    write_level(store / std::to_string(i), side >> i, 3, std::uint16_t(1000 * i));
  }
  write_text(store / "zarr.json",
             "{\"zarr_format\":3,\"node_type\":\"group\",\"attributes\":{\"ome\":{\"version\":\"0.5\","
             "\"multiscales\":[{\"axes\":[{\"name\":\"y\",\"type\":\"space\"},{\"name\":\"x\",\"type\":"
             "\"space\"}],\"datasets\":[" +
                 datasets + "]}]}}}");
}

const app::ImageEntry* pyramid_entry(benchmark::State& state) {
  static const std::optional<app::ImageEntry> entry = []() -> std::optional<app::ImageEntry> {
    make_store(store_dir());
    auto document = ij::io::open_path(store_dir());
    if (!document) return std::nullopt;
    auto e = app::ImageEntry::create(std::move(*document), 1);
    e.fit_pending = false;
    return e;
  }();
  if (!entry) {
    state.SkipWithError("the 100,000² pyramid could not be made or opened");
    return nullptr;
  }
  if (entry->document.stack->width() != side || !entry->document.pyramid) {
    state.SkipWithError("the store did not open as a 100,000² pyramid");
    return nullptr;
  }
  return &*entry;
}

// The canvas centred on the image centre at `zoom`.
app::ViewGeometry centred_view(double zoom) {
  app::ViewGeometry view;
  view.zoom = zoom;
  view.canvas_width = canvas_w;
  view.canvas_height = canvas_h;
  view.pan_x = canvas_w / 2 - double(side) / 2 * zoom;
  view.pan_y = canvas_h / 2 - double(side) / 2 * zoom;
  return view;
}

bool render(benchmark::State& state, const app::ImageEntry& entry, const app::ViewGeometry& view,
            std::uint8_t quality, app::ViewportTileCache& cache) {
  const auto plan = app::plan_viewport_render(entry, 0, 0, 0, view, quality);
  if (!plan) {
    state.SkipWithError("no viewport plan");
    return false;
  }
  auto image = app::render_viewport_request(plan->request, cache);
  if (!image) {
    state.SkipWithError(image.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(image->has_value());
  return true;
}

void QuickPassDuringZoom(benchmark::State& state) {
  const app::ImageEntry* entry = pyramid_entry(state);
  if (!entry) return;
  app::ViewportTileCache cache;
  // The zoom sweeps 1/64 → 2 and back; before the sweep every level it passes has been seen once, as the
  // quick renders of the gesture's start would have left them.
  std::vector<double> zooms;
  for (double z = 1.0 / 64; z < 2; z *= 1.05) zooms.push_back(z);
  for (std::size_t i = zooms.size(); i-- > 1;) zooms.push_back(zooms[i - 1]);
  for (const double z : zooms)
    if (!render(state, *entry, centred_view(z), app::render_quality::navigation, cache)) return;
  std::size_t frame = 0;
  for (auto _ : state) {
    if (!render(state, *entry, centred_view(zooms[frame]), app::render_quality::cached_tiles, cache)) return;
    frame = (frame + 1) % zooms.size();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(QuickPassDuringZoom)->Unit(benchmark::kMillisecond);

void pass_with_fresh_tiles(benchmark::State& state, std::uint8_t quality) {
  const app::ImageEntry* entry = pyramid_entry(state);
  if (!entry) return;
  const double zoom = double(state.range(0)) / 64;
  {
    app::ViewportTileCache warm;  // the chunks reach the Zarr chunk cache once
    if (!render(state, *entry, centred_view(zoom), quality, warm)) return;
  }
  for (auto _ : state) {
    app::ViewportTileCache cache;
    if (!render(state, *entry, centred_view(zoom), quality, cache)) return;
  }
}

void NavigationPass(benchmark::State& state) {
  pass_with_fresh_tiles(state, app::render_quality::navigation);
}
void DetailPass(benchmark::State& state) {
  pass_with_fresh_tiles(state, app::render_quality::detail_preview);
}
void SettledPass(benchmark::State& state) { pass_with_fresh_tiles(state, app::render_quality::settled); }
// Zooms 1/8, 1/2 and 1 (the argument is the zoom × 64).
BENCHMARK(NavigationPass)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(DetailPass)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(SettledPass)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
