/*
 * Runs the Export Movie dialog on the UI thread, from opening to outcome. Opening captures the
 * active tab into a setup stamped with a fresh generation, and settings changes derive the frame
 * range and size from that capture. Saving validates the request, marks the setup busy and copies
 * what the job needs; the save panel's answer then starts the command thread. From there a poll
 * reads the shared progress and the result slot, while the cancel flag carries a stop the other
 * way. Outcomes go through finish_movie_export, which ignores those whose generation is not the
 * current setup's.
 */
#include "app/movie/export.hpp"

#include <QString>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "app/commands/file/save.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/running_writes.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/playback.hpp"
#include "app/volume/scene.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// The window's counts are ints, so movie_count caps at this before its cast: 3,000,000,000 planes
// would show as 2,147,483,647.
constexpr std::int64_t movie_count_limit = std::numeric_limits<std::int32_t>::max();

// Values other than 1 and 2 mean XY, so an unexpected number from the window still gives a usable
// axis.
MovieAxis movie_axis_of(int value) {
  if (value == 1) return MovieAxis::XZ;
  if (value == 2) return MovieAxis::YZ;
  return MovieAxis::XY;
}

// Negative window values become 0 before the conversion; a plain cast would turn -1 into
// 18446744073709551615.
std::uint64_t not_negative(int value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }
std::uint32_t not_negative32(int value) { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }
int movie_count(std::uint64_t value) {
  return static_cast<int>(std::min<std::uint64_t>(value, movie_count_limit));
}
// A spacing that is NaN, infinite, zero or negative counts as 1, so that it cannot spoil the
// aspect of the default size.
double spacing_or_one(double v) { return std::isfinite(v) && v > 0 ? v : 1.0; }

// The captures of one opening of the dialog, read under the state lock.
struct MovieCaptures {
  MovieSourceCapture capture;
  std::optional<CapturedVolumeScene> scene;
  std::string title;
  // Kept to tell later, through movie_source_is_current, whether the tab still shows what was
  // captured.
  DocumentSnapshot snapshot;
  bool dark_background = true;
};

// Gives nullopt when no tab is active. The lock taken midway is held until the return, so the
// stack, displays, position and snapshot come from one moment.
std::optional<MovieCaptures> capture_active_tab(const MovieExportState& state, const ui::AppWindow& window) {
  // Window values first: no window property is read or written under the state lock.
  const bool volume_shown = window.volume_view_shown();
  const int volume_mode = window.volume_view_mode();
  const zuzora::Camera camera = read_window_camera(window);
  // The plane viewer's crosshair (1-based) while it shows a source.
  const bool crosshair_shown = window.plane_view_ready();
  const std::array<int, 3> crosshair{window.cross_x(), window.cross_y(), window.cross_z()};

  auto locked = state.context.state->lock();
  const ImageEntry* entry = locked->active_entry();
  if (!entry) return std::nullopt;
  const ij::core::ImageDocument& doc = entry->document;
  MovieCaptures out;
  MovieSourceCapture& capture = out.capture;
  capture.stack = doc.stack;
  // The crosshair: the plane viewer's while it is shown, else the centre of the current slice.
  const auto at = [](int one_based, std::uint64_t size) {
    // Turns a 1-based position into an index inside the stack: with size 512, 1 gives 0, 0 also
    // gives 0, and 600 gives 511. The size must be at least 1, since clamp needs an upper bound
    // that is not below the lower one.
    return std::uint64_t(std::clamp<std::int64_t>(std::int64_t{one_based} - 1, 0, std::int64_t(size) - 1));
  };
  capture.x = crosshair_shown ? at(crosshair[0], doc.stack->width()) : doc.stack->width() / 2;
  capture.y = crosshair_shown ? at(crosshair[1], doc.stack->height()) : doc.stack->height() / 2;
  capture.zpos = crosshair_shown ? at(crosshair[2], doc.stack->slices()) : doc.z;
  // The tint needs both a threshold and a dark background; without a threshold, lower and upper
  // keep their defaults.
  capture.tint = doc.threshold.has_value() && entry->dark_background;
  if (doc.threshold) {
    capture.lower = doc.threshold->lower;
    capture.upper = doc.threshold->upper;
  }
  capture.displays = doc.displays;
  capture.calibration = doc.calibration;
  capture.c = doc.c;
  capture.z = doc.z;
  capture.t = doc.t;
  capture.composite = doc.composite && doc.stack->channels() >= 2;
  out.snapshot = snapshot_document(*entry);
  out.title = doc.display_title();
  out.dark_background = entry->dark_background;
  // The scene stays empty while the 3-D view is hidden; the dialog then opens on planes, and
  // on_save_movie refuses a turntable.
  if (volume_shown) {
    // The view's own key and job, so that the turntable samples what the 3-D view samples.
    const VolumeViewState view{camera, static_cast<std::uint32_t>(volume_mode)};
    CapturedVolumeScene scene;
    scene.view = volume_view_job(*entry, volume_view_params(*entry, view));
    scene.render_mode = view.mode;
    scene.camera = camera;
    out.scene = std::move(scene);
  }
  return out;
}

// Ends the command when the save panel is dropped without an answer (cancelled, or replaced).
struct MovieSavePanelWatch {
  std::weak_ptr<MovieExportState> state;
  std::uint64_t generation = 0;
  // Set by the panel's callback as its first step; while false, the destructor reports a cancelled
  // save.
  bool answered = false;
  MovieSavePanelWatch(std::weak_ptr<MovieExportState> s, std::uint64_t g)
      : state(std::move(s)), generation(g) {}
  // Not copyable, because the destructor of a second, unanswered copy would report a cancellation
  // of its own.
  MovieSavePanelWatch(const MovieSavePanelWatch&) = delete;
  MovieSavePanelWatch& operator=(const MovieSavePanelWatch&) = delete;
  ~MovieSavePanelWatch() {
    if (answered) return;
    // Possibly dropped under the state lock: the outcome is applied by a task of its own.
    (void)post_to_ui([state = state, generation = generation] {
      // The task owns copies of the weak pointer and the generation, since the watch is already
      // destroyed when it runs.
      const auto s = state.lock();
      if (!s) return;
      const auto w = s->window.lock();
      if (!w) {
        // Without a window there is nowhere to show the outcome, so only the flag is raised, and
        // only if the setup is still the one this panel was opened for.
        if (s->setup && s->setup->generation == generation) s->setup->cancel->store(true);
        return;
      }
      finish_movie_export(*s, *w, generation, std::unexpected(std::string("Movie save cancelled")));
    });
  }
};

// The job waits inside the panel's callback until a path is chosen. The callback also holds the
// watch, so dropping the callback unanswered destroys the watch, and that ends the busy state set
// by on_save_movie.
void choose_destination_and_start_movie_job(const std::shared_ptr<MovieExportState>& state,
                                            MovieExportJob job, const std::string& title) {
  SavePanelRequest request;
  request.title = "Save Movie";
  request.filter_name = "MP4 movie";
  request.extensions = {"mp4"};
  request.default_name = file_stem(title) + ".mp4";
  auto watch = std::make_shared<MovieSavePanelWatch>(state, job.generation);
  const auto context = std::make_shared<const AppContext>(state->context);
  post_save_panel(
      context, std::move(request),
      [weak = std::weak_ptr(state), job = std::move(job), watch](ui::AppWindow& window, const SharedContext&,
                                                                 const std::filesystem::path& path) mutable {
        // Must come before the early returns below, which report their own outcome; otherwise the
        // watch would add a second one.
        watch->answered = true;
        const auto s = weak.lock();
        if (!s) {
          job.cancel->store(true);
          return;
        }
        const std::uint64_t generation = job.generation;
        // A stop pressed while the panel was open has only raised the flag, because the setup was
        // already busy. The setup is released here, as no job will run to do it.
        if (job.cancel->load()) {
          finish_movie_export(*s, window, generation, std::unexpected(std::string("Movie export cancelled")));
          return;
        }
        // The tab may have changed while the panel was open. If the setup itself was replaced,
        // finish_movie_export drops this call by its generation; if only the source changed, it
        // ends the busy state.
        if (!s->setup || s->setup->generation != generation ||
            !movie_source_is_current(s->context, *job.snapshot, job.dark_background)) {
          finish_movie_export(*s, window, generation, std::unexpected(std::string("Movie export cancelled")));
          return;
        }
        window.set_movie_message(job.request.mode == MovieMode::Turntable
                                     ? QStringLiteral("Preparing and encoding a 3D preview turntable…")
                                     : QStringLiteral("Rendering and encoding original frames…"));
        job.destination = path;
        // Counted as running until the movie is written or has failed, so that a quit waits for it.
        auto writing = std::make_shared<RunningWrites::Handle>(running_writes().begin(path.string()));
        // The running-write handle is given up after movie_export_job returns, when the result is
        // already stored and the job's temporary folder has been dealt with.
        spawn_command_thread("movie export", [job = std::move(job), writing = std::move(writing)]() mutable {
          movie_export_job(std::move(job));
          writing.reset();
        });
      });
}

// Each handler locks the weak window pointer first and does nothing once the window is gone.
// on_save_movie gets the shared pointer itself, because the save panel's callback needs a weak
// reference to the state that can outlast the call.
constexpr HandlerRow movie_row_table[] = {
    {"show_export_movie", WiringStep::MovieExport,
     with_cells<&ui::AppWindow::on_show_export_movie, &WiringHandles::movie_export>([](const auto& state) {
       if (const auto w = state->window.lock()) on_show_export_movie(*state, *w);
     })},
    {"export_movie_settings_changed", WiringStep::MovieExport,
     with_cells<&ui::AppWindow::on_export_movie_settings_changed, &WiringHandles::movie_export>(
         [](const auto& state) {
           if (const auto w = state->window.lock()) sync_export_movie_dialog(*state, *w);
         })},
    {"save_movie", WiringStep::MovieExport,
     with_cells<&ui::AppWindow::on_save_movie, &WiringHandles::movie_export>([](const auto& state) {
       if (const auto w = state->window.lock()) on_save_movie(state, *w);
     })},
    {"stop_movie_export", WiringStep::MovieExport,
     with_cells<&ui::AppWindow::on_stop_movie_export, &WiringHandles::movie_export>([](const auto& state) {
       if (const auto w = state->window.lock()) on_stop_movie_export(*state, *w);
     })},
};

// Holds the state weakly, so the timer does not keep it alive and a tick after its end does
// nothing.
std::function<void()> movie_poll_tick(const WiringHandles& h) {
  return [weak = std::weak_ptr(h.movie_export)] {
    if (const auto state = weak.lock()) poll_movie_export(*state);
  };
}

constexpr TimerConnector movie_timers[] = {{3, movie_poll_tick}};

}  // namespace

std::shared_ptr<MovieExportState> MovieExportState::create(std::weak_ptr<ui::AppWindow> window,
                                                           AppContext context) {
  auto state = std::make_shared<MovieExportState>();
  state->window = std::move(window);
  state->context = std::move(context);
  return state;
}

// Scales both sides by the smaller of the two ratios, so the aspect is kept. For 1024 × 256 the
// ratios are 1.875 and 4.21875; 1.875 wins and gives 1920 × 480. A NaN height falls back to the
// width's ratio.
MovieSize default_movie_size(double physical_width, double physical_height) {
  const double by_height = 1080.0 / physical_height;
  const double s =
      std::isnan(by_height) ? 1920.0 / physical_width : std::min(1920.0 / physical_width, by_height);
  auto side = [s](double physical) {
    double v = std::floor(physical * s);
    if (!(v >= 0.0)) v = 0.0;  // NaN and negatives
    // Capped before the cast, because converting a double that is too large for the integer type
    // is undefined.
    const std::uint64_t clamped = v >= 4294967295.0 ? 4294967295ull : static_cast<std::uint64_t>(v);
    // Values below 3 become 2 and those above 4096 become 4096; clearing the lowest bit then
    // rounds odd sides down, so 1081 gives 1080.
    std::uint64_t even = clamped < 3 ? 2 : std::min<std::uint64_t>(clamped, 4096);
    return static_cast<std::uint32_t>(even & ~std::uint64_t{1});
  };
  return {side(physical_width), side(physical_height)};
}

// Does nothing while a modal is open or no tab is active, and an earlier setup then stays as it
// was. Playback is ended before the capture, so that the captured position is the one left after
// it.
void on_show_export_movie(MovieExportState& state, ui::AppWindow& window) {
  if (window.modal_open()) return;
  end_playback(window, state.context.cells);
  std::optional<MovieCaptures> captured = capture_active_tab(state, window);
  if (!captured) return;
  // A new number for each opening makes a late result of an earlier one fail the check in
  // finish_movie_export.
  state.generation += 1;
  MovieExportSetup setup;
  setup.capture = std::move(captured->capture);
  setup.scene = std::move(captured->scene);
  setup.title = std::move(captured->title);
  setup.snapshot = std::make_shared<const DocumentSnapshot>(std::move(captured->snapshot));
  setup.dark_background = captured->dark_background;
  setup.generation = state.generation;
  // Read before the setup is moved into the state.
  const bool scene = setup.scene.has_value();
  state.setup = std::move(setup);

  int axis = 0;
  if (window.resliced_view_active()) axis = window.resliced_axis();
  window.set_movie_axis(axis);
  window.set_movie_use_volume(scene);
  window.set_movie_turntable_frames(120);
  window.set_movie_mode(int(scene ? ui::MovieSweep::Turntable : ui::MovieSweep::ThroughPlanes));
  window.set_movie_fps(15);
  window.set_movie_status(QString());
  window.set_movie_message(scene ? QStringLiteral("Rendered 3D preview · one full turn")
                                 : QStringLiteral("Original pixels · current channel colors and contrast"));
  window.set_movie_progress(0.0f);
  window.set_movie_busy(false);
  window.set_export_movie_visible(true);
  // Comes last because it reads back the axis, sweep and turntable count set above.
  sync_export_movie_dialog(state, window);
}

// Resets the range to the full sweep and the size to its default, so a changed setting discards a
// range typed before. While an export is busy the fields are left alone.
void sync_export_movie_dialog(MovieExportState& state, ui::AppWindow& window) {
  if (!state.setup || state.setup->busy) return;
  const MovieSourceCapture& capture = state.setup->capture;
  const ij::core::Hyperstack& stack = *capture.stack;
  const MovieAxis axis = movie_axis_of(window.movie_axis());
  window.set_movie_plane_count(movie_count(movie_planes_along(stack, axis)));
  window.set_movie_frame_count(movie_count(stack.frames()));
  const int mode = window.movie_mode();
  window.set_movie_first(1);
  if (mode == int(ui::MovieSweep::Turntable)) {
    const int turn = window.movie_turntable_frames();
    // The range is 1-based and inclusive: 120 turntable frames give 1 to 120, and a count below 2
    // gives 1 to 1.
    window.set_movie_last(turn >= 2 ? turn : 1);
  } else {
    window.set_movie_last(mode == int(ui::MovieSweep::ThroughPlanes) ? window.movie_plane_count()
                                                                     : window.movie_frame_count());
  }
  // A turntable keeps this fixed size, since its picture is a rendered view and not a plane with
  // an aspect of its own.
  MovieSize size{1280, 720};
  if (mode != int(ui::MovieSweep::Turntable)) {
    const MovieFrameExtents extents = movie_frame_extents(stack, axis);
    const ij::core::Calibration cal = capture.calibration.value_or(ij::core::Calibration{});
    // A YZ frame runs along y horizontally, and the XZ and YZ frames run along z vertically, so
    // each side takes the spacing of its own direction. An XZ frame of 512 × 128 pixels with
    // spacings 0.5 and 2 measures 256 × 256 and becomes 1080 × 1080.
    const double horizontal_unit = spacing_or_one(axis == MovieAxis::YZ ? cal.pixel_height : cal.pixel_width);
    const double vertical_unit = spacing_or_one(axis == MovieAxis::XY ? cal.pixel_height : cal.z_spacing);
    size = default_movie_size(double(extents.horizontal) * horizontal_unit,
                              double(extents.vertical) * vertical_unit);
  }
  window.set_movie_width(static_cast<int>(size.width));
  window.set_movie_height(static_cast<int>(size.height));
}

// A refused request leaves a status text and a setup that is not busy, so the settings can be
// corrected and saved again. The setup turns busy only after the checks pass.
void on_save_movie(const std::shared_ptr<MovieExportState>& state, ui::AppWindow& window) {
  if (!state->setup || state->setup->busy) return;
  MovieExportSetup& setup = *state->setup;
  if (!movie_source_is_current(state->context, *setup.snapshot, setup.dark_background)) {
    window.set_movie_status(QStringLiteral("The source image changed; reopen Export Movie"));
    return;
  }
  MovieRequest request;
  request.axis = movie_axis_of(window.movie_axis());
  const int mode = window.movie_mode();
  request.mode = mode == int(ui::MovieSweep::ThroughPlanes) ? MovieMode::ThroughPlanes
                 : mode == int(ui::MovieSweep::Turntable)   ? MovieMode::Turntable
                                                            : MovieMode::ThroughTime;
  // The dialog counts from 1 and the request from 0, so 1 to 120 becomes 0 to 119; a field holding
  // 0 also gives 0.
  request.first = window.movie_first() - 1 < 0 ? 0 : std::uint64_t(window.movie_first() - 1);
  request.last = window.movie_last() - 1 < 0 ? 0 : std::uint64_t(window.movie_last() - 1);
  request.width = not_negative32(window.movie_width());
  request.height = not_negative32(window.movie_height());
  request.fps = not_negative32(window.movie_fps());
  request.bitrate = movie_bitrate;
  const std::uint64_t turn_frames = not_negative(window.movie_turntable_frames());
  std::expected<std::uint64_t, std::string> valid;
  if (request.mode == MovieMode::Turntable) {
    if (!setup.scene) {
      window.set_movie_status(QStringLiteral("Open MIP or Surface to export a turntable movie"));
      return;
    }
    valid = validate_movie_request(request, turn_frames);
  } else {
    valid = validate_original_movie_request(setup.capture, request);
  }
  if (!valid) {
    window.set_movie_status(to_qstring(valid.error()));
    return;
  }
  setup.kind = request.mode == MovieMode::Turntable ? "3D preview" : "original";
  setup.busy = true;
  // The flag may still be raised from an earlier, stopped export of this same setup and would end
  // the new one at once.
  setup.cancel->store(false);
  {
    // With the total back at 0, the poll shows no count from the previous run until the first new
    // frame is encoded.
    std::scoped_lock lock(setup.progress->mutex);
    setup.progress->done = 0;
    setup.progress->total = 0;
  }
  // The job gets its own copies, so the thread never reads the setup, which belongs to the UI
  // thread. Only the cancel flag, the progress and the result slot are shared.
  MovieExportJob job;
  job.request = request;
  job.capture = setup.capture;
  job.scene = setup.scene;
  job.turntable_frames = turn_frames;
  job.snapshot = setup.snapshot;
  job.dark_background = setup.dark_background;
  job.context = state->context;
  job.cancel = setup.cancel;
  job.progress = setup.progress;
  job.result_slot = state->result_slot;
  job.generation = setup.generation;
  window.set_movie_busy(true);
  window.set_movie_status(QString());
  window.set_movie_message(QStringLiteral("Choose where to save the movie"));
  choose_destination_and_start_movie_job(state, std::move(job), setup.title);
}

// One command serves for stopping and closing. While busy it raises the flag and keeps the setup,
// which is still needed to receive the result; otherwise it drops the setup and hides the dialog.
void on_stop_movie_export(MovieExportState& state, ui::AppWindow& window) {
  if (state.setup && state.setup->busy) {
    state.setup->cancel->store(true);
    window.set_movie_message(QStringLiteral("Stopping movie export…"));
    return;
  }
  state.setup.reset();
  window.set_export_movie_visible(false);
}

// Applies a waiting result first, which clears busy for the current generation and so skips the
// progress part below.
void poll_movie_export(MovieExportState& state) {
  const auto window = state.window.lock();
  if (!window) {
    if (state.setup) state.setup->cancel->store(true);
    return;
  }
  if (auto result = state.result_slot->take())
    finish_movie_export(state, *window, result->first, std::move(result->second));
  if (!state.setup || !state.setup->busy) return;
  MovieExportSetup& setup = *state.setup;
  // The job compares the source only before and after encoding, so this check is what stops it
  // between frames when the tab changes or the dialog is hidden.
  if (!window->export_movie_visible() ||
      !movie_source_is_current(state.context, *setup.snapshot, setup.dark_background)) {
    setup.cancel->store(true);
    window->set_movie_message(QStringLiteral("Stopping export because the source changed…"));
    return;
  }
  // Keeps the stopping message from being overwritten by a frame count while the job winds down.
  if (setup.cancel->load()) return;
  std::uint64_t done = 0, total = 0;
  {
    // The pair is copied under the lock and shown after its release, so the encoding thread does
    // not wait for the window.
    std::scoped_lock lock(setup.progress->mutex);
    done = setup.progress->done;
    total = setup.progress->total;
  }
  // No frame is encoded yet; returning keeps the preparing message and avoids a division by zero.
  // Later, 30 of 120 gives a progress of 0.25.
  if (total == 0) return;
  window->set_movie_progress(static_cast<float>(done) / static_cast<float>(total));
  window->set_movie_message(to_qstring("Encoded " + std::to_string(done) + " of " + std::to_string(total) +
                                       " " + setup.kind + " frames"));
}

// Ends the busy state but keeps the setup and the dialog, so another movie can be saved from the
// same capture. An outcome for a closed or replaced setup is ignored.
void finish_movie_export(MovieExportState& state, ui::AppWindow& window, std::uint64_t generation,
                         MovieResult result) {
  if (!state.setup || state.setup->generation != generation) return;
  state.setup->busy = false;
  window.set_movie_busy(false);
  if (result) {
    window.set_movie_progress(1.0f);
    window.set_movie_message(QStringLiteral("Movie saved"));
    window.set_movie_status(QString());
  } else {
    window.set_movie_message(QString());
    window.set_movie_status(to_qstring(result.error()));
  }
}

std::span<const HandlerRow> movie_export_rows() { return movie_row_table; }
std::span<const TimerConnector> movie_export_timers() { return movie_timers; }

}  // namespace app
