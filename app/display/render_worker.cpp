/*
 * Turns plane jobs into images and carries them to the UI thread. The worker copies a job's
 * identity into a header, drops the job if the application state has moved on, and renders either
 * a whole plane or the tiles of a viewport. Every result goes through the mailbox, which keeps the
 * newest result of each slot until the UI thread takes both. The tile cache and the reduced-stack
 * memo live in the worker without a lock, so one worker must run its jobs one after another.
 */
#include "app/display/render_worker.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/display/prefetch_reads.hpp"
#include "ij-ops/ops.hpp"

namespace app {

RenderHeader result_header_from_job(const PlaneJob& job, bool ask_histogram, bool retained_preview_serves) {
  RenderHeader h;
  if (job.viewport) h.view_geometry = job.viewport->view;
  h.navigation_request = job.navigation_request;
  h.snapshot = job.snapshot;
  h.view_token = job.view_token;
  h.c = job.c;
  h.z = job.z;
  h.t = job.t;
  h.manual_level = job.manual_level;
  h.scroll_quality = job.scroll_quality;
  h.resident_revision = job.resident_revision;
  // The viewport plan decides the level when there is one. Without it, playback reports level 0
  // even if the manual level is 2, and any other quality reports the manual level.
  h.level = job.viewport ? job.viewport->final_level_index
                         : (job.quality == render_quality::playback ? 0 : job.manual_level);
  h.generation = job.render.generation;
  h.view_token_value = job.view_token_value;
  h.auto_resolution = job.auto_resolution;
  h.dark_background = job.dark_background;
  if (job.viewport) {
    h.base_frame = job.viewport->base_frame;
    h.whole_level = job.viewport->whole_level;
    h.coarser_for_limit = job.viewport->coarser_for_limit;
  }
  h.preview_layer = retained_preview_serves;
  // Set for settled viewport jobs only: a whole-plane job delivers its histogram inside its own
  // result.
  h.wants_histogram = ask_histogram && job.viewport && job.quality == render_quality::settled;
  h.quality = job.quality;
  return h;
}

// ---- Mailbox --------------------------------------------------------------------------------------------

void RenderMailbox::publish(RenderResult result, const WakePoster& post_wake) {
  // Declared before the lock's scope, so a replaced image is freed after the mutex is released and
  // a large release does not hold up other threads.
  std::optional<RenderResult> dropped;  // released after the lock
  {
    std::scoped_lock lock(mutex_);
    auto& slot = slots_[result.header.preview_layer ? 1 : 0];
    // With generation 7, sequence 2 waiting, an arriving 7/1 or a second 7/2 is dropped, while 7/3
    // or 8/0 replaces it.
    if (slot && !result.newer_than(slot->header.generation, slot->sequence)) return;  // a wake-up is pending
    dropped = std::move(slot);
    slot = std::move(result);
  }
  // Only the thread that turns the flag from false to true posts a wake-up; the others rely on the
  // one already pending, which will find their result in the slot.
  if (wake_flag_.exchange(true)) return;
  if (post_wake && post_wake()) return;
  // The flag must go back to false after a failed post, otherwise every later publish would return
  // above and no wake-up would be posted again.
  wake_flag_.store(false);
  // Declared before the lock, so the images are destroyed after it is released.
  std::optional<RenderResult> lost[2];
  std::scoped_lock lock(mutex_);
  lost[0] = std::move(slots_[0]);
  lost[1] = std::move(slots_[1]);
  slots_[0].reset();
  slots_[1].reset();
}

std::pair<std::optional<RenderResult>, std::optional<RenderResult>> RenderMailbox::take_both() {
  std::scoped_lock lock(mutex_);
  // Cleared before the slots are taken: a result deposited afterwards posts a new wake-up.
  wake_flag_.store(false);
  auto taken = std::pair{std::move(slots_[0]), std::move(slots_[1])};
  // Moving from an optional leaves it engaged, so without the resets a later publish would compare
  // its result with an emptied one and might drop it.
  slots_[0].reset();
  slots_[1].reset();
  return taken;
}

// ---- Currency -------------------------------------------------------------------------------------------

bool render_result_current(const RenderHeader& header, const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry || !header.snapshot) return false;
  if (!snapshot_matches_entry(*header.snapshot, *entry)) return false;
  // Compares stack identity, not contents: a result rendered from a stack that has since been
  // swapped is rejected even if the pixels would be equal.
  if (header.snapshot->document.stack != entry->document.stack) return false;
  if (header.scroll_quality != entry->scroll_quality || header.manual_level != entry->document.level ||
      header.auto_resolution != entry->auto_resolution || header.dark_background != entry->dark_background)
    return false;
  return header.quality == render_quality::playback || header.resident_revision == entry->resident_revision;
}

// A job without a navigation request must match the entry's present position and must not be
// overtaken by a pending request for another one. At z = 4 with a request for z = 5 pending, a
// plain job for z = 4 is stale. A navigation job may run ahead of the entry: it stays current
// while its own request is the pending one, and once nothing is pending only if the entry has
// arrived at its position.
bool job_still_current(const RenderHeader& header, const AppState& state) {
  if (!render_result_current(header, state)) return false;
  const ImageEntry& entry = *state.active_entry();
  const auto& doc = entry.document;
  const bool at_position = doc.c == header.c && doc.z == header.z && doc.t == header.t;
  const auto& pending = state.pending_plane_request;
  if (!header.navigation_request) {
    if (!at_position) return false;
    if (pending && request_matches_entry(*pending, entry))
      return pending->target_c == header.c && pending->target_z == header.z && pending->target_t == header.t;
    return true;
  }
  if (!pending) return at_position;
  if (*header.navigation_request == pending->request_id) return request_matches_entry(*pending, entry);
  return false;
}

// ---- Worker ---------------------------------------------------------------------------------------------

bool PlaneRenderWorker::outdated(const RenderHeader& header) const {
  auto guard = publisher_.state->lock();
  return !job_still_current(header, *guard);
}

bool render_job_outdated(const RenderHeader& header, AppStateCell& state) {
  // The atomic token is read first, so a viewport job overtaken by a pan or zoom stops without
  // taking the state lock. A whole-level job ignores the token because its picture does not depend
  // on the visible rectangle.
  if (!header.whole_level && header.view_token &&
      header.view_token->load(std::memory_order_acquire) != header.view_token_value)
    return true;
  auto guard = state.lock();
  return !job_still_current(header, *guard);
}

bool PlaneRenderWorker::cancelled(const RenderHeader& header) const {
  return render_job_outdated(header, *publisher_.state);
}

// Tests only the state here, not the view token, so a moved view does not discard a whole-plane
// job. `render_viewport` tests the token itself through `cancelled`.
void PlaneRenderWorker::operator()(PlaneJob job) {
  const bool preview = publisher_.retained_preview_can_serve && publisher_.retained_preview_can_serve(job);
  const RenderHeader header = result_header_from_job(job, true, preview);
  if (outdated(header)) return;
  if (job.viewport)
    render_viewport(job, header);
  else
    render_whole_plane(job, header);
}

namespace {

ij::ops::Operation reduce_to(std::uint64_t width, std::uint64_t height) {
  return ij::ops::Operation{ij::ops::Operation::Resize{width, height, ij::ops::Interpolation::None, false}};
}

// A channel of a reduced copy that its rendering does not read (inactive in the composite): resized from
// the source only if something asks for it, so the copy holds every channel without reading them all.
class ReducedChannelPlane final : public ij::core::PlaneProvider {
 public:
  ReducedChannelPlane(ij::core::SharedStack source, std::uint64_t c, std::uint64_t z, std::uint64_t t,
                      std::uint64_t width, std::uint64_t height)
      : source_(std::move(source)), c_(c), z_(z), t_(t), width_(width), height_(height) {}

  // Runs on demand and may read the source plane then; either failure comes back as text rather
  // than as a stack error.
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    auto plane = source_->plane_at_czt(c_, z_, t_);
    if (!plane) return std::unexpected(plane.error().message());
    auto resized = ij::ops::apply_operation(reduce_to(width_, height_), **plane, 0);
    if (!resized) return std::unexpected(resized.error().message());
    return std::move(*resized).share();
  }
  [[nodiscard]] std::string describe() const override { return fmt::format("reduced channel {}", c_ + 1); }
  [[nodiscard]] bool is_lazy() const override { return source_->is_lazy(); }
  [[nodiscard]] bool cacheable() const override { return false; }

 private:
  ij::core::SharedStack source_;
  std::uint64_t c_, z_, t_, width_, height_;
};

}  // namespace

// Builds the small copy, or returns the last one when position, size, composite flag, channels
// read and source all match. The source is remembered weakly, so an expired stack cannot match a
// new one at the same address. A null return means a read or resize failed, and the caller then
// renders the unreduced stack.
ij::core::SharedStack PlaneRenderWorker::reduced_stack(const PlaneRenderRequest& request, std::uint64_t width,
                                                       std::uint64_t height) {
  std::vector<std::uint64_t> channels = rendered_channels(request);
  if (memo_ && memo_->c == request.c && memo_->z == request.z && memo_->t == request.t &&
      memo_->width == width && memo_->height == height && memo_->composite == request.composite &&
      memo_->channels == channels && memo_->source.lock() == request.stack)
    return memo_->reduced;
  const ij::ops::Operation resize = reduce_to(width, height);
  const bool composite = request.composite && request.channel_count >= 2;
  const std::uint64_t count = composite ? request.channel_count : 1;
  std::vector<ij::core::SharedPlane> read(count);
  for (const std::uint64_t ch : channels) {
    auto plane = request.stack->plane_at_czt(ch, request.z, request.t);
    if (!plane) return nullptr;
    auto resized = ij::ops::apply_operation(resize, **plane, 0);
    if (!resized) return nullptr;
    // A single-channel copy has one slot, so channel 3 is stored at index 0; a composite keeps its
    // channel numbers so that they still line up with the displays.
    read[composite ? ch : 0] = std::move(*resized).share();
  }
  std::vector<ij::core::PlaneSlot> slots;
  slots.reserve(count);
  // Entries of `read` are null exactly where the rendering needs no plane. With channels 0 and 2
  // read out of three, the slots become memory, lazy, memory.
  for (std::uint64_t ch = 0; ch < count; ++ch)
    slots.push_back(read[ch] ? ij::core::PlaneSlot::memory(std::move(read[ch]))
                             : ij::core::PlaneSlot::lazy(std::make_shared<const ReducedChannelPlane>(
                                   request.stack, ch, request.z, request.t, width, height)));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {width, height, count, 1, 1},
                                            request.stack->pixel_type());
  if (!stack) return nullptr;
  ++reduced_builds_;
  memo_ = ReducedMemo{request.c,         request.z,           request.t,     width, height,
                      request.composite, std::move(channels), request.stack, *stack};
  return *stack;
}

void PlaneRenderWorker::render_whole_plane(PlaneJob& job, const RenderHeader& header) {
  PlaneRenderRequest request = std::move(job.render);
  // Waits for planes the prefetch worker is already reading, before anything below asks the stack
  // for them.
  if (prefetch_reads_)
    for (const std::uint64_t ch : rendered_channels(request))
      prefetch_reads_->wait_for(request.stack.get(), {ch, request.z, request.t});
  if (job.reduced_size) {
    if (auto reduced = reduced_stack(request, job.reduced_size->first, job.reduced_size->second)) {
      // The histogram counts the plane itself, not its reduced copy.
      if (request.want_histogram && !job.full_resolution_stack) job.full_resolution_stack = request.stack;
      request.stack = std::move(reduced);
      // The reduced copy has a single z and t, so the old position would lie outside it.
      request.z = request.t = 0;
      if (!request.composite) {
        // The channel's display must be picked before `c` becomes 0, or channel 3 would be drawn
        // with the LUT and range of channel 0.
        request.displays = {
            request.displays[std::min<std::uint64_t>(request.c, request.displays.size() - 1)]};
        request.channel_count = 1;
        request.c = 0;
      }
      request.want_histogram = false;
    }
  }
  PlaneRenderOutput output = render_plane_rgba(std::move(request));
  if (!output.error && job.full_resolution_stack) {
    // Uses the job's own position, since the request was moved from and its position may have been
    // rewritten for the reduced copy.
    auto plane = job.full_resolution_stack->plane_at_czt(job.c, job.z, job.t);
    if (plane)
      output.histogram = ij::core::histogram(**plane);
    else
      output.error = "Original-resolution histogram: " + plane.error().message();
  }
  job.full_resolution_stack.reset();
  RenderResult result;
  result.header = header;
  result.histogram = std::move(output.histogram);
  result.error = std::move(output.error);
  // The placement covers the display size whatever the image's pixel size, so a reduced copy still
  // spans the same canvas area.
  result.placement = {0, 0, job.display_width, job.display_height};
  result.image = std::move(output.image);
  result.sequence = 0;
  result.final = true;
  publish(std::move(result));
}

void PlaneRenderWorker::render_viewport(PlaneJob& job, const RenderHeader& header) {
  std::uint64_t sequence = 0;
  if (cancelled(header)) return;
  const ViewRect& view = job.viewport->request.view_rect;
  if (view_misses_image(job.viewport->request)) {
    // Panned off the image: nothing of it is visible, so there is nothing to ask for and nothing wrong.
    RenderResult result;
    result.header = header;
    result.sequence = 1;
    result.final = true;
    publish(std::move(result));
    return;
  }
  const Placement placement{float(view.x), float(view.y), float(view.width), float(view.height)};
  // For a base frame or playback only the closing image is published, with sequence 1.
  const bool no_partials = header.base_frame || header.quality == render_quality::playback;
  bool aborted = false;
  const auto partial = [&](const RgbaImage& image) {
    if (no_partials) return;
    // Between the passes (and after every partial) a job that lost its currency posts nothing more.
    if (cancelled(header)) return;
    RenderResult result;
    result.header = header;
    result.placement = placement;
    result.image = image;
    result.sequence = ++sequence;
    result.final = false;
    publish(std::move(result));
  };
  const auto check = [&] {
    // Once true, `aborted` stays true, so a job that was found stale cannot resume if the state
    // later matches again, and the state is not locked again.
    aborted = aborted || cancelled(header);
    return aborted;
  };
  UnreadTiles unread;
  auto rendered = render_viewport_request(job.viewport->request, cache_, partial, check, &unread);
  // Three outcomes are told apart: an error is published as a closing result, an empty optional
  // means the check stopped the rendering and nothing is published, and otherwise there is an
  // image.
  if (!rendered) {
    RenderResult result;
    result.header = header;
    result.error = std::move(rendered).error();
    result.sequence = sequence + 1;
    result.final = true;
    publish(std::move(result));
    return;
  }
  if (!*rendered) return;  // cancelled
  if (cancelled(header)) return;
  RenderResult result;
  result.header = header;
  result.placement = placement;
  result.image = std::move(**rendered);
  if (unread.count > 0) result.notice = unread_tiles_text(unread);
  // One above the last partial, so after partials 1 and 2 the closing image is 3 and replaces
  // either of them if still waiting in the mailbox.
  result.sequence = sequence + 1;
  // An image made at `cached_tiles` quality is not marked final, although it is the last one this
  // job publishes.
  result.final = header.quality != render_quality::cached_tiles;
  publish(std::move(result));
}

}  // namespace app
