#pragma once
// Moving through the channels, slices and frames of the active image. The Z slider and the wheel record
// the newest target as the state's pending plane request and hand its plane job to the navigation
// throttle (at most one job every 50 ms reaches the render workers, the newest). The slice keys record a
// request too, but send its job straight to the render workers: a held key steps faster than the throttle
// passes jobs, and each picture that arrives, of the last step or of an earlier one still in flight, is
// shown with its own slice number. The time slider, the channel chooser and the frame keys change the
// entry's position at once and redraw. After a move the
// neighbouring planes of sources that cannot read regions are queued for prefetch. The navigation controls
// always show the entry's position and, while a request is pending, its target slice.
//
// UI thread. The state is locked only while positions are read or written; window properties are written
// after unlocking (their change handlers raise callbacks that lock the state again).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/display/pipeline.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The position the navigation controls show: the active entry's channel, slice and frame, and the
/// target slice of a pending request that still belongs to the entry. While such a request changes the
/// channel or the frame, `c` and `t` are its targets, so that the chooser and the time slider show them at
/// once.
struct NavState {
  bool present = false;  ///< there is an active entry
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint64_t target_z = 0;
  bool pending = false;  ///< a request of the active entry waits to be shown
  friend bool operator==(const NavState&, const NavState&) = default;
};

/// The navigation state of the active entry. Caller holds the state lock.
[[nodiscard]] NavState navigation_state(const AppState& state);

/// Writes `channel_index`, `z_index`, `t_index` and `viewer_z_index` (only with an active entry) and
/// `viewer_z_differs` (always). UI thread, state unlocked.
void apply_navigation_state(const NavState& state, ui::AppWindow& window);

/// `navigation_state` of `state` written into the window. UI thread, state unlocked.
void resync_navigation_controls(ui::AppWindow& window, const SharedAppState& state);

/// How a navigation's plane job reaches the render workers: through the 50 ms throttle, or at once (playback,
/// which keeps at most one frame in flight itself, and the slice keys, which may step faster than the
/// throttle passes jobs; the render workers keep only the newest waiting job).
enum class NavigationRoute : std::uint8_t { Throttled, Direct };

/// Asks for the plane at (c, z, t), clamped to the active stack: a request for the same channel and frame
/// as the pending one keeps its id and only moves its target; a request for the shown position clears the
/// pending one; any other replaces it. The plane job (quality 5 while playing, else 0) goes to the
/// navigation throttle (straight to the render workers when no throttle runs). Nothing while a modal
/// dialog is open or without an active entry.
void navigate_to_position(ui::AppWindow& window, const AppContext& context, PlanePosition3 target,
                          NavigationRoute route = NavigationRoute::Throttled);

/// `navigate_to_position` with the slice replaced in the entry's target position.
void navigate_to_slice(ui::AppWindow& window, const AppContext& context, std::uint64_t z);

/// Moves the active entry to slice `z` (limited to the last), shows the position and the status line,
/// redraws and queues the prefetch; in a resliced view steps that view's plane instead.
void go_to_slice(ui::AppWindow& window, const AppContext& context, std::uint64_t z);

/// As `go_to_slice` for frame `t`.
void go_to_frame(ui::AppWindow& window, const AppContext& context, std::uint64_t t);

/// `set_z_position`: the slider value rounded (halves away from zero), at least 0; `go_to_slice` in the
/// 3-D and resliced views, else `navigate_to_slice`.
void set_z_position(ui::AppWindow& window, const AppContext& context, float position);

/// `set_time_position`: the value rounded, at least 0, to `go_to_frame`.
void set_time_position(ui::AppWindow& window, const AppContext& context, float position);

/// `set_channel_position`: the nearest channel (at least 0, at most the last) becomes current; the
/// chooser, the LUT controls, the display range and the status line follow and the view is redrawn.
void set_channel_position(ui::AppWindow& window, const AppContext& context, float position);

/// `key_command`: in the XY view Previous/Next step the slice from the target position through a direct
/// navigation request (the frame of a single-slice stack, at once), the
/// nudges move the selection by 1 or 10 pixels within the image (without a selection left and right step
/// like Previous and Next), Commit refreshes the selection; in the 3-D and resliced views Commit returns to
/// XY and the others step that view's plane. Nothing while a modal dialog is open.
void key_command(ui::AppWindow& window, const AppContext& context, std::uint8_t command);

/// `scroll_planes`: a wheel turn towards the user (negative delta) moves one slice forward, away one back,
/// through the throttled navigation; a zero or non-finite delta does nothing.
void scroll_planes(ui::AppWindow& window, const AppContext& context, float delta);

/// The handler rows of the five navigation callbacks.
[[nodiscard]] std::span<const HandlerRow> navigation_rows();

}  // namespace app
