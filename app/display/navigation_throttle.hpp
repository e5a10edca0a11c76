#pragma once
// The navigation throttle and the neighbour prefetch: dragging a slice slider or stepping through frames
// asks for planes far faster than they are read and drawn. Navigation records the newest target as the
// state's pending plane request and posts its plane job into the throttle's slot; the throttle passes at
// most one job every 50 ms on to the render workers, always the newest, and only while it still answers
// the pending request of the active entry. While the user navigates, the prefetch worker reads the
// neighbouring planes of sources that cannot read regions into the plane cache.
//
// Lock order: the throttle takes its slot's lock, releases it, then the state's lock and, under it, the
// render slots' locks; `queue_neighbour_prefetch` takes the prefetch slot's lock under the state's lock.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app/display/pipeline.hpp"
#include "app/display/prefetch_reads.hpp"

namespace app {

/// The least time between two jobs the navigation throttle passes on.
inline constexpr std::chrono::milliseconds navigation_job_spacing{50};

/// The posters of the two render workers a plane job may go to; an empty one is a worker not started.
struct PlaneJobTargets {
  std::function<void(PlaneJob)> plane_render;
  std::function<void(PlaneJob)> retained_preview;
};

/// The throttle's body, run for each job its spaced slot hands out (`JobSlot::take_spaced` with
/// `navigation_job_spacing`): under the state lock the job is passed on with `post_plane_job` only when it
/// carries the id of the pending request and that request still matches the active entry; otherwise it is
/// dropped without a report. The pending request stays (presenting its plane clears it). Its own thread.
class NavigationThrottle {
 public:
  NavigationThrottle(SharedAppState state, PlaneJobTargets targets)
      : state_(std::move(state)), targets_(std::move(targets)) {}
  void operator()(PlaneJob job) const;

 private:
  SharedAppState state_;
  PlaneJobTargets targets_;
};

/// The prefetch worker's body: reads each listed plane with `plane_at_czt` (which keeps it in the plane
/// cache) in order and drops the result, success or error alike; each read is marked in `reads` when one
/// is given. Its own thread.
void prefetch_planes(PrefetchJob job, PrefetchReads* reads = nullptr);

/// The planes around (z, t) of a `slices` × `frames` stack worth reading ahead: for each of `channels` in
/// order the next slice, the previous slice and the next frame, those that exist.
[[nodiscard]] std::vector<PlanePosition3> neighbour_positions(std::span<const std::uint64_t> channels,
                                                              std::uint64_t slices, std::uint64_t frames,
                                                              std::uint64_t z, std::uint64_t t);

/// The neighbours of the active entry's plane (or of `around`, the target of a navigation), at the pyramid
/// level the view draws (`neighbour_positions`), of the channels its picture reads (`rendered_channels`:
/// the current one, or a composite's active ones), never of channels it does not show. Nothing without an
/// active entry, for a single plane, or for a plane read by regions (shown from viewport tiles, never
/// prefetched whole). Caller holds the state lock.
[[nodiscard]] std::optional<PrefetchJob> neighbour_prefetch_job(const AppState& state,
                                                                std::optional<PlanePosition3> around = {});

/// Posts `neighbour_prefetch_job` into the prefetch worker's slot (replacing a waiting list) while holding
/// the state lock (slot locks are innermost); nothing when there is no list or no prefetch worker. Any
/// thread.
void queue_neighbour_prefetch(const SharedAppState& state, const std::function<void(PrefetchJob)>& post,
                              std::optional<PlanePosition3> around = {});

}  // namespace app
