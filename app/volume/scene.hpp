#pragma once
// The UI-thread side of the 3-D view: per open document the camera and mode the user chose; pointer drags,
// scrolls and menu commands turned into camera changes; an 8 ms tick that decides whether the active
// document needs a new frame and posts the request to the render worker; the MIP turntable; and the
// presentation tokens that decide which finished frames may still be shown.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "app/core/app_context.hpp"
#include "app/display/pixel_readout.hpp"
#include "app/volume/job.hpp"
#include "app/volume/worker.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;
struct TimerConnector;

/// Which finished frames may still be shown: epochs end with every change of scene or device, request
/// numbers order the requests inside an epoch.
struct VolumePresentationState {
  std::mutex mutex;  // guards every field; innermost, taken inside the application state's lock
  bool pending = false;
  std::uint64_t pending_epoch = 0;
  std::uint64_t latest_request = 0;
  bool shown = false;
  std::uint64_t shown_request = 0;
  std::uint64_t epoch = 0;
  std::uint64_t request_counter = 0;
  bool interactive = false;

  /// A new request: a changed scene opens a new epoch; returns (epoch, request number). Caller holds
  /// `mutex`.
  std::pair<std::uint64_t, std::uint64_t> begin_request(bool changed, bool is_interactive);
  /// A new epoch with nothing requested or shown. Caller holds `mutex`.
  void reset();
  /// Whether a frame of (epoch, request) may be shown; showing it records the request. Caller holds `mutex`.
  [[nodiscard]] bool accept(std::uint64_t result_epoch, std::uint64_t request);
};

/// The camera and mode of one document in the 3-D view.
struct VolumeViewState {
  zuzora::Camera camera;
  std::uint32_t mode = view_mode_mip;
};

/// The render key of `entry`'s 3-D view with `view`'s camera and mode: what the view shows, leaving frame
/// size, device and interactivity at their defaults.
[[nodiscard]] VolumeRenderParams volume_view_params(const ImageEntry& entry, const VolumeViewState& view);
/// A job over a copy of `entry`'s document with `params`, holding the entry's retained level stack while
/// it still belongs to the entry.
[[nodiscard]] VolumeJob volume_view_job(const ImageEntry& entry, VolumeRenderParams params);

/// The orientation a camera shows: its own, or the conjugate of qY(yaw) ⊗ qX(pitch) without one.
[[nodiscard]] std::array<float, 4> shown_orientation(const zuzora::Camera& camera);

/// The 3-D view's camera as the window holds it in `volume_param_1`…`_9`: pan x and y (1, 2), pitch (3),
/// the orientation's w, x, y and z (4, 5, 6, 7; the identity for a camera without one), yaw (8) and zoom
/// (9). The reader gives the camera back with its orientation. UI thread.
void write_window_camera(ui::AppWindow& window, const zuzora::Camera& camera);
[[nodiscard]] zuzora::Camera read_window_camera(const ui::AppWindow& window);

/// The 3-D scene of one main window. Shared: the window's 3-D callbacks hold it, the timer weakly. UI
/// thread only.
class VolumeScene {
 public:
  using Clock = std::chrono::steady_clock;

  /// A scene over `window` and `context` that posts its requests with `post` (a reset when empty). The
  /// generation, presentation and GPU slot are shared with the worker; entering the 3-D view clears the
  /// pointer read-out of `readout` (when given).
  VolumeScene(std::weak_ptr<ui::AppWindow> window, AppContext context, std::function<void(VolumeEntry)> post,
              SharedCounter generation, std::shared_ptr<VolumePresentationState> presentation,
              std::shared_ptr<SharedGpuSlot> gpu_slot, std::optional<PixelReadout> readout = std::nullopt);
  /// Ends the epoch and closes the worker's slot (the worker then ends).
  ~VolumeScene();
  VolumeScene(const VolumeScene&) = delete;
  VolumeScene& operator=(const VolumeScene&) = delete;

  /// The tick: keeps the active document's frame current and posts a request when its key changed.
  void update();
  /// Leaves the 3-D view of the active document and restores its 2-D view.
  void reset_for_active();
  /// Stops the turntable.
  void clear_frame();
  /// Enters the 3-D view in mode 4 (MIP) or 5 (surface); other modes are ignored.
  void set_mode(int mode);
  /// The view-mode switch: modes 4 and 5 enter (or change) the 3-D view, any other leaves it when shown.
  void switch_view_mode(std::uint8_t mode);
  void rotate(float dx, float dy);
  void zoom(float delta);
  void pan(float dx, float dy);
  void set_interacting(bool on);
  /// Turntable play (true, MIP only) or stop (false).
  void set_dragging(bool on);
  /// Resets zoom and pan of the current document, keeping its orientation.
  void view_action();

  /// The clock the scene reads; tests replace it.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  /// The redraw request while the lent device is awaited; empty: the window's own update.
  std::function<void()> request_redraw;
  /// Whether the UI toolkit lends its device (the rendering notifier was accepted).
  bool use_shared_gpu = false;

  [[nodiscard]] const std::map<std::uint64_t, VolumeViewState>& views() const noexcept { return views_; }
  [[nodiscard]] bool frame_active() const noexcept { return frame_active_; }
  [[nodiscard]] std::uint64_t frame_identity() const noexcept { return frame_identity_; }
  [[nodiscard]] const std::optional<VolumeRenderParams>& last_params() const noexcept { return last_params_; }
  [[nodiscard]] bool turntable_running() const noexcept { return turntable_.has_value(); }
  [[nodiscard]] const std::shared_ptr<VolumePresentationState>& presentation() const noexcept {
    return presentation_;
  }

 private:
  struct Turntable {
    zuzora::Camera base;
    Clock::time_point start;
    std::uint64_t identity = 0;
  };
  VolumeViewState* frame_view();
  void post_reset();
  void end_frame_epoch();
  template <class Change>
  void change_camera(Change change);

  std::weak_ptr<ui::AppWindow> window_;
  AppContext context_;
  std::function<void(VolumeEntry)> post_;
  SharedCounter generation_;
  std::shared_ptr<VolumePresentationState> presentation_;
  std::shared_ptr<SharedGpuSlot> gpu_slot_;
  std::optional<PixelReadout> readout_;
  std::map<std::uint64_t, VolumeViewState> views_;
  bool frame_active_ = false;
  std::uint64_t frame_identity_ = 0;
  std::optional<VolumeRenderParams> last_params_;
  std::optional<Turntable> turntable_;
  std::optional<Clock::time_point> last_interaction_;
  std::optional<Clock::time_point> last_post_;
  bool interacting_ = false;
};

/// Shows one result of the worker on the UI thread, when the window still shows the 3-D view of exactly
/// the document, state and request the result was made for. A failed frame stops the turntable of `scene`.
void present_volume_result(ui::AppWindow& window, AppStateCell& state, VolumePresentationState& presentation,
                           VolumeRenderResult result, const std::weak_ptr<VolumeScene>& scene);

/// The worker's hand-over: posts each result to the UI thread, where `present_volume_result` shows it.
[[nodiscard]] VolumeResultDelivery volume_result_delivery(
    std::weak_ptr<ui::AppWindow> window, SharedAppState state,
    std::shared_ptr<VolumePresentationState> presentation, std::weak_ptr<WindowCells> cells);

/// Starts the 3-D render worker on `engine` and builds the scene of `window` over it: the shared cells, the
/// worker (own Vulkan device) and the scene that posts to it; the scene and its `volume_refresh` hook go
/// into the bundle's cells. UI thread.
[[nodiscard]] std::shared_ptr<VolumeScene> start_volume_scene(Engine& engine,
                                                              std::weak_ptr<ui::AppWindow> window,
                                                              const AppContext& context,
                                                              std::optional<PixelReadout> readout);

/// The `AppContext::volume_view_mode` hook over the scene in `cells`: does nothing until the scene is
/// there, or once it or the cells are gone.
[[nodiscard]] std::function<void(ui::AppWindow&, std::uint8_t)> volume_view_mode_hook(
    std::weak_ptr<WindowCells> cells);

/// The handler rows of the nine 3-D callbacks and the tick of the scene's 8 ms timer.
[[nodiscard]] std::span<const HandlerRow> volume_scene_rows();
[[nodiscard]] std::span<const TimerConnector> volume_scene_timers();

}  // namespace app
