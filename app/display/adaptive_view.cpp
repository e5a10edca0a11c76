/*
 * Decides, on each timer tick, whether the canvas needs a quick render, a detail pass, a settled
 * render or nothing. A tick builds a snapshot of the view under the state lock, releases the lock
 * and compares the snapshot with the last one kept. A difference restarts the still period and
 * asks for a quick render; an equal snapshot leads to `settle`, which asks for the finer renders
 * once the view has rested. Render requests are made with the lock released, and the generation
 * counters in the context tell when a detail pass is over.
 */
#include "app/display/adaptive_view.hpp"

#include <QByteArray>
#include <cmath>
#include <functional>

#include "app/display/canvas.hpp"
#include "app/display/present.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// A message of a stopped playback: it stays on screen until the view changes.
bool play_stopped_shown(const ui::AppWindow& window) {
  // The prefix is 13 bytes long, so the size test demands some text after the colon.
  const QByteArray label = window.view_detail_label().toUtf8();
  return label.size() > 13 && label.startsWith("Play stopped:");
}

// Whether the entry's memory-resident overview still holds a level of it. Caller holds the state lock.
bool has_retained_overview(const ImageEntry& entry) {
  // `level_stack` does not keep the levels alive, so a matching overview may still have lost them;
  // `expired` tells the two cases apart.
  return entry.resident_preview.retained_stack && entry.retained_overview &&
         source_ref_matches_entry(*entry.retained_overview, entry) &&
         !entry.retained_overview->level_stack.expired();
}

std::function<void()> adaptive_view_tick(const WiringHandles& h) {
  // The closure must be copyable for `std::function`; sharing one object lets every copy continue
  // from the same snapshot and the same still period.
  auto view = std::make_shared<AdaptiveView>(h.window, h.context);
  return [view] { view->tick(AdaptiveView::Clock::now()); };
}

constexpr TimerConnector adaptive_view_timer_list[] = {{7, adaptive_view_tick}};

// The tick reads the view geometry afresh every period, so a change of the vertical scale or the insets
// needs nothing more from the notice than a look at whether the tick still runs.
constexpr HandlerRow adaptive_view_row_table[] = {
    {"view_geometry_changed", WiringStep::AdaptiveView,
     with_window<&ui::AppWindow::on_view_geometry_changed, TimerCell{7}>(
         [](ui::AppWindow&, const QPointer<QTimer>& tick) { (void)(tick && tick->isActive()); })},
};

}  // namespace

bool adaptive_snapshot_changed(const std::optional<AdaptiveSnapshot>& previous,
                               const AdaptiveSnapshot& candidate) {
  if (!previous) return true;
  const AdaptiveSnapshot& p = *previous;
  // The `document` member is left out on purpose of this comparison: `tick` tests it separately
  // against the active entry.
  return !(p.identity == candidate.identity && p.c == candidate.c && p.z == candidate.z &&
           p.t == candidate.t && same_view_geometry(p.view, candidate.view) &&
           p.auto_resolution == candidate.auto_resolution && p.manual_level == candidate.manual_level &&
           p.display_panel == candidate.display_panel && p.scroll_quality == candidate.scroll_quality &&
           p.resident_revision == candidate.resident_revision &&
           p.dark_background == candidate.dark_background);
}

void AdaptiveView::forget() {
  last_snapshot_.reset();
  settled_requested_ = false;
  detail_pass_.reset();
}

void AdaptiveView::tick(Clock::time_point now) {
  const auto window = window_.lock();
  if (!window) return;
  // Forgetting on every such tick means that the first tick after playback finds no snapshot,
  // which the stopped-playback case below relies on.
  if (window->playing() || alternate_view_active(*window)) {
    clear_detail_overlay(*window);
    forget();
    return;
  }

  std::optional<AdaptiveSnapshot> candidate;
  bool has_retained = false;
  {
    auto state = context_.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) {
      // Dropping the snapshot alone is enough: `settle` is reached only with one, and storing a
      // new one also sets `settled_requested_` afresh.
      last_snapshot_.reset();
      return;
    }
    const auto position = target_position(*state, entry->identity).value();
    const auto& doc = entry->document;
    // Planes drawn whole are rendered once per change and need no adaptation.
    if (!doc.stack->supports_region_reads(position[0], position[1], position[2])) {
      last_snapshot_.reset();
      return;
    }
    // Everything is copied while the lock is held, so the comparisons below work on one consistent
    // view of the entry after the lock is released.
    candidate = AdaptiveSnapshot{snapshot_document(*entry),
                                 entry->identity,
                                 position[0],
                                 position[1],
                                 position[2],
                                 current_view_geometry(*window, *entry),
                                 doc.level,
                                 entry->scroll_quality,
                                 entry->resident_revision,
                                 entry->auto_resolution,
                                 window->brightness_contrast_visible(),
                                 entry->dark_background};
    has_retained = has_retained_overview(*entry);
  }
  if (!has_retained) clear_detail_overlay(*window);

  const bool play_stopped = play_stopped_shown(*window);
  // The first tick after a stopped playback adopts the current view as already settled, so no
  // render is requested while the message stands. A later change of the view still passes the
  // comparison below and renders as usual.
  if (play_stopped && !last_snapshot_) {
    last_snapshot_ = std::move(candidate);
    settled_requested_ = true;
    return;
  }

  bool document_changed = false;
  if (last_snapshot_) {
    auto state = context_.state->lock();
    const ImageEntry* entry = state->active_entry();
    // Catches a document replaced under the same identity and position, which the snapshot
    // comparison cannot see. An entry that has gone since the first lock also counts as a change.
    document_changed = !entry || !snapshot_matches_entry(last_snapshot_->document, *entry) ||
                       last_snapshot_->document.document.stack != entry->document.stack;
  }
  if (!document_changed && !adaptive_snapshot_changed(last_snapshot_, *candidate)) {
    if (!play_stopped) settle(*window, has_retained, now);
    return;
  }

  // A change: outstanding view jobs of another zoom, aspect or scale are stale.
  if (last_snapshot_) {
    const ViewGeometry& before = last_snapshot_->view;
    const ViewGeometry& after = candidate->view;
    // The tolerance keeps rounding noise in the zoom from discarding jobs. A pure pan leaves all
    // three values equal, so the token stays and running view jobs remain valid; going from zoom
    // 1.0 to 1.5 advances it.
    if (std::abs(before.zoom - after.zoom) > 1e-6 || before.aspect != after.aspect ||
        before.scale_factor != after.scale_factor)
      context_.view_token->fetch_add(1);
  }
  const bool position_changed = !last_snapshot_ || last_snapshot_->identity != candidate->identity ||
                                last_snapshot_->c != candidate->c || last_snapshot_->z != candidate->z ||
                                last_snapshot_->t != candidate->t;
  bool preview_refresh = has_retained;
  if (!document_changed && has_retained)
    preview_refresh = last_snapshot_->resident_revision != candidate->resident_revision ||
                      last_snapshot_->dark_background != candidate->dark_background ||
                      window->preview_image().isNull();
  // Replaced only here because the comparisons above need the old snapshot; `candidate` must not
  // be read after the move.
  last_snapshot_ = std::move(candidate);
  // Every change restarts the wait and abandons a detail pass under way. With changes at 0, 40 and
  // 80 ms and a 200 ms delay, the settled render is due at 280 ms at the earliest.
  last_change_ = now;
  settled_requested_ = false;
  detail_pass_.reset();
  const std::uint8_t quality = position_changed || preview_refresh || window->frame_image().isNull()
                                   ? render_quality::navigation
                                   : render_quality::cached_tiles;
  rerender_current_plane(context_, quality);
}

// Called on each tick without a change, it advances at most one stage per call: wait, detail pass,
// wait for that pass, settled render. `settled_requested_` ends the sequence until the next
// change.
void AdaptiveView::settle(ui::AppWindow& window, bool has_retained, Clock::time_point now) {
  if (settled_requested_) return;
  const auto wait = last_snapshot_->scroll_quality == 2 ? settle_delay_faster_previews : settle_delay;
  if (now - last_change_ < wait) return;

  std::optional<std::uint64_t> settled_level;
  std::optional<ViewportPlan> plan;
  {
    // Returning here leaves `settled_requested_` false, so the next tick tries again.
    auto state = context_.state->lock();
    // The user is scrubbing through planes: the settled view waits for the last of them.
    if (state->pending_plane_request) return;
    const ImageEntry* entry = state->active_entry();
    // When neither condition holds, both optionals stay empty and the settled render follows
    // directly, without a detail pass.
    if (entry && ((entry->auto_resolution && entry->scroll_quality != 0) || has_retained)) {
      const auto& doc = entry->document;
      const ViewGeometry view = current_view_geometry(window, *entry);
      settled_level = auto_pyramid_level(*entry, doc, view, false);
      plan = plan_viewport_render(*entry, doc.c, doc.z, doc.t, view, render_quality::detail_preview);
    }
  }
  // Higher level indexes are coarser. A plan at level 3 against a settled level 1 goes on to the
  // detail pass; a plan at level 1 skips it. `settled_level` is set whenever `plan` is, so the
  // dereference is valid.
  if (!plan || plan->level_index <= *settled_level) {
    settled_requested_ = true;
    rerender_current_plane(context_, render_quality::settled);
    return;
  }
  // The quick plan is coarser than the settled view: a detail pass first, then the settled render once
  // that pass (or a newer render) has been presented or has failed.
  if (!detail_pass_) {
    rerender_current_plane(context_, render_quality::detail_preview);
    // Read after the request, so the stored number belongs to the detail pass and not to an
    // earlier render.
    detail_pass_ = context_.render_generation->load();
    return;
  }
  // At least, not equal, because a newer render may overtake the pass: with 12 stored, a presented
  // 11 keeps waiting while 12 or 13 lets the settled render go.
  if (context_.presented_generation->load() >= *detail_pass_) {
    settled_requested_ = true;
    rerender_current_plane(context_, render_quality::settled);
  }
}

std::span<const HandlerRow> adaptive_view_rows() { return adaptive_view_row_table; }

std::span<const TimerConnector> adaptive_view_timers() { return adaptive_view_timer_list; }

}  // namespace app
