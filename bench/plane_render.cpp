// Viewport requests over a lazy 100,000 × 100,000 16-bit pyramid (cold and warm tile cache), and the
// whole-plane path of the plane-render worker against rendering the plane through its LUT alone.
// bench/peers/plane_render.py runs this program and NumPy on the same inputs, interleaved.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "app/display/pipeline.hpp"
#include "app/display/render_worker.hpp"
#include "app/display/viewport_tiles.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "ij-core/composite.hpp"

namespace {

app::ViewportRequest hd_request(const app::ImageEntry& entry) {
  app::ViewGeometry view;
  view.zoom = 1.0;
  view.canvas_width = 1920 - 64;  // the plan adds 32 px on every side: 1920 × 1080 output
  view.canvas_height = 1080 - 64;
  // The negative pan moves the view far into the 100,000 px image, away from its borders, so the
  // margin around the canvas has image beneath it on all sides.
  view.pan_x = -50'000;
  view.pan_y = -40'000;
  return app::plan_viewport_render(entry, 0, 0, 0, view, app::render_quality::settled)->request;
}

app::ImageEntry pyramid_entry() {
  return app::ImageEntry::create(app::testing::synthetic_pyramid_document(100'000, 100'000, 8), 1);
}

void BM_ViewportCold(benchmark::State& state) {
  const auto entry = pyramid_entry();
  const auto request = hd_request(entry);
  for (auto _ : state) {
    // A new cache in each iteration keeps every render cold. Its destruction at the end of the
    // iteration is timed too.
    app::ViewportTileCache cache;
    auto image = app::render_viewport_request(request, cache);
    benchmark::DoNotOptimize(image);
  }
  state.counters["output_px"] = double(request.output_width * request.output_height);
  // Planned again after the loop only to report how many source tiles one view needs, so it adds
  // nothing to the measured time.
  state.counters["tiles"] =
      double(app::plan_source_tiles(request.level, request.base, request.view_rect)->size());
}
BENCHMARK(BM_ViewportCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewportWarm(benchmark::State& state) {
  const auto entry = pyramid_entry();
  const auto request = hd_request(entry);
  // The cache outlives the loop and is filled by one untimed render of the same request, so the
  // timed renders ask for tiles that have already been through it.
  app::ViewportTileCache cache;
  (void)app::render_viewport_request(request, cache);
  for (auto _ : state) {
    auto image = app::render_viewport_request(request, cache);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_ViewportWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

ij::core::SharedStack plane_4096() {
  // The buffer starts without defined contents, so the loop below has to write every sample before
  // the plane is shared.
  auto plane = *ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, 4096, 4096);
  auto samples = plane.get_if<std::uint16_t>()->samples();
  // The multiplication comes before the shift, and the cast keeps bits 16 to 31 of the product.
  // Sample 1 is 2654435761 >> 16 = 40503, and sample 2 is 81006 - 65536 = 15470, so neighbours
  // differ widely and the plane is the same in every run.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(i * 2654435761u >> 16);
  return ij::core::Hyperstack::from_plane(std::move(plane).share());
}

void BM_WholePlaneWorker(benchmark::State& state) {
  auto cell = std::make_shared<app::AppStateCell>();
  auto document = *ij::core::ImageDocument::from_stack(plane_4096(), std::nullopt);
  cell->lock()->documents.push_back(app::ImageEntry::create(std::move(document), 1));
  auto mailbox = std::make_shared<app::RenderMailbox>();
  app::PlaneRenderWorker worker({cell,
                                 mailbox,
                                 [&] {
                                   // Stands in for the UI by emptying the mailbox. What it takes
                                   // is released when the callback returns, so finished images do
                                   // not pile up between jobs.
                                   auto taken = mailbox->take_both();
                                   benchmark::DoNotOptimize(taken);
                                   return true;
                                 },
                                 {}});
  // The job is built once, before timing. The lambda limits the lock to the build, so the cell is
  // unlocked again before the worker, which shares it, starts.
  const app::PlaneJob job = [&] {
    auto guard = cell->lock();
    return app::build_plane_render_job(guard->documents.front(), {0, 0, 0}, false, 1);
  }();
  std::uint64_t generation = 1;
  for (auto _ : state) {
    // The worker consumes its job, so each iteration hands over a copy, and the cost of that copy
    // is part of the time.
    app::PlaneJob copy = job;
    // Each job gets a higher generation than the one before, starting at 2, so no two timed jobs
    // carry the same number.
    copy.render.generation = ++generation;
    worker(std::move(copy));
  }
}
BENCHMARK(BM_WholePlaneWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholePlaneLutOnly(benchmark::State& state) {
  const auto stack = plane_4096();
  const auto plane = *stack->plane_at(0);
  const auto lut = ij::core::Lut::grays();
  // One RGBA output of 4096 * 4096 * 4 bytes = 64 MiB serves all iterations. The vector zero-fills
  // it here, so its pages are already mapped when timing starts.
  std::vector<std::uint8_t> out(4096ULL * 4096 * 4);
  for (auto _ : state) {
    ij::core::render_lut_rgba(*plane, lut.entries, 100, 60000, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WholePlaneLutOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into fresh zeroed memory each time, as the worker rendered before it recycled its images: the
// page faults of a new 64 MiB block and returning it dominate.
void BM_WholePlaneLutFreshMemory(benchmark::State& state) {
  const auto stack = plane_4096();
  const auto plane = *stack->plane_at(0);
  const auto lut = ij::core::Lut::grays();
  const std::size_t size = 4096ULL * 4096 * 4;
  for (auto _ : state) {
    // A block this large normally comes from calloc as untouched zero pages, so the faults occur
    // while the renderer writes. The unique_ptr frees it at the end of each iteration, inside the
    // timed part.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> out(static_cast<std::uint8_t*>(std::calloc(size, 1)),
                                                            &std::free);
    // The plane, LUT and limits match those of BM_WholePlaneLutOnly, so the difference between the
    // two results is the cost of the memory.
    ij::core::render_lut_rgba(*plane, lut.entries, 100, 60000, {out.get(), size});
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_WholePlaneLutFreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
