/*
 * Runs a plane viewer: turns the window's crosshair, zoom and axis into render jobs and puts the
 * finished sections back into the window. `request_plane_views` posts a job to a throttle thread,
 * which hands it to a preview and a detail worker; their results meet in one slot, and
 * `present_viewer_results` checks them against the document on the UI thread before showing them.
 * Each mailbox keeps just the newest entry, so a fast drag skips positions instead of queueing
 * them. `generation` voids older work and `key` ranks results within it. Locks are taken in the
 * order state, pending, shown.
 */
#include "app/viewer/plane_viewer.hpp"

#include <fmt/format.h>

#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "app/core/qt_text.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/canvas.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/navigation.hpp"
#include "app/display/overlays.hpp"
#include "app/display/playback.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/format/export.hpp"
#include "ui/app_window.hpp"

namespace app {
// The viewer's shared parts, named outside this file only by the session that holds them.
namespace plane_viewer_parts {

namespace core = ij::core;
using Clock = std::chrono::steady_clock;

// The window's properties take `int`, so with this bound sizes and 1-based positions convert
// without overflow.
constexpr std::uint64_t max_viewer_dimension = 2'147'483'647;

// The mailbox of one viewer worker: at most one entry, a job or a flush (no job: drop the caches).
struct ViewerWorkerSlot {
  std::mutex mutex;  // guards closed and entry; innermost
  std::condition_variable cv;
  bool closed = false;
  // The outer optional says whether something waits, the inner one whether it is a job or a flush.
  // A newer entry replaces the waiting one whichever kind either is.
  std::optional<std::optional<PlaneViewJob>> entry;
};

// The throttle's mailbox: the newest job and the time the last one was passed on.
struct ViewerThrottleSlot {
  std::mutex mutex;  // guards closed, job and last_dispatch; innermost
  std::condition_variable cv;
  bool closed = false;
  std::optional<PlaneViewJob> job;
  // Empty means that no spacing applies and the next job leaves at once.
  std::optional<Clock::time_point> last_dispatch;
};

// The job travels with its outcome, because presentation needs its generation, key and source to
// judge whether the images still fit.
struct ViewerResult {
  PlaneViewJob job;
  ViewerPlanesOutcome outcome;
};

// What the viewer shares with its three threads and the closures they post.
struct ViewerShared {
  PlaneViewerKind kind = PlaneViewerKind::Panel;
  std::weak_ptr<ui::AppWindow> window;
  SharedAppState state;
  /// The window's cells, for the playback that waits for the viewer's frames.
  std::weak_ptr<WindowCells> cells;
  // Set once in `create_plane_viewer`, before the threads start, and not changed afterwards, so it
  // is read without a lock.
  std::uint64_t identity = 0;
  // Raising this number voids waiting jobs, running renders and unpresented results together: each
  // carries the number it was made under and is dropped when the two differ.
  std::atomic<std::uint64_t> generation{0};
  ViewerThrottleSlot throttle;
  // Separate slots and workers, so a slow detail render does not hold up the quick preview.
  ViewerWorkerSlot detail, preview;
  std::mutex result_mutex;  // guards result; taken alone
  std::optional<ViewerResult> result;
  // True while a presentation is posted but has not run yet; results finished in the meantime
  // share that one call.
  std::atomic<bool> wake{false};
  // The highest key presented so far. Lower keys are turned away, except a preview that belongs to
  // the panes already shown.
  std::atomic<std::uint64_t> presented_order{0};
  std::mutex pending_mutex;  // guards pending; after the state lock
  // The channel, slice and frame the user asked for in the viewer, before the document has
  // followed.
  std::optional<PendingViewerPosition> pending;
  std::mutex shown_mutex;  // guards shown; after the pending lock
  // What the panes display now, for the pointer read-outs, for settling and for finding stale
  // images.
  std::optional<ShownViewerPanes> shown;
};

// The request last sent, to skip identical ones.
struct LastPlaneRequest {
  std::optional<PlaneViewSource> source;
  std::uint8_t axis = all_planes_axis;
  std::optional<std::array<std::uint64_t, 4>> region;
  std::array<PlaneViewGeometry, 3> geometries{};
  std::uint64_t level = 0;
  bool auto_detail = false;
  bool playing = false;
  // Copied from the entry's `resident_revision`; a change makes an otherwise identical request go
  // out again.
  std::uint64_t view_revision = 0;
};

}  // namespace plane_viewer_parts

using namespace plane_viewer_parts;

// The UI thread's half of a viewer. `shared` turns null when the viewer is dropped, which the
// functions below test before doing anything, while the threads hold their own references and
// finish on their own.
class PlaneViewerSession {
 public:
  std::shared_ptr<ViewerShared> shared;
  AppContext context;
  // Numbers the requests sent; `request_plane_views` derives the job's key from it.
  std::atomic<std::uint64_t> request_counter{0};
  std::optional<LastPlaneRequest> last;
  bool dropped = false;
  bool source_lost = false;  ///< the refresh tick no longer asks
  // After an explicit drop `shared` is null, so this second call does nothing.
  ~PlaneViewerSession() { drop_plane_viewer(*this); }
};

namespace {

// Returns `all_planes_axis` for a missing window as well as for the three-pane view. A stored axis
// other than 1 or 2 counts as XY.
std::uint8_t selected_axis_of(const std::shared_ptr<ui::AppWindow>& window) {
  if (!window || !window->plane_view_has_axis()) return all_planes_axis;
  const int axis = window->plane_view_axis();
  return axis == 2 ? 2 : axis == 1 ? 1 : 0;
}

bool same_region(const std::optional<std::array<std::uint64_t, 4>>& a,
                 const std::optional<std::array<std::uint64_t, 4>>& b) {
  return a == b;
}

// The stacks are compared as pointers: another stack object counts as a change even if its pixels
// are equal.
bool display_state_eq(const PlaneViewSource& a, const PlaneViewSource& b) {
  return a.stack == b.stack && a.c == b.c && a.z == b.z && a.t == b.t && a.x == b.x && a.y == b.y &&
         channel_displays_equal(a.displays, b.displays) && a.composite == b.composite &&
         calibrations_equal(a.calibration, b.calibration);
}

bool same_plane_request(const std::optional<LastPlaneRequest>& last, std::uint8_t axis,
                        const PlaneViewSource& source) {
  return last && last->source && last->axis == axis && display_state_eq(*last->source, source);
}

// Drops the waiting job and lets the next one through at once.
void discard_throttle_job(ViewerShared& shared) {
  // The job is moved out and destroyed after the lock is released, so that letting go of its
  // stacks does not hold up the throttle. The other mailbox functions do the same.
  std::optional<PlaneViewJob> dropped;
  {
    std::scoped_lock lock(shared.throttle.mutex);
    dropped = std::move(shared.throttle.job);
    shared.throttle.job.reset();
    shared.throttle.last_dispatch.reset();
  }
  // The throttle may be sleeping until its spacing ends; it wakes, finds no job and goes back to
  // waiting for the next one.
  shared.throttle.cv.notify_one();
}

// Overwrites the waiting job, so that after a burst of requests the latest one is rendered.
void post_to_throttle(ViewerShared& shared, PlaneViewJob job) {
  std::optional<PlaneViewJob> replaced;
  {
    std::scoped_lock lock(shared.throttle.mutex);
    if (shared.throttle.closed) return;
    replaced = std::move(shared.throttle.job);
    shared.throttle.job.emplace(std::move(job));
  }
  shared.throttle.cv.notify_one();
}

void post_viewer_job(ViewerWorkerSlot& slot, const std::atomic<std::uint64_t>& generation, PlaneViewJob job) {
  std::optional<std::optional<PlaneViewJob>> replaced;
  {
    std::scoped_lock lock(slot.mutex);
    // The throttle may have taken the job just before the generation moved on; the check keeps
    // such a job from displacing a newer entry.
    if (slot.closed || job.generation != generation.load()) return;
    replaced = std::move(slot.entry);
    slot.entry.emplace(std::move(job));
  }
  slot.cv.notify_one();
}

// A waiting job is displaced as well, because whatever made the caches useless made that job
// obsolete too.
void flush_viewer_worker(ViewerWorkerSlot& slot) {
  std::optional<std::optional<PlaneViewJob>> replaced;
  {
    std::scoped_lock lock(slot.mutex);
    if (slot.closed) return;
    replaced = std::move(slot.entry);
    slot.entry.emplace(std::nullopt);
  }
  slot.cv.notify_one();
}

// Setting `closed` under the mutex ensures that the worker either sees it before it waits or is
// woken by the notification.
void close_worker_slot(ViewerWorkerSlot& slot) {
  std::optional<std::optional<PlaneViewJob>> dropped;
  {
    std::scoped_lock lock(slot.mutex);
    slot.closed = true;
    dropped = std::move(slot.entry);
    slot.entry.reset();
  }
  slot.cv.notify_all();
}

// Passes jobs on with at least `viewer_job_spacing` between them. For a spacing S and jobs posted
// at 0, S/4 and S/2, the first leaves at once, the second is replaced by the third, and the third
// leaves at S.
void viewer_navigation_throttle(const std::shared_ptr<ViewerShared>& shared) {
  ViewerThrottleSlot& slot = shared->throttle;
  for (;;) {
    std::optional<PlaneViewJob> job;
    {
      std::unique_lock lock(slot.mutex);
      for (;;) {
        if (slot.closed) return;
        if (!slot.job) {
          slot.cv.wait(lock);
          continue;
        }
        const Clock::time_point now = Clock::now();
        if (slot.last_dispatch && now - *slot.last_dispatch < viewer_job_spacing) {
          // After the wait the loop starts over, since the slot may have been closed, emptied or
          // given a newer job meanwhile.
          slot.cv.wait_until(lock, *slot.last_dispatch + viewer_job_spacing);
          continue;
        }
        slot.last_dispatch = now;
        job = std::move(slot.job);
        slot.job.reset();
        break;
      }
    }
    // The preview goes first because it copies the job; the next line moves the original away.
    if (job->preview) post_viewer_job(shared->preview, shared->generation, preview_copy(*job));
    post_viewer_job(shared->detail, shared->generation, std::move(*job));
  }
}

void present_viewer_results(const std::shared_ptr<ViewerShared>& shared);

// Stores the rendered copy unless a result that must win is already waiting, then wakes the UI once.
void publish_viewer_result(const std::shared_ptr<ViewerShared>& shared, PlaneViewJob job,
                           ViewerPlanesOutcome outcome) {
  if (job.generation != shared->generation.load()) return;
  {
    std::scoped_lock lock(shared->result_mutex);
    const std::optional<ViewerResult>& held = shared->result;
    // The first request has the keys 8 for the preview, 10 and 11 for single detail panes and 12
    // for the complete detail. A higher key replaces a lower one. The last clause also lets
    // preview 8 replace a waiting 10 or 11, since 8^10 and 8^11 are at most 7, but not the
    // complete 12, whose `detail_flag` is 1.
    const bool store =
        !held || held->job.generation < job.generation ||
        (held->job.generation == job.generation && held->job.key <= job.key) ||
        (job.preview_flag == 1 && (held->job.key ^ job.key) <= 7 && held->job.detail_flag == 0);
    if (!store) return;
    shared->result = ViewerResult{std::move(job), std::move(outcome)};
  }
  // If a presentation is already on its way it will pick up this result, so no second one is
  // posted.
  if (shared->wake.exchange(true)) return;
  const std::weak_ptr<ViewerShared> weak = shared;
  const bool posted = post_to_ui([weak] {
    if (const auto parts = weak.lock()) present_viewer_results(parts);
  });
  if (!posted) {
    // Without a posted call nobody would clear `wake`, and later results would wait for good. The
    // stored result is released too.
    shared->wake.store(false);
    std::scoped_lock lock(shared->result_mutex);
    shared->result.reset();
  }
}

void viewer_volume_worker(const std::shared_ptr<ViewerShared>& shared, ViewerWorkerSlot& slot) {
  // The caches belong to this thread alone and need no lock. They last from job to job until a
  // flush arrives.
  PaneCaches caches;
  for (;;) {
    std::optional<PlaneViewJob> job;
    {
      std::unique_lock lock(slot.mutex);
      slot.cv.wait(lock, [&] { return slot.closed || slot.entry.has_value(); });
      if (slot.closed) return;
      job = std::move(*slot.entry);
      slot.entry.reset();
    }
    if (!job) {
      caches = {};
      continue;
    }
    // A preview or a single plane is rendered in one pass. The detail of all three planes takes
    // three: XY alone, XZ alone, then the whole set, so the first panes can appear before the last
    // is ready.
    const bool single = job->preview_flag == 1 || job->axis != all_planes_axis;
    for (int d = single ? 2 : 0; d < 3; ++d) {
      PlaneViewJob copy = *job;
      PaneRequests requests;
      if (single) {
        requests = (job->preview_flag == 1 && job->preview) ? job->preview->requests : job->detail;
      } else if (d < 2) {
        // For a job with key 20 the passes carry 18, 19 and 20, so each supersedes the one before.
        // `detail_flag` 0 marks the first two as incomplete.
        copy.key = job->key + static_cast<std::uint64_t>(d) - 2;
        copy.detail_flag = 0;
        requests[static_cast<std::size_t>(d)] = job->detail[static_cast<std::size_t>(d)];
      } else {
        requests = job->detail;
      }
      ViewerPlanesOutcome outcome =
          render_viewer_planes(caches, requests, shared->generation, job->generation);
      // A newer generation has voided the job, so its remaining passes are skipped. A failure, in
      // contrast, is published, so that the user sees the message.
      if (std::holds_alternative<ViewerPlanesStale>(outcome)) break;
      publish_viewer_result(shared, std::move(copy), std::move(outcome));
    }
  }
}

// The window's crosshair, channel and frame as 0-based indices of the source.
struct ClampedPosition {
  std::uint64_t c = 0, z = 0, t = 0;
};

// Level 0 reads as "XZ · Original", level 2 as "XZ · Level 2". The property is written just when
// its text changes.
void set_plane_detail_hint(ui::AppWindow& window, std::uint8_t axis, std::uint64_t level) {
  const char* label = axis == 0 ? "XY" : axis == 1 ? "XZ" : "YZ";
  const std::string text =
      level == 0 ? fmt::format("{} · Original", label) : fmt::format("{} · Level {}", label, level);
  if (window.view_detail_hint() != to_qstring(text)) window.set_view_detail_hint(to_qstring(text));
}

// Panes without a request are left out: XY at level 0 and YZ at level 2 give "XY Original · YZ
// Level 2".
std::string plane_level_labels(const PaneRequests& requests) {
  std::string out;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!requests[i]) continue;
    const char* label = i == 0 ? "XY" : i == 1 ? "XZ" : "YZ";
    const std::string detail =
        requests[i]->level == 0 ? std::string("Original") : fmt::format("Level {}", requests[i]->level);
    if (!out.empty()) out += " · ";
    out += fmt::format("{} {}", label, detail);
  }
  return out;
}

// Keeps the ratio positive and finite for the layout: infinity ends at 10000, zero and negative
// values at 0.0001.
float clamp_ratio(double r) {
  if (!(r >= 0.0001)) return 0.0001F;  // NaN too
  return static_cast<float>(std::min(r, 10000.0));
}

// Writes the position that was rendered, which may lag behind the window's crosshair during a
// drag. The scales are physical width over height: 512 columns at 0.5 over 64 slices at 2 give
// 256/128 = 2 for XZ. The half added to an index points at the voxel's centre, so index 0 of 4
// becomes 0.125.
void write_crosshair_and_aspect(ui::AppWindow& window, const PlaneViewSource& source,
                                const SampleSpacing& spacing) {
  const core::Hyperstack& stack = *source.stack;
  const double w = static_cast<double>(stack.width()), h = static_cast<double>(stack.height()),
               z = static_cast<double>(stack.slices());
  window.set_plane_view_scale_xy(clamp_ratio((spacing.sx * w) / (spacing.sy * h)));
  window.set_plane_view_scale_xz(clamp_ratio((spacing.sx * w) / (spacing.sz * z)));
  window.set_plane_view_scale_yz(clamp_ratio((spacing.sy * h) / (spacing.sz * z)));
  window.set_plane_view_shown_x(static_cast<int>(source.x + 1));
  window.set_plane_view_shown_y(static_cast<int>(source.y + 1));
  window.set_plane_view_shown_z(static_cast<int>(source.z + 1));
  window.set_plane_view_value_1((static_cast<float>(source.x) + 0.5F) / static_cast<float>(stack.width()));
  window.set_plane_view_value_2((static_cast<float>(source.y) + 0.5F) / static_cast<float>(stack.height()));
  window.set_plane_view_value_3((static_cast<float>(source.z) + 0.5F) / static_cast<float>(stack.slices()));
}

// The extents (horizontal, vertical) of pane `axis` of `stack`.
std::array<std::uint64_t, 2> pane_extents(const core::Hyperstack& stack, std::size_t axis) {
  if (axis == 0) return {stack.width(), stack.height()};
  if (axis == 1) return {stack.width(), stack.slices()};
  return {stack.height(), stack.slices()};
}

void set_pane_image(ui::AppWindow& window, std::size_t pane, const QImage& image) {
  if (pane == 0) window.set_plane_image_xy(image);
  if (pane == 1) window.set_plane_image_xz(image);
  if (pane == 2) window.set_plane_image_yz(image);
}
void set_pane_image_geometry(ui::AppWindow& window, std::size_t pane, const PlaneViewGeometry& g) {
  if (pane == 0) window.set_plane_image_geometry_xy(geometry_to_list(g));
  if (pane == 1) window.set_plane_image_geometry_xz(geometry_to_list(g));
  if (pane == 2) window.set_plane_image_geometry_yz(geometry_to_list(g));
}
void set_pane_overlay(ui::AppWindow& window, std::size_t pane, const QImage& image) {
  if (pane == 0) window.set_plane_overlay_xy(image);
  if (pane == 1) window.set_plane_overlay_xz(image);
  if (pane == 2) window.set_plane_overlay_yz(image);
}
void set_pane_overlay_geometry(ui::AppWindow& window, std::size_t pane, const PlaneViewGeometry& g) {
  if (pane == 0) window.set_plane_overlay_geometry_xy(geometry_to_list(g));
  if (pane == 1) window.set_plane_overlay_geometry_xz(geometry_to_list(g));
  if (pane == 2) window.set_plane_overlay_geometry_yz(geometry_to_list(g));
}

// Empties just the overlays; the plane images beneath them stay visible.
void clear_detail_layers(ui::AppWindow& window) {
  for (std::size_t i = 0; i < 3; ++i) set_pane_overlay(window, i, QImage());
}

// Fills the lower layer, `frame_image` or the plane images, while detail goes into the layer
// above. A preview arriving after its detail therefore does not cover it.
void present_preview_planes(ViewerShared& shared, ui::AppWindow& window, const PlaneViewSource& source,
                            const std::array<RgbaImage, 3>& images, const PaneRequests& requests) {
  const std::shared_ptr<ui::AppWindow> strong = shared.window.lock();
  if (shared.kind == PlaneViewerKind::Resliced) {
    const std::uint8_t a = selected_axis_of(strong);
    if (a == all_planes_axis) return;
    apply_resliced_geometry(window, source, a);
    const std::size_t pane = a == 1 ? 1 : 2;
    if (images[pane].pixels && requests[pane]) {
      const core::Hyperstack& stack = *source.stack;
      const double n_h = static_cast<double>(a == 1 ? stack.width() : stack.height());
      const double n_v = static_cast<double>(stack.slices());
      const PlaneViewGeometry& p = requests[pane]->placement;
      // The placement holds fractions of the section: x 0.25 on 512 columns starts the frame at
      // column 128.
      window.set_frame_origin_x(static_cast<float>(p.x * n_h));
      window.set_frame_origin_y(static_cast<float>(p.y * n_v));
      window.set_frame_extent_x(static_cast<float>(n_h * p.width));
      window.set_frame_extent_y(static_cast<float>(n_v * p.height));
      window.set_frame_image(to_qimage(images[pane]));
      // In a resliced view the index runs along the axis across the section: y for XZ, x for YZ.
      // Comparing it with `viewer_z_index`, the plane asked for, tells whether the shown plane
      // still lags.
      window.set_z_index(static_cast<int>(a == 1 ? source.y : source.x));
      window.set_channel_index(static_cast<int>(source.c));
      window.set_t_index(static_cast<int>(source.t));
      window.set_viewer_z_differs(window.viewer_z_index() != window.z_index());
      window.set_view_detail_label(QString());
      // Once a detail frame covers the preview, the hint belongs to that frame's level and is left
      // alone.
      if (window.secondary_frame_image().width() == 0)
        set_plane_detail_hint(window, a, requests[pane]->level);
    }
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!images[i].pixels || !requests[i]) continue;
      set_pane_image_geometry(window, i, requests[i]->placement);
      set_pane_image(window, i, to_qimage(images[i]));
    }
  }
  const SampleSpacing spacing = spacing_text(source.calibration);
  write_crosshair_and_aspect(window, source, spacing);
  window.set_plane_view_message(to_qstring(spacing.text));
  window.set_plane_view_live(true);
  window.set_plane_view_status(QStringLiteral("Memory preview"));
}

void present_detail_planes(ViewerShared& shared, ui::AppWindow& window, const PlaneViewJob& job,
                           const std::array<RgbaImage, 3>& images) {
  const PlaneViewSource& source = job.source;
  const core::Hyperstack& stack = *source.stack;
  const SampleSpacing spacing = spacing_text(source.calibration);
  window.set_plane_view_message(to_qstring(spacing.text));
  const bool resliced = shared.kind == PlaneViewerKind::Resliced;
  const std::uint8_t a = selected_axis_of(shared.window.lock());
  const bool resliced_shown = resliced && a != all_planes_axis;
  if (resliced_shown) {
    apply_resliced_geometry(window, source, a);
    const std::size_t pane = a == 1 ? 1 : 2;
    if (images[pane].pixels) {
      // A provisional extent from the visible region, or the whole section without one. The loop
      // at the end replaces it with the placement of the rendered rectangle.
      if (job.region) {
        window.set_secondary_frame_origin_x(static_cast<float>((*job.region)[0]));
        window.set_secondary_frame_origin_y(static_cast<float>((*job.region)[1]));
        window.set_secondary_frame_extent_x(static_cast<float>((*job.region)[2]));
        window.set_secondary_frame_extent_y(static_cast<float>((*job.region)[3]));
      } else {
        window.set_secondary_frame_origin_x(0);
        window.set_secondary_frame_origin_y(0);
        window.set_secondary_frame_extent_x(static_cast<float>(window.image_width()));
        window.set_secondary_frame_extent_y(static_cast<float>(window.image_height()));
      }
      window.set_secondary_frame_image(to_qimage(images[pane]));
      window.set_view_detail_label(QString());
      window.set_z_index(static_cast<int>(a == 1 ? source.y : source.x));
      window.set_channel_index(static_cast<int>(source.c));
      window.set_t_index(static_cast<int>(source.t));
      window.set_viewer_z_differs(window.viewer_z_index() != window.z_index());
      // Emitted after the indices are written, so that a listener reading them gets the new
      // position.
      window.emit_view_position();
    }
  }
  if (!resliced || resliced_shown)
    for (std::size_t i = 0; i < 3; ++i)
      if (images[i].pixels) set_pane_overlay(window, i, to_qimage(images[i]));
  write_crosshair_and_aspect(window, source, spacing);
  window.set_plane_view_live(true);
  const bool composite = stack.channels() >= 2 && source.composite;
  std::string status =
      fmt::format("X {} / {}   Y {} / {}   Z {} / {} · {}", source.x + 1, stack.width(), source.y + 1,
                  stack.height(), source.z + 1, stack.slices(), composite ? "Composite" : "Single channel");
  // A partial result still carries the requests of all its panes, so listing levels for it would
  // name panes that are not drawn yet.
  if (job.detail_flag == 1) {
    const std::string labels = plane_level_labels(job.detail);
    if (!labels.empty()) status += " · " + labels;
  }
  window.set_plane_view_status(to_qstring(status));
  if (resliced && !resliced_shown) return;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!images[i].pixels || !job.detail[i]) continue;
    // The rendered rectangle can be larger than the visible part, because of its margin and the
    // rounding to a level's pixels, so the overlay is placed by the request's own fractions.
    const PlaneViewGeometry& p = job.detail[i]->placement;
    set_pane_overlay_geometry(window, i, p);
    if (resliced) {
      const auto [n_h, n_v] = pane_extents(stack, i);
      window.set_secondary_frame_origin_x(static_cast<float>(p.x * static_cast<double>(n_h)));
      window.set_secondary_frame_origin_y(static_cast<float>(p.y * static_cast<double>(n_v)));
      window.set_secondary_frame_extent_x(static_cast<float>(p.width * static_cast<double>(n_h)));
      window.set_secondary_frame_extent_y(static_cast<float>(p.height * static_cast<double>(n_v)));
      set_plane_detail_hint(window, static_cast<std::uint8_t>(i), job.detail[i]->level);
    }
  }
}

// Runs before the new images are set and removes those that no longer belong. With another source
// each pane is cleared; otherwise a pane goes when this result draws it at a new position. Moving
// z from 10 to 11 clears XY, while XZ and YZ, which lie at unchanged y and x, keep their images.
void clear_stale_plane_images(ViewerShared& shared, ui::AppWindow& window, const ShownViewerPanes& previous,
                              const PlaneViewJob& job, const std::array<bool, 3>& drawn) {
  const std::optional<std::uint8_t> axis =
      job.axis == all_planes_axis ? std::nullopt : std::optional<std::uint8_t>(job.axis);
  const bool match = shown_panes_match(previous, job.source, axis);
  const std::uint8_t selected = selected_axis_of(shared.window.lock());
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t position = pane_position(job.source, static_cast<ViewAxis>(i));
    const bool stale = !match || (drawn[i] && previous.positions[i] != position);
    if (!stale) continue;
    set_pane_overlay(window, i, QImage());
    set_pane_image(window, i, QImage());
    if (shared.kind == PlaneViewerKind::Resliced && selected == i) {
      window.set_secondary_frame_image(QImage());
      window.set_frame_image(QImage());
    }
  }
}

// Moves the source document to the position the panes show, ending the pending position once reached.
// Caller holds the state and pending-position locks.
void settle_viewer_position(AppState& state, std::optional<PendingViewerPosition>& pending,
                            std::uint64_t identity, const std::array<std::uint64_t, 3>& shown) {
  ImageEntry* entry = state.find_entry(identity);
  if (!entry) {
    pending.reset();
    return;
  }
  if (!pending) return;
  // Something else has moved or changed the document since the request, so the viewer gives up its
  // claim on the position.
  if (!viewer_position_matches_entry(*pending, *entry)) {
    pending.reset();
    return;
  }
  // Channel and frame must be the requested ones, but the slice may lag. With slice 20 requested
  // and 17 shown, the document moves to 17 and the request stays open until 20 is shown.
  if (shown[0] != pending->requested[0] || shown[2] != pending->requested[2]) return;
  entry->document.c = shown[0];
  entry->document.z = shown[1];
  entry->document.t = shown[2];
  // The position and snapshot are renewed after the viewer's own move; otherwise
  // `viewer_position_matches_entry` would take that move for somebody else's and cancel the
  // request.
  pending->entry_position = shown;
  pending->snapshot = snapshot_document(*entry);
  if (shown[1] == pending->requested[1]) pending.reset();
}

bool plane_viewer_host_shown(const ui::AppWindow& window) {
  return window.plane_viewer_active() || window.resliced_view_active();
}

// Takes the waiting result, tests it against the viewer, the order of keys and the document,
// records it as shown and then writes the window. State is read and changed under the locks, the
// window after they are released.
void present_viewer_results(const std::shared_ptr<ViewerShared>& shared) {
  std::optional<ViewerResult> taken;
  {
    std::scoped_lock lock(shared->result_mutex);
    // Cleared under the same mutex that guards the result: a worker storing one afterwards finds
    // `wake` false and posts again, so no result is stranded. The other outcome is a call that
    // finds nothing, which the check below ends.
    shared->wake.store(false);
    taken = std::move(shared->result);
    shared->result.reset();
  }
  if (!taken) return;
  ViewerResult& result = *taken;
  PlaneViewJob& job = result.job;
  const std::shared_ptr<ui::AppWindow> window = shared->window.lock();
  if (job.generation != shared->generation.load()) return;
  // The user has picked another plane since the job was sent.
  if (selected_axis_of(window) != job.axis) return;
  const std::uint64_t order = shared->presented_order.load();
  if (job.key <= order) {
    bool same = false;
    // A preview may arrive after its own detail, for example key 8 after 12, where 8^12 is 4. It
    // is still let in if the panes show the same state, since it fills the layer below.
    if (job.preview_flag == 1 && (job.key ^ order) <= 7) {
      std::scoped_lock lock(shared->shown_mutex);
      same = shared->shown && shown_panes_match(*shared->shown, job.source, shared->shown->axis) &&
             display_state_eq(shared->shown->request, job.source);
    }
    if (!same) return;
  }
  std::optional<ShownViewerPanes> previous;
  {
    std::scoped_lock lock(shared->shown_mutex);
    // Copied before the record is replaced further down, because clearing stale images needs the
    // old positions.
    previous = shared->shown;
  }
  auto* planes = std::get_if<ViewerPlanes>(&result.outcome);
  std::array<bool, 3> drawn{};
  if (planes)
    for (std::size_t i = 0; i < 3; ++i) drawn[i] = planes->images[i].pixels != nullptr;

  // Filled under the locks and applied to the window after their release.
  std::optional<NavState> nav;
  std::optional<core::ImageDocument> document;
  std::optional<std::array<std::uint64_t, 3>> released;
  {
    auto guard = shared->state->lock();
    AppState& state = *guard;
    // The state lock is held across the checks and the change of position, so the document cannot
    // move in between.
    std::scoped_lock pending_lock(shared->pending_mutex);
    if (!window || !plane_viewer_host_shown(*window)) return;
    const ImageEntry* active = state.active_entry();
    if (!active || active->identity != shared->identity) return;
    ImageEntry* entry = state.find_entry(shared->identity);
    if (!entry) return;
    std::uint64_t target_c = 0, target_t = 0;
    // The viewer's own open request decides which channel and frame are wanted. Without one the
    // document's general target does.
    const bool in_force = shared->pending && viewer_position_matches_entry(*shared->pending, *entry);
    if (in_force) {
      target_c = shared->pending->requested[0];
      target_t = shared->pending->requested[2];
    } else {
      const auto target = target_position(state, shared->identity);
      if (!target) return;
      target_c = (*target)[0];
      target_t = (*target)[2];
    }
    if (job.preview_flag == 1) {
      // The preview was made from the retained overview, so the entry must still hold the same one
      // at the same revision. An overview already freed locks to null and fails the comparison.
      if (!job.preview || job.preview->view_revision != entry->resident_revision ||
          !entry->retained_overview || !source_ref_matches_entry(*entry->retained_overview, *entry) ||
          entry->retained_overview->level_stack.lock() != job.preview->level_stack)
        return;
    }
    const core::ImageDocument& doc = entry->document;
    // A replaced stack or a change of display settings, composite mode or calibration makes the
    // images wrong for the document, whatever their position.
    if (job.source.stack != doc.stack || !channel_displays_equal(job.source.displays, doc.displays) ||
        job.source.composite != doc.composite || !calibrations_equal(job.source.calibration, doc.calibration))
      return;
    // The slice is not compared here, so while the user scrubs through z the slices in between can
    // be shown.
    if (job.source.c != target_c || job.source.t != target_t) return;
    // Without a viewer request a differing slice is accepted just while a plane request for this
    // document is pending; otherwise the job must match the document's position exactly.
    if (!in_force) {
      const bool request_belongs = state.pending_plane_request &&
                                   state.pending_plane_request->snapshot.identity == shared->identity &&
                                   request_matches_entry(*state.pending_plane_request, *entry);
      if (!request_belongs && !(doc.c == target_c && doc.z == job.source.z && doc.t == target_t)) return;
    }
    if (planes) {
      // Settling comes before the snapshot below, so that the recorded panes carry the position
      // the document has moved to.
      settle_viewer_position(state, shared->pending, shared->identity,
                             {job.source.c, job.source.z, job.source.t});
      ImageEntry* again = state.find_entry(shared->identity);
      const std::optional<std::uint8_t> axis =
          job.axis == all_planes_axis ? std::nullopt : std::optional<std::uint8_t>(job.axis);
      ShownViewerPanes record = record_shown_panes(
          previous, job.source, axis, std::make_shared<const DocumentSnapshot>(snapshot_document(*again)),
          drawn, planes);
      {
        std::scoped_lock shown_lock(shared->shown_mutex);
        shared->shown = std::move(record);
      }
      nav = navigation_state(state);
      document = again->document;
    } else if (std::holds_alternative<ViewerPlanesFailed>(result.outcome) && shared->pending &&
               shared->pending->requested ==
                   std::array<std::uint64_t, 3>{job.source.c, job.source.z, job.source.t}) {
      // The requested position itself failed to render. The request is withdrawn and the
      // document's own position kept, to be written back to the controls below.
      shared->pending.reset();
      released = std::array<std::uint64_t, 3>{doc.c, doc.z, doc.t};
    }
  }
  if (planes && previous) clear_stale_plane_images(*shared, *window, *previous, job, drawn);
  if (nav) {
    apply_navigation_state(*nav, *window);
    sync_lut_to_window(*window, &*document);
  }
  if (released) {
    window->set_cross_z(static_cast<int>((*released)[1] + 1));
    window->set_plane_view_channel(static_cast<int>((*released)[0] + 1));
    window->set_plane_view_frame(static_cast<int>((*released)[2] + 1));
  }
  std::uint64_t seen = shared->presented_order.load();
  // Raises the mark to this key and does not lower it: a preview with key 8 admitted after 12
  // leaves it at 12.
  while (seen < job.key && !shared->presented_order.compare_exchange_weak(seen, job.key)) {
  }
  // A failure brings no images, so the panes keep what they showed and the texts report the error.
  if (auto* failed = std::get_if<ViewerPlanesFailed>(&result.outcome)) {
    window->set_plane_view_status(to_qstring(fmt::format("Unable to render volume: {}", failed->text)));
    window->set_view_detail_label(to_qstring(failed->text));
    return;
  }
  if (!planes) return;
  if (job.preview_flag == 1 && job.preview)
    present_preview_planes(*shared, *window, job.source, planes->images, job.preview->requests);
  else
    present_detail_planes(*shared, *window, job, planes->images);
  window->set_view_detail_label(QString());
  // Playback waits for a complete detail frame; previews and single panes do not count as a frame
  // shown.
  if (job.preview_flag == 0 && job.detail_flag == 1)
    if (const auto playback = playback_of(shared->cells.lock())) playback_frame_presented(*playback);
}

// Ends the work for a document that is closed or has become flat, but keeps the panel open to show
// the message. Unlike `drop_plane_viewer` it leaves the threads waiting and flushes their caches.
// `source_lost` stops the refresh tick from asking again.
void plane_viewer_source_lost(PlaneViewerSession& viewer, const char* message) {
  ViewerShared& shared = *viewer.shared;
  shared.generation.fetch_add(1);
  discard_throttle_job(shared);
  {
    std::scoped_lock lock(shared.pending_mutex);
    shared.pending.reset();
  }
  if (const auto window = shared.window.lock()) {
    window->set_plane_view_ready(false);
    window->set_plane_view_live(false);
    clear_detail_layers(*window);
    window->set_plane_view_status(to_qstring(message));
  }
  viewer.source_lost = true;
  viewer.last.reset();
  {
    std::scoped_lock lock(shared.shown_mutex);
    shared.shown.reset();
  }
  flush_viewer_worker(shared.detail);
  flush_viewer_worker(shared.preview);
}

// The view geometry of pane `i` as the window holds it.
PlaneViewGeometry window_geometry(const ui::AppWindow& window, std::size_t i) {
  const QList<qreal> values = i == 0   ? window.plane_view_geometry_xy()
                              : i == 1 ? window.plane_view_geometry_xz()
                                       : window.plane_view_geometry_yz();
  return geometry_from_list(values, default_view_geometry);
}

// Limits the value before the cast, because converting a double outside the integer's range is
// undefined. In 0 to 10, 3.7 gives 3, 12 gives 10, and NaN fails the first comparison and gives 0.
std::uint64_t floor_index(double v, std::uint64_t lo, std::uint64_t hi) {
  if (!(v > static_cast<double>(lo))) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Lowers the key by 4, for example from 20 to 16. That ranks the preview below its request's
// partial results 18 and 19 but keeps it in the same group of eight.
PlaneViewJob preview_copy(const PlaneViewJob& job) {
  PlaneViewJob copy = job;
  copy.preview_flag = 1;
  copy.key = job.key >= 4 ? job.key - 4 : 0;
  return copy;
}

// True while the document still stands where the viewer last left it. `entry_position` is that
// place and `requested` the goal; a move by another control breaks the match, and the request is
// then dropped.
bool viewer_position_matches_entry(const PendingViewerPosition& pending, const ImageEntry& entry) {
  const core::ImageDocument& doc = entry.document;
  return snapshot_matches_entry(pending.snapshot, entry) && pending.snapshot.document.stack == doc.stack &&
         pending.entry_position == std::array<std::uint64_t, 3>{doc.c, doc.z, doc.t};
}

// Uses the calibration completely or not at all: one spacing that is not finite and positive, or a
// blank or pixel unit, gives 1, 1, 1. Callers may therefore divide by the three numbers.
SampleSpacing spacing_text(const std::optional<core::Calibration>& calibration) {
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  if (calibration && usable(calibration->pixel_width) && usable(calibration->pixel_height) &&
      usable(calibration->z_spacing)) {
    const std::string& unit = calibration->unit;
    const auto first = unit.find_first_not_of(" \t\r\n");
    const bool blank = first == std::string::npos;
    if (!blank && unit != "px" && unit != "pixel" && unit != "pixels")
      return {calibration->pixel_width, calibration->pixel_height, calibration->z_spacing,
              fmt::format("XYZ spacing: {} × {} × {} {} · From image calibration",
                          ij::io::shortest_decimal(calibration->pixel_width),
                          ij::io::shortest_decimal(calibration->pixel_height),
                          ij::io::shortest_decimal(calibration->z_spacing), unit)};
  }
  return {1, 1, 1, "Uncalibrated: 1 × 1 × 1 voxel spacing · Set Image Properties for physical proportions"};
}

// Returns how many base pixels one level pixel spans on each axis. A width of 1001 against 251
// gives about 3.988, since level sizes are rounded; pixel widths of 0.5 and 2 in the same unit
// give exactly 4 and take precedence. Each axis falls back to the size ratio by itself, and a
// level that cannot be used gives 1, 1, 1.
std::array<double, 3> level_scale_factors(const core::ImageDocument& document, const core::Hyperstack& stack,
                                          std::uint64_t level) {
  if (level == 0 || !document.pyramid || level >= document.pyramid->levels.size()) return {1, 1, 1};
  const core::ZarrPyramidLevel& lv = document.pyramid->levels[level];
  if (!lv.stack) return {1, 1, 1};
  std::array<double, 3> f{static_cast<double>(stack.width()) / static_cast<double>(lv.stack->width()),
                          static_cast<double>(stack.height()) / static_cast<double>(lv.stack->height()),
                          static_cast<double>(stack.slices()) / static_cast<double>(lv.stack->slices())};
  const std::optional<core::Calibration>& c0 = document.pyramid->levels[0].calibration;
  const std::optional<core::Calibration>& cl = lv.calibration;
  if (c0 && cl && c0->unit == cl->unit) {
    const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
    if (usable(c0->pixel_width) && usable(cl->pixel_width)) f[0] = cl->pixel_width / c0->pixel_width;
    if (usable(c0->pixel_height) && usable(cl->pixel_height)) f[1] = cl->pixel_height / c0->pixel_height;
    if (usable(c0->z_spacing) && usable(cl->z_spacing)) f[2] = cl->z_spacing / c0->z_spacing;
  }
  return f;
}

// Builds one pane's request at a level: moves the crosshair to that level's pixels, picks the
// rectangle to render and notes where it lies as fractions of the full section. Returns nothing
// for a level without a stack, a plane outside it or an empty rectangle.
std::optional<ViewerPlaneRequest> build_plane_request(const ImageEntry& entry, const PlaneViewSource& source,
                                                      ViewAxis axis, std::uint64_t level,
                                                      const PlaneViewGeometry& geometry, bool whole) {
  const core::ImageDocument& doc = entry.document;
  ViewerPlaneRequest request;
  request.source = source;
  request.level = level;
  if (level > 0) {
    if (!doc.pyramid || level >= doc.pyramid->levels.size() || !doc.pyramid->levels[level].stack)
      return std::nullopt;
    const core::ZarrPyramidLevel& lv = doc.pyramid->levels[level];
    request.source.calibration = lv.calibration;
    request.source.stack = lv.stack;
    // If the retained overview is of this level and entry and still alive, its stack object is
    // used in place of the pyramid's.
    if (entry.retained_overview && entry.retained_overview->level == level &&
        source_ref_matches_entry(*entry.retained_overview, entry))
      if (auto held = entry.retained_overview->level_stack.lock()) request.source.stack = std::move(held);
  }
  const std::array<double, 3> f = level_scale_factors(doc, *source.stack, level);
  const core::Hyperstack& lstack = *request.source.stack;
  const auto at_level = [](std::uint64_t v, double factor) {
    // Maps the pixel's centre: with factor 4 the base pixels 8 to 11 all land on level pixel 2, as
    // 8.5/4 and 11.5/4 both round down to 2. The bounds below keep the cast in range.
    const double l = std::floor((static_cast<double>(v) + 0.5) / factor);
    if (!(l > 0)) return std::uint64_t{0};
    if (l >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(l);
  };
  request.source.x = at_level(source.x, f[0]);
  request.source.y = at_level(source.y, f[1]);
  request.source.z = at_level(source.z, f[2]);
  const std::size_t i = static_cast<std::size_t>(axis);
  // A rounded level size can leave the last base plane without a counterpart: slice 8 of 9 with
  // factor 2 maps to 4, which a level of four slices does not have.
  if ((i == 0 && request.source.z >= lstack.slices()) || (i == 1 && request.source.y >= lstack.height()) ||
      (i == 2 && request.source.x >= lstack.width()))
    return std::nullopt;
  const std::array<std::uint64_t, 2> base = pane_extents(*source.stack, i);
  const std::array<std::uint64_t, 2> ext = pane_extents(lstack, i);
  const std::array<double, 2> factor = i == 0   ? std::array<double, 2>{f[0], f[1]}
                                       : i == 1 ? std::array<double, 2>{f[0], f[2]}
                                                : std::array<double, 2>{f[1], f[2]};
  const std::array<double, 2> start{geometry.x, geometry.y};
  const std::array<double, 2> extent{geometry.width, geometry.height};
  const std::array<double, 2> view{geometry.view_width, geometry.view_height};
  std::array<std::uint64_t, 2> first{}, end{};
  for (std::size_t d = 0; d < 2; ++d) {
    if (whole) {
      first[d] = 0;
      end[d] = ext[d];
    } else {
      // Adds 16 view pixels on each side, so a small pan does not uncover an empty edge. A view
      // 800 wide showing half the section gets a margin of 0.01; from 0.25 on a base of 1000 that
      // covers about 240 to 760, or 120 to 380 at factor 2.
      const double m = 16.0 / std::max(view[d], 1.0) * extent[d];
      const double b = static_cast<double>(base[d]);
      first[d] = floor_index(std::floor(std::max(start[d] - m, 0.0) * b / factor[d]), 0, ext[d]);
      end[d] = floor_index(std::ceil(std::min(start[d] + extent[d] + m, 1.0) * b / factor[d]), 0, ext[d]);
    }
    if (first[d] >= end[d]) return std::nullopt;
  }
  request.rect = {first[0], first[1], end[0] - first[0], end[1] - first[1]};
  const auto frac = [&](std::uint64_t v, std::size_t d) {
    // Converts level pixels back to fractions of the base section. With a rounded level size the
    // end can lie slightly past 1: 251 pixels at factor 4 over 1001 give about 1.003.
    return static_cast<float>(static_cast<double>(v) * factor[d] / static_cast<double>(base[d]));
  };
  // The order is height, view height, view width, x, y, width. A placement has no view of its own,
  // so those two are 0.
  request.placement = {frac(request.rect.h, 1), 0, 0, frac(first[0], 0), frac(first[1], 1),
                       frac(request.rect.w, 0)};
  return request;
}

std::uint64_t automatic_plane_level(const core::ImageDocument& document, ViewAxis axis,
                                    const PlaneViewGeometry& geometry, double scale) {
  if (!document.pyramid || document.pyramid->levels.size() < 2) return 0;
  const core::Hyperstack& stack = *document.stack;
  const std::size_t i = static_cast<std::size_t>(axis);
  const std::array<std::uint64_t, 2> e = pane_extents(stack, i);
  const double r = std::max(scale, 1.0);
  // The number of base pixels that fall on one device pixel, at least 1. A whole section of 4000
  // pixels in a view of 500 at scale 2 gives 4, so a level with factor 4 still resolves each
  // device pixel and one with factor 8 does not.
  const double need_h = std::max(geometry.width * static_cast<double>(e[0]) /
                                     (std::max(static_cast<double>(geometry.view_width), 1.0) * r),
                                 1.0);
  const double need_v = std::max(geometry.height * static_cast<double>(e[1]) /
                                     (std::max(static_cast<double>(geometry.view_height), 1.0) * r),
                                 1.0);
  // Starts at the coarsest level and takes the first that is fine enough in both directions. The
  // slight tolerance keeps a factor that equals the need from failing through rounding.
  for (std::uint64_t level = document.pyramid->levels.size() - 1; level >= 1; --level) {
    const std::array<double, 3> f = level_scale_factors(document, stack, level);
    const double fh = i == 2 ? f[1] : f[0];
    const double fv = i == 0 ? f[1] : f[2];
    if (fh <= need_h * 1.000001 && fv <= need_v * 1.000001) return level;
  }
  return 0;
}

// The list has the member order of the struct, with height first, and `geometry_to_list` writes
// the same order. A list of another length counts as not set.
PlaneViewGeometry geometry_from_list(const QList<qreal>& values, const PlaneViewGeometry& fallback) {
  if (values.size() != 6) return fallback;
  return {static_cast<float>(values[0]), static_cast<float>(values[1]), static_cast<float>(values[2]),
          static_cast<float>(values[3]), static_cast<float>(values[4]), static_cast<float>(values[5])};
}

// Replaces what is not finite by the whole section, origin 0 and extent 1, and keeps view sizes at
// 1 or more, because they are used as divisors.
PlaneViewGeometry usable_view_geometry(const PlaneViewGeometry& g) noexcept {
  const auto fraction = [](float v, float fallback) {
    return std::isfinite(v) ? std::clamp(v, 0.0F, 1.0F) : fallback;
  };
  const auto pixels = [](float v) { return std::isfinite(v) ? std::max(v, 1.0F) : 1.0F; };
  return {fraction(g.height, 1.0F), pixels(g.view_height), pixels(g.view_width),
          fraction(g.x, 0.0F),      fraction(g.y, 0.0F),   fraction(g.width, 1.0F)};
}

QList<qreal> geometry_to_list(const PlaneViewGeometry& g) {
  return {g.height, g.view_height, g.view_width, g.x, g.y, g.width};
}

std::uint8_t selected_plane_axis(const PlaneViewerSession& viewer) {
  return selected_axis_of(viewer.shared->window.lock());
}

PlaneViewerKind plane_viewer_kind(const PlaneViewerSession& viewer) noexcept { return viewer.shared->kind; }
std::uint64_t plane_viewer_source(const PlaneViewerSession& viewer) noexcept {
  return viewer.shared->identity;
}
std::shared_ptr<ui::AppWindow> plane_viewer_window(const PlaneViewerSession& viewer) {
  return viewer.shared->window.lock();
}

// Makes the canvas treat the section as an image. A stack of 512 × 256 with 40 slices becomes 512
// × 40 with 256 planes for XZ and 256 × 40 with 512 planes for YZ. The zoom is slice spacing over
// pixel spacing: 2 over 0.5 draws a row four times as tall as a column is wide.
void apply_resliced_geometry(ui::AppWindow& window, const PlaneViewSource& source, std::uint8_t axis) {
  if (axis != 1 && axis != 2) return;
  const core::Hyperstack& stack = *source.stack;
  const SampleSpacing s = spacing_text(source.calibration);
  const bool xz = axis == 1;
  window.set_resliced_axis(xz ? 1 : 2);
  window.set_alternate_view_zoom(clamp_ratio(xz ? s.sz / s.sx : s.sz / s.sy));
  window.set_view_mode_label(xz ? QStringLiteral("Y") : QStringLiteral("X"));
  window.set_image_width(static_cast<int>(xz ? stack.width() : stack.height()));
  window.set_image_height(static_cast<int>(stack.slices()));
  window.set_image_depth(static_cast<int>(xz ? stack.height() : stack.width()));
  // Taken from the window's crosshair, the plane asked for, and not from `source`; the crosshair
  // counts from 1, the index from 0.
  window.set_viewer_z_index(xz ? window.cross_y() - 1 : window.cross_x() - 1);
  window.set_channel_count(static_cast<int>(stack.channels()));
  window.set_time_frame_count(static_cast<int>(stack.frames()));
}

std::expected<SharedPlaneViewer, std::string> create_plane_viewer(
    const std::shared_ptr<ui::AppWindow>& window, const AppContext& context, std::uint8_t axis,
    PlaneViewerKind kind) {
  std::uint64_t identity = 0;
  std::array<std::uint64_t, 5> dims{};  // W, H, C, Z, T
  {
    auto guard = context.state->lock();
    const ImageEntry* entry = guard->active_entry();
    if (!entry) return std::unexpected(std::string("Image dimensions exceed the plane viewer limit."));
    const core::Hyperstack& stack = *entry->document.stack;
    identity = entry->identity;
    dims = {stack.width(), stack.height(), stack.channels(), stack.slices(), stack.frames()};
  }
  // Checked before the first write to the window, so a refusal leaves it unchanged and the casts
  // below stay in range.
  for (const std::uint64_t d : dims)
    if (d > max_viewer_dimension)
      return std::unexpected(std::string("Image dimensions exceed the plane viewer limit."));
  if (kind == PlaneViewerKind::Resliced) reset_view_images(*window);
  window->set_plane_view_has_axis(axis != all_planes_axis);
  window->set_plane_view_axis(axis == all_planes_axis ? 0 : axis);
  window->set_plane_view_width(static_cast<int>(dims[0]));
  window->set_plane_view_height(static_cast<int>(dims[1]));
  window->set_plane_view_depth(static_cast<int>(dims[3]));
  window->set_plane_view_channels(static_cast<int>(dims[2]));
  window->set_plane_view_frames(static_cast<int>(dims[4]));
  // The centre as a start; a caller with a remembered position writes it after this function
  // returns.
  window->set_cross_x(static_cast<int>(dims[0] / 2 + 1));
  window->set_cross_y(static_cast<int>(dims[1] / 2 + 1));
  window->set_plane_view_live(false);
  window->set_plane_view_ready(false);
  clear_detail_layers(*window);
  for (std::size_t i = 0; i < 3; ++i) set_pane_image(*window, i, QImage());

  auto shared = std::make_shared<ViewerShared>();
  shared->kind = kind;
  shared->window = window;
  shared->state = context.state;
  shared->cells = context.cells;
  shared->identity = identity;
  // Each detached thread holds its own reference to the shared part, so that part lives until the
  // last of them returns. They end when `drop_plane_viewer` closes their mailboxes; nobody waits
  // for them.
  std::thread([shared] { viewer_navigation_throttle(shared); }).detach();
  std::thread([shared] { viewer_volume_worker(shared, shared->detail); }).detach();
  std::thread([shared] { viewer_volume_worker(shared, shared->preview); }).detach();

  auto viewer = std::make_shared<PlaneViewerSession>();
  viewer->shared = std::move(shared);
  viewer->context = context;
  request_plane_views(*viewer);
  // Results are refused while neither flag is set. They are presented by a call posted to this
  // thread, which runs after these lines.
  window->set_plane_viewer_active(kind == PlaneViewerKind::Panel);
  window->set_resliced_view_active(kind == PlaneViewerKind::Resliced);
  return viewer;
}

// The generation is raised first, so a render in progress turns stale, and then the three
// mailboxes are closed. The threads are not joined: the UI does not wait for a render that is
// still running.
void drop_plane_viewer(PlaneViewerSession& viewer) {
  if (!viewer.shared) return;
  ViewerShared& shared = *viewer.shared;
  shared.generation.fetch_add(1);
  discard_throttle_job(shared);
  close_worker_slot(shared.detail);
  close_worker_slot(shared.preview);
  {
    std::scoped_lock lock(shared.throttle.mutex);
    shared.throttle.closed = true;
  }
  shared.throttle.cv.notify_all();
  if (const auto window = shared.window.lock()) {
    window->set_plane_viewer_active(false);
    window->set_resliced_view_active(false);
  }
  viewer.dropped = true;
  viewer.shared.reset();
}

void forget_last_plane_request(PlaneViewerSession& viewer) { viewer.last.reset(); }

// When the window has gone, voids the outstanding work and marks the source as lost, so that later
// ticks return at once.
void plane_viewer_tick(PlaneViewerSession& viewer) {
  if (!viewer.shared || viewer.source_lost) return;
  if (viewer.shared->window.lock()) {
    request_plane_views(viewer);
    return;
  }
  viewer.shared->generation.fetch_add(1);
  viewer.source_lost = true;
}

// Compares the window and the document with the last request and posts a job when something
// differs. The refresh tick calls it again and again, so an unchanged call has to end early. The
// state is locked twice, for the position and for the levels, with the window written in between
// without it.
void request_plane_views(PlaneViewerSession& viewer) {
  if (!viewer.shared) return;
  ViewerShared& shared = *viewer.shared;
  const std::shared_ptr<ui::AppWindow> window = shared.window.lock();
  if (!window) return;
  // 1.-3. The position from the window's crosshair and the pending or target position of the document.
  const int cross_x = window->cross_x(), cross_y = window->cross_y();
  PlaneViewSource source;
  std::string title;
  std::array<std::uint64_t, 5> dims{};  // W, H, C, Z, T
  bool closed = false;
  {
    auto guard = shared.state->lock();
    AppState& state = *guard;
    ImageEntry* entry = state.find_entry(shared.identity);
    closed = entry == nullptr;
    if (!closed) {
      std::array<std::uint64_t, 3> position{};
      {
        std::scoped_lock lock(shared.pending_mutex);
        // The document was moved by something else, so the viewer's old goal no longer counts and
        // the general target is followed.
        if (shared.pending && !viewer_position_matches_entry(*shared.pending, *entry)) shared.pending.reset();
        if (shared.pending) {
          position = shared.pending->requested;
        } else if (const auto target = target_position(state, shared.identity)) {
          position = *target;
        }
      }
      const core::ImageDocument& doc = entry->document;
      const core::Hyperstack& stack = *doc.stack;
      dims = {stack.width(), stack.height(), stack.channels(), stack.slices(), stack.frames()};
      source.displays = doc.displays;
      source.calibration = doc.calibration;
      source.stack = doc.stack;
      source.composite = doc.composite;
      source.c = position[0];
      source.z = position[1];
      source.t = position[2];
      // Turns the 1-based crosshair into an index inside the stack: on a width of 512, 0 becomes 0
      // and 600 becomes 511.
      source.x = std::min<std::uint64_t>(dims[0] - 1, static_cast<std::uint64_t>(std::max(cross_x, 1) - 1));
      source.y = std::min<std::uint64_t>(dims[1] - 1, static_cast<std::uint64_t>(std::max(cross_y, 1) - 1));
      title = doc.display_title();
    }
  }
  if (closed) {
    plane_viewer_source_lost(viewer, "Source image closed. Open this viewer again from a Z stack.");
    return;
  }
  // 4.-5. The viewer's controls; a source without depth ends it.
  window->set_plane_view_title(to_qstring(title));
  window->set_plane_view_width(static_cast<int>(dims[0]));
  window->set_plane_view_height(static_cast<int>(dims[1]));
  window->set_plane_view_depth(static_cast<int>(dims[3]));
  window->set_plane_view_channels(static_cast<int>(dims[2]));
  window->set_plane_view_frames(static_cast<int>(dims[4]));
  // Writes the limited position back, so that the controls and the job agree.
  window->set_cross_x(static_cast<int>(source.x + 1));
  window->set_cross_y(static_cast<int>(source.y + 1));
  window->set_cross_z(static_cast<int>(source.z + 1));
  window->set_plane_view_channel(static_cast<int>(source.c + 1));
  window->set_plane_view_frame(static_cast<int>(source.t + 1));
  if (dims[3] < 2) {
    plane_viewer_source_lost(
        viewer, "Source image no longer has spatial depth. Open this viewer again from a Z stack.");
    return;
  }
  window->set_plane_view_ready(true);
  const std::uint8_t a = selected_axis_of(window);

  // 6.-8. The visible parts: read from the window, the resliced plane's computed from the canvas.
  std::array<PlaneViewGeometry, 3> geometries{};
  for (std::size_t i = 0; i < 3; ++i) geometries[i] = window_geometry(*window, i);
  std::optional<std::array<std::uint64_t, 4>> region;
  if (shared.kind == PlaneViewerKind::Resliced && a != all_planes_axis) {
    // The canvas still holds the section of another axis; its images go before the new geometry
    // would stretch them.
    if (window->resliced_axis() != (a == 1 ? 1 : 2)) reset_view_images(*window);
    apply_resliced_geometry(*window, source, a);
    {
      std::scoped_lock lock(shared.shown_mutex);
      const std::size_t pane = a == 1 ? 1 : 2;
      const std::uint64_t along = a == 1 ? source.y : source.x;
      // Marks the view as lagging until the recorded pane has reached the plane now asked for,
      // also when nothing has been shown yet.
      window->set_viewer_z_differs(!shared.shown || !shared.shown->positions[pane] ||
                                   *shared.shown->positions[pane] != along);
    }
    // The tiny lower bound keeps the divisions by the zoom from dividing by zero.
    const double s = std::max<double>(window->canvas_zoom(), 1.17549435e-38);
    const double k = std::max<double>(window->alternate_view_zoom(), 1.17549435e-38);
    // Gives the first visible pixel and the count on one axis, with a margin of 16 screen pixels.
    // For 512 pixels at zoom 2, a view of 400 and a pan of -100, it starts at (100-16)/2 = 42 and
    // ends at (400+100+16)/2 = 258, so it returns 42 and 216. `offset` is the centring of an image
    // smaller than the viewport, and at least one pixel remains.
    const auto range = [](double n, double p, double v, double e, double pan) {
      const double offset = std::max((v - p * n) * 0.5, 0.0);
      const double first = std::clamp(std::floor((-pan - offset - 16) / p), 0.0, n - 1);
      const double end = std::clamp(std::ceil((e - pan - offset + 16) / p), first + 1, n);
      return std::array<std::uint64_t, 2>{static_cast<std::uint64_t>(first),
                                          static_cast<std::uint64_t>(end - first)};
    };
    const double nw = std::max(window->image_width(), 1), nh = std::max(window->image_height(), 1);
    const auto cols =
        range(nw, s, window->viewport_width(), std::max<double>(window->canvas_width(), 1), window->pan_x());
    const auto rows = range(nh, s * k, window->viewport_height(),
                            std::max<double>(window->canvas_height(), 1), window->pan_y());
    region = std::array<std::uint64_t, 4>{cols[0], rows[0], cols[1], rows[1]};
    const double n_h = static_cast<double>(a == 1 ? dims[0] : dims[1]);
    const double z = static_cast<double>(dims[3]);
    // Replaces the geometry stored for this pane, so that the level choice and the request see
    // what the canvas shows.
    geometries[a] = {static_cast<float>(static_cast<double>(rows[1]) / z),
                     std::max(window->canvas_height(), 1.0F),
                     std::max(window->canvas_width(), 1.0F),
                     static_cast<float>(static_cast<double>(cols[0]) / n_h),
                     static_cast<float>(static_cast<double>(rows[0]) / z),
                     static_cast<float>(static_cast<double>(cols[1]) / n_h)};
  } else if (a != all_planes_axis) {
    // The panel's single plane view shows its whole section and reports no visible part: what its pane
    // last showed in the orthogonal views would crop it.
    geometries[a].x = 0;
    geometries[a].y = 0;
    geometries[a].width = 1;
    geometries[a].height = 1;
  }
  for (PlaneViewGeometry& g : geometries) g = usable_view_geometry(g);
  const bool playing = window->playing();
  const QQuickWindow* quick = window->window();
  const double scale = quick ? quick->devicePixelRatio() : 1.0;

  // 9.-12. The requests at the chosen levels and the memory preview's whole planes.
  PlaneViewJob job;
  std::uint64_t level = 0, view_revision = 0;
  bool auto_detail = false;
  {
    auto guard = shared.state->lock();
    const ImageEntry* entry = guard->find_entry(shared.identity);
    // The document may have closed since the first lock was released; nothing is sent then, and
    // the next call reports it.
    if (!entry) return;
    const core::ImageDocument& doc = entry->document;
    for (std::size_t j = 0; j < 3; ++j) {
      if (a != all_planes_axis && j != a) continue;
      const auto axis = static_cast<ViewAxis>(j);
      std::uint64_t l = 0;
      // During playback the level stays 0 and no preview is made. Otherwise the level follows the
      // zoom or is the document's own.
      if (!playing)
        l = entry->auto_resolution ? automatic_plane_level(doc, axis, geometries[j], scale) : doc.level;
      job.detail[j] = build_plane_request(*entry, source, axis, l, geometries[j], false);
      // A level can lack the plane or the rectangle, so the full resolution is tried before the
      // pane is left out.
      if (!job.detail[j] && l != 0)
        job.detail[j] = build_plane_request(*entry, source, axis, 0, geometries[j], false);
    }
    if (!playing && entry->retained_overview && source_ref_matches_entry(*entry->retained_overview, *entry)) {
      // Locking the overview makes the job an owner, so the stack stays alive until the preview is
      // rendered. The planes are requested whole, which lets them fill the view beyond the detail
      // rectangle.
      if (auto level_stack = entry->retained_overview->level_stack.lock()) {
        PlaneViewJob::Preview preview;
        preview.level_stack = std::move(level_stack);
        preview.view_revision = entry->resident_revision;
        for (std::size_t j = 0; j < 3; ++j) {
          if (a != all_planes_axis && j != a) continue;
          preview.requests[j] = build_plane_request(*entry, source, static_cast<ViewAxis>(j),
                                                    entry->retained_overview->level, geometries[j], true);
        }
        job.preview = std::move(preview);
      }
    }
    level = doc.level;
    auto_detail = entry->auto_resolution;
    view_revision = entry->resident_revision;
  }

  // 13. Nothing changed: send nothing.
  const bool unchanged_settings =
      viewer.last && same_region(viewer.last->region, region) && viewer.last->geometries == geometries &&
      viewer.last->auto_detail == auto_detail && viewer.last->level == level &&
      viewer.last->view_revision == view_revision && same_plane_request(viewer.last, a, source);
  if (unchanged_settings && viewer.last->playing == playing) return;
  // Playback has ended with a message in the label. A new request would empty that label, so the
  // stop is merely noted and the message stays.
  if (unchanged_settings && !playing && viewer.last->playing &&
      window->view_detail_label().startsWith(QStringLiteral("Play stopped:"))) {
    viewer.last->playing = false;
    return;
  }
  // 14. What the new request makes obsolete.
  const bool same_volume = viewer.last && viewer.last->source && viewer.last->axis == a &&
                           viewer.last->auto_detail == auto_detail && viewer.last->level == level &&
                           viewer.last->playing == playing && same_plane_volume(*viewer.last->source, source);
  // If just the position moved, the generation stays: renders under way may finish and appear as
  // in-between frames, while the higher key of the new job ranks it above them. A changed view or
  // calibration voids them, and another volume, axis or setting also marks the view as not live.
  if (same_volume) {
    const bool same_calibration = calibrations_equal(viewer.last->source->calibration, source.calibration);
    if (!same_calibration || viewer.last->geometries != geometries) {
      shared.generation.fetch_add(1);
      discard_throttle_job(shared);
    }
    if (!same_calibration) window->set_plane_view_live(false);
  } else {
    shared.generation.fetch_add(1);
    discard_throttle_job(shared);
    window->set_plane_view_live(false);
  }
  // 15. Without a preview the preview worker drops its caches.
  if (!job.preview) {
    flush_viewer_worker(shared.preview);
    if (shared.kind == PlaneViewerKind::Resliced && a != all_planes_axis) window->set_frame_image(QImage());
  }
  // 16.-19. Remember, build and post.
  LastPlaneRequest last;
  last.region = region;
  last.geometries = geometries;
  last.level = level;
  last.auto_detail = auto_detail;
  last.playing = playing;
  last.view_revision = view_revision;
  last.source = source;
  last.axis = a;
  viewer.last = std::move(last);
  const std::uint64_t n = viewer.request_counter.fetch_add(1);
  job.region = region;
  job.source = std::move(source);
  // Read after the increments above; with an older number the new job would be dropped as stale.
  job.generation = shared.generation.load();
  // Steps of 8 give each request its own group of keys. Request 1 has 16 for the preview, 18 and
  // 19 for partial detail and 20 for the whole, equal in the bits above the lowest three, which is
  // what the tests for at most 7 rely on.
  job.key = 8 * n + 12;
  job.preview_flag = 0;
  job.detail_flag = 1;
  job.axis = a;
  window->set_plane_view_status(a == all_planes_axis ? QStringLiteral("Updating views…")
                                                     : QStringLiteral("Updating plane…"));
  window->set_view_detail_label(QString());
  post_to_throttle(shared, std::move(job));
}

// Gives a position from 1 to n: for n 10, 0.37 gives 4, and 1.0 gives 10 instead of 11. NaN gives
// 1, and a size below 1 is taken as 1. The test before the cast keeps a rounded float from leaving
// the range of `int`.
int position_from_fraction(int n, float f) noexcept {
  const int size = std::max(n, 1);
  if (std::isnan(f)) return 1;
  const float clamped = std::clamp(f, 0.0F, 1.0F);
  const float q = std::floor(static_cast<float>(size) * clamped);
  const int index = q >= 2147483647.0F ? std::numeric_limits<int>::max() : static_cast<int>(q);
  return std::min(index, size - 1) + 1;
}

// Records channel, slice and frame as the pending request. The document is not moved here; it
// follows in `settle_viewer_position` once a matching frame is shown. The crosshair's x and y are
// not stored, because `request_plane_views` reads them from the window.
void plane_position_changed(PlaneViewerSession& viewer) {
  if (!viewer.shared) return;
  ViewerShared& shared = *viewer.shared;
  const std::shared_ptr<ui::AppWindow> window = shared.window.lock();
  if (!window) return;
  const int channel = window->plane_view_channel(), slice = window->cross_z(),
            frame = window->plane_view_frame();
  {
    auto guard = shared.state->lock();
    ImageEntry* entry = guard->find_entry(shared.identity);
    if (!entry) return;
    const core::ImageDocument& doc = entry->document;
    const core::Hyperstack& stack = *doc.stack;
    const auto clamp_index = [](int v, std::uint64_t count) {
      return std::min<std::uint64_t>(count - 1, static_cast<std::uint64_t>(std::max(v, 1) - 1));
    };
    const std::array<std::uint64_t, 3> requested{clamp_index(channel, stack.channels()),
                                                 clamp_index(slice, stack.slices()),
                                                 clamp_index(frame, stack.frames())};
    std::scoped_lock lock(shared.pending_mutex);
    if (shared.pending && viewer_position_matches_entry(*shared.pending, *entry)) {
      // An open request just gets a new goal; its snapshot and starting position still describe
      // the document.
      shared.pending->requested = requested;
    } else {
      shared.pending = PendingViewerPosition{snapshot_document(*entry), {doc.c, doc.z, doc.t}, requested};
    }
  }
  request_plane_views(viewer);
}

// Values outside 0 to 2 go to the nearest end. The axis has an effect just while the window shows
// a single plane.
void select_plane_axis(PlaneViewerSession& viewer, int value) {
  const std::shared_ptr<ui::AppWindow> window = viewer.shared ? viewer.shared->window.lock() : nullptr;
  if (!window) return;
  window->set_plane_view_axis(std::clamp(value, 0, 2));
  request_plane_views(viewer);
}

// Moves the crosshair across the selected plane: z for XY, y for XZ and x for YZ, each limited to
// its own extent. With the three panes shown there is no single direction, so the call does
// nothing.
void set_plane_position(PlaneViewerSession& viewer, int position) {
  const std::shared_ptr<ui::AppWindow> window = viewer.shared ? viewer.shared->window.lock() : nullptr;
  if (!window || !window->plane_view_ready()) return;
  const std::uint8_t a = selected_axis_of(window);
  if (a == all_planes_axis) return;
  const int bound = a == 0   ? window->plane_view_depth()
                    : a == 1 ? window->plane_view_height()
                             : window->plane_view_width();
  const int value = position < 1 ? 1 : std::min(position, bound);
  if (a == 0) window->set_cross_z(value);
  if (a == 1) window->set_cross_y(value);
  if (a == 2) window->set_cross_x(value);
  plane_position_changed(viewer);
}

void step_plane_position(PlaneViewerSession& viewer, int delta) {
  const std::shared_ptr<ui::AppWindow> window = viewer.shared ? viewer.shared->window.lock() : nullptr;
  if (!window) return;
  const std::uint8_t a = selected_axis_of(window);
  if (a == all_planes_axis) return;
  const int current = a == 0 ? window->cross_z() : a == 1 ? window->cross_y() : window->cross_x();
  // The addition saturates, so a huge step cannot overflow, and the setter limits the result:
  // position 3 with a step of -5 gives -2 and then 1.
  set_plane_position(viewer, ij::core::saturating_add(current, delta));
}

void drag_crosshair(PlaneViewerSession& viewer, int view, float fx, float fy) {
  const std::shared_ptr<ui::AppWindow> window = viewer.shared ? viewer.shared->window.lock() : nullptr;
  if (!window) return;
  const int w = window->plane_view_width(), h = window->plane_view_height(), z = window->plane_view_depth();
  // Each pane moves the two axes it displays and leaves its own plane where it is; z runs down
  // both the XZ and the YZ pane.
  if (view == 0) {
    window->set_cross_x(position_from_fraction(w, fx));
    window->set_cross_y(position_from_fraction(h, fy));
  } else if (view == 1) {
    window->set_cross_x(position_from_fraction(w, fx));
    window->set_cross_z(position_from_fraction(z, fy));
  } else {
    window->set_cross_y(position_from_fraction(h, fx));
    window->set_cross_z(position_from_fraction(z, fy));
  }
  plane_position_changed(viewer);
}

// Makes the position on screen the valid one: voids outstanding renders, drops the pending request
// and sets the controls back to what the panes show. This holds just if the document still matches
// the recorded panes.
void settle_plane_views(PlaneViewerSession& viewer) {
  if (!viewer.shared) return;
  ViewerShared& shared = *viewer.shared;
  shared.generation.fetch_add(1);
  discard_throttle_job(shared);
  std::optional<ShownViewerPanes> shown;
  {
    auto guard = shared.state->lock();
    {
      std::scoped_lock pending_lock(shared.pending_mutex);
      shared.pending.reset();
    }
    std::scoped_lock lock(shared.shown_mutex);
    const ImageEntry* entry = guard->active_entry();
    if (shared.shown && entry && entry->identity == shared.identity && shared.shown->snapshot &&
        snapshot_matches_entry(*shared.shown->snapshot, *entry) &&
        shared.shown->request.stack == entry->document.stack &&
        shared.shown->request.c == entry->document.c && shared.shown->request.z == entry->document.z &&
        shared.shown->request.t == entry->document.t)
      shown = shared.shown;
  }
  const std::shared_ptr<ui::AppWindow> window = shared.window.lock();
  if (!shown || !window) {
    // Nothing valid is on screen to adopt, so the next request is sent afresh.
    viewer.last.reset();
    return;
  }
  const PlaneViewSource& r = shown->request;
  window->set_cross_x(static_cast<int>(r.x + 1));
  window->set_cross_y(static_cast<int>(r.y + 1));
  window->set_plane_view_channel(static_cast<int>(r.c + 1));
  window->set_cross_z(static_cast<int>(r.z + 1));
  window->set_plane_view_frame(static_cast<int>(r.t + 1));
  const std::uint8_t a = selected_axis_of(window);
  if (shared.kind == PlaneViewerKind::Resliced && a != all_planes_axis) {
    apply_resliced_geometry(*window, r, a);
    window->set_z_index(static_cast<int>(a == 1 ? r.y : r.x));
    window->set_viewer_z_differs(false);
  }
  // Records the shown state as the last request, so that the next call with the same settings
  // finds nothing changed and does not render the plane again.
  if (!viewer.last) viewer.last.emplace();
  viewer.last->source = r;
  viewer.last->axis = shown->axis ? *shown->axis : all_planes_axis;
}

// Expects fractions in [0, 1), which `plane_pointer_readout` checks. Uses the recorded panes and
// not the crosshair, so the result fits the visible image even while a new one is rendering.
std::optional<PanePointer> pane_pointer(const PlaneViewerSession& viewer, int view, float fx, float fy) {
  if (!viewer.shared || view < 0 || view > 2) return std::nullopt;
  std::scoped_lock lock(viewer.shared->shown_mutex);
  const std::optional<ShownViewerPanes>& shown = viewer.shared->shown;
  if (!shown || !shown->positions[static_cast<std::size_t>(view)]) return std::nullopt;
  const std::uint64_t d = *shown->positions[static_cast<std::size_t>(view)];
  const core::Hyperstack& stack = *shown->request.stack;
  const auto w = static_cast<float>(stack.width()), h = static_cast<float>(stack.height());
  const auto zf = [&](float f) {
    return static_cast<std::uint64_t>(std::floor(f * static_cast<float>(stack.slices())));
  };
  PanePointer p;
  p.snapshot = shown->snapshot;
  p.c = shown->request.c;
  p.t = shown->request.t;
  const auto at = [](float f, std::uint64_t n) {
    // Rounding in float can push a fraction just below 1 up to n, so the index is held at the last
    // sample.
    return std::min(n - 1, static_cast<std::uint64_t>(std::floor(f * static_cast<float>(n))));
  };
  const auto [n_h, n_v] = pane_extents(stack, static_cast<std::size_t>(view));
  if (n_h > 0 && n_v > 0)
    p.sampled = shown_sample_readout(*shown, static_cast<std::size_t>(view), at(fx, n_h), at(fy, n_v));
  if (view == 0) {
    p.x = fx * w;
    p.y = fy * h;
    p.z = d;
  } else if (view == 1) {
    // The pane gives x and z, and y is the plane it was cut at: 0.25 of 512 columns gives x 128.
    // The YZ pane works alike with x fixed.
    p.x = fx * w;
    p.y = static_cast<float>(d);
    p.z = zf(fy);
  } else {
    p.x = static_cast<float>(d);
    p.y = fx * h;
    p.z = zf(fy);
  }
  return p;
}

// Takes section pixels instead of fractions, so y is already the slice. On a YZ section at x 100,
// the pointer (30.5, 7.2) gives x 100, y 30.5 and slice 7. Without a single recorded axis, or
// outside the section, there is no result.
std::optional<PanePointer> resliced_pointer(const PlaneViewerSession& viewer, float x, float y) {
  if (!viewer.shared || !std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return std::nullopt;
  std::scoped_lock lock(viewer.shared->shown_mutex);
  const std::optional<ShownViewerPanes>& shown = viewer.shared->shown;
  if (!shown || !shown->axis) return std::nullopt;
  const std::size_t pane = *shown->axis == 1 ? 1 : 2;
  if (!shown->positions[pane]) return std::nullopt;
  const core::Hyperstack& stack = *shown->request.stack;
  const auto [n_h, n_v] = pane_extents(stack, pane);
  if (x >= static_cast<float>(n_h) || y >= static_cast<float>(n_v)) return std::nullopt;
  const auto u = static_cast<std::uint64_t>(x), v = static_cast<std::uint64_t>(y);
  PanePointer p;
  p.snapshot = shown->snapshot;
  p.c = shown->request.c;
  p.t = shown->request.t;
  p.z = v;
  const auto d = static_cast<float>(*shown->positions[pane]);
  p.x = pane == 1 ? x : d;
  p.y = pane == 1 ? d : x;
  p.sampled = shown_sample_readout(*shown, pane, u, v);
  return p;
}

}  // namespace app
