#include "app/display/selection_panel.hpp"

#include <gtest/gtest.h>

#include "app/core/handlers.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::core::RoiPoint;
using ij::core::RoiShape;

ij::core::ImageDocument blank_image(std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> samples(width * height, 0);
  auto plane = std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(width, height, samples)).share();
  return *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)),
                                              std::nullopt);
}

class SelectionPanel : public testing::CommandWindow {
 protected:
  void SetUp() override {
    start(false);
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    for (const HandlerRow& connector : selection_panel_rows()) connector.connect(*window_, handles);
  }
};

// A rectangle with a polygon being drawn over it, at zoom 2: the History tab offers Undo for the outline
// (no undo record exists yet), the overlay shows the rectangle with its handles and the drawn outline.
TEST_F(SelectionPanel, HistoryFirstThenTheSelectionAndTheDrawnOutline) {
  add_tab(blank_image(100, 80));
  {
    auto state = context_->state->lock();
    state->active_entry()->document.selection = RoiShape{RoiShape::Rect{{5, 7, 10, 20}}};
    state->floating_edit.outline = std::vector<RoiPoint>{{3, 4}, {10, 4.5}};
  }
  window_->set_canvas_zoom(2);
  window_->set_history_entries({QStringLiteral("stale")});
  refresh_selection_panel(*window_, context_->state);
  EXPECT_TRUE(window_->history_entries().isEmpty());
  EXPECT_TRUE(window_->history_can_undo()) << "the outline being drawn";
  EXPECT_FALSE(window_->history_can_redo());
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Rectangle"));
  EXPECT_EQ(window_->selection_x_text(), QStringLiteral("5"));
  EXPECT_EQ(window_->selection_height_text(), QStringLiteral("20"));
  EXPECT_EQ(window_->selection_handles_path().toStdString(),
            "M 3.5 5.5 h 3 v 3 h -3 Z M 13.5 5.5 h 3 v 3 h -3 Z M 13.5 25.5 h 3 v 3 h -3 Z "
            "M 3.5 25.5 h 3 v 3 h -3 Z ");
  EXPECT_EQ(window_->floating_region_path().toStdString(), "M 3 4 L 10 4.5 ");

  // Without an active image the History tab empties and the overlay keeps what it showed.
  {
    auto state = context_->state->lock();
    state->documents.clear();
    state->floating_edit.clear();
  }
  refresh_selection_panel(*window_, context_->state);
  EXPECT_FALSE(window_->history_can_undo());
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Rectangle"));
}

// `refresh_overlay` abandons the gesture: the selection set aside for it returns, the outline goes, the
// overlay redraws with a new generation and the panel shows the returned selection.
TEST_F(SelectionPanel, RefreshOverlayCommitsTheFloatingSelection) {
  add_tab(blank_image(100, 80));
  {
    auto state = context_->state->lock();
    state->active_entry()->document.selection.reset();
    state->floating_edit.set_aside = RoiShape{RoiShape::Rect{{1, 2, 3, 4}}};
    state->floating_edit.outline = std::vector<RoiPoint>{{3, 4}};
  }
  const int generation = window_->selection_generation();
  window_->refresh_overlay();
  EXPECT_EQ(window_->selection_generation(), generation + 1);
  {
    auto state = context_->state->lock();
    EXPECT_FALSE(state->floating_edit.drawing_outline());
    ASSERT_TRUE(state->active_entry()->document.selection);
  }
  EXPECT_TRUE(window_->has_selection());
  EXPECT_EQ(window_->selection_width_text(), QStringLiteral("3"));
  EXPECT_EQ(window_->floating_region_path(), QString());
  EXPECT_FALSE(window_->history_can_undo());
}

}  // namespace
}  // namespace app
