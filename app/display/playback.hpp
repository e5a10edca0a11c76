#pragma once
// Playback of a stack: through the frames of a time series, or through the slices of a stack with one
// frame; while one XZ or YZ plane is shown (the plane viewer panel's single plane or the resliced view),
// along the axis across it instead: Y for XZ, X for YZ, the document's slice and frame staying. Playback is
// paced by presentation: the next frame is asked for only after the previous one was shown, and no earlier
// than one playback period after the previous frame was asked for (so the set rate holds while frames render
// faster than it). Every frame is drawn at the original resolution with the playback quality. A watchdog
// stops playback as soon as the canvas no longer shows what playback put there (the user navigated, switched
// images, changed a setting, opened a dialog); a frame that cannot be drawn stops it with "Play stopped: "
// and the reason.
//
// UI thread only. The state lock is taken for each check and released before callbacks are raised, window
// properties written or jobs posted.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/pyramid.hpp"

class QString;
class QTimer;

namespace ui {
class AppWindow;
}

namespace app {

/// The playback period before the user sets one (about 7 frames per second).
inline constexpr std::chrono::milliseconds default_playback_period{142};
/// How often the watchdog looks at the canvas.
inline constexpr std::chrono::milliseconds playback_watchdog_period{40};

/// What playback shows and what it expects to see.
struct PlaybackRequest {
  DocumentSnapshot snapshot;  ///< of the active entry when playback started
  PlanePosition3 shown;       ///< the position last presented
  PlanePosition3 target;      ///< the position asked for or shown now
  std::uint64_t manual_level = 0;
  std::uint64_t scroll_quality = 0;
  ViewGeometry view;
  bool auto_resolution = false;
  bool dark_background = false;
  bool awaiting_frame = false;  ///< a frame was asked for and is not presented yet
  /// The plane viewer panel was shown at the start, and the plane it showed (0 XY, 1 XZ, 2 YZ, 255 the
  /// orthogonal views); a change of either ends playback.
  bool panel = false;
  std::uint8_t panel_plane = 255;
  /// 1 or 2 while playback steps a single XZ or YZ plane along Y or X (in the panel or resliced in the
  /// canvas), 0 while it plays slices or frames.
  std::uint8_t along_axis = 0;
  /// Along an axis: the crosshair (x, y, z; 1-based) asked for or shown now.
  std::array<int, 3> cross{};
};

/// One per main window, shared by the playback closures; its timers hold weak references to it.
class PlaybackState {
 public:
  /// The state with its single-shot frame timer and its watchdog, which runs from now on for the life of
  /// the state. UI thread.
  [[nodiscard]] static std::shared_ptr<PlaybackState> create(std::weak_ptr<ui::AppWindow> window,
                                                             AppContext context);
  ~PlaybackState();
  PlaybackState(const PlaybackState&) = delete;
  PlaybackState& operator=(const PlaybackState&) = delete;

  std::weak_ptr<ui::AppWindow> window;
  AppContext context;
  std::optional<PlaybackRequest> request;  ///< empty: stopped
  std::unique_ptr<QTimer> frame_timer;     ///< runs `playback_tick` once
  std::unique_ptr<QTimer> watchdog;        ///< runs `playback_watchdog_tick` every 40 ms
  /// The pacing: frame n after the anchor is asked for no earlier than anchor + n periods.
  std::chrono::steady_clock::time_point anchor;
  std::chrono::milliseconds anchor_period{0};
  std::uint64_t frames_since_anchor = 0;

 private:
  PlaybackState() = default;
};

/// True while the canvas still shows playback's picture: the same document in the same state and stack,
/// the same pyramid settings and flags, the entry at the shown or target position, the same view (XY, the
/// panel with the same plane, or the same resliced plane) without a multi-image layout or a modal dialog;
/// in XY the same view geometry and no other target pending, along an axis the crosshair, channel and
/// frame playback asked for. Caller holds the state lock.
[[nodiscard]] bool playback_frame_shown(const PlaybackRequest& request, const ui::AppWindow& window,
                                        AppState& state);

/// `toggle_animation`: stops playback while it runs (and redraws); otherwise starts it on the active image
/// outside a modal dialog and a multi-image layout, with the first frame drawn at the current position:
/// along the axis across a single XZ or YZ plane when it has two planes there, else when the image has two
/// slices or two frames. In the 3-D view it starts or stops the turntable instead (`set_turntable_playing`).
void toggle_animation(PlaybackState& playback);

/// `playback_frame_presented`: a playback frame reached the canvas; when it is the one asked for, the frame
/// timer is started for the next one.
void playback_frame_presented(PlaybackState& playback);

/// The frame timer's body: advances one frame or plane (wrapping at the end) and asks for it, or stops
/// playback when the canvas no longer shows playback's picture.
void playback_tick(PlaybackState& playback);

/// The watchdog's body: stops playback that lost its picture or whose `playing` flag was cleared.
void playback_watchdog_tick(PlaybackState& playback);

/// `playback_stop_notice`: while playing, stops playback and shows "Play stopped: " and `text` as the view's
/// detail label and hint; otherwise nothing.
void playback_stop_notice(PlaybackState& playback, const QString& text);

/// Ends playback: the frame timer stopped, the request dropped, `playing` cleared, the plane requests
/// cancelled; then the view moves to a position the user asked for meanwhile, or, with `redraw`, the last
/// frame is drawn again at full quality.
void stop_playback(PlaybackState& playback, ui::AppWindow& window, bool redraw);

/// The window's playback state from `cells`: null before it starts, once it is gone, or without cells.
[[nodiscard]] std::shared_ptr<PlaybackState> playback_of(const std::shared_ptr<WindowCells>& cells);

/// Stops playback while it runs, as `toggle_animation` does: what a command does before it changes what
/// the canvas shows. Nothing while the window does not play or before the playback state starts. UI thread.
void end_playback(ui::AppWindow& window, const std::shared_ptr<WindowCells>& cells);

/// The handler rows of `toggle_animation`, `playback_frame_presented` and `playback_stop_notice`.
[[nodiscard]] std::span<const HandlerRow> playback_rows();

}  // namespace app
