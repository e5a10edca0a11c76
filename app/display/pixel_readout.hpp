#pragma once
// The pointer read-out: the pixel position and value under the mouse pointer, shown in the status line.
// The UI side answers at once from a plane in memory, or from the last answer the worker gave for the very
// same request; anything else is handed to `cursor_readout_worker`, a long-lived thread that reads one
// pixel (a 1 × 1 region) and hands the text back to be shown later. The UI thread never waits for a file
// read or for the application-state lock (it only tries that lock).
//
// Freshness is tested three times per answer: before the worker reads, after it read, and on the UI
// thread before the text is shown (the generation counter and `snapshot_matches_active`).
//
// Locks: pending → request slot is the only nesting (while a request is queued); last and pending are
// taken one after the other; the worker takes the slot, the state, pending and last one at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/app_context.hpp"

namespace ij::core {
class PlaneBuffer;
}

namespace app {

/// One question to the read-out worker: a pixel of one plane of an entry's stack.
struct PixelReadoutRequest {
  ij::core::SharedStack stack;
  std::uint64_t identity = 0, version = 0;
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint64_t x = 0, y = 0;    ///< pixel column and row, inside the plane
  std::uint64_t generation = 0;  ///< 0 until queued, then the generation it was queued under
  /// Present for read-outs of a given document (the plane viewer); the text then shows z too.
  std::shared_ptr<const DocumentSnapshot> snapshot;
};

/// The facts of a request without keeping its stack alive.
struct PixelReadoutKey {
  std::weak_ptr<const ij::core::Hyperstack> stack;
  std::uint64_t identity = 0, version = 0;
  std::uint64_t c = 0, z = 0, t = 0, x = 0, y = 0;
  std::uint64_t generation = 0;
  bool has_snapshot = false;

  [[nodiscard]] static PixelReadoutKey of(const PixelReadoutRequest& request);
  /// Same identity, version, stack instance, position, pixel and snapshot flag; the generation is not
  /// compared.
  [[nodiscard]] bool matches(const PixelReadoutRequest& request) const;
};

/// The newest finished read-out.
struct PixelReadoutResult {
  std::string text;
  PixelReadoutKey key;
};

/// A mutex over an optional value.
template <class T>
struct LockedOptional {
  std::mutex mutex;  // guards value
  std::optional<T> value;
};

using ReadoutRequestSlot = JobSlot<PixelReadoutRequest>;

/// The handles that tie the UI side to the worker; copies share them. The request slot closes (and the
/// worker ends) when the last copy is gone.
struct PixelReadout {
  SharedAppState state;
  SharedCounter generation;
  std::shared_ptr<LockedOptional<PixelReadoutResult>> last;
  std::shared_ptr<LockedOptional<PixelReadoutKey>> in_flight;
  std::shared_ptr<const ReadoutRequestSlot::Sender> requests;
};

/// Hands a finished read-out to the UI side, with the worker's generation counter and state for the last
/// freshness test (`readout_answer_current`); the UI side posts it to the UI thread and drops it when it
/// cannot. Called on the worker thread.
using ReadoutDeliver = std::function<void(const SharedCounter& generation, const SharedAppState& state,
                                          PixelReadoutRequest request, std::string text)>;

/// Creates the read-out cells and starts `cursor_readout_worker` on `engine` over them; returns the
/// `PixelReadout` of the UI side. UI thread, at start-up.
[[nodiscard]] PixelReadout start_cursor_readout_worker(Engine& engine, SharedAppState state,
                                                       ReadoutDeliver deliver);

/// "x={} y={}  value={}" of the pixel at (`read_x`, `read_y`) of `plane`, shown as (`shown_x`, `shown_y`):
/// the value without decimals for 8- and 16-bit planes, with exactly four for 32-bit float planes, and as
/// "r,g,b" for RGB; empty outside the plane.
[[nodiscard]] std::string format_pixel_readout(const ij::core::PlaneBuffer& plane, std::uint64_t read_x,
                                               std::uint64_t read_y, std::uint64_t shown_x,
                                               std::uint64_t shown_y);

/// The text shown for `request` read from `plane` at (`x`, `y`); a request with a snapshot reads
/// "x={} y={} z={}  value={}".
[[nodiscard]] std::string pixel_readout_text(const PixelReadoutRequest& request,
                                             const ij::core::PlaneBuffer& plane, std::uint64_t x,
                                             std::uint64_t y);

/// Whether the active entry still has the request's identity, version and stack, and matches the
/// request's snapshot (with one) or shows the request's plane (without). Caller holds the state lock.
[[nodiscard]] bool snapshot_matches_active(const PixelReadoutRequest& request, const AppState& state);

/// The request for pixel (`x`, `y`) of plane (c, z, t) of `entry`: none when a coordinate is not finite, is
/// negative or lies outside the plane, or the position outside the stack. Caller holds the state lock.
[[nodiscard]] std::optional<PixelReadoutRequest> build_pixel_readout_request(
    const ImageEntry& entry, std::uint64_t c, std::uint64_t z, std::uint64_t t,
    std::shared_ptr<const DocumentSnapshot> snapshot, float x, float y);

/// Forgets pending and stored read-outs: the generation moves on, pending and last are emptied (a request
/// already in the slot stays and is dropped by the worker as stale). UI thread.
void cancel_pixel_readout(const PixelReadout& readout);

/// The text for `request` now: from a resident plane (cancelling older work), from the last answer for
/// the same request, or empty while the worker reads it (queued unless the same request is pending).
/// Planes neither resident nor read by regions are queued only with `may_queue`. UI thread; never reads a
/// file.
[[nodiscard]] std::string resolve_pixel_readout(const PixelReadout& readout, PixelReadoutRequest request,
                                                bool may_queue);

/// The read-out under the pointer at (`x`, `y`) image pixels of the active entry's current plane; empty
/// while the state is locked elsewhere, without an active entry or outside the plane. UI thread.
[[nodiscard]] std::string active_pixel_readout_at(const PixelReadout& readout, float x, float y);

/// The read-out of plane (c, z, t) of the document `snapshot` describes, at (`x`, `y`); empty unless the
/// active entry still matches the snapshot and holds its stack. Planes are always queued. UI thread.
[[nodiscard]] std::string pixel_readout_at(const PixelReadout& readout,
                                           std::shared_ptr<const DocumentSnapshot> snapshot, std::uint64_t c,
                                           std::uint64_t z, std::uint64_t t, float x, float y);

/// The last freshness test of a worker's answer, on the UI thread: the generation has not moved on since
/// the request was queued, and the active entry still matches it (the state is locked for the test).
[[nodiscard]] bool readout_answer_current(const SharedCounter& generation, const SharedAppState& state,
                                          const PixelReadoutRequest& request);

}  // namespace app
