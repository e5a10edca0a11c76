/*
 * Runs the inspector commands in a headless window and checks what they change. The first two
 * tests call the command functions directly, while the last goes through the window's own setters.
 * Results are read from three places: the window's properties, the document in the shared state,
 * and the jobs collected in renders_ and requests_.
 */
#include "app/commands/view/inspector.hpp"

#include <gtest/gtest.h>

#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

class InspectorCommands : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    log_ = std::make_shared<testing::LoadLog>();
  }
  // An image with a threshold of 100..200, shown as a plain plane.
  void open_thresholded() {
    auto document = testing::logged_hyperstack(16, 8, 1, 1, 1, log_);
    document.threshold = ij::core::ThresholdRange{100, 200};
    open(std::move(document));
  }
  std::shared_ptr<testing::LoadLog> log_;
};

TEST_F(InspectorCommands, EachTabIsSelectedAndPrepared) {
  open_thresholded();
  struct Case {
    int tab;
    bool brightness_contrast, rois, redraws_with_histogram;
  };
  for (const Case& c :
       {Case{0, false, false, false}, Case{1, true, false, true}, Case{2, false, false, false},
        Case{3, false, true, false}, Case{4, false, false, false}, Case{5, false, false, false}}) {
    SCOPED_TRACE(c.tab);
    // Both panels are hidden first, so the brightness panel opened by tab 1 cannot carry over into
    // the check for tab 2.
    window_->set_brightness_contrast_visible(false);
    window_->set_rois_visible(false);
    // Starts on another tab than the one under test (4 for tab 0, otherwise 0), so the selection
    // is a real change.
    window_->write_inspector_tab(c.tab == 0 ? 4 : 0);
    renders_.clear();
    requests_.clear();
    set_inspector_tab(*window_, context_, c.tab);
    EXPECT_EQ(window_->inspector_tab(), c.tab);
    EXPECT_EQ(window_->brightness_contrast_visible(), c.brightness_contrast);
    EXPECT_EQ(window_->rois_visible(), c.rois);
    // A redraw may land in either list, so the sum is what counts: one for tab 1, zero for the
    // others.
    const std::size_t jobs = renders_.size() + requests_.size();
    EXPECT_EQ(jobs, c.redraws_with_histogram ? 1u : 0u);
    for (const PlaneJob& job : renders_) EXPECT_TRUE(job.render.want_histogram);
    for (const PlaneJob& job : requests_) EXPECT_TRUE(job.render.want_histogram);
  }
}

TEST_F(InspectorCommands, OverlayCheckBoxNeedsAnImageAndRedrawsWithTheNewFlag) {
  set_threshold_overlay_shown(*window_, context_, false);
  EXPECT_TRUE(window_->threshold_overlay_shown()) << "nothing without an image";
  EXPECT_TRUE(renders_.empty() && requests_.empty());

  open_thresholded();
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    renders_.clear();
    requests_.clear();
    set_threshold_overlay_shown(*window_, context_, shown);
    EXPECT_EQ(window_->threshold_overlay_shown(), shown);
    EXPECT_EQ(context_.state->lock()->documents[0].threshold_overlay_shown, shown);
    // The redraw that follows tints the view only while the box is checked.
    std::vector<PlaneJob> jobs = std::move(renders_);
    for (PlaneJob& job : requests_) jobs.push_back(std::move(job));
    // Stops the test here on an empty list, before jobs[0] is read.
    ASSERT_EQ(jobs.size(), 1u);
    // A job with a viewport carries its tint in the viewport request, any other in the render
    // settings.
    const auto& tint =
        jobs[0].viewport ? jobs[0].viewport->request.threshold_overlay : jobs[0].render.threshold_overlay;
    EXPECT_EQ(tint.has_value(), shown);
  }
}

TEST_F(InspectorCommands, CallbacksReachTheirHandlers) {
  // The handlers must be connected before the setters below can reach them.
  connect(inspector_command_rows());
  open_thresholded();
  window_->set_inspector_tab(3);
  EXPECT_EQ(window_->inspector_tab(), 3);
  EXPECT_TRUE(window_->rois_visible());
  window_->set_threshold_overlay_shown(false);
  EXPECT_FALSE(window_->threshold_overlay_shown());
  EXPECT_FALSE(context_.state->lock()->documents[0].threshold_overlay_shown);
}

}  // namespace
}  // namespace app
