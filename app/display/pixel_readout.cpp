/*
 * Turns a pointer position into a status text, at once where possible and otherwise through a
 * worker thread. The two entry points at the end build a request from the active entry under the
 * state lock, and `resolve_pixel_readout` then picks a resident plane, the stored answer or the
 * queue. The worker stores its text in `last` before delivering it. The shared generation counter
 * makes older requests stale when it moves on, while `in_flight` keeps a pending request from
 * being queued twice.
 */
#include "app/display/pixel_readout.hpp"

#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "ij-core/buffer.hpp"
#include "ij-core/stack.hpp"

namespace app {
namespace {

// The worker's own handles (the request slot is its job slot).
struct WorkerHandles {
  SharedCounter generation;
  SharedAppState state;
  std::shared_ptr<LockedOptional<PixelReadoutKey>> in_flight;
  std::shared_ptr<LockedOptional<PixelReadoutResult>> last;
};

// Empties the in-flight marker when it describes the request of `generation`.
void clear_in_flight_of(LockedOptional<PixelReadoutKey>& in_flight, std::uint64_t generation) {
  std::scoped_lock lock(in_flight.mutex);
  // The marker may already describe a newer request; emptying it then would let that request be
  // queued a second time.
  if (in_flight.value && in_flight.value->generation == generation) in_flight.value.reset();
}

bool readout_request_is_stale(const WorkerHandles& handles, const PixelReadoutRequest& request) {
  // The counter is tested first, so a superseded request costs no state lock. That lock ends with
  // this block, before the in-flight mutex is taken.
  if (request.generation == handles.generation->load()) {
    auto state = handles.state->lock();
    if (snapshot_matches_active(request, *state)) return false;
  }
  // A dropped request must not leave its marker behind: `resolve_pixel_readout` would take the
  // same pixel for pending and keep returning empty text.
  clear_in_flight_of(*handles.in_flight, request.generation);
  return true;
}

// `cursor_readout_worker`, once per request taken from the slot.
void answer_readout_request(const WorkerHandles& handles, const ReadoutDeliver& deliver,
                            PixelReadoutRequest request) {
  if (readout_request_is_stale(handles, request)) return;
  std::string text;
  {
    // One pixel through the region read: a source that reads regions reads no whole plane.
    const auto region = request.stack->plane_region_at_czt(request.c, request.z, request.t,
                                                           ij::core::SelRect{request.x, request.y, 1, 1});
    if (readout_request_is_stale(handles, request)) return;
    // The region holds one pixel, so it is read at (0, 0) while the text shows the request's own x
    // and y. Without a region the text stays empty, and is still stored and delivered.
    if (region) text = pixel_readout_text(request, **region, 0, 0);
  }
  clear_in_flight_of(*handles.in_flight, request.generation);
  {
    std::scoped_lock lock(handles.last->mutex);
    // Text and key are copied here because the delivery below moves both `text` and `request`
    // away.
    handles.last->value = PixelReadoutResult{text, PixelReadoutKey::of(request)};
  }
  deliver(handles.generation, handles.state, std::move(request), std::move(text));
}

}  // namespace

PixelReadoutKey PixelReadoutKey::of(const PixelReadoutRequest& request) {
  return {request.stack, request.identity, request.version, request.c,          request.z,
          request.t,     request.x,        request.y,       request.generation, request.snapshot != nullptr};
}

// A request being resolved still has generation 0 while a queued key has 1 or more, so comparing
// generations would never find a match.
bool PixelReadoutKey::matches(const PixelReadoutRequest& request) const {
  // A weak handle refers to the request's stack instance while it is not expired and owns the same object.
  return identity == request.identity && version == request.version && !stack.expired() &&
         !stack.owner_before(request.stack) && !request.stack.owner_before(stack) && c == request.c &&
         z == request.z && t == request.t && x == request.x && y == request.y &&
         has_snapshot == (request.snapshot != nullptr);
}

PixelReadout start_cursor_readout_worker(Engine& engine, SharedAppState state, ReadoutDeliver deliver) {
  PixelReadout readout{std::move(state), std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<LockedOptional<PixelReadoutResult>>(),
                       std::make_shared<LockedOptional<PixelReadoutKey>>(), nullptr};
  // The worker gets no copy of `requests`: holding its own sender would keep the slot open and the
  // thread would not end.
  WorkerHandles handles{readout.generation, readout.state, readout.in_flight, readout.last};
  auto sender = engine.start_worker<PixelReadoutRequest>(
      "pointer read-out",
      [handles = std::move(handles), deliver = std::move(deliver)](PixelReadoutRequest request) {
        answer_readout_request(handles, deliver, std::move(request));
      });
  readout.requests = std::make_shared<const ReadoutRequestSlot::Sender>(std::move(sender));
  return readout;
}

std::string format_pixel_readout(const ij::core::PlaneBuffer& plane, std::uint64_t read_x,
                                 std::uint64_t read_y, std::uint64_t shown_x, std::uint64_t shown_y) {
  using Value = ij::core::PixelValue;
  const Value value = plane.pixel_value(read_x, read_y);
  if (const auto* rgb = std::get_if<Value::Rgb>(&value.value))
    return fmt::format("x={} y={}  value={},{},{}", shown_x, shown_y, rgb->r, rgb->g, rgb->b);
  const auto* gray = std::get_if<Value::Gray>(&value.value);
  if (!gray) return {};
  if (plane.pixel_type() == ij::core::PixelType::F32)
    return fmt::format("x={} y={}  value={:.4f}", shown_x, shown_y, gray->value);
  // The value is a floating-point number for integer planes too: 200 prints as "200" here, while
  // 0.5 in a float plane prints as "0.5000" above.
  return fmt::format("x={} y={}  value={:.0f}", shown_x, shown_y, gray->value);
}

std::string pixel_readout_text(const PixelReadoutRequest& request, const ij::core::PlaneBuffer& plane,
                               std::uint64_t x, std::uint64_t y) {
  std::string text = format_pixel_readout(plane, x, y, request.x, request.y);
  if (request.snapshot && !text.empty()) {
    constexpr std::string_view value_piece = "  value=";
    // The piece starts with its two spaces, so z lands before them: "x=3 y=4  value=7" with z 2 is
    // cut at index 7 and becomes "x=3 y=4 z=2  value=7".
    if (const auto at = text.find(value_piece); at != std::string::npos)
      text.insert(at, fmt::format(" z={}", request.z));
  }
  return text;
}

bool snapshot_matches_active(const PixelReadoutRequest& request, const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry || entry->identity != request.identity || entry->version != request.version ||
      entry->document.stack != request.stack)
    return false;
  // A request with a snapshot brings its own c, z and t, which may differ from the document's
  // current plane, so they are not compared.
  if (request.snapshot) return snapshot_matches_entry(*request.snapshot, *entry);
  const auto& doc = entry->document;
  return doc.c == request.c && doc.z == request.z && doc.t == request.t;
}

std::optional<PixelReadoutRequest> build_pixel_readout_request(
    const ImageEntry& entry, std::uint64_t c, std::uint64_t z, std::uint64_t t,
    std::shared_ptr<const DocumentSnapshot> snapshot, float x, float y) {
  const auto& stack = entry.document.stack;
  // NaN would pass the comparisons, and converting a negative or huge float to an unsigned integer
  // is undefined, so both are refused before the casts.
  if (!stack || !std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return std::nullopt;
  // With a width of 512, x = 511.9 passes and becomes column 511, while 512.0 is refused.
  if (double(x) >= double(stack->width()) || double(y) >= double(stack->height())) return std::nullopt;
  if (c >= stack->channels() || z >= stack->slices() || t >= stack->frames()) return std::nullopt;
  return PixelReadoutRequest{stack,
                             entry.identity,
                             entry.version,
                             c,
                             z,
                             t,
                             static_cast<std::uint64_t>(std::floor(x)),
                             static_cast<std::uint64_t>(std::floor(y)),
                             0,
                             std::move(snapshot)};
}

void cancel_pixel_readout(const PixelReadout& readout) {
  readout.generation->fetch_add(1);
  {
    std::scoped_lock lock(readout.in_flight->mutex);
    readout.in_flight->value.reset();
  }
  std::optional<PixelReadoutResult> dropped;  // released after the lock
  // Declared after `dropped`, so destroyed before it: the mutex is free again when the old result
  // is released.
  std::scoped_lock lock(readout.last->mutex);
  dropped = std::exchange(readout.last->value, std::nullopt);
}

std::string resolve_pixel_readout(const PixelReadout& readout, PixelReadoutRequest request, bool may_queue) {
  if (const auto plane = request.stack->resident_plane_at(request.c, request.z, request.t)) {
    // Older work is cancelled so that a late worker answer cannot replace the text returned here.
    cancel_pixel_readout(readout);
    return pixel_readout_text(request, *plane, request.x, request.y);
  }
  if (!may_queue && !request.stack->supports_region_reads(request.c, request.z, request.t)) {
    cancel_pixel_readout(readout);
    return {};
  }
  {
    std::unique_lock lock(readout.last->mutex);
    if (readout.last->value && readout.last->value->key.matches(request)) {
      // Copied under the lock, since the worker may replace the result. The stored answer is kept,
      // unlike in a cancel, so asking again for this pixel finds it again.
      std::string text = readout.last->value->text;
      lock.unlock();
      readout.generation->fetch_add(1);
      std::scoped_lock pending(readout.in_flight->mutex);
      readout.in_flight->value.reset();
      return text;
    }
  }
  // Held until the request is posted: the worker's clearing has to wait, so it cannot run before
  // the marker is written and leave it set for good.
  std::scoped_lock pending(readout.in_flight->mutex);
  // The counter stays as it is here, so the answer on its way still counts as current.
  if (readout.in_flight->value && readout.in_flight->value->matches(request)) return {};
  // `fetch_add` returns the old value: a counter at 4 moves to 5 and the request gets 5. The key
  // is taken after this, so the worker can recognise its marker.
  request.generation = readout.generation->fetch_add(1) + 1;
  readout.in_flight->value = PixelReadoutKey::of(request);
  readout.requests->post(std::move(request));
  return {};
}

std::string active_pixel_readout_at(const PixelReadout& readout, float x, float y) {
  std::optional<PixelReadoutRequest> request;
  {
    auto state = readout.state->try_lock();
    if (!state) return {};  // busy: a pointer move never waits for another thread
    const ImageEntry* entry = (*state)->active_entry();
    if (entry) {
      const auto& doc = entry->document;
      request = build_pixel_readout_request(*entry, doc.c, doc.z, doc.t, nullptr, x, y);
    }
  }
  // With the pointer off the image, a pending answer for the previous pixel must not appear later.
  if (!request) {
    cancel_pixel_readout(readout);
    return {};
  }
  return resolve_pixel_readout(readout, std::move(*request), false);
}

std::string pixel_readout_at(const PixelReadout& readout, std::shared_ptr<const DocumentSnapshot> snapshot,
                             std::uint64_t c, std::uint64_t z, std::uint64_t t, float x, float y) {
  std::optional<PixelReadoutRequest> request;
  {
    auto state = readout.state->try_lock();
    if (!state) return {};
    const ImageEntry* entry = (*state)->active_entry();
    // The snapshot is moved into the request only after these tests have read it.
    if (entry && snapshot && snapshot_matches_entry(*snapshot, *entry) &&
        entry->document.stack == snapshot->document.stack)
      request = build_pixel_readout_request(*entry, c, z, t, std::move(snapshot), x, y);
  }
  if (!request) {
    cancel_pixel_readout(readout);
    return {};
  }
  return resolve_pixel_readout(readout, std::move(*request), true);
}

bool readout_answer_current(const SharedCounter& generation, const SharedAppState& state,
                            const PixelReadoutRequest& request) {
  // A request queued under 5 passes while the counter is 5; a cancel or a newer request makes it 6
  // and the answer is dropped without locking the state.
  if (generation->load() != request.generation) return false;
  auto locked = state->lock();
  return snapshot_matches_active(request, *locked);
}

}  // namespace app
