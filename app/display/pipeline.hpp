#pragma once
// Plane render jobs of the current view: building the `PlaneJob` of an entry's plane (whole, or planned
// from tiles for the window's view), the size of the quick reduced render while a display slider moves,
// whether the memory-resident preview level can serve a job, where a job goes, and the jobs of the
// prefetch and viewport-tile workers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/display/render_worker.hpp"
#include "app/display/viewport_tiles.hpp"

namespace app {

/// The most pixels of a reduced preview while a display-range or threshold slider moves.
inline constexpr double max_reduced_preview_pixels = 1'000'000;

/// The job of the plane-prefetch worker: neighbour planes of `stack` to read into the plane cache.
struct PrefetchJob {
  ij::core::SharedStack stack;
  std::vector<PlanePosition3> positions;
};

/// One image of the tile overview: drawn from pyramid tiles (`viewport`) or as a whole plane.
struct TileJob {
  std::optional<std::pair<double, double>> threshold_overlay;
  std::optional<ViewportRequest> viewport;
  /// The whole-plane render (displays, stack, position, composite) when there is no viewport request.
  PlaneRenderRequest whole_plane;
  /// Copied unchanged into the result: the document, the tile's view and level, its title and geometry
  /// (the calibration's unit and pixel size, the image size in pixels).
  std::uint64_t identity = 0;
  std::optional<ViewGeometry> view;
  std::uint64_t level = 0;
  std::string title;
  std::string unit = "px";
  float pixel_width = 1.0F, pixel_height = 1.0F;
  float image_width = 0.0F, image_height = 0.0F;
};

/// The job of the viewport-tile worker: one tile job per open image, with the tile-overview generation
/// taken when the batch was posted.
struct TileOverviewBatch {
  std::vector<TileJob> jobs;
  std::uint64_t generation = 0;
};

/// The request of `entry`'s plane at `position` of `stack` (the document's own, or one of its pyramid
/// levels), as the canvas draws it: the threshold tint of `threshold_tint`, a copy of the displays, the
/// composite when the stack has C ≥ 2 and the document is composite, no histogram, generation 0. Caller
/// holds the state lock.
[[nodiscard]] PlaneRenderRequest plane_render_request(const ImageEntry& entry, ij::core::SharedStack stack,
                                                      PlanePosition3 position);

/// The job of `entry`'s plane at `position` drawn whole: the resolved pyramid level, the threshold tint
/// whenever the document has a threshold (whatever its polarity), a histogram when asked (from the
/// full-resolution stack when a coarser level is drawn), a fresh view token at 0 and the placeholder
/// quality 2. Caller holds the state lock.
[[nodiscard]] PlaneJob build_plane_render_job(const ImageEntry& entry, PlanePosition3 position,
                                              bool want_histogram, std::uint64_t generation);

/// `build_plane_render_job` with the viewport plan for `view` and `quality`, the given view token and its
/// current value; playback of a plane drawn whole renders the document's own stack. Caller holds the lock.
[[nodiscard]] PlaneJob build_view_render_job(const ImageEntry& entry, PlanePosition3 position,
                                             const ViewGeometry& view, std::uint8_t quality,
                                             bool want_histogram, std::uint64_t generation,
                                             const SharedCounter& view_token);

/// The reduced output size of a whole-plane quick render of a W × H document stack: scale = min(√(10⁶ /
/// (W·H)), zoom × scale factor) (the zoom alone when the first is not a number), at most 1; sides rounded
/// up, at least 1 and at most the render stack's.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> reduced_output_size(std::uint64_t width,
                                                                          std::uint64_t height,
                                                                          double zoom_times_scale,
                                                                          std::uint64_t max_width,
                                                                          std::uint64_t max_height);

/// True when the job's plan draws, at quality 0 as a base frame, the very in-memory level the resident
/// preview holds, inside that level's extent.
[[nodiscard]] bool retained_preview_can_serve(const PlaneJob& job);

}  // namespace app

namespace app {

/// Posts `job` to the retained-preview worker (`retained_preview`) when `retained_preview_can_serve` says
/// so and that worker runs, else to the plane-render worker; dropped when neither runs (an empty poster is
/// a worker not started). Any thread (the navigation throttle calls it with the state locked: slot locks
/// are innermost).
void post_plane_job(const std::function<void(PlaneJob)>& plane_render,
                    const std::function<void(PlaneJob)>& retained_preview, PlaneJob job);

/// `post_plane_job` over the context's two posters.
void post_plane_job(const AppContext& context, PlaneJob job);

/// Drops every plane request waiting to be rendered: the pending navigation request and the job waiting in
/// the navigation throttle's slot. Takes the state lock, then the slot's. Any thread.
void cancel_plane_requests(const AppContext& context);

}  // namespace app
