#include "app/display/present.hpp"

#include <QQuickWindow>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "app/core/qt_text.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/canvas.hpp"
#include "app/display/navigation.hpp"
#include "app/display/overlays.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/playback.hpp"
#include "ij-io/io_error.hpp"
#include "ui/app_window.hpp"
#include "ui/window_layout.hpp"

namespace app {

ShownPlane ShownPlane::from_result(const RenderResult& result, std::uint64_t sequence) {
  const auto& snapshot = *result.header.snapshot;
  const auto& doc = snapshot.document;
  ShownPlane shown;
  shown.threshold = doc.threshold;
  shown.displays = doc.displays;
  shown.calibration = doc.calibration;
  shown.stack = doc.stack;
  shown.generation = result.header.generation;
  shown.sequence = sequence;
  shown.identity = snapshot.identity;
  shown.version = snapshot.version;
  shown.c = result.header.c;
  shown.z = result.header.z;
  shown.t = result.header.t;
  shown.manual_level = result.header.manual_level;
  shown.composite = doc.composite;
  shown.auto_resolution = result.header.auto_resolution;
  shown.dark_background = result.header.dark_background;
  return shown;
}

namespace {

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_threshold(const std::optional<ij::core::ThresholdRange>& a,
                    const std::optional<ij::core::ThresholdRange>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_value(a->lower, b->lower) && same_value(a->upper, b->upper));
}

bool at_position(const ImageEntry& entry, const RenderHeader& h) {
  return entry.document.c == h.c && entry.document.z == h.z && entry.document.t == h.t;
}

bool pending_request_accepts(AppState& state, std::uint64_t id, const RenderHeader& h, bool final) {
  auto& pending = state.pending_plane_request;
  if (!pending || pending->request_id != id) return false;
  ImageEntry* entry = state.active_entry();
  if (!entry || !request_matches_entry(*pending, *entry)) {
    pending.reset();
    return false;
  }
  if (h.c != pending->target_c || h.t != pending->target_t) return false;
  entry->document.c = h.c;
  entry->document.z = h.z;
  entry->document.t = h.t;
  if (final && h.z == pending->target_z) {
    pending.reset();
    return true;
  }
  // The entry now shows this slice; the request goes on towards its target.
  pending->shown_c = h.c;
  pending->shown_z = h.z;
  pending->shown_t = h.t;
  return true;
}

ViewState view_state_of(const ui::AppWindow& window) {
  return ViewState{window.canvas_inset_x(), window.canvas_inset_y(), window.canvas_zoom(), window.pan_x(),
                   window.pan_y()};
}

// The size of the active image when it still waits for its first fit into the canvas; clears the wait.
// Caller holds the lock.
std::optional<std::pair<double, double>> take_pending_fit(const ui::AppWindow& window, AppState& state) {
  if (!(window.canvas_width() > 24 && window.canvas_height() > 24)) return std::nullopt;
  ImageEntry* entry = state.active_entry();
  if (!entry || !entry->fit_pending) return std::nullopt;
  entry->fit_pending = false;
  return std::pair{double(entry->document.stack->width()), double(entry->document.stack->height())};
}

// Fits a `width` × `height` image into the canvas. Called without the state lock: the window raises its
// view callbacks, which take the lock, while the properties change.
void fit_image(ui::AppWindow& window, double width, double height) {
  window.set_canvas_inset_x(window.fit_offset_x());
  window.set_canvas_inset_y(window.fit_offset_y());
  const std::optional<float> zoom = ui::fit_zoom(window.viewport_width(), window.viewport_height(), width,
                                                 height, window.alternate_view_zoom());
  if (zoom) window.set_canvas_zoom(*zoom);
  window.set_pan_x(0);
  window.set_pan_y(0);
}

void write_layer(ui::AppWindow& window, const RenderResult& r, int layer) {
  const auto& p = r.placement;
  const QImage image = to_qimage(*r.image);
  switch (layer) {
    case 0:
      window.set_preview_origin_x(p.x);
      window.set_preview_origin_y(p.y);
      window.set_preview_extent_x(p.width);
      window.set_preview_extent_y(p.height);
      window.set_preview_image(image);
      break;
    case 1:
      window.set_frame_origin_x(p.x);
      window.set_frame_origin_y(p.y);
      window.set_frame_extent_x(p.width);
      window.set_frame_extent_y(p.height);
      window.set_frame_image(image);
      break;
    default:
      window.set_secondary_frame_origin_x(p.x);
      window.set_secondary_frame_origin_y(p.y);
      window.set_secondary_frame_extent_x(p.width);
      window.set_secondary_frame_extent_y(p.height);
      window.set_secondary_frame_image(image);
      break;
  }
}

// Raises the presented generation to `generation` unless it is past it already.
void mark_generation_presented(RenderPresenter& presenter, std::uint64_t generation) {
  auto& presented = *presenter.presented_generation;
  std::uint64_t seen = presented.load();
  while (seen < generation && !presented.compare_exchange_weak(seen, generation)) {
  }
}

}  // namespace

void clear_detail_overlay(ui::AppWindow& window) {
  if (!window.preview_image().isNull()) window.set_preview_image(QImage());
  window.set_preview_extent_x(0);
  window.set_preview_extent_y(0);
}

std::optional<ViewState> read_view_state(const ui::AppWindow& window) {
  if (window.volume_view_shown()) return std::nullopt;
  return view_state_of(window);
}

bool shown_plane_matches(const ShownPlane& shown, const RenderResult& result) {
  const auto& h = result.header;
  const auto& snapshot = *h.snapshot;
  const auto& doc = snapshot.document;
  const auto stack = shown.stack.lock();
  return shown.identity == snapshot.identity && shown.version == snapshot.version && shown.c == h.c &&
         shown.z == h.z && shown.t == h.t && stack && stack == doc.stack &&
         shown.composite == doc.composite && shown.auto_resolution == h.auto_resolution &&
         shown.manual_level == h.manual_level && shown.dark_background == h.dark_background &&
         shown.calibration == doc.calibration && same_threshold(shown.threshold, doc.threshold) &&
         shown.displays == doc.displays;
}

namespace {

// The same pixels as the shown plane: the same document, position and stack, whatever the display.
bool same_plane_pixels(const std::optional<ShownPlane>& shown, const RenderResult& result) {
  if (!shown) return false;
  const auto& h = result.header;
  const auto stack = shown->stack.lock();
  return shown->identity == h.snapshot->identity && shown->c == h.c && shown->z == h.z && shown->t == h.t &&
         stack && stack == h.snapshot->document.stack;
}

}  // namespace

RenderMailbox::WakePoster ui_wake_poster(const std::shared_ptr<RenderPresenter>& presenter) {
  std::weak_ptr<RenderPresenter> weak = presenter;
  return [weak] {
    return post_to_ui([weak] {
      if (auto p = weak.lock()) drain_render_mailbox(*p);
    });
  };
}

void drain_render_mailbox(RenderPresenter& presenter) {
  const auto window = presenter.window.lock();
  if (!window) return;
  auto [plane, preview] = presenter.mailbox->take_both();
  if (plane) present_plane_result(presenter, *window, std::move(*plane));
  if (preview) present_plane_result(presenter, *window, std::move(*preview));
}

std::string playback_interrupt_text(const std::optional<std::string>& error) {
  return error ? *error : std::string("Playback frame was interrupted");
}

std::string playback_stop_message(std::string text) {
  static constexpr std::string_view advice = "zoom in to play Original within the viewport limit";
  for (const std::string_view old :
       {"zoom in or choose Auto resolution", "zoom in or choose a coarser manual resolution"})
    if (const auto at = text.find(old); at != std::string::npos) text.replace(at, old.size(), advice);
  return text;
}

std::string detail_hint(const RenderHeader& h, bool final) {
  const char* text = "Manual view";
  if (h.quality == render_quality::detail_preview)
    text = "Preview detail";
  else if (h.quality == render_quality::playback)
    text = "Play · Original";
  else if (h.auto_resolution)
    text = h.quality == render_quality::settled ? "Auto detail" : "Preview";
  else if (h.base_frame)
    text = h.level == h.manual_level ? "Manual view" : "Cached preview";
  std::string hint = std::string(text) + " · Level " + std::to_string(h.level);
  if (h.coarser_for_limit) hint += " · Coarser level for viewport limit";
  if (!final) hint += " · Loading visible detail…";
  return hint;
}

void present_plane_result(RenderPresenter& presenter, ui::AppWindow& window, RenderResult result) {
  const RenderHeader& h = result.header;
  if (!h.snapshot) return;
  // 1-2. Another view replaces the plane, or playback owns the canvas.
  if (alternate_view_active(window)) return;
  if (h.quality == render_quality::playback ? !result.final : window.playing()) return;

  // 3. Older than what is shown.
  std::unique_lock shown_lock(presenter.shown_mutex);
  bool preview_only = false;
  if (h.preview_layer) {
    {
      std::scoped_lock mark_lock(presenter.preview_mutex);
      if (presenter.preview_mark &&
          !result.newer_than(presenter.preview_mark->first, presenter.preview_mark->second))
        return;
    }
    if (presenter.shown && !result.newer_than(presenter.shown->generation, presenter.shown->sequence)) {
      if (!shown_plane_matches(*presenter.shown, result)) return;
      preview_only = true;
    }
  } else if (presenter.shown && !result.newer_than(presenter.shown->generation, presenter.shown->sequence)) {
    return;
  }

  bool keep_detail = false;
  {
    // 4-5. The document, the view and the floating preview.
    std::optional<AppStateCell::Guard> lock(presenter.state->lock());
    AppState& state = **lock;
    if (!render_result_current(h, state)) return;
    ImageEntry& entry = *state.active_entry();
    if (h.view_geometry && !h.whole_level) {
      if (!h.view_token || h.view_token->load(std::memory_order_acquire) != h.view_token_value) return;
      if (!same_view_geometry(*h.view_geometry, current_view_geometry(window, entry))) return;
    }
    if (window.floating_preview_visible() && state.floating_preview_shown) return;

    // 6. An update of the preview layer alone.
    if (preview_only) {
      if (!at_position(entry, h) || result.error || !result.image || !result.image->has_visible_pixel())
        return;
      lock.reset();
      write_layer(window, result, 0);
      std::scoped_lock mark_lock(presenter.preview_mutex);
      presenter.preview_mark = std::pair{h.generation, result.sequence};
      return;
    }

    // 7. Navigation results complete or advance their request.
    if (h.navigation_request) {
      if (window.modal_open() || result.error || !result.image) {
        auto& pending = state.pending_plane_request;
        if (!pending || pending->request_id != *h.navigation_request) return;
        const bool at_target =
            pending->target_c == h.c && pending->target_z == h.z && pending->target_t == h.t;
        if (at_target || window.modal_open()) pending.reset();
        const NavState nav = navigation_state(state);
        const std::uint64_t still = entry.document.z + 1;
        lock.reset();
        shown_lock.unlock();
        apply_navigation_state(nav, window);
        if (result.error) {
          const QString error = to_qstring(ij::io::system_errors_in_words(*result.error));
          window.set_view_detail_label(error);
          window.set_status_message(QStringLiteral("Unable to show z %1: %2 · Still showing z %3")
                                        .arg(h.z + 1)
                                        .arg(error)
                                        .arg(still));
        }
        if (h.quality == render_quality::playback && (result.error || !result.image))
          if (const auto playback = playback_of(presenter.cells.lock()))
            playback_stop_notice(*playback,
                                 to_qstring(playback_stop_message(playback_interrupt_text(result.error))));
        return;
      }
      if (!result.image->has_visible_pixel()) return;
      if (!pending_request_accepts(state, *h.navigation_request, h, result.final)) {
        const NavState nav = navigation_state(state);
        lock.reset();
        shown_lock.unlock();
        apply_navigation_state(nav, window);
        return;
      }
    } else if (!at_position(entry, h)) {
      return;
    }

    // 8-9. A failure, or nothing to show.
    if (result.error) {
      // A failed render of the current view concludes its generation: the settled render that waits for
      // a detail pass must not wait for a picture that will never come.
      mark_generation_presented(presenter, h.generation);
      lock.reset();
      shown_lock.unlock();
      const QString error = to_qstring(*result.error);
      window.set_view_detail_label(error);
      window.set_view_detail_hint(QStringLiteral("Unable to load detail: ") + error);
      if (h.quality == render_quality::playback)
        if (const auto playback = playback_of(presenter.cells.lock()))
          playback_stop_notice(*playback, to_qstring(playback_stop_message(*result.error)));
      return;
    }
    if (!result.image || !result.image->has_visible_pixel()) return;

    // 10. A coarser base frame of the same plane leaves a finer detail layer in place.
    keep_detail = h.base_frame && !window.secondary_frame_image().isNull() &&
                  presenter.detail_level < h.level && presenter.shown &&
                  shown_plane_matches(*presenter.shown, result);
  }

  // 11. Another plane arrives: the layers of the previous one are cleared, but only once the result has
  // passed the second currency check below, so a result dropped there never leaves a blank canvas.
  const bool another_plane = !presenter.shown || !shown_plane_matches(*presenter.shown, result);

  // 12-13. The first frame fits the image; the document must still be current afterwards.
  QStringList titles;
  std::optional<ij::core::ImageDocument> document;
  std::optional<SelectionSummary> summary;
  NavState nav;
  bool histogram_wanted = false;
  std::optional<std::pair<double, double>> fit;
  {
    auto state = presenter.state->lock();
    fit = take_pending_fit(window, *state);
  }
  if (fit) fit_image(window, fit->first, fit->second);
  {
    auto state = presenter.state->lock();
    if (fit && state->active_entry()) state->active_entry()->view_state = view_state_of(window);
    if (!render_result_current(h, *state)) return;
    nav = navigation_state(*state);
    for (auto& entry : state->documents) {
      entry.document.unsaved = document_has_unsaved_changes(entry);
      titles << to_qstring((entry.document.unsaved ? "• " : "") + entry.document.display_title());
    }
    document = state->active_entry()->document;
    summary =
        build_selection_summary(*document, state->floating_edit, window.line_width(), window.canvas_zoom());
    histogram_wanted = result.final && h.wants_histogram && window.brightness_contrast_visible() &&
                       !state->pending_plane_request;
  }
  if (another_plane) {
    window.set_frame_image(QImage());
    clear_detail_overlay(window);
    if (h.quality != render_quality::playback) window.set_secondary_frame_image(QImage());
  }
  // The histogram counts the plane's pixels: a new LUT or display range of the same plane keeps it.
  if (another_plane && !same_plane_pixels(presenter.shown, result)) {
    window.set_histogram_image(QImage());
    window.set_histogram_caption(window.brightness_contrast_visible()
                                     ? QStringLiteral("Histogram updates after navigation settles")
                                     : QString());
  }

  // 14-16. The navigation controls, the layers, the detail texts, the tab titles and the display controls.
  apply_navigation_state(nav, window);
  window.set_view_detail_label(QString());
  if (h.preview_layer) {
    write_layer(window, result, 0);
    std::scoped_lock mark_lock(presenter.preview_mutex);
    presenter.preview_mark = std::pair{h.generation, result.sequence};
  }
  if (h.base_frame) write_layer(window, result, 1);
  if (!keep_detail) {
    write_layer(window, result, 2);
    window.set_floating_preview_visible(false);
    presenter.detail_level = h.level;
    window.set_view_detail_hint(h.view_geometry || h.quality == render_quality::playback
                                    ? to_qstring(detail_hint(h, result.final))
                                    : QString());
  }
  // Tiles that could not be read are named where the detail's state is; the rest of the image stands.
  if (result.notice) {
    window.set_view_detail_label(to_qstring(*result.notice));
    window.set_view_detail_hint(to_qstring(*result.notice));
  }
  if (window.tab_titles() != titles) window.set_tab_titles(titles);
  sync_lut_to_window(window, &*document);
  sync_entry_display_range(window, *document);
  sync_canvas_overlays(std::move(*summary), window);
  if (result.histogram) {
    sync_histogram_and_display(window, *document, *result.histogram);
    // The histogram is the shown plane's own now: a wait for navigation to settle is over.
    window.set_histogram_caption(QString());
  }

  // 17. A settled view drawn from tiles asks for the histogram of the plane at full resolution.
  if (histogram_wanted && presenter.post_histogram) {
    window.set_histogram_caption(QStringLiteral("Loading original-resolution histogram…"));
    presenter.post_histogram(h);
  }

  // 18-19. What is shown now.
  presenter.shown = ShownPlane::from_result(result, result.sequence);
  if (result.final) mark_generation_presented(presenter, h.generation);
  shown_lock.unlock();
  // The plane viewer shown in the canvas's place takes up the document's new plane now, together with the
  // status line, not at its next refresh tick: its crosshair fields would show the plane before.
  if (window.plane_viewer_active())
    if (const auto cells = presenter.cells.lock(); cells && cells->refresh_volume_view)
      cells->refresh_volume_view();
  window.emit_view_position();
  if (result.final && h.quality == render_quality::playback)
    if (const auto playback = playback_of(presenter.cells.lock())) playback_frame_presented(*playback);
}

void sync_histogram_and_display(ui::AppWindow& window, const ij::core::ImageDocument& document,
                                const ij::core::PlaneHistogram& histogram) {
  window.set_histogram_image(to_qimage(render_histogram_rgba(histogram.counts)));
  const auto& display = document.displays[std::min<std::size_t>(document.c, document.displays.size() - 1)];
  const double data_min = std::isnan(display.min) ? histogram.lower : std::min(histogram.lower, display.min);
  const double data_max = std::isnan(display.max) ? histogram.upper : std::max(histogram.upper, display.max);
  window.set_data_min(float(data_min));
  window.set_data_max(float(data_max));
  window.write_display_min(float(display.min));
  window.write_display_max(float(display.max));
}

void present_histogram_result(ui::AppWindow& window, const SharedAppState& state, const RenderHeader& header,
                              const HistogramOutcome& outcome) {
  std::optional<ij::core::ImageDocument> document;
  {
    auto guard = state->lock();
    if (!render_result_current(header, *guard) || !at_position(*guard->active_entry(), header) ||
        !window.brightness_contrast_visible())
      return;
    document = guard->active_entry()->document;
  }
  if (const auto* histogram = std::get_if<SharedHistogram>(&outcome)) {
    sync_histogram_and_display(window, *document, **histogram);
    window.set_histogram_caption(QStringLiteral("Original-resolution histogram"));
  } else {
    window.set_histogram_caption(QStringLiteral("Histogram unavailable: ") +
                                 to_qstring(std::get<std::string>(outcome)));
  }
}

void rerender_current_plane(const AppContext& context, std::uint8_t quality) {
  const auto window = context.window.lock();
  if (!window || alternate_view_active(*window)) return;
  const std::uint64_t generation = context.render_generation->fetch_add(1) + 1;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (state->pending_plane_request &&
        (!entry || !request_matches_entry(*state->pending_plane_request, *entry)))
      state->pending_plane_request.reset();
  }
  std::optional<PlaneJob> job;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const auto& doc = entry->document;
    if (!doc.stack->supports_region_reads(doc.c, doc.z, doc.t)) return;
    const auto position = target_position(*state, entry->identity).value();
    job = build_view_render_job(*entry, {position[0], position[1], position[2]},
                                current_view_geometry(*window, *entry), quality,
                                window->brightness_contrast_visible(), generation, context.view_token);
    if (state->pending_plane_request && request_matches_entry(*state->pending_plane_request, *entry))
      job->navigation_request = state->pending_plane_request->request_id;
  }
  post_plane_job(context, std::move(*job));
}

RerenderTimer::RerenderTimer() : timer_(std::make_unique<QTimer>()) {
  timer_->setSingleShot(true);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] {
    if (auto action = std::exchange(action_, {})) action();
  });
}

RerenderTimer::~RerenderTimer() = default;

void RerenderTimer::restart(std::chrono::milliseconds delay, std::function<void()> action) {
  action_ = std::move(action);
  timer_->start(delay);
}

namespace {

// The whole-plane redraw of the active entry at the next render generation, optionally as a reduced copy.
void post_active_plane(const AppContext& context, const ui::AppWindow& window, bool reduced) {
  const std::uint64_t generation = context.render_generation->fetch_add(1) + 1;
  auto job = active_entry_plane_job(context, false, generation);
  if (!job) return;
  if (reduced) {
    const QQuickWindow* quick = window.window();
    const double scale = std::max(0.01, quick ? double(quick->devicePixelRatio()) : 1.0);
    const auto& stack = *job->snapshot->document.stack;
    job->reduced_size =
        reduced_output_size(stack.width(), stack.height(), double(window.canvas_zoom()) * scale,
                            job->render.stack->width(), job->render.stack->height());
  }
  post_plane_job(context, std::move(*job));
}

}  // namespace

void request_first_redraw(const AppContext& context) {
  const auto window = context.window.lock();
  if (!window) return;
  context.state->lock()->pending_plane_request.reset();
  // Side by side and in the tile overview the panes show the images: an edit of one draws them again.
  if (window->multi_image_active()) {
    if (context.cells && context.cells->refresh_tiles) context.cells->refresh_tiles(*window, context);
    return;
  }
  const std::uint64_t generation = context.render_generation->fetch_add(1) + 1;
  // The Display tab's histogram comes with it: the plane shown may have new pixels (an edit, its undo),
  // and nothing else would draw the histogram again until the user navigates.
  const bool histogram = window->brightness_contrast_visible();
  auto job = active_entry_plane_job(context, histogram, generation);
  if (!job || !context.post_plane_render) return;
  // A plane drawn whole is drawn no finer than the fitted view shows it: a large image needs only a
  // canvas's worth of pixels for its first picture. Zooming in draws it again at the finer scale.
  if (!job->viewport) {
    double zoom = 1;
    {
      auto state = context.state->lock();
      if (const ImageEntry* entry = state->active_entry(); entry && entry->fit_pending)
        zoom = current_view_geometry(*window, *entry).zoom;
    }
    const QQuickWindow* quick = window->window();
    const double scale = std::max(0.01, quick ? double(quick->devicePixelRatio()) : 1.0);
    // Rows are drawn with the pixels' own height: a tall pixel takes more of the screen than a wide one.
    const double aspect = window->alternate_view_zoom() > 0 ? double(window->alternate_view_zoom()) : 1.0;
    const auto& stack = *job->snapshot->document.stack;
    if (zoom * scale < 1 || zoom * scale * aspect < 1) {
      const auto across = reduced_output_size(stack.width(), stack.height(), zoom * scale,
                                              job->render.stack->width(), job->render.stack->height());
      const auto down = reduced_output_size(stack.width(), stack.height(), zoom * scale * aspect,
                                            job->render.stack->width(), job->render.stack->height());
      job->reduced_size = std::pair{across.first, down.second};
    }
  }
  context.post_plane_render(std::move(*job));
}

void schedule_display_rerender(const AppContext& context, ui::AppWindow& window, RerenderTimer& timer) {
  cancel_plane_requests(context);
  bool regions = false;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry()) {
      const auto& doc = entry->document;
      regions = doc.stack->supports_region_reads(doc.c, doc.z, doc.t);
    }
  }
  if (regions) {
    rerender_current_plane(context, render_quality::display_change);
    timer.restart(display_rerender_delay,
                  [context] { rerender_current_plane(context, render_quality::settled); });
    return;
  }
  post_active_plane(context, window, true);
  // The full pass: the active plane drawn again at full size.
  const std::weak_ptr<ui::AppWindow> weak = context.window;
  timer.restart(display_rerender_delay, [context, weak] {
    if (const auto w = weak.lock()) post_active_plane(context, *w, false);
  });
}

}  // namespace app
