// Dragging the Maximum slider of the Display tab across a 4096 × 4096 16-bit plane held in memory: each
// step stores the new maximum in the entry and renders the quick pass (a reduced copy of at most a
// million pixels, as the handler posts it at once); the full pass renders the whole plane with the last
// range, as the handler posts it 150 ms after the drag stops. Both go through the plane-render worker's
// own body on this thread.

#include <benchmark/benchmark.h>

#include <memory>

#include "app/display/pipeline.hpp"
#include "app/display/render_worker.hpp"

namespace {

ij::core::SharedStack drag_plane_4096() {
  auto plane = *ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, 4096, 4096);
  auto samples = plane.get_if<std::uint16_t>()->samples();
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(i * 2654435761u >> 16);
  return ij::core::Hyperstack::from_plane(std::move(plane).share());
}

struct DragFixture {
  std::shared_ptr<app::AppStateCell> cell = std::make_shared<app::AppStateCell>();
  std::shared_ptr<app::RenderMailbox> mailbox = std::make_shared<app::RenderMailbox>();
  std::uint64_t generation = 1;
  std::uint64_t pixels = 0;
  app::PlaneRenderWorker worker{{cell,
                                 mailbox,
                                 [this] {
                                   auto [a, b] = mailbox->take_both();
                                   if (a && a->image) pixels = a->image->width * a->image->height;
                                   benchmark::DoNotOptimize(b);
                                   return true;
                                 },
                                 {}}};
  DragFixture() {
    auto document = *ij::core::ImageDocument::from_stack(drag_plane_4096(), std::nullopt);
    cell->lock()->documents.push_back(app::ImageEntry::create(std::move(document), 1));
  }
  // One slider step: the new maximum stored, then the job of the plane as the redraw builds it.
  app::PlaneJob step(double max, bool reduced) {
    auto guard = cell->lock();
    auto& entry = guard->documents.front();
    entry.document.displays[0].max = max;
    app::PlaneJob job = app::build_plane_render_job(entry, {0, 0, 0}, false, ++generation);
    // The canvas at 1:1 on a display of scale 1: the quick pass is bounded by the million pixels alone.
    if (reduced) job.reduced_size = app::reduced_output_size(4096, 4096, 1.0, 4096, 4096);
    return job;
  }
};

// Argument 1: the quick pass of each step; 0: the full pass.
void BM_DisplayMaxDrag(benchmark::State& state) {
  const bool quick = state.range(0) == 1;
  DragFixture f;
  double max = 1000;
  for (auto _ : state) {
    max = max >= 65000 ? 1000 : max + 257;
    f.worker(f.step(max, quick));
  }
  state.SetLabel(quick ? "quick pass" : "full pass");
  state.counters["output_px"] = double(f.pixels);
}
BENCHMARK(BM_DisplayMaxDrag)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
