#include "app/display/navigation_throttle.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <utility>

#include "app/display/pyramid.hpp"
#include "app/display/render.hpp"

namespace app {

void NavigationThrottle::operator()(PlaneJob job) const {
  auto state = state_->lock();
  const auto& pending = state->pending_plane_request;
  const ImageEntry* entry = state->active_entry();
  if (!job.navigation_request || !pending || pending->request_id != *job.navigation_request || !entry ||
      !request_matches_entry(*pending, *entry))
    return;
  // Slot locks are innermost: posting under the state lock keeps the test and the hand-over together.
  post_plane_job(targets_.plane_render, targets_.retained_preview, std::move(job));
}

void prefetch_planes(PrefetchJob job, PrefetchReads* reads) {
  // The reads ahead take at most half the cores, so that the render of the plane on screen keeps the
  // rest: with the whole pool, reading the next slice (mostly the kernel mapping its fresh pages) beside
  // the render of the current one made its picture take half as long again on two cores. Never destroyed:
  // the worker may still run at exit.
  static auto* half = new tbb::task_arena(std::max(1, tbb::info::default_concurrency() / 2));
  half->execute([&] {
    for (const PlanePosition3& p : job.positions) {
      // A plane already cached is not marked: nobody need wait for a cache hit.
      const bool marked = reads && !job.stack->resident_plane_at(p.c, p.z, p.t);
      if (marked) reads->start(job.stack.get(), p);
      (void)job.stack->plane_at_czt(p.c, p.z, p.t);
      if (marked) reads->finish();
    }
  });
}

std::vector<PlanePosition3> neighbour_positions(std::span<const std::uint64_t> channels, std::uint64_t slices,
                                                std::uint64_t frames, std::uint64_t z, std::uint64_t t) {
  std::vector<PlanePosition3> positions;
  for (const std::uint64_t j : channels) {
    if (z + 1 < slices) positions.push_back({j, z + 1, t});
    if (z > 0 && z - 1 < slices) positions.push_back({j, z - 1, t});
    if (t + 1 < frames) positions.push_back({j, z, t + 1});
  }
  return positions;
}

std::optional<PrefetchJob> neighbour_prefetch_job(const AppState& state,
                                                  std::optional<PlanePosition3> around) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return std::nullopt;
  ij::core::ImageDocument doc = entry->document;
  if (around) {
    doc.c = around->c;
    doc.z = around->z;
    doc.t = around->t;
  }
  if (doc.stack->supports_region_reads(doc.c, doc.z, doc.t)) return std::nullopt;
  const LevelInfo level = resolve_pyramid_level(*entry, doc, doc.level);
  const auto& stack = *level.stack;
  // Only the channels the view reads: one channel shown of many reads that one channel ahead.
  const std::vector<std::uint64_t> channels = rendered_channels(doc.composite, doc.displays, stack.channels(),
                                                                level.c, threshold_tint(*entry).has_value());
  PrefetchJob job{level.stack,
                  neighbour_positions(channels, stack.slices(), stack.frames(), level.z, level.t)};
  if (job.positions.empty()) return std::nullopt;
  return job;
}

void queue_neighbour_prefetch(const SharedAppState& state, const std::function<void(PrefetchJob)>& post,
                              std::optional<PlanePosition3> around) {
  if (!post) return;
  auto locked = state->lock();
  if (auto job = neighbour_prefetch_job(*locked, around)) post(std::move(*job));
}

}  // namespace app
