#include "app/display/playback.hpp"

#include <QString>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "app/display/canvas.hpp"
#include "app/display/navigation.hpp"
#include "app/display/redraw.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using PlaybackClock = std::chrono::steady_clock;

// A late frame is shown at once; after a stall of more than this the pacing starts afresh instead of
// catching up with a burst of frames.
constexpr std::chrono::milliseconds max_catch_up{1000};

PlanePosition3 entry_position(const ImageEntry& entry) {
  return {entry.document.c, entry.document.z, entry.document.t};
}

// The plane the panel shows: 255 the orthogonal views, else 0 XY, 1 XZ, 2 YZ (as the viewer reads it).
std::uint8_t panel_plane_of(const ui::AppWindow& window) {
  if (!window.plane_view_has_axis()) return 255;
  const int axis = window.plane_view_axis();
  return axis == 2 ? 2 : axis == 1 ? 1 : 0;
}

// 1 or 2 while a single XZ or YZ plane is shown, in the panel or resliced in the canvas: playback then
// steps along Y or X; 0 otherwise.
std::uint8_t playback_axis_of(const ui::AppWindow& window) {
  if (!window.plane_viewer_active() && !window.resliced_view_active()) return 0;
  const std::uint8_t plane = panel_plane_of(window);
  return plane == 1 || plane == 2 ? plane : 0;
}

std::array<int, 3> crosshair_of(const ui::AppWindow& window) {
  return {window.cross_x(), window.cross_y(), window.cross_z()};
}

std::chrono::milliseconds playback_period(const ui::AppWindow& window) {
  return std::chrono::milliseconds(std::max(window.playback_period_ms(), 1));
}

// How long after now the next frame is due: the anchor plus one period per frame asked for since.
std::chrono::milliseconds delay_of_next_frame(PlaybackState& playback, std::chrono::milliseconds period) {
  const auto now = PlaybackClock::now();
  if (period != playback.anchor_period) {
    playback.anchor = now;
    playback.anchor_period = period;
    playback.frames_since_anchor = 0;
  }
  // A signed count: an unsigned one would make the durations unsigned and `now - due` wrap.
  const auto due = playback.anchor + period * std::int64_t(playback.frames_since_anchor + 1);
  if (now - due > max_catch_up) {
    playback.anchor = now;
    playback.frames_since_anchor = 0;
    return std::chrono::milliseconds(0);
  }
  ++playback.frames_since_anchor;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due - now),
                  std::chrono::milliseconds(0));
}

constexpr HandlerRow playback_row_table[] = {
    {"toggle_animation", WiringStep::Playback,
     with_cells<&ui::AppWindow::on_toggle_animation, &WiringHandles::playback>(
         [](const auto& playback) { toggle_animation(*playback); })},
    {"playback_frame_presented", WiringStep::Playback,
     with_cells<&ui::AppWindow::on_playback_frame_presented, &WiringHandles::playback>(
         [](const auto& playback) { playback_frame_presented(*playback); })},
    {"playback_stop_notice", WiringStep::Playback,
     with_cells<&ui::AppWindow::on_playback_stop_notice, &WiringHandles::playback>(
         [](const auto& playback, const QString& text) { playback_stop_notice(*playback, text); })},
};

}  // namespace

std::span<const HandlerRow> playback_rows() { return playback_row_table; }

std::shared_ptr<PlaybackState> PlaybackState::create(std::weak_ptr<ui::AppWindow> window,
                                                     AppContext context) {
  std::shared_ptr<PlaybackState> playback(new PlaybackState());
  playback->window = std::move(window);
  playback->context = std::move(context);
  playback->frame_timer = std::make_unique<QTimer>();
  playback->frame_timer->setSingleShot(true);
  playback->frame_timer->setTimerType(Qt::PreciseTimer);
  playback->watchdog = std::make_unique<QTimer>();
  const std::weak_ptr<PlaybackState> weak = playback;
  QObject::connect(playback->frame_timer.get(), &QTimer::timeout, [weak] {
    if (const auto p = weak.lock()) playback_tick(*p);
  });
  QObject::connect(playback->watchdog.get(), &QTimer::timeout, [weak] {
    if (const auto p = weak.lock()) playback_watchdog_tick(*p);
  });
  playback->watchdog->start(playback_watchdog_period);
  return playback;
}

PlaybackState::~PlaybackState() = default;

bool playback_frame_shown(const PlaybackRequest& request, const ui::AppWindow& window, AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return false;
  const auto& doc = entry->document;
  if (!snapshot_matches_entry(request.snapshot, *entry) || request.snapshot.document.stack != doc.stack ||
      entry->scroll_quality != request.scroll_quality || doc.level != request.manual_level ||
      entry->auto_resolution != request.auto_resolution || entry->dark_background != request.dark_background)
    return false;
  const PlanePosition3 at = entry_position(*entry);
  if (at != request.shown && at != request.target) return false;
  if (window.volume_view_shown() || window.multi_image_active() || window.modal_open()) return false;
  if (window.plane_viewer_active() != request.panel) return false;
  if (request.panel && panel_plane_of(window) != request.panel_plane) return false;
  if (request.along_axis != 0) {
    // The same plane, still at the crosshair, channel and frame playback asked for.
    return playback_axis_of(window) == request.along_axis &&
           window.resliced_view_active() == !request.panel && crosshair_of(window) == request.cross &&
           std::uint64_t(window.plane_view_channel()) == request.target.c + 1 &&
           std::uint64_t(window.plane_view_frame()) == request.target.t + 1;
  }
  if (alternate_view_active(window)) return false;
  if (!same_view_geometry(request.view, current_view_geometry(window, *entry))) return false;
  const auto target = target_position(state, entry->identity);
  return target && PlanePosition3{(*target)[0], (*target)[1], (*target)[2]} == request.target;
}

namespace {

// Starts playback along axis `axis` (1: the XZ plane along Y, 2: the YZ plane along X) from the crosshair:
// the viewer draws the first frame anew at the playback level.
void start_axis_playback(PlaybackState& playback, ui::AppWindow& window, std::uint8_t axis) {
  if (!window.plane_view_ready()) return;
  cancel_plane_requests(playback.context);
  {
    auto state = playback.context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const auto& stack = *entry->document.stack;
    if ((axis == 1 ? stack.height() : stack.width()) < 2) return;
    const auto index = [](int value, std::uint64_t count) {
      return std::min(count - 1, std::uint64_t(std::max(value, 1) - 1));
    };
    PlaybackRequest request;
    request.snapshot = snapshot_document(*entry);
    request.shown = entry_position(*entry);
    request.target = {index(window.plane_view_channel(), stack.channels()),
                      index(window.cross_z(), stack.slices()),
                      index(window.plane_view_frame(), stack.frames())};
    request.manual_level = entry->document.level;
    request.scroll_quality = entry->scroll_quality;
    request.view = current_view_geometry(window, *entry);
    request.auto_resolution = entry->auto_resolution;
    request.dark_background = entry->dark_background;
    request.panel = window.plane_viewer_active();
    request.panel_plane = panel_plane_of(window);
    request.along_axis = axis;
    request.cross = crosshair_of(window);
    request.awaiting_frame = true;
    playback.request = std::move(request);
  }
  playback.anchor = PlaybackClock::now();
  playback.anchor_period = playback_period(window);
  playback.frames_since_anchor = 0;
  window.set_view_detail_label(QString());
  window.set_playing(true);
  // The viewer asks again for its plane now that playback runs (whole, at the original resolution).
  refresh_volume_view(playback.context);
}

}  // namespace

void toggle_animation(PlaybackState& playback) {
  // 1-2.
  const auto window = playback.window.lock();
  if (!window) return;
  if (window->playing()) {
    stop_playback(playback, *window, true);
    return;
  }
  if (window->modal_open() || window->multi_image_active()) return;
  // The 3-D view's animation is its turntable: the command starts it as the view's Play does and stops it
  // as Stop does (the scene refuses to start it outside MIP).
  if (window->volume_view_shown()) {
    window->set_turntable_playing(!window->volume_flag_b());
    return;
  }
  // A single XZ or YZ plane plays along the axis across it; the orthogonal views and the panel's XY plane
  // play the document's slices or frames, which they follow.
  if (const std::uint8_t axis = playback_axis_of(*window); axis != 0) {
    start_axis_playback(playback, *window, axis);
    return;
  }
  if (alternate_view_active(*window)) return;

  // 3-6. The request of the active entry, playing its frames or, with one frame, its slices.
  cancel_plane_requests(playback.context);
  std::optional<PlaneJob> job;
  {
    auto state = playback.context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const auto& stack = *entry->document.stack;
    if (stack.slices() < 2 && stack.frames() < 2) return;
    const PlanePosition3 at = entry_position(*entry);
    PlaybackRequest request;
    request.snapshot = snapshot_document(*entry);
    request.shown = at;
    request.target = at;
    request.manual_level = entry->document.level;
    request.scroll_quality = entry->scroll_quality;
    request.view = current_view_geometry(*window, *entry);
    request.auto_resolution = entry->auto_resolution;
    request.dark_background = entry->dark_background;
    request.panel = window->plane_viewer_active();
    request.panel_plane = panel_plane_of(*window);
    request.awaiting_frame = true;
    playback.request = std::move(request);
    // 8. The first frame, drawn whole at the original resolution at the current position.
    playback.context.view_token->fetch_add(1);
    const std::uint64_t generation = playback.context.render_generation->fetch_add(1) + 1;
    job = build_view_render_job(*entry, at, playback.request->view, render_quality::playback, false,
                                generation, playback.context.view_token);
  }
  // 7.
  playback.anchor = PlaybackClock::now();
  playback.anchor_period = playback_period(*window);
  playback.frames_since_anchor = 0;
  window->set_view_detail_label(QString());
  window->set_playing(true);
  post_plane_job(playback.context, std::move(*job));
}

void playback_frame_presented(PlaybackState& playback) {
  // 1.
  const auto window = playback.window.lock();
  if (!window || !window->playing() || !playback.request || !playback.request->awaiting_frame) return;
  {
    // 2-3. Only the frame asked for, with no other request pending; otherwise the watchdog decides.
    auto state = playback.context.state->lock();
    auto& request = *playback.request;
    const ImageEntry* entry = state->active_entry();
    if (!playback_frame_shown(request, *window, *state) || !entry) return;
    if (request.along_axis != 0) {
      // The viewer's frame: live, and drawn at the crosshair asked for.
      const std::array<int, 3> drawn{window->plane_view_shown_x(), window->plane_view_shown_y(),
                                     window->plane_view_shown_z()};
      if (!window->plane_view_live() || drawn != request.cross) return;
    } else if (entry_position(*entry) != request.target || state->pending_plane_request) {
      return;
    }
    request.shown = request.target;
    request.awaiting_frame = false;
  }
  // 4.
  playback.frame_timer->start(delay_of_next_frame(playback, playback_period(*window)));
}

void playback_tick(PlaybackState& playback) {
  // 1.
  const auto window = playback.window.lock();
  if (!window || !playback.request) return;
  std::optional<PlanePosition3> next;
  std::optional<int> along;
  {
    // 2. Along an axis the next plane across it; otherwise frames when there are several, slices
    // otherwise. Both wrap to the first.
    auto state = playback.context.state->lock();
    auto& request = *playback.request;
    if (window->playing() && !request.awaiting_frame && playback_frame_shown(request, *window, *state)) {
      const auto& stack = *state->active_entry()->document.stack;
      if (request.along_axis != 0) {
        const std::size_t i = request.along_axis == 1 ? 1 : 0;
        const std::uint64_t size = i == 1 ? stack.height() : stack.width();
        const std::uint64_t at = std::uint64_t(std::max(request.cross[i], 1));
        request.cross[i] = int(at % size + 1);
        along = request.cross[i];
      } else {
        PlanePosition3 target = request.target;
        if (stack.frames() < 2)
          target.z = (target.z + 1) % stack.slices();
        else
          target.t = (target.t + 1) % stack.frames();
        request.target = target;
        next = target;
      }
      request.awaiting_frame = true;
    }
  }
  if (along) {
    const auto& cells = playback.context.cells;
    if (cells && cells->plane_view_set_position) {
      cells->plane_view_set_position(*along);
      return;
    }
  } else if (next) {
    navigate_to_position(*window, playback.context, *next, NavigationRoute::Direct);
    return;
  }
  // 3.
  stop_playback(playback, *window, true);
}

void playback_watchdog_tick(PlaybackState& playback) {
  const auto window = playback.window.lock();
  if (!window || !playback.request) return;
  bool shown = window->playing();
  if (shown) {
    auto state = playback.context.state->lock();
    shown = playback_frame_shown(*playback.request, *window, *state);
  }
  if (!shown) stop_playback(playback, *window, true);
}

void playback_stop_notice(PlaybackState& playback, const QString& text) {
  const auto window = playback.window.lock();
  if (!window || !window->playing()) return;
  stop_playback(playback, *window, false);
  const QString message = QStringLiteral("Play stopped: ") + text;
  window->set_view_detail_label(message);
  window->set_view_detail_hint(message);
}

void stop_playback(PlaybackState& playback, ui::AppWindow& window, bool redraw) {
  // 1.
  playback.frame_timer->stop();
  const std::optional<PlaybackRequest> frame = std::exchange(playback.request, std::nullopt);
  // 2. A position the user asked for meanwhile, unless it is the frame playback asked for itself.
  std::optional<PlanePosition3> navigate;
  {
    auto state = playback.context.state->lock();
    const ImageEntry* entry = state->active_entry();
    const auto& pending = state->pending_plane_request;
    if (frame && entry && pending && request_matches_entry(*pending, *entry)) {
      const PlanePosition3 asked{pending->target_c, pending->target_z, pending->target_t};
      const bool own = asked == frame->target && pending->snapshot.identity == frame->snapshot.identity &&
                       pending->snapshot.document.stack == frame->snapshot.document.stack;
      if (!own) navigate = asked;
    }
  }
  // 3.
  window.set_playing(false);
  cancel_plane_requests(playback.context);
  if (frame && frame->along_axis != 0) {
    // The viewer draws its plane again at the level it chooses when not playing, or, when the view went
    // back to XY meanwhile, the canvas its plane (results that came while playing were dropped). The
    // navigation controls of the resliced view show its plane, not the document's slice.
    if (redraw) {
      if (window.plane_viewer_active())
        refresh_volume_view(playback.context);
      else
        request_redraw(playback.context, window.brightness_contrast_visible());
    }
    if (!alternate_view_active(window) && !window.plane_viewer_active())
      resync_navigation_controls(window, playback.context.state);
    return;
  }
  resync_navigation_controls(window, playback.context.state);
  // 4.
  if (navigate)
    navigate_to_position(window, playback.context, *navigate);
  else if (redraw)
    request_redraw(playback.context, window.brightness_contrast_visible());
}

std::shared_ptr<PlaybackState> playback_of(const std::shared_ptr<WindowCells>& cells) {
  return cells ? cells->playback.lock() : nullptr;
}

void end_playback(ui::AppWindow& window, const std::shared_ptr<WindowCells>& cells) {
  if (!window.playing()) return;
  if (const auto playback = playback_of(cells)) toggle_animation(*playback);
}

}  // namespace app
