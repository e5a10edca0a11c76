/*
 * Checks the region list and the outlines the window draws for it. A refresh copies names,
 * selection and outline path from the shared state to the window; a confirmed deletion changes the
 * state and refreshes without a further call.
 */
#include "app/display/roi_overlay.hpp"

#include <gtest/gtest.h>

#include "app/commands/analyze/roi_manager.hpp"
#include "app/core/handlers.hpp"
#include "app/document/questions.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"

namespace app {
namespace {

using ij::core::RoiShape;

// A rectangle 2 wide and 3 high, drawn as "M x y h 2 v 3 h -2 Z".
ij::io::RoiRecord region(const char* name, std::uint64_t x, std::uint64_t y) {
  return {std::nullopt, name, RoiShape{RoiShape::Rect{{x, y, 2, 3}}}};
}

class RoiOverlay : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    connect_handlers(tab_command_rows());
    auto state = context_->state->lock();
    state->roi_list = {region("a", 0, 0), region("b", 4, 1), region("c", 7, 2)};
    // Selects "b", the region left out of the outline path.
    state->roi_selected = 1;
  }
};

TEST_F(RoiOverlay, ShowAllDrawsEveryRegionButTheSelectedOne) {
  refresh_roi_overlay(*window_, context_->state);
  EXPECT_EQ(window_->roi_outlines_path(), "") << "without Show All";
  EXPECT_EQ(window_->roi_names(), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(window_->roi_index(), 1);
  context_->state->lock()->show_all_rois = true;
  refresh_roi_overlay(*window_, context_->state);
  EXPECT_TRUE(window_->roi_show_all());
  EXPECT_EQ(window_->roi_outlines_path(), "M 0 0 h 2 v 3 h -2 Z M 7 2 h 2 v 3 h -2 Z");
}

// Deleting a region redraws the outlines at once: the canvas shows the regions that remain.
TEST_F(RoiOverlay, DeletingARegionRedrawsTheRemainingOutlines) {
  context_->state->lock()->show_all_rois = true;
  refresh_roi_overlay(*window_, context_->state);
  // A copy, so the lock is released before the question is asked and answered.
  const std::vector<ij::io::RoiRecord> asked = context_->state->lock()->roi_list;
  ask_delete_rois(*window_, context_->state, {asked, 1});
  window_->question_answered(0);
  EXPECT_EQ(window_->roi_names(), (QStringList{"a", "c"}));
  EXPECT_EQ(window_->roi_index(), 1) << "the region after the deleted one is selected";
  // Now "c" is selected and left out, so only "a" is drawn.
  EXPECT_EQ(window_->roi_outlines_path(), "M 0 0 h 2 v 3 h -2 Z");
  // Removes "c" at index 1, then "a" at index 0. The list is read again each time because the
  // index refers to the current regions.
  for (const std::uint64_t selected : {1, 0}) {
    const std::vector<ij::io::RoiRecord> left = context_->state->lock()->roi_list;
    ask_delete_rois(*window_, context_->state, {left, selected});
    window_->question_answered(0);
  }
  EXPECT_TRUE(window_->roi_names().isEmpty());
  EXPECT_EQ(window_->roi_outlines_path(), "") << "no region left to draw";
}

}  // namespace
}  // namespace app
