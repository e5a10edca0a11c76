#pragma once
// The adaptive view of planes read by region (tiled and pyramid sources): a 40 ms UI timer watches the
// canvas; while the user pans, zooms, navigates or changes display settings it asks for quick renders
// (from tiles already read when only the view moved), and once the view has stood still for 200 ms (400 ms
// with "Faster previews") it asks for the settled render, through a detail pass first when the settled
// level is finer than the quick plan's. It never renders itself: every decision ends in
// `rerender_current_plane` with a quality code, and the results come back through the presenter.
//
// UI thread only. The tick takes the application-state lock briefly and never holds it while it asks for
// a render or writes the window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/display/pyramid.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The period of the adaptive view's timer.
inline constexpr std::chrono::milliseconds adaptive_view_period{40};
/// How long the view must stand still before the settled render: 400 ms with scroll quality 2
/// ("Faster previews"), else 200 ms.
inline constexpr std::chrono::milliseconds settle_delay{200};
inline constexpr std::chrono::milliseconds settle_delay_faster_previews{400};

/// What the view looked like at the last change.
struct AdaptiveSnapshot {
  DocumentSnapshot document;
  std::uint64_t identity = 0;
  std::uint64_t c = 0, z = 0, t = 0;  ///< the position shown, or the pending request's target
  ViewGeometry view;
  std::uint64_t manual_level = 0;
  std::uint64_t scroll_quality = 0;
  std::uint64_t resident_revision = 0;
  bool auto_resolution = false;
  bool display_panel = false;  ///< the Display panel is shown (`brightness_contrast_visible`)
  bool dark_background = false;
};

/// True without a previous snapshot, else unless identity, position, view geometry (`same_view_geometry`),
/// automatic-resolution flag, manual level, Display panel flag, scroll quality, memory-preview revision
/// and dark-background flag are all equal.
[[nodiscard]] bool adaptive_snapshot_changed(const std::optional<AdaptiveSnapshot>& previous,
                                             const AdaptiveSnapshot& candidate);

/// The state of the timer's closure and its tick.
class AdaptiveView {
 public:
  using Clock = std::chrono::steady_clock;

  AdaptiveView(std::weak_ptr<ui::AppWindow> window, AppContext context)
      : window_(std::move(window)), context_(std::move(context)) {}

  /// One tick at time `now`: forgets the snapshot during playback, in an alternate view, without an
  /// active entry or for planes not read by region; renders quickly (quality 0 after a move to another
  /// plane or a preview refresh, else 4 while a frame is shown) at every change; after the still period
  /// asks for the settled render (quality 2), preceded by the detail pass (quality 3) while the quick
  /// plan's level is coarser than the settled one. Waits while a plane request is pending.
  void tick(Clock::time_point now);

  /// Whether a snapshot is tracked, the settled render was asked for, and the detail pass's generation.
  [[nodiscard]] bool tracking() const noexcept { return last_snapshot_.has_value(); }
  [[nodiscard]] bool settled_requested() const noexcept { return settled_requested_; }
  [[nodiscard]] std::optional<std::uint64_t> detail_pass() const noexcept { return detail_pass_; }

 private:
  void forget();
  void settle(ui::AppWindow& window, bool has_retained, Clock::time_point now);

  std::weak_ptr<ui::AppWindow> window_;
  AppContext context_;
  std::optional<AdaptiveSnapshot> last_snapshot_;
  bool settled_requested_ = false;
  std::optional<std::uint64_t> detail_pass_;
  Clock::time_point last_change_{};
};

/// The row of `view_geometry_changed`, which the tick of timer 7 answers by itself.
[[nodiscard]] std::span<const HandlerRow> adaptive_view_rows();
/// The tick of timer 7: an `AdaptiveView` over the window and the context bundle.
[[nodiscard]] std::span<const TimerConnector> adaptive_view_timers();

}  // namespace app
