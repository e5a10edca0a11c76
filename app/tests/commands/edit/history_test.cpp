#include "app/commands/edit/history.hpp"

#include <gtest/gtest.h>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/selection_panel.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/plane_crc.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;
using ij::core::RoiShape;
using testing::plane_crc;

ImageDocument filled(std::uint8_t value) {
  std::vector<std::uint8_t> samples(6 * 4, value);
  auto plane = std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(6, 4, samples)).share();
  return *ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)),
                                    std::filesystem::path("/data/a.tif"));
}

RoiShape rect(std::uint64_t x, std::uint64_t y) { return {RoiShape::Rect{{x, y, 2, 2}}}; }

class HistoryCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    connect_handlers(history_command_rows());
  }
  ImageDocument document() { return context_->state->lock()->active_entry()->document; }
  // The image replaced by one filled with `value`, keeping the selection, as the undo step `label`.
  void edit(std::uint8_t value, const char* label) {
    auto state = context_->state->lock();
    ImageEntry& entry = *state->active_entry();
    ImageDocument next = filled(value);
    next.selection = entry.document.selection;
    replace_entry_image(entry, std::move(next), label);
  }
};

TEST_F(HistoryCommands, ARowOfTheHistoryGoesToTheStateRightAfterItsStep) {
  add_tab(filled(1));
  const std::uint32_t original = plane_crc(document());
  edit(10, "Invert");
  const std::uint32_t inverted = plane_crc(document());
  set_selection_recorded(*context_->state->lock()->active_entry(), rect(1, 1));
  edit(20, "Fill");
  edit(30, "Clear");
  const std::uint32_t cleared = plane_crc(document());
  ASSERT_NE(original, inverted);
  sync_history_panel(*window_, context_->state);
  ASSERT_EQ(window_->history_entries(), (QStringList{"Invert", "Selection", "Fill", "Clear"}));

  // Back to the first row: three steps undone, the pixels and the selection as they were then.
  window_->select_history_entry(0);
  EXPECT_EQ(plane_crc(document()), inverted);
  EXPECT_EQ(document().selection, std::nullopt);
  EXPECT_EQ(window_->history_entries(), QStringList{"Invert"});
  EXPECT_TRUE(window_->history_can_redo());
  EXPECT_EQ(window_->tab_titles(), QStringList{"• a.tif"});

  // Forward past the rows shown: the redo steps count after them, in the order Redo applies them.
  window_->select_history_entry(1);
  EXPECT_EQ(plane_crc(document()), inverted);
  EXPECT_EQ(document().selection, rect(1, 1));
  window_->select_history_entry(3);
  EXPECT_EQ(plane_crc(document()), cleared);
  EXPECT_EQ(document().selection, rect(1, 1));
  EXPECT_FALSE(window_->history_can_redo());

  // Outside the history nothing happens; neither while a dialog is open.
  const int generation = window_->selection_generation();
  for (const int index : {-1, 4, 100}) window_->select_history_entry(index);
  EXPECT_EQ(window_->selection_generation(), generation);
  window_->set_question_visible(true);
  window_->select_history_entry(0);
  EXPECT_EQ(plane_crc(document()), cleared);
  window_->set_question_visible(false);

  // Undoing everything returns the opened file's pixels, and it counts as saved again.
  window_->undo();
  window_->undo();
  window_->undo();
  window_->undo();
  EXPECT_EQ(plane_crc(document()), original);
  EXPECT_EQ(window_->tab_titles(), QStringList{"a.tif"});
}

TEST_F(HistoryCommands, ChoosingTheCurrentRowAbandonsAGestureInProgress) {
  add_tab(filled(1));
  edit(10, "Invert");
  {
    auto state = context_->state->lock();
    ImageEntry& entry = *state->active_entry();
    entry.document.selection = rect(0, 0);
    remember_previous_selection(entry);
    entry.document.selection = rect(3, 2);  // a drag in progress
    state->floating_edit.outline = std::vector<ij::core::RoiPoint>{{1, 1}};
  }
  window_->select_history_entry(0);
  EXPECT_EQ(document().selection, rect(0, 0)) << "the selection from before the gesture";
  EXPECT_FALSE(context_->state->lock()->floating_edit.drawing_outline());
  EXPECT_EQ(window_->history_entries(), QStringList{"Invert"});
}

}  // namespace
}  // namespace app
