#pragma once
// Plane render jobs of the current view: building the `PlaneJob` of an entry's plane (whole, or planned
// from tiles for the window's view), the size of the quick reduced render while a display slider moves,
// and whether the memory-resident preview level can serve a job.

#include <cstdint>
#include <utility>

#include "app/display/render_worker.hpp"

namespace app {

/// The most pixels of a reduced preview while a display-range or threshold slider moves.
inline constexpr double max_reduced_preview_pixels = 1'000'000;

/// A position in a document's own stack.
struct PlanePosition3 {
  std::uint64_t c = 0, z = 0, t = 0;
};

/// The job of `entry`'s plane at `position` drawn whole: the resolved pyramid level, the threshold tint
/// when the entry's dark-background flag is on, a histogram when asked (from the full-resolution stack when
/// a coarser level is drawn), a fresh view token at 0 and the placeholder quality 2. Caller holds the state
/// lock.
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
