/*
 * Builds self-contained render jobs from an image entry and hands them to the worker that can draw
 * them. A whole-plane job is built first, on the pyramid level that the document resolves to; the
 * view variant starts from that job and adds a viewport plan, or returns to the full stack for
 * playback. Posting then chooses between the retained preview and the plane renderer. The builders
 * read the entry, so their caller keeps the state locked, while a finished job carries its own
 * copies and shared handles.
 */
#include "app/display/pipeline.hpp"

#include <algorithm>
#include <cmath>

#include "ij-core/numeric.hpp"

namespace app {

PlaneRenderRequest plane_render_request(const ImageEntry& entry, ij::core::SharedStack stack,
                                        PlanePosition3 position) {
  PlaneRenderRequest request;
  request.threshold_overlay = threshold_tint(entry);
  request.displays = entry.document.displays;
  // The channel count has to be read before `stack` is moved into the request below.
  request.channel_count = stack->channels();
  request.composite = request.channel_count >= 2 && entry.document.composite;
  request.stack = std::move(stack);
  request.c = position.c;
  request.z = position.z;
  request.t = position.t;
  return request;
}

PlaneJob build_plane_render_job(const ImageEntry& entry, PlanePosition3 position, bool want_histogram,
                                std::uint64_t generation) {
  // Works on a copy, so the requested position can replace the document's own without moving what
  // the entry shows.
  ij::core::ImageDocument doc = entry.document;
  doc.c = position.c;
  doc.z = position.z;
  doc.t = position.t;
  const LevelInfo level = resolve_pyramid_level(entry, doc, doc.level);

  PlaneJob job;
  auto& request = job.render;
  // The level supplies its own c, z and t, which index its stack, while `job.c`, `job.z` and
  // `job.t` below keep the document's position.
  request = plane_render_request(entry, level.stack, {level.c, level.z, level.t});
  request.generation = generation;
  // A wanted histogram is served in one of two ways: by the render itself at full resolution, or
  // from the full stack carried along when a coarser level is drawn, whose pixels would give other
  // counts.
  request.want_histogram = want_histogram && !level.is_level;
  if (want_histogram && level.is_level) job.full_resolution_stack = doc.stack;

  job.snapshot = std::make_shared<const DocumentSnapshot>(snapshot_document(entry));
  // A new counter belonging to this job alone and equal to `view_token_value`, so changes of the
  // view do not reach it; `build_view_render_job` replaces it with the shared one.
  job.view_token = std::make_shared<std::atomic<std::uint64_t>>(0);
  job.view_token_value = 0;
  job.c = position.c;
  job.z = position.z;
  job.t = position.t;
  job.manual_level = doc.level;
  job.display_width = level.extent_x;
  job.display_height = level.extent_y;
  job.scroll_quality = entry.scroll_quality;
  job.resident_revision = entry.resident_revision;
  job.auto_resolution = entry.auto_resolution;
  job.dark_background = entry.dark_background;
  job.quality = render_quality::settled;
  return job;
}

PlaneJob build_view_render_job(const ImageEntry& entry, PlanePosition3 position, const ViewGeometry& view,
                               std::uint8_t quality, bool want_histogram, std::uint64_t generation,
                               const SharedCounter& view_token) {
  PlaneJob job = build_plane_render_job(entry, position, want_histogram, generation);
  job.viewport = plan_viewport_render(entry, position.c, position.z, position.t, view, quality);
  // Playback without a viewport plan undoes the choice of level: stack, position, channel count,
  // composite and display size all have to switch to the document's stack together. The render
  // then sees full resolution, so it can make the histogram itself.
  if (quality == render_quality::playback && !job.viewport) {
    const auto& stack = entry.document.stack;
    job.render.stack = stack;
    job.render.c = position.c;
    job.render.z = position.z;
    job.render.t = position.t;
    job.render.channel_count = stack->channels();
    job.render.composite = job.render.channel_count >= 2 && entry.document.composite;
    job.render.want_histogram = want_histogram;
    job.full_resolution_stack.reset();
    job.display_width = float(stack->width());
    job.display_height = float(stack->height());
  }
  job.quality = quality;
  job.view_token = view_token;
  // The value at build time is stored beside the counter, so a later change of the counter shows
  // that the job is out of date.
  job.view_token_value = view_token->load(std::memory_order_acquire);
  // A viewport render covers only part of the plane, so both sources of a histogram are switched
  // off.
  if (job.viewport) {
    job.render.want_histogram = false;
    job.full_resolution_stack.reset();
  }
  return job;
}

std::pair<std::uint64_t, std::uint64_t> reduced_output_size(std::uint64_t width, std::uint64_t height,
                                                            double zoom_times_scale, std::uint64_t max_width,
                                                            std::uint64_t max_height) {
  // The square root spreads the pixel limit over both sides. For 4000 × 2000, s = √(1/8) ≈ 0.3536;
  // at a zoom of 0.5 that is the smaller factor, and the sides become 1415 and 708.
  const double s = std::sqrt(max_reduced_preview_pixels / (double(width) * double(height)));
  double o = std::isnan(s) ? zoom_times_scale : std::min(s, zoom_times_scale);
  o = std::min(o, 1.0);
  const auto side = [&](std::uint64_t n, std::uint64_t limit) {
    const double v = std::ceil(double(n) * o);
    const std::uint64_t rounded = v >= 1.0 ? ij::core::saturate_cast<std::uint64_t>(v) : 1;
    // The limit is applied last and so wins over the minimum of 1.
    return std::min(std::max<std::uint64_t>(rounded, 1), limit);
  };
  return {side(width, max_width), side(height, max_height)};
}

bool retained_preview_can_serve(const PlaneJob& job) {
  if (!job.viewport || !job.viewport->retained_stack) return false;
  const ViewportPlan& plan = *job.viewport;
  if (job.quality != render_quality::navigation || !plan.base_frame) return false;
  const LevelSource& level = plan.request.level;
  // The plan must draw the retained stack itself and already be at its final level; otherwise the
  // preview would show other pixels than the job asks for.
  if (level.stack != plan.retained_stack || plan.level_index != plan.final_level_index) return false;
  if (level.stack->is_lazy() || plan.request.resident_only) return false;
  const ViewRect& r = plan.request.view_rect;
  // Finiteness is tested first, as a NaN origin would pass the `< 0` tests.
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
      r.x < 0 || r.y < 0 || !(r.width > 0) || !(r.height > 0))
    return false;
  // Samples times spacing puts the level in the units of the view rectangle: 512 samples at
  // spacing 4 reach 2048, so a rectangle from 1500 with width 600 ends at 2100 and is refused.
  const double ex = double(level.stack->width()) * level.spacing_x;
  const double ey = double(level.stack->height()) * level.spacing_y;
  if (!std::isfinite(ex) || !std::isfinite(ey) || !(ex > 0) || !(ey > 0)) return false;
  return r.x + r.width <= ex && r.y + r.height <= ey;
}

void post_plane_job(const std::function<void(PlaneJob)>& plane_render,
                    const std::function<void(PlaneJob)>& retained_preview, PlaneJob job) {
  // The test only reads the job; it is moved into just one of the two posters.
  if (retained_preview && retained_preview_can_serve(job)) {
    retained_preview(std::move(job));
    return;
  }
  if (plane_render) plane_render(std::move(job));
}

void post_plane_job(const AppContext& context, PlaneJob job) {
  post_plane_job(context.post_plane_render, context.post_retained_preview, std::move(job));
}

void cancel_plane_requests(const AppContext& context) {
  {
    // The inner block releases the state lock before the throttle's slot is emptied, so the two
    // locks are not held together here.
    auto state = context.state->lock();
    state->pending_plane_request.reset();
  }
  if (context.drop_plane_request) context.drop_plane_request();
}

}  // namespace app
