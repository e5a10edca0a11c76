/*
 * Drives the ROI list through the window's callbacks (add, delete, rename, select and show all)
 * and checks the result twice: in the shared state and in what the window displays. The fixture
 * connects the handlers first, since a window method has an effect here only through the handler
 * wired to it. A test then fills the state under its lock, lets the lock go, calls the window
 * method and reads the state back. The saved copy of the list matters as much as the list itself,
 * because the difference between the two decides whether a delete asks first.
 */
#include "app/commands/analyze/roi_manager.hpp"

#include <gtest/gtest.h>

#include <QStringList>
#include <set>
#include <string_view>
#include <variant>

#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"

namespace app {
namespace {

using ij::core::testing::rect;
using ij::core::testing::shared_plane_of;

// A 64 × 64 8-bit image of C × Z × T planes, named "cells".
ij::core::ImageDocument roi_manager_document(std::uint64_t channels, std::uint64_t slices,
                                             std::uint64_t frames) {
  std::vector<ij::core::PlaneSlot> slots;
  // Plane i is filled with the value i, so planes differ from each other; the largest image here
  // has 2 × 6 × 2 = 24 planes, well inside the 8-bit range.
  for (std::uint64_t i = 0; i < channels * slices * frames; ++i)
    slots.push_back(ij::core::PlaneSlot::memory(
        shared_plane_of<std::uint8_t>(64, 64, std::vector<std::uint8_t>(64 * 64, std::uint8_t(i)))));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {64, 64, channels, slices, frames},
                                            ij::core::PixelType::U8);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a document.
  EXPECT_TRUE(stack);
  auto doc = ij::core::ImageDocument::from_stack(*stack, std::nullopt);
  EXPECT_TRUE(doc);
  doc->name = "cells";
  // The explicit move is needed: *doc is not a plain local name, so returning it alone would copy
  // the document.
  return std::move(*doc);
}

class RoiManager : public testing::CommandWindow {
 protected:
  // Connects just the handlers named in the set, after the base class has made the window and the
  // context that the handles refer to.
  void SetUp() override {
    CommandWindow::SetUp();
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    const std::set<std::string_view> wanted = {"add_roi",    "delete_roi",        "rename_roi",
                                               "select_roi", "set_show_all_rois", "text_input_result"};
    std::size_t connected = 0;
    for (const HandlerModule& module : handler_modules())
      for (const HandlerRow& connector : module.rows())
        if (wanted.contains(connector.callback)) {
          connector.connect(*window_, handles);
          ++connected;
        }
    // Six names are wanted, so six rows must match. A callback that is missing from the tables
    // ends the test here, before its body runs, instead of showing up later as a window call that
    // does nothing.
    ASSERT_EQ(connected, wanted.size());
  }
  // Makes `shape` the active image's selection and presses Add.
  void add(const ij::core::RoiShape& shape) {
    {
      // The inner block ends the lock before add_roi is called, so the handler can take the lock
      // itself.
      auto state = context_->state->lock();
      state->active_entry()->document.selection = shape;
    }
    window_->add_roi();
  }
  // Indices count from 0 and are written straight into the document without a range check, so the
  // caller must stay within the image's size.
  void set_plane(std::uint64_t c, std::uint64_t z, std::uint64_t t) {
    auto state = context_->state->lock();
    auto& doc = state->active_entry()->document;
    doc.c = c;
    doc.z = z;
    doc.t = t;
  }
  // Returns a copy; the temporary lock ends with the return statement, so tests can compare the
  // list without holding it.
  std::vector<ij::io::RoiRecord> rois() { return context_->state->lock()->roi_list; }
  std::optional<std::uint64_t> selected() { return context_->state->lock()->roi_selected; }
  void mark_saved() {
    auto state = context_->state->lock();
    state->roi_list_saved = state->roi_list;
  }
  // Three saved ROIs "a", "b", "c" (rectangles at x = 0, 10, 20) with `selected` as the selected row.
  void three_saved_rois(std::optional<std::uint64_t> selection) {
    auto state = context_->state->lock();
    state->roi_list = {{std::nullopt, "a", rect(0, 0, 4, 4)},
                       {std::nullopt, "b", rect(10, 0, 4, 4)},
                       {std::nullopt, "c", rect(20, 0, 4, 4)}};
    // Equal lists count as saved. The delete tests rest on this: with equal lists the delete goes
    // ahead, and one changed name is enough to bring up the question.
    state->roi_list_saved = state->roi_list;
    state->roi_selected = selection;
  }
};

// The rectangle (10, 20) 4 × 6 has its centre at (12, 23).
TEST_F(RoiManager, AddNamesTheSelectionAfterItsCentreAndPlaneAndSelectsIt) {
  // The plane indices c, z and t count from 0, while the plane number in the names counts from 1.
  // The centre is written row first: y = 20 + 6/2 = 23, then x = 10 + 4/2 = 12.
  struct Case {
    std::uint64_t channels, slices, frames, c, z, t;
    std::vector<std::string> names;  // after adding the rectangle three times
  };
  const Case cases[] = {
      {1, 1, 1, 0, 0, 0, {"0023-0012", "0023-0012-1", "0023-0012-2"}},
      // Channel 2, slice 4 of 3 channels and 5 slices: plane 1 + 3·3 + 1 = 11.
      {3, 5, 1, 1, 3, 0, {"0011-0023-0012", "0011-0023-0012-1", "0011-0023-0012-2"}},
      // Frame 2 of 2 × 2 × 2: plane 0 + 2·(1 + 2·1) + 1 = 7.
      {2, 2, 2, 0, 1, 1, {"0007-0023-0012", "0007-0023-0012-1", "0007-0023-0012-2"}},
  };
  for (const Case& k : cases) {
    {
      // Emptying the list lets each case start again at the name without a suffix, and dropping
      // the documents leaves the new tab as the only image.
      auto state = context_->state->lock();
      state->documents.clear();
      state->roi_list.clear();
      state->roi_selected.reset();
    }
    add_tab(roi_manager_document(k.channels, k.slices, k.frames));
    set_plane(k.c, k.z, k.t);
    // Hidden beforehand, so that the visibility check at the end of the case shows that adding
    // brings the list up.
    window_->set_rois_visible(false);
    for (int i = 0; i < 3; ++i) add(rect(10, 20, 4, 6));
    const auto list = rois();
    ASSERT_EQ(list.size(), 3u);
    // An image of one plane gives ROIs without a position and names without a plane number; with
    // more planes, both are present.
    const bool stack = k.channels * k.slices * k.frames > 1;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(list[i].name, k.names[i]);
      EXPECT_EQ(list[i].shape, rect(10, 20, 4, 6));
      EXPECT_EQ(list[i].position.has_value(), stack);
      if (stack) {
        EXPECT_EQ(*list[i].position, (ij::core::PlanePosition{k.c, k.z, k.t}));
      }
    }
    EXPECT_EQ(selected(), 2u);
    EXPECT_EQ(window_->roi_names(),
              (QStringList{QString::fromStdString(k.names[0]), QString::fromStdString(k.names[1]),
                           QString::fromStdString(k.names[2])}));
    EXPECT_EQ(window_->roi_index(), 2);
    EXPECT_TRUE(window_->rois_visible());
  }
}

TEST_F(RoiManager, AddWithoutASelectionSaysSoAndAddsNothing) {
  add_tab(roi_manager_document(1, 1, 1));
  window_->add_roi();
  EXPECT_EQ(window_->status_message(), QStringLiteral("ROI Manager: make a selection first"));
  EXPECT_TRUE(rois().empty());
  EXPECT_FALSE(window_->rois_visible());
}

TEST_F(RoiManager, DeleteRemovesTheSelectedRoiAndSelectsItsNeighbour) {
  struct Case {
    std::optional<std::uint64_t> selected_before;
    std::vector<std::string> left;
    std::optional<std::uint64_t> selected_after;
  };
  // Deleting row 1 of three moves "c" up into row 1, so the index stays 1. Deleting row 2 leaves
  // rows 0 and 1, so the index drops to the last one, 1.
  const Case cases[] = {
      {1, {"a", "c"}, 1},                // the former third one
      {2, {"a", "b"}, 1},                // the new last one
      {std::nullopt, {}, std::nullopt},  // no selection: every ROI goes, without a question
  };
  for (const Case& k : cases) {
    three_saved_rois(k.selected_before);
    window_->delete_roi();
    std::vector<std::string> names;
    for (const auto& roi : rois()) names.push_back(roi.name);
    EXPECT_EQ(names, k.left);
    EXPECT_EQ(selected(), k.selected_after);
    EXPECT_EQ(window_->roi_names().size(), qsizetype(k.left.size()));
    EXPECT_FALSE(window_->question_visible());
  }
  // The only ROI left goes, and nothing stays selected.
  {
    auto state = context_->state->lock();
    state->roi_list = {{std::nullopt, "only", rect(0, 0, 2, 2)}};
    state->roi_list_saved = state->roi_list;
    state->roi_selected = 0;
  }
  window_->delete_roi();
  EXPECT_TRUE(rois().empty());
  EXPECT_EQ(selected(), std::nullopt);
  // The window shows "nothing selected" as -1, where the state holds an empty optional.
  EXPECT_EQ(window_->roi_index(), -1);
}

TEST_F(RoiManager, DeletingFromAnUnsavedListAsksFirstAndKeepsTheList) {
  three_saved_rois(0);
  // Changes the list but not its saved copy, which still says "a". The lock lasts for this
  // statement only and is free again when delete_roi runs.
  context_->state->lock()->roi_list[0].name = "renamed";
  window_->delete_roi();
  EXPECT_TRUE(window_->question_visible());
  EXPECT_EQ(window_->question_text(),
            QStringLiteral("Delete unsaved ROIs? Cancel to save the ROI set first."));
  EXPECT_EQ(rois().size(), 3u);
  auto state = context_->state->lock();
  ASSERT_TRUE(state->pending_question);
  // get_if gives null when another kind of question is pending, so the pointer is checked before
  // it is read.
  const auto* asked = std::get_if<Question::DeleteRois>(&state->pending_question->value);
  ASSERT_NE(asked, nullptr);
  // The question carries the list and the selected row it was asked about, here all three ROIs and
  // row 0.
  EXPECT_EQ(asked->rois, state->roi_list);
  EXPECT_EQ(asked->selected, 0u);
}

TEST_F(RoiManager, RenameTakesTheTrimmedTextAndIgnoresBlanksAndCancel) {
  three_saved_rois(1);
  window_->rename_roi();
  EXPECT_TRUE(window_->text_input_visible());
  EXPECT_EQ(window_->text_input_title(), QStringLiteral("Rename ROI"));
  EXPECT_EQ(window_->text_input_value(), QStringLiteral("b"));

  // Blanks and the tab at the ends are dropped, while the space inside the name stays. The text of
  // blanks tried next trims to nothing and leaves the old name in place.
  window_->set_text_input_value(QStringLiteral("  nucleus 1 \t"));
  window_->text_input_result(true);
  EXPECT_FALSE(window_->text_input_visible());
  EXPECT_EQ(rois()[1].name, "nucleus 1");
  EXPECT_EQ(window_->roi_names(), (QStringList{"a", "nucleus 1", "c"}));

  window_->rename_roi();
  window_->set_text_input_value(QStringLiteral("   "));
  window_->text_input_result(true);
  EXPECT_EQ(rois()[1].name, "nucleus 1");

  // Cancel consumes the prompt: a later OK renames nothing.
  window_->rename_roi();
  window_->set_text_input_value(QStringLiteral("other"));
  window_->text_input_result(false);
  EXPECT_EQ(context_->state->lock()->open_text_input.purpose, TextInputPurpose::None);
  window_->text_input_result(true);
  EXPECT_EQ(rois()[1].name, "nucleus 1");
}

TEST_F(RoiManager, RenameWithoutASelectedRoiOpensNothing) {
  three_saved_rois(std::nullopt);
  window_->rename_roi();
  EXPECT_FALSE(window_->text_input_visible());
  EXPECT_EQ(context_->state->lock()->open_text_input.purpose, TextInputPurpose::None);
}

TEST_F(RoiManager, SelectingARoiMakesItTheSelectionOnItsOwnPlane) {
  // Slices run from 0 to 5 here, so position {1, 4, 1} lies in the image and slice 9 of "outside"
  // does not.
  add_tab(roi_manager_document(2, 6, 2));
  const ij::core::RoiShape shape = rect(5, 6, 7, 8);
  {
    auto state = context_->state->lock();
    state->roi_list = {{ij::core::PlanePosition{1, 4, 1}, "deep", shape},
                       {ij::core::PlanePosition{0, 9, 0}, "outside", rect(1, 1, 3, 3)},
                       {std::nullopt, "anywhere", rect(2, 2, 3, 3)}};
  }
  // Taken before the call, since the test needs the number to grow and not to reach a certain
  // value.
  const int generation = window_->selection_generation();
  window_->select_roi(0);
  {
    auto state = context_->state->lock();
    const ImageEntry& entry = *state->active_entry();
    EXPECT_EQ(entry.document.selection, shape);
    EXPECT_EQ((ij::core::PlanePosition{entry.document.c, entry.document.z, entry.document.t}),
              (ij::core::PlanePosition{1, 4, 1}));
    // Selection and plane both changed, yet a single undo step is recorded.
    ASSERT_EQ(entry.undo_steps.size(), 1u);
    EXPECT_EQ(entry.undo_steps.back().label, "Selection");
    EXPECT_EQ(state->roi_selected, 0u);
  }
  EXPECT_EQ(window_->channel_index(), 1);
  EXPECT_GT(window_->selection_generation(), generation);
  EXPECT_EQ(window_->roi_index(), 0);

  // The same ROI again records no second step.
  window_->select_roi(0);
  EXPECT_EQ(context_->state->lock()->active_entry()->undo_steps.size(), 1u);

  // A position outside the image, or none, leaves the plane where it is.
  for (int index : {1, 2}) {
    // Called before the lock is taken below. The plane expected in both rounds is the one left by
    // selecting "deep", {1, 4, 1}.
    window_->select_roi(index);
    auto state = context_->state->lock();
    const auto& doc = state->active_entry()->document;
    EXPECT_EQ(doc.selection, state->roi_list[std::size_t(index)].shape);
    EXPECT_EQ((ij::core::PlanePosition{doc.c, doc.z, doc.t}), (ij::core::PlanePosition{1, 4, 1}));
  }

  // An index outside the list changes nothing.
  for (int index : {-1, 3}) {
    // Valid rows are 0 to 2, so -1 and 3 lie just outside at either end; row 2 is still selected
    // from the loop above.
    window_->select_roi(index);
    EXPECT_EQ(selected(), 2u);
  }
}

TEST_F(RoiManager, ShowAllDrawsEveryOutlineButTheSelectedOne) {
  {
    auto state = context_->state->lock();
    state->roi_list = {{std::nullopt, "a", rect(1, 2, 3, 4)}, {std::nullopt, "b", rect(10, 10, 2, 2)}};
    // Row "b" is selected, so the path holds the outline of "a" alone.
    state->roi_selected = 1;
  }
  window_->set_show_all_rois(true);
  EXPECT_TRUE(window_->roi_show_all());
  // Starts at the corner (1, 2), goes 3 right, 4 down and 3 back left, and Z closes the left side.
  EXPECT_EQ(window_->roi_outlines_path(), QStringLiteral("M 1 2 h 3 v 4 h -3 Z"));
  window_->set_show_all_rois(false);
  EXPECT_FALSE(window_->roi_show_all());
  EXPECT_TRUE(window_->roi_outlines_path().isEmpty());
}

}  // namespace
}  // namespace app
