#pragma once
// Presenting render results on the UI thread: the wake-up closure drains the render mailbox and each
// result is checked against everything that may have changed since its job was made (document, position,
// pyramid settings, view geometry, playback, what is on screen) before it is written into the main
// window's image layers, their geometry and the detail texts. Presenting writes `AppWindow` properties only.
//
// Lock order inside `present_plane_result`: the shown-plane lock is outermost; the application-state lock
// and the preview-mark lock are taken inside it one at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/display/histogram_worker.hpp"
#include "app/display/render_worker.hpp"

class QTimer;

namespace ui {
class AppWindow;
}

namespace app {

/// What the canvas depicts now.
struct ShownPlane {
  std::optional<ij::core::ThresholdRange> threshold;
  std::vector<ij::core::ChannelDisplay> displays;
  std::optional<ij::core::Calibration> calibration;
  std::weak_ptr<const ij::core::Hyperstack> stack;
  std::uint64_t generation = 0, sequence = 0;
  std::uint64_t identity = 0, version = 0;
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint64_t manual_level = 0;
  bool composite = false, auto_resolution = false, dark_background = false;

  [[nodiscard]] static ShownPlane from_result(const RenderResult& result, std::uint64_t sequence);
};

/// The canvas zoom and the pan of the image canvas and of the comparison pane; none while the 3-D view is
/// shown. UI thread.
[[nodiscard]] std::optional<ViewState> read_view_state(const ui::AppWindow& window);

/// Empties the preview layer (the memory-resident overview's picture) and its extent. UI thread.
void clear_detail_overlay(ui::AppWindow& window);

/// Same document state, position, stack, flags, calibration, threshold (NaN equal to NaN) and displays.
[[nodiscard]] bool shown_plane_matches(const ShownPlane& shown, const RenderResult& result);

/// The shared handles of presentation, captured by the wake-up closure.
struct RenderPresenter {
  std::weak_ptr<ui::AppWindow> window;
  SharedAppState state;
  std::shared_ptr<RenderMailbox> mailbox = std::make_shared<RenderMailbox>();
  std::mutex shown_mutex;  // guards shown and detail_level; outermost while a result is presented
  std::optional<ShownPlane> shown;
  std::uint64_t detail_level = 0;  ///< the level of the detail layer shown
  std::mutex preview_mutex;        // guards preview_mark; taken inside shown_mutex
  std::optional<std::pair<std::uint64_t, std::uint64_t>> preview_mark;
  SharedCounter presented_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  /// Posts a job to the histogram worker (`post_histogram_job`); empty without that worker.
  std::function<void(RenderHeader)> post_histogram;
  /// The prefetch worker's current read, which the plane-render worker waits for.
  std::shared_ptr<PrefetchReads> prefetch_reads;
  /// The window's cells, for the playback that waits for its frames.
  std::weak_ptr<WindowCells> cells;
};

/// The wake-up poster of the workers: posts `drain_render_mailbox` to the UI event loop.
[[nodiscard]] RenderMailbox::WakePoster ui_wake_poster(const std::shared_ptr<RenderPresenter>& presenter);

/// Takes both mailbox slots and presents slot 0's result, then slot 1's; does nothing (leaving the
/// results) when the window is gone. UI thread.
void drain_render_mailbox(RenderPresenter& presenter);

/// Checks `result` and, when it may still be shown, writes it into the window. UI thread.
void present_plane_result(RenderPresenter& presenter, ui::AppWindow& window, RenderResult result);

/// The histogram of the current channel's plane shown in the display controls: the 256 × 96 drawing into
/// `histogram_image`, the data range widened to the histogram's and the display range of the channel. UI
/// thread.
void sync_histogram_and_display(ui::AppWindow& window, const ij::core::ImageDocument& document,
                                const ij::core::PlaneHistogram& histogram);

/// Shows the original-resolution histogram the histogram worker computed for `header` (or its error) when
/// the job still fits the active entry at the same position and the display controls are shown. UI thread.
void present_histogram_result(ui::AppWindow& window, const SharedAppState& state, const RenderHeader& header,
                              const HistogramOutcome& outcome);

/// Re-renders the active entry's plane for the current view when it is drawn from tiles: a new render
/// generation, a pending request of another entry dropped, then the view job of the target position posted
/// to the plane-render worker. Does nothing without a window, in an alternate view, or for planes that are
/// not read by regions. UI thread.
void rerender_current_plane(const AppContext& context, std::uint8_t quality);

/// A single-shot timer on the UI thread whose restart replaces the action that has not run yet. An action
/// may hold a copy of the context bundle (and so keep worker slots open): drop the timer with the bundles.
class RerenderTimer {
 public:
  RerenderTimer();
  ~RerenderTimer();
  RerenderTimer(const RerenderTimer&) = delete;
  RerenderTimer& operator=(const RerenderTimer&) = delete;
  /// Runs `action` once after `delay`, unless restarted before.
  void restart(std::chrono::milliseconds delay, std::function<void()> action);

 private:
  std::unique_ptr<QTimer> timer_;
  std::function<void()> action_;
};

/// How long after the last display-range or threshold change the full redraw follows.
inline constexpr std::chrono::milliseconds display_rerender_delay{150};

/// The redraw after a display-range or threshold change: the waiting plane request is dropped; a plane read
/// by regions is re-rendered from tiles at once (quality 1) and again as a settled view 150 ms after the
/// last change; any other plane is rendered at once as a reduced copy of at most a million pixels, and in
/// full 150 ms after the last change. UI thread.
void schedule_display_rerender(const AppContext& context, ui::AppWindow& window, RerenderTimer& timer);

/// The first render of a newly shown entry: as `request_redraw` (workspace/redraw) with the histogram while
/// the Display tab shows it, but a plane drawn whole is rendered at the scale of the fitted view when that
/// is below one pixel per image pixel. UI thread.
void request_first_redraw(const AppContext& context);

/// Why a playback frame failed: the error, or "Playback frame was interrupted" without one.
[[nodiscard]] std::string playback_interrupt_text(const std::optional<std::string>& error);

/// A failure text as playback shows it: the viewport limit's advice ("zoom in or choose Auto resolution",
/// "zoom in or choose a coarser manual resolution") becomes "zoom in to play Original within the viewport
/// limit", since playback always draws level 0.
[[nodiscard]] std::string playback_stop_message(std::string text);

/// The detail hint of a result, e.g. "Auto detail · Level 1 · Loading visible detail…".
[[nodiscard]] std::string detail_hint(const RenderHeader& header, bool final);

}  // namespace app
