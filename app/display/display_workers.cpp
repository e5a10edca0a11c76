/*
 * Fills the table of functions that start the display workers and connects the workers to the
 * window. The starters written here launch a worker on the engine and leave a post function in the
 * context, through which jobs reach it. They depend on one another through the context: the
 * plane-render starter copies the histogram post function and creates the presenter, the preview
 * and prefetch starters use that presenter, and the navigation throttle copies the two render post
 * functions.
 */
#include "app/display/display_workers.hpp"

#include <memory>
#include <utility>

#include "app/core/ui_post.hpp"
#include "app/display/histogram_worker.hpp"
#include "app/display/navigation_throttle.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/present.hpp"
#include "app/display/render_worker.hpp"
#include "app/display/retained_preview.hpp"
#include "app/display/tile_overview.hpp"
#include "ui/app_window.hpp"

namespace app {

DisplayWorkerStarts app_display_worker_starts() {
  // Workers not assigned below keep the starter from this table.
  DisplayWorkerStarts starts = display_worker_starts();
  starts[std::size_t(DisplayWorker::Histogram)] = [](Engine& engine, AppContext& context) {
    PlaneHistogramWorker::Deliver deliver = [state = context.state, weak = context.window](
                                                RenderHeader job, HistogramOutcome outcome, bool) {
      // An event loop that cannot take the closure drops it with the outcome.
      (void)post_to_ui([state, weak, job = std::move(job), outcome = std::move(outcome)] {
        // The window is held weakly, so a result that arrives after it is gone is dropped here.
        if (const auto window = weak.lock()) present_histogram_result(*window, state, job, outcome);
      });
    };
    auto sender = engine.start_worker<RenderHeader>("histogram",
                                                    PlaneHistogramWorker(context.state, std::move(deliver)));
    context.post_histogram = [sender = std::move(sender)](RenderHeader job) { sender.post(std::move(job)); };
  };
  starts[std::size_t(DisplayWorker::PlaneRender)] = [](Engine& engine, AppContext& context) {
    auto presenter = std::make_shared<RenderPresenter>();
    presenter->window = context.window;
    presenter->state = context.state;
    presenter->presented_generation = context.presented_generation;
    // Copied by value: a histogram worker started after this point would not reach the presenter.
    presenter->post_histogram = context.post_histogram;
    presenter->prefetch_reads = std::make_shared<PrefetchReads>();
    presenter->cells = context.cells;
    // Publisher and presenter use the same mailbox, which is how results pass from the worker to
    // the window.
    RenderPublisher publisher{context.state, presenter->mailbox, ui_wake_poster(presenter),
                              retained_preview_can_serve};
    auto sender = engine.start_worker<PlaneJob>(
        "plane render", PlaneRenderWorker(std::move(publisher), presenter->prefetch_reads));
    context.post_plane_render = [sender = std::move(sender)](PlaneJob job) { sender.post(std::move(job)); };
    // Moved last, after the publisher, the wake poster and the prefetch worker's marker have been
    // taken from it.
    context.render_presenter = std::move(presenter);
  };
  // Its results go to the preview layer's slot of the plane-render worker's mailbox.
  starts[std::size_t(DisplayWorker::RetainedPreview)] = [](Engine& engine, AppContext& context) {
    // Without a presenter there is no mailbox to publish to, so the worker is not started and
    // `post_retained_preview` stays as it was.
    if (!context.render_presenter) return;
    RenderPublisher publisher{context.state, context.render_presenter->mailbox,
                              ui_wake_poster(context.render_presenter), retained_preview_can_serve};
    auto sender =
        engine.start_worker<PlaneJob>("retained preview", RetainedPreviewWorker(std::move(publisher)));
    context.post_retained_preview = [sender = std::move(sender)](PlaneJob job) {
      sender.post(std::move(job));
    };
  };
  starts[std::size_t(DisplayWorker::Prefetch)] = [](Engine& engine, AppContext& context) {
    // Started after the plane-render worker, whose presenter holds the marker of the read in progress.
    std::shared_ptr<PrefetchReads> reads =
        context.render_presenter ? context.render_presenter->prefetch_reads : nullptr;
    // `reads` is captured by value so that the marker outlives this starter; it is null when there
    // is no presenter.
    auto sender = engine.start_worker<PrefetchJob>(
        "plane prefetch", [reads](PrefetchJob job) { prefetch_planes(std::move(job), reads.get()); });
    context.post_prefetch = [sender = std::move(sender)](PrefetchJob job) { sender.post(std::move(job)); };
  };
  starts[std::size_t(DisplayWorker::ViewportTile)] = start_viewport_tile_worker;
  // Started last: it posts into the two render workers' slots.
  starts[std::size_t(DisplayWorker::NavigationThrottle)] = [](Engine& engine, AppContext& context) {
    auto sender = engine.start_spaced_worker<PlaneJob>(
        "navigation throttle", navigation_job_spacing,
        NavigationThrottle(context.state, {context.post_plane_render, context.post_retained_preview}));
    // This copy has to be made before the next statement moves `sender` away.
    context.drop_plane_request = [sender] { sender.clear(); };
    context.post_plane_request = [sender = std::move(sender)](PlaneJob job) {
      sender.post_if_open(std::move(job));
    };
  };
  return starts;
}

}  // namespace app
