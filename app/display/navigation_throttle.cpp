#include "app/display/navigation_throttle.hpp"

#include <utility>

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

void prefetch_planes(PrefetchJob job) {
  for (const PlanePosition3& p : job.positions) (void)job.stack->plane_at_czt(p.c, p.z, p.t);
}

std::optional<PrefetchJob> neighbour_prefetch_job(const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return std::nullopt;
  const auto& doc = entry->document;
  if (doc.stack->supports_region_reads(doc.c, doc.z, doc.t)) return std::nullopt;
  const LevelInfo level = pyramid_level_info(doc, doc.level);
  PrefetchJob job{level.stack, {}};
  const auto& stack = *level.stack;
  for (std::uint64_t j = 0; j < stack.channels(); ++j) {
    if (level.z + 1 < stack.slices()) job.positions.push_back({j, level.z + 1, level.t});
    if (level.z > 0) job.positions.push_back({j, level.z - 1, level.t});
    if (level.t + 1 < stack.frames()) job.positions.push_back({j, level.z, level.t + 1});
  }
  if (job.positions.empty()) return std::nullopt;
  return job;
}

void queue_neighbour_prefetch(const SharedAppState& state, const std::function<void(PrefetchJob)>& post) {
  if (!post) return;
  auto locked = state->lock();
  if (auto job = neighbour_prefetch_job(*locked)) post(std::move(*job));
}

}  // namespace app
