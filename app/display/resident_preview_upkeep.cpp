/*
 * Connects the memory preview's decisions to the window, the timer and the worker thread. A timer
 * tick or a choice in the window changes the entries under the state lock and takes a copy of the
 * chooser's content there; the window is updated and the jobs are queued after the lock is
 * released. A wake then lets the worker drain the queue, and each stored result is posted back to
 * the UI thread, where the chooser is refreshed and navigation is settled.
 */
#include "app/display/resident_preview_upkeep.hpp"

#include <QString>
#include <QStringList>
#include <cstdio>

#include "app/core/handlers.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/settings.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/navigation.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/redraw.hpp"
#include "ui/app_window.hpp"

namespace app {

namespace {

// The slot's job only wakes the worker; the builds wait in the queue.
struct ResidentPreviewWake {};

// The chooser of the active image (or the one without an image), read under the lock.
PreviewLevelChoice active_resident_choice(const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  return entry ? resident_preview_choices(*entry) : no_resident_preview_choices();
}

void refresh_after_resident_build(ui::AppWindow& window, const AppContext& context) {
  PreviewLevelChoice choice;
  {
    // The lock lasts only for the copy of the chooser's content, because settle_navigation takes
    // it again.
    auto state = context.state->lock();
    choice = active_resident_choice(*state);
  }
  apply_resident_preview_choices(choice, window);
  settle_navigation(window, context);
}

void queue_resident_jobs(ResidentPreviewHandles& handles, std::vector<ResidentPreviewJob> jobs) {
  if (jobs.empty()) return;
  // Callers must have released the state lock, since push takes the queue lock. One wake is enough
  // for the whole batch, as the worker takes jobs until none is left.
  for (ResidentPreviewJob& job : jobs) handles.queue->push(std::move(job));
  if (handles.wake) handles.wake();
}

std::function<void()> resident_preview_timer_tick(const WiringHandles& h) {
  // The timer's closure holds the window weakly and does not keep it open, but it shares ownership
  // of the handles.
  return [weak = h.window, handles = h.resident_preview] {
    if (const auto w = weak.lock(); w && handles) resident_preview_tick(*w, *handles);
  };
}

constexpr HandlerRow resident_preview_row_table[] = {
    {"set_memory_preview_level", WiringStep::ResidentPreview,
     with_window<&ui::AppWindow::on_set_memory_preview_level, &WiringHandles::resident_preview,
                 &WiringHandles::locations>(
         [](ui::AppWindow& w, const auto& handles, const auto& locations, int index) {
           if (handles) set_memory_preview_level(w, *handles, locations.preferences, index);
         })},
};
constexpr TimerConnector resident_preview_timer_list[] = {{6, resident_preview_timer_tick}};

}  // namespace

std::shared_ptr<ResidentPreviewHandles> start_resident_preview_worker(Engine& engine,
                                                                      const AppContext& context) {
  auto handles = std::make_shared<ResidentPreviewHandles>();
  handles->context = context;
  // The worker holds the queue and weak handles only, so the closures' handles alone keep it running.
  const std::weak_ptr<AppStateCell> state = context.state;
  const std::weak_ptr<ResidentPreviewHandles> weak_handles = handles;
  const std::weak_ptr<ui::AppWindow> window = context.window;
  auto sender = engine.start_worker<ResidentPreviewWake>(
      "resident preview", [queue = handles->queue, state, weak_handles, window](ResidentPreviewWake) {
        // This callback runs on the worker's thread, so it touches neither window nor state and
        // only posts the refresh.
        resident_preview_worker(*queue, state, [weak_handles, window] {
          (void)post_to_ui([weak_handles, window] {
            // The weak handles are locked when the posted call runs, because window or handles may
            // have gone since it was posted.
            const auto h = weak_handles.lock();
            const auto w = window.lock();
            if (h && w) refresh_after_resident_build(*w, h->context);
          });
        });
      });
  // The sender exists only once the worker is started, so the wake is filled in last; until then
  // queue_resident_jobs finds it empty and skips it.
  handles->wake = [sender = std::move(sender)] { sender.post(ResidentPreviewWake{}); };
  return handles;
}

void apply_resident_preview_choices(const PreviewLevelChoice& choice, ui::AppWindow& window) {
  // This runs at every tick, so each property is written only when it differs, which spares the
  // window needless changes.
  if (window.memory_preview_enabled() != choice.enabled) window.set_memory_preview_enabled(choice.enabled);
  QStringList options;
  for (const std::string& option : choice.options) options << to_qstring(option);
  // The options go in before the index, so that the index always refers to the new list.
  if (window.memory_preview_choices() != options) window.set_memory_preview_choices(options);
  if (window.memory_preview_index() != choice.selected) window.set_memory_preview_index(choice.selected);
  const QString description = to_qstring(choice.description);
  if (window.memory_preview_label() != description) window.set_memory_preview_label(description);
}

void settle_navigation(ui::AppWindow& window, const AppContext& context) {
  // During playback neither a pending step nor a redraw is started from here.
  if (window.playing()) return;
  std::optional<PlanePosition3> target;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    const auto& pending = state->pending_plane_request;
    // A pending request counts only if it was made for the image that is now active; one left over
    // from another image must not move this one.
    if (entry && pending && request_matches_entry(*pending, *entry)) {
      const PlanePosition3 to{pending->target_c, pending->target_z, pending->target_t};
      const PlanePosition3 shown{entry->document.c, entry->document.z, entry->document.t};
      // The target is set only when channel, slice or frame differs from what is shown. A request
      // for C 0, Z 5, T 0 while Z 4 is shown navigates; with Z 5 already shown it leads to the
      // redraw instead.
      if (to != shown) target = to;
    }
  }
  if (target) {
    // Called after the lock's scope has ended, with the target copied out.
    navigate_to_position(window, context, *target);
  } else {
    // Navigation has settled: the Display tab's histogram comes with the view. This redraw replaces the
    // one that a refresh of the window asked for, histogram and all.
    request_redraw(context, window.brightness_contrast_visible());
  }
}

void set_memory_preview_level(ui::AppWindow& window, ResidentPreviewHandles& handles,
                              const std::optional<std::filesystem::path>& preferences, int index) {
  if (window.volume_rendering()) return;
  std::optional<ResidentPreviewJob> job;
  PreviewLevelChoice choice;
  bool accepted = false;
  {
    auto state = handles.context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    // An index outside the three options, or an image that cannot have a preview, changes nothing;
    // the current content is sent again so that the window returns to it.
    if (index < 0 || index > 2 || !resident_preview_possible(*entry)) {
      choice = resident_preview_choices(*entry);
    } else {
      accepted = true;
      {
        // Taken while the state lock is held, which is allowed because nothing else is locked
        // under this one.
        std::scoped_lock lock(handles.cell->mutex);
        // Index 1 means Level 2 and index 2 means Level 3. For Off the level becomes 1, which has
        // no effect because enabled is tested before it.
        handles.cell->choice = MemoryPreviewChoice{index != 0, std::uint64_t(index) + 1};
      }
      reset_resident_preview(*entry);
      entry->resident_preview.considered = false;
      if (index != 0) {
        auto made = make_resident_preview_job(*entry, std::uint64_t(index) + 1);
        if (!made) {
          // A refusal is stored in the entry, so the chooser content read below already shows it.
          entry->resident_preview.error = std::move(made).error();
        } else if (auto fits = check_resident_budget(state->documents, entry->identity, made->bytes); !fits) {
          entry->resident_preview.error = std::move(fits).error();
        } else {
          start_resident_preview(*entry, *made);
          // The job is moved out and queued later, since the queue lock must not be taken here.
          job = std::move(*made);
        }
      }
      // Read after the changes and under the same lock, so the text shows the new build, the error
      // or Off.
      choice = resident_preview_choices(*entry);
    }
  }
  // The file is written outside the lock; the choice holds whether or not it could be remembered.
  if (accepted && preferences) {
    // The preference stores 0 for Off, unlike the cell, which keeps a separate flag.
    if (auto saved = save_memory_preview_level(*preferences, index == 0 ? 0 : std::uint64_t(index) + 1);
        !saved)
      std::fprintf(stderr, "Could not remember memory preview preference: %s\n", saved.error().c_str());
  }
  // A failed save does not stop this: the window and the build follow the choice for this session.
  apply_resident_preview_choices(choice, window);
  if (job) queue_resident_jobs(handles, {std::move(*job)});
  settle_navigation(window, handles.context);
}

void resident_preview_tick(ui::AppWindow& window, ResidentPreviewHandles& handles) {
  std::optional<MemoryPreviewChoice> preference;
  {
    std::scoped_lock lock(handles.cell->mutex);
    // The preference is copied and its lock released before the state lock is taken, so the
    // decisions below work on one fixed choice.
    preference = handles.cell->choice;
  }
  std::vector<ResidentPreviewJob> jobs;
  PreviewLevelChoice choice;
  {
    auto state = handles.context.state->lock();
    jobs = decide_resident_previews(*state, state->overview_enabled, preference);
    // Read under the same lock as the decisions, so builds started in this tick already appear as
    // loading.
    choice = active_resident_choice(*state);
  }
  apply_resident_preview_choices(choice, window);
  // The jobs are queued active image first, the order in which they were decided, and the worker
  // takes them in that order.
  queue_resident_jobs(handles, std::move(jobs));
}

// The span refers to a table with static lifetime, so it may be kept for as long as the program
// runs.
std::span<const HandlerRow> resident_preview_rows() { return resident_preview_row_table; }

std::span<const TimerConnector> resident_preview_timers() { return resident_preview_timer_list; }

}  // namespace app
