#pragma once
// The plane-render worker and the road of its results: `PlaneJob` (what producers post), `RenderResult`
// (what workers publish), the two-slot `RenderMailbox` through which results reach the UI thread (newest
// per slot wins, one wake-up per burst), the staleness tests workers and the presenter share, and the
// worker itself, which renders a whole plane or the tiles of a viewport plan.
//
// Lock order: a worker takes the application-state lock only for the currency tests, never while it
// renders; the mailbox lock only to deposit a result.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/app_context.hpp"
#include "app/display/pyramid.hpp"
#include "app/display/render.hpp"

namespace app {

class PrefetchReads;

/// One job of the plane-request, plane-render and retained-preview slots.
struct PlaneJob {
  PlaneRenderRequest render;  ///< the whole-plane rendering of the chosen level
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reduced_size;  ///< a quick reduced copy of this size
  std::optional<std::uint64_t> navigation_request;  ///< the pending plane request this job answers
  std::optional<ViewportPlan> viewport;             ///< present: draw the visible rectangle from tiles
  std::shared_ptr<const DocumentSnapshot> snapshot;
  SharedCounter view_token;
  std::uint64_t c = 0, z = 0, t = 0;  ///< the requested position in the document's own stack
  std::uint64_t manual_level = 0;
  ij::core::SharedStack full_resolution_stack;  ///< for the histogram when `render` draws a reduced level
  float display_width = 0, display_height = 0;  ///< image pixels a whole-plane image covers
  std::uint64_t scroll_quality = 0;
  std::uint64_t resident_revision = 0;
  std::uint64_t view_token_value = 0;
  bool auto_resolution = false;
  bool dark_background = false;
  std::uint8_t quality = render_quality::navigation;
};

/// What a result says about the job it came from.
struct RenderHeader {
  std::optional<ViewGeometry> view_geometry;
  std::optional<std::uint64_t> navigation_request;
  std::shared_ptr<const DocumentSnapshot> snapshot;
  SharedCounter view_token;
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint64_t manual_level = 0;
  std::uint64_t scroll_quality = 0;
  std::uint64_t resident_revision = 0;
  std::uint64_t level = 0;  ///< the level rendered; 0 is the original resolution
  std::uint64_t generation = 0;
  std::uint64_t view_token_value = 0;
  bool auto_resolution = false;
  bool dark_background = false;
  bool base_frame = false;
  bool preview_layer = false;
  bool whole_level = false;
  bool coarser_for_limit = false;
  bool wants_histogram = false;
  std::uint8_t quality = 0;
};

/// Where an image lies on the canvas, in image pixels.
struct Placement {
  float x = 0, y = 0, width = 0, height = 0;
};

/// One image (or one failure) produced for one plane job.
struct RenderResult {
  RenderHeader header;
  std::optional<ij::core::PlaneHistogram> histogram;
  std::optional<std::string> error;
  /// An image that lacks some of what it shows (tiles that could not be read): what the view says of it.
  std::optional<std::string> notice;
  Placement placement;
  std::optional<RgbaImage> image;  ///< shared, never copied on the way to the UI
  std::uint64_t sequence = 0;      ///< 0 whole plane; partials 1, 2, …; the closing result the next number
  bool final = false;

  /// Newer: greater generation, or the same generation and a greater sequence.
  [[nodiscard]] bool newer_than(std::uint64_t generation, std::uint64_t other_sequence) const noexcept {
    return header.generation > generation || (header.generation == generation && sequence > other_sequence);
  }
};

/// The header of every result of `job`; `retained_preview_serves` marks the preview layer.
[[nodiscard]] RenderHeader result_header_from_job(const PlaneJob& job, bool ask_histogram,
                                                  bool retained_preview_serves);

/// The results waiting for the UI thread: slot 0 for the canvas layers, slot 1 for the preview layer, and
/// the flag that a wake-up closure is pending.
class RenderMailbox {
 public:
  /// Posts one closure to the UI thread that drains the mailbox; false when it cannot be posted.
  using WakePoster = std::function<bool()>;

  /// Deposits `result` (dropping it when the waiting one of its slot is not older) and makes sure one
  /// wake-up is pending; a failed post empties both slots. Any thread.
  void publish(RenderResult result, const WakePoster& post_wake);
  /// Clears the wake flag and takes both slots. UI thread.
  [[nodiscard]] std::pair<std::optional<RenderResult>, std::optional<RenderResult>> take_both();

 private:
  std::mutex mutex_;  // guards slots_; taken alone
  std::optional<RenderResult> slots_[2];
  std::atomic<bool> wake_flag_{false};
};

/// Whether the result still fits the active entry: the same document in the same state and stack, the same
/// pyramid settings and flags, and (outside playback) the same memory-preview revision. Caller holds the
/// state lock.
[[nodiscard]] bool render_result_current(const RenderHeader& header, const AppState& state);
/// `render_result_current` and the entry (or the pending navigation request) still at the job's position.
[[nodiscard]] bool job_still_current(const RenderHeader& header, const AppState& state);

/// Whether a running job should stop: its view token moved on (unless it draws a whole level) or the
/// result would no longer fit the active entry at its position (`job_still_current`, under the state lock).
/// Any thread.
[[nodiscard]] bool render_job_outdated(const RenderHeader& header, AppStateCell& state);

/// The worker's handles: the shared state, the mailbox and how to wake the UI thread.
struct RenderPublisher {
  SharedAppState state;
  std::shared_ptr<RenderMailbox> mailbox;
  RenderMailbox::WakePoster post_wake;
  /// Whether a job is served by the retained preview (its results then belong to the preview layer).
  std::function<bool(const PlaneJob&)> retained_preview_can_serve;
};

/// The plane-render worker's body: run once per job taken from its slot. Keeps its tile cache and its
/// reduced-stack memo from job to job. Its own thread only.
class PlaneRenderWorker {
 public:
  /// With `prefetch_reads`, a whole plane that the prefetch worker is reading is waited for, not read again.
  explicit PlaneRenderWorker(RenderPublisher publisher,
                             std::shared_ptr<const PrefetchReads> prefetch_reads = {})
      : publisher_(std::move(publisher)), prefetch_reads_(std::move(prefetch_reads)) {}
  void operator()(PlaneJob job);

  [[nodiscard]] const ViewportTileCache& tile_cache() const noexcept { return cache_; }
  /// How many reduced stacks were built so far.
  [[nodiscard]] std::uint64_t reduced_builds() const noexcept { return reduced_builds_; }

 private:
  struct ReducedMemo {
    std::uint64_t c = 0, z = 0, t = 0, width = 0, height = 0;
    bool composite = false;
    std::vector<std::uint64_t> channels;  // those read (`rendered_channels`); the others load on demand
    std::weak_ptr<const ij::core::Hyperstack> source;
    ij::core::SharedStack reduced;
  };
  void render_whole_plane(PlaneJob& job, const RenderHeader& header);
  void render_viewport(PlaneJob& job, const RenderHeader& header);
  [[nodiscard]] bool cancelled(const RenderHeader& header) const;
  [[nodiscard]] bool outdated(const RenderHeader& header) const;
  [[nodiscard]] ij::core::SharedStack reduced_stack(const PlaneRenderRequest& request, std::uint64_t width,
                                                    std::uint64_t height);
  void publish(RenderResult result) { publisher_.mailbox->publish(std::move(result), publisher_.post_wake); }

  RenderPublisher publisher_;
  std::shared_ptr<const PrefetchReads> prefetch_reads_;
  ViewportTileCache cache_;
  std::optional<ReducedMemo> memo_;
  std::uint64_t reduced_builds_ = 0;
};

}  // namespace app
