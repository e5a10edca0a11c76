/*
 * Checks when the adaptive view asks for a render, and at which quality, as the user moves through
 * a large image. Each tick compares the current view with the last snapshot: a change renders at
 * once, and a quiet period leads to a detail pass and then a settled render. The tests hand in the
 * time themselves, so no test sleeps. The view learns through the shared generation counters that
 * a pass has been presented, so a test must store or present that generation before it expects the
 * settled render.
 */
#include "app/display/adaptive_view.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include "app/display/present.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

class Adaptive : public testing::HeadlessWindow {
 protected:
  // The base set-up runs first because the window and context used below come from it. The view is
  // created last, when the document and the sizes are in place.
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    window_->report_content_size(800, 600);
    open(testing::synthetic_pyramid_document(3000, 2000, 3));
    window_->set_inspector_available(true);
    window_->set_image_width(3000);
    window_->set_image_height(2000);
    view_ = std::make_unique<AdaptiveView>(window_, context_);
  }
  // The qualities of the renders asked for since the last call.
  std::vector<int> take_qualities() {
    // Reading also empties the list, so a call that ignores the result simply discards the renders
    // up to that point.
    std::vector<int> q;
    for (const PlaneJob& job : renders_) q.push_back(job.quality);
    renders_.clear();
    return q;
  }
  void show_frame() {
    QImage frame(8, 8, QImage::Format_RGBA8888);
    frame.fill(Qt::gray);
    window_->set_frame_image(frame);
  }
  ImageEntry& entry() { return *context_.state->lock()->active_entry(); }

  std::unique_ptr<AdaptiveView> view_;
  // Every tick is given as an offset from this one instant, which makes limits such as 199 and 200
  // ms exact.
  AdaptiveView::Clock::time_point t0 = AdaptiveView::Clock::now();
};

// The first tick renders the new position at once; 200 ms later the detail pass (the quick plan's floor of
// level 1 is coarser than the settled level 0 at zoom 1), and once that pass is presented, the settled
// render; then nothing until the view changes.
TEST_F(Adaptive, TracksThenDetailsThenSettles) {
  view_->tick(t0);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::navigation});
  view_->tick(t0 + 40ms);
  view_->tick(t0 + 199ms);
  EXPECT_TRUE(take_qualities().empty()) << "still inside the wait";
  view_->tick(t0 + 200ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::detail_preview});
  ASSERT_TRUE(view_->detail_pass());
  // The detail pass is remembered by its render generation, which is what the presented generation
  // is later compared with.
  EXPECT_EQ(*view_->detail_pass(), context_.render_generation->load());
  view_->tick(t0 + 240ms);
  EXPECT_TRUE(take_qualities().empty()) << "the detail pass is not presented yet";
  // Stands for the detail pass reaching the screen; until then the settled render is held back, as
  // the tick at 240 ms shows.
  context_.presented_generation->store(*view_->detail_pass());
  view_->tick(t0 + 280ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::settled});
  EXPECT_TRUE(view_->settled_requested());
  // The settled render is asked for once, and an unchanged view does not repeat it, however long
  // it stays.
  view_->tick(t0 + 2s);
  EXPECT_TRUE(take_qualities().empty());
}

// A pan or zoom of the same plane redraws from the tiles in memory; a zoom change raises the view token,
// a pan does not; a change below the tolerance is none; each change restarts the wait.
TEST_F(Adaptive, ViewChangesRedrawFromCachedTiles) {
  view_->tick(t0);
  show_frame();
  take_qualities();
  const std::uint64_t token = context_.view_token->load();
  window_->set_pan_x(-50);
  view_->tick(t0 + 150ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::cached_tiles});
  EXPECT_EQ(context_.view_token->load(), token);
  // This change is seen at 190 ms, so the wait of 200 ms now ends at 390 ms. The pan at 150 ms
  // alone would have ended it at 350 ms.
  window_->set_canvas_zoom(1.5f);
  view_->tick(t0 + 190ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::cached_tiles});
  EXPECT_EQ(context_.view_token->load(), token + 1);
  // The zoom grows by about 0.0000075, which a float can still tell apart from 1.5, so it is the
  // tolerance that hides it. It must not restart the wait either.
  window_->set_canvas_zoom(1.5f * (1 + 5e-6f));
  view_->tick(t0 + 230ms);
  EXPECT_TRUE(take_qualities().empty()) << "below the zoom tolerance";
  view_->tick(t0 + 389ms);
  EXPECT_TRUE(take_qualities().empty()) << "the wait restarted at the last change";
  view_->tick(t0 + 390ms);
  EXPECT_EQ(take_qualities().size(), 1u);
}

TEST_F(Adaptive, ManualModeWithoutOverviewSettlesStraightAway) {
  // With automatic resolution off there is no detail pass in between: the first render after the
  // wait is already the settled one.
  entry().auto_resolution = false;
  view_->tick(t0);
  take_qualities();
  view_->tick(t0 + 200ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::settled});
  EXPECT_FALSE(view_->detail_pass());
}

TEST_F(Adaptive, FasterPreviewsWaitLonger) {
  // Scroll quality 2 doubles the wait from 200 to 400 ms.
  entry().scroll_quality = 2;
  view_->tick(t0);
  take_qualities();
  view_->tick(t0 + 399ms);
  EXPECT_TRUE(take_qualities().empty());
  view_->tick(t0 + 400ms);
  EXPECT_EQ(take_qualities().size(), 1u);
}

TEST_F(Adaptive, PendingPlaneRequestHoldsTheSettle) {
  view_->tick(t0);
  take_qualities();
  {
    // The lock is held only inside this block and is given back before the next tick.
    auto state = context_.state->lock();
    const ImageEntry& e = *state->active_entry();
    state->pending_plane_request = PendingPlaneRequest{};
    state->pending_plane_request->snapshot = snapshot_document(e);
  }
  // 300 ms is past the wait, so only the pending request can be holding the render back. Once it
  // is cleared, the next tick renders.
  view_->tick(t0 + 300ms);
  EXPECT_TRUE(take_qualities().empty());
  context_.state->lock()->pending_plane_request.reset();
  view_->tick(t0 + 340ms);
  EXPECT_EQ(take_qualities().size(), 1u);
}

TEST_F(Adaptive, PlaybackAndPlanesDrawnWholeForgetTheSnapshot) {
  view_->tick(t0);
  EXPECT_TRUE(view_->tracking());
  // Playback drops the snapshot, so the first tick afterwards has nothing to compare with and
  // treats the position as new. That is why it asks for a navigation render and not for cached
  // tiles.
  window_->set_playing(true);
  view_->tick(t0 + 40ms);
  EXPECT_FALSE(view_->tracking());
  window_->set_playing(false);
  take_qualities();
  view_->tick(t0 + 80ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::navigation}) << "after playback: quality 0";

  open(testing::logged_hyperstack(16, 12, 1, 2, 1, std::make_shared<testing::LoadLog>()));
  view_->tick(t0 + 120ms);
  EXPECT_FALSE(view_->tracking()) << "a plane drawn whole needs no adaptation";
}

// A detail pass that fails still concludes its generation: the settled render follows.
TEST_F(Adaptive, FailedDetailPassDoesNotStallTheSettle) {
  view_->tick(t0);
  view_->tick(t0 + 200ms);
  // Nothing has been taken from the list yet: index 0 is the navigation render and index 1 the
  // detail pass, which is the job that fails below.
  ASSERT_EQ(renders_.size(), 2u);
  ASSERT_TRUE(view_->detail_pass());
  RenderPresenter presenter;
  presenter.window = window_;
  presenter.state = context_.state;
  // The presenter shares this counter with the view, so presenting the failed result is what lets
  // the view go on.
  presenter.presented_generation = context_.presented_generation;
  RenderResult failed;
  // The header is made from the job itself, so the failure is matched to the detail pass the view
  // is waiting for.
  failed.header = result_header_from_job(renders_[1], false, false);
  failed.error = "Viewport tile read failed";
  failed.final = true;
  present_plane_result(presenter, *window_, std::move(failed));
  EXPECT_EQ(window_->view_detail_hint(), QStringLiteral("Unable to load detail: Viewport tile read failed"));
  take_qualities();
  view_->tick(t0 + 240ms);
  EXPECT_EQ(take_qualities(), std::vector<int>{render_quality::settled});
}

TEST(AdaptiveSnapshot, ChangesAreSeenFieldByField) {
  AdaptiveSnapshot a;
  a.identity = 3;
  a.view.zoom = 2;
  // With no earlier snapshot, any view counts as changed.
  EXPECT_TRUE(adaptive_snapshot_changed(std::nullopt, a));
  EXPECT_FALSE(adaptive_snapshot_changed(a, a));
  // Each edit touches one field, so a field missing from the comparison fails under its own index.
  // The zoom edit is a relative change of 5e-5 and the pan edit is 0.3, both just large enough to
  // count.
  const std::function<void(AdaptiveSnapshot&)> edits[] = {
      [](AdaptiveSnapshot& s) { s.identity = 4; },
      [](AdaptiveSnapshot& s) { s.z = 1; },
      [](AdaptiveSnapshot& s) { s.view.zoom = 2.0001; },
      [](AdaptiveSnapshot& s) { s.view.pan_x = 0.3; },
      [](AdaptiveSnapshot& s) { s.auto_resolution = true; },
      [](AdaptiveSnapshot& s) { s.manual_level = 1; },
      [](AdaptiveSnapshot& s) { s.display_panel = true; },
      [](AdaptiveSnapshot& s) { s.scroll_quality = 2; },
      [](AdaptiveSnapshot& s) { s.resident_revision = 9; },
      [](AdaptiveSnapshot& s) { s.dark_background = true; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    AdaptiveSnapshot b = a;
    edits[i](b);
    EXPECT_TRUE(adaptive_snapshot_changed(a, b)) << i;
  }
  AdaptiveSnapshot near = a;
  // A relative zoom change of 5e-6 and a pan of 0.2 are ignored even together. With the edits
  // above, this puts the zoom limit between 5e-6 and 5e-5 and the pan limit between 0.2 and 0.3.
  near.view.zoom = 2 * (1 + 5e-6);
  near.view.pan_x = 0.2;
  EXPECT_FALSE(adaptive_snapshot_changed(a, near)) << "within the tolerances of a redraw";
}

}  // namespace
}  // namespace app
