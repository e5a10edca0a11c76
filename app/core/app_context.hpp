#pragma once
// The context bundle that UI callbacks, the open-file handler and the workers clone and carry, and the
// engine that owns the long-lived display workers. `create_model_and_engine` builds the empty state,
// the shared counters and starts the display workers in their fixed order; each worker runs over a
// `JobSlot` whose sender lives in the bundle. Teardown drops every bundle (closing the slots, so each
// worker ends after the job in hand) and then joins the workers through `Engine::join`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/core/job_slot.hpp"

namespace ij::ops {
struct Operation;
}

namespace ui {
class AppWindow;
}

namespace app {

class PlaybackState;
class ViewModeController;
class VolumeScene;
struct CopyRequest;
class OpenHeadStart;
struct PlaneJob;
struct RotationPreviewSlot;
struct AppContext;
struct PrefetchJob;
struct SelectionRequest;
struct RenderHeader;
struct TileOverviewBatch;
struct RenderPresenter;

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

/// The window's parts that start after the bundle is made, for the modules that act on them, and the hooks
/// through which display code reaches the modules above it. One per window, shared by every copy of the
/// bundle (a copy made before a part started reaches it too); `build_workspace` and the parts' own modules
/// fill it as each part starts. It holds nothing strongly: each part holds a bundle itself, and the
/// window's closures own the parts. UI thread only.
struct WindowCells {
  std::weak_ptr<PlaybackState> playback;
  /// The view-mode switch with its plane viewer (viewer/plane_view).
  std::weak_ptr<ViewModeController> plane_view;
  std::weak_ptr<VolumeScene> volume_scene;
  std::weak_ptr<RotationPreviewSlot> rotation_preview;

  // Display code and the document services sit below the plane viewer, the 3-D view and the commands; they
  // reach them only through these hooks, filled by those modules. While one is empty, the call does nothing.
  /// Shows, keeps or removes the plane viewer to match the active document (`refresh_volume_view`).
  std::function<void()> refresh_volume_view;
  /// Switches the active document's view mode (`set_view_mode`).
  std::function<void(std::uint8_t mode)> set_view_mode;
  /// Steps the resliced view's plane by `step`, or moves it to `position` (`plane_view_step`,
  /// `plane_view_set_position`).
  std::function<void(int step)> plane_view_step;
  std::function<void(int position)> plane_view_set_position;
  /// Asks the 3-D scene for a new frame (`volume_refresh`).
  std::function<void()> volume_refresh;
  /// Rebuilds the multi-image tiles while that layout is shown (`refresh_tiles`).
  std::function<void(ui::AppWindow&, const AppContext&)> refresh_tiles;
  /// Carries the active pane's view to the linked panes of the side-by-side layout (`refresh_comparison`).
  std::function<void(ui::AppWindow&, const SharedAppState&)> refresh_comparison;
  /// The wand at image pixel (x, y) (`wand_select_at`).
  std::function<void(ui::AppWindow&, const AppContext&, float x, float y)> wand_select_at;
};

/// The bundle cloned into UI closures and workers; every field is a shared handle, so a copy shares them.
/// The senders of the display workers' slots are added by the workers' own modules.
struct AppContext {
  SharedAppState state;
  /// Raised for every new plane job; results older than the newest shown are dropped.
  SharedCounter render_generation;
  /// Generation of the newest tile-overview batch.
  SharedCounter tile_overview_generation;
  std::weak_ptr<ui::AppWindow> window;
  /// Raised by interactions that make running view jobs obsolete.
  SharedCounter view_token;
  /// Highest render generation of a final result presented so far.
  SharedCounter presented_generation;
  /// Posts a job into the plane-render worker's slot (the newest waiting job wins); empty while that
  /// worker is not started. Holds the slot's sender: dropping the last bundle closes the slot.
  std::function<void(PlaneJob)> post_plane_render;
  /// Posts a job into the retained-preview worker's slot (plane jobs the memory-resident level can serve);
  /// empty while that worker is not started.
  std::function<void(PlaneJob)> post_retained_preview;
  /// Posts a neighbour list into the plane-prefetch worker's slot; empty while that worker is not started.
  std::function<void(PrefetchJob)> post_prefetch;
  /// Posts a tile-overview batch into the viewport-tile worker's slot; empty while that worker is not
  /// started.
  std::function<void(TileOverviewBatch)> post_viewport_tiles;
  /// Posts a job into the navigation throttle's slot, unless that slot is closed; empty while the throttle
  /// is not started.
  std::function<void(PlaneJob)> post_plane_request;
  /// Drops the job waiting in the navigation throttle's slot; empty while the throttle is not started.
  std::function<void()> drop_plane_request;
  /// Posts a job into the histogram worker's slot (the newest waiting job wins); empty while that worker is
  /// not started.
  std::function<void(RenderHeader)> post_histogram;
  /// The presentation state the render workers publish to; null while no render worker is started.
  std::shared_ptr<RenderPresenter> render_presenter;
  /// Posts a wand, inverse or enlarge job into the selection worker's slot (the newest waiting job wins);
  /// empty while that worker is not started.
  std::function<void(SelectionRequest)> post_selection_job;
  /// Raised by every Copy and Cut; a copy result is applied only while it still holds the request's value.
  SharedCounter copy_counter;
  /// Posts a copy request into the copy worker's slot (the newest waiting request wins); empty while that
  /// worker is not started.
  std::function<void(CopyRequest)> post_copy;
  /// The command-line file's read, begun before the window was made; the first open started through this
  /// bundle takes it (`OpenHeadStart`). Null in every bundle but the open-file handler's at start-up.
  std::shared_ptr<OpenHeadStart> open_head_start;

  // The close question is asked by the tab list, below the save commands; its "Save…" reaches them through
  // this hook, filled by the save module when it is part of the build. While it is empty, that answer only
  // closes the dialog.
  /// Saves the snapshot's document as TIFF and closes its tab once the save succeeded (the close question's
  /// "Save…"). The bundle the answer's handler holds is handed in, so the hook keeps no bundle of its own.
  std::function<void(ui::AppWindow&, const std::shared_ptr<const AppContext>&, const DocumentSnapshot&)>
      save_and_close;
  /// Opens the processing-scope dialog of the active image for `operations` (one per channel, in channel
  /// order) under `label`, as every processing command does; filled by the processing-scope module, and
  /// while it is empty such a request does nothing.
  std::function<void(ui::AppWindow&, std::span<const ij::ops::Operation> operations, std::string_view label)>
      open_process_scope;
  /// Shows the 3-D view of the active image in `mode` (4 MIP, 5 surface), or leaves it for the plane or
  /// XY view (modes 0 to 3); filled by the 3-D view's module, and while it is empty 3-D is unavailable.
  std::function<void(ui::AppWindow&, std::uint8_t mode)> volume_view_mode;
  /// The window's later parts and the display code's hooks; made by `create_model_and_engine`, null in a
  /// bundle made otherwise.
  std::shared_ptr<WindowCells> cells;
};

/// The bundle as the command handlers that start background work share it: owned by their closures (so it
/// goes with the window), held weakly by the work in flight and by its completion, so that work still
/// running at teardown keeps no worker slot open.
using SharedContext = std::shared_ptr<const AppContext>;

/// The long-lived workers, joined at teardown. Used from the UI thread only.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  /// Joins every worker; their slots must be closed by then (every sender dropped).
  ~Engine() { join(); }

  /// Creates a slot and starts a worker that runs `work` on each job it takes, until the slot closes; then
  /// the worker drops `work` (and what it captured) and ends. Returns the slot's first sender. A thread that
  /// cannot be started ends the program.
  template <class Job, class Work>
  [[nodiscard]] typename JobSlot<Job>::Sender start_worker(std::string_view name, Work work) {
    auto [slot, sender] = JobSlot<Job>::create();
    start_on_slot(name, std::move(slot), std::move(work));
    return std::move(sender);
  }

  /// As `start_worker`, on a slot made earlier (`JobSlot<Job>::create`): a worker whose sender must be in
  /// the bundle before the bundle's first copy, but which starts later, takes its slot this way. Jobs
  /// posted before it starts wait in the slot.
  template <class Job, class Work>
  void start_on_slot(std::string_view name, std::shared_ptr<JobSlot<Job>> slot, Work work) {
    start_thread(name, [slot = std::move(slot), work = std::move(work)]() mutable {
      while (auto job = slot->take()) work(std::move(*job));
      // Captures are released here, on the worker, before it ends.
      [[maybe_unused]] auto dropped = std::move(work);
    });
  }

  /// As `start_worker`, but the worker takes its jobs with `JobSlot::take_spaced`: at most one job every
  /// `spacing`, always the newest.
  template <class Job, class Work>
  [[nodiscard]] typename JobSlot<Job>::Sender start_spaced_worker(std::string_view name,
                                                                  std::chrono::nanoseconds spacing,
                                                                  Work work) {
    auto [slot, sender] = JobSlot<Job>::create();
    start_thread(name, [slot = std::move(slot), spacing, work = std::move(work)]() mutable {
      while (auto job = slot->take_spaced(spacing)) work(std::move(*job));
      [[maybe_unused]] auto dropped = std::move(work);
    });
    return std::move(sender);
  }

  /// Names of the workers started so far, in start order.
  [[nodiscard]] const std::vector<std::string>& started() const noexcept { return names_; }
  /// Waits for every worker to end. Call after the last sender is gone.
  void join();

 private:
  void start_thread(std::string_view name, std::function<void()> body);
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
};

/// The six display workers in start order.
enum class DisplayWorker : std::uint8_t {
  Histogram,
  PlaneRender,
  RetainedPreview,
  Prefetch,
  ViewportTile,
  NavigationThrottle,
};
inline constexpr std::size_t display_worker_count = 6;

/// How each display worker is started: creates its slot with `Engine::start_worker` and stores its sender
/// in the bundle (or in the closure of the worker that posts to it). An empty entry is a worker that this
/// build does not have.
using DisplayWorkerStart = std::function<void(Engine&, AppContext&)>;
using DisplayWorkerStarts = std::array<DisplayWorkerStart, display_worker_count>;

/// The starters of the display workers this build has, indexed by `DisplayWorker`.
[[nodiscard]] DisplayWorkerStarts display_worker_starts();

/// The empty state with the default preferences, fresh counters at 0, the weak window handle, and the
/// display workers started in `DisplayWorker` order. UI thread.
[[nodiscard]] AppContext create_model_and_engine(std::weak_ptr<ui::AppWindow> window, Engine& engine,
                                                 const DisplayWorkerStarts& starts = display_worker_starts());

}  // namespace app
