/*
 * Exercises undo and redo on an AppState built by hand, for pixel edits, selections, outline
 * points and floating shapes. Edits enter through replace_entry_image and set_selection_recorded,
 * which add steps to the entry; undo_in_state and redo_in_state then walk those steps for the
 * active entry and report which kind they moved. An outline or gesture in progress is handled
 * before the recorded steps. Further tests cover finding the entry of a background result, placing
 * a paste, the texts of questions and deleting ROIs.
 */
#include "app/core/history.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/core/questions.hpp"
#include "app/tests/plane_crc.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;
using ij::core::RoiShape;

// A 4 × 3 8-bit image of `slices` planes, plane k filled with value + k.
ImageDocument image(std::uint8_t value, std::uint64_t slices = 1, bool opened = true) {
  std::vector<ij::core::SharedPlane> planes;
  for (std::uint64_t k = 0; k < slices; ++k) {
    // 12 samples fill the 4 × 3 plane. The cast keeps value + k within a byte.
    std::vector<std::uint8_t> samples(12, std::uint8_t(value + k));
    planes.push_back(std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(4, 3, samples)).share());
  }
  auto stack = *ij::core::Hyperstack::from_slices(std::move(planes));
  auto doc = *ImageDocument::from_stack(std::move(stack), std::filesystem::path("/data/a.tif"));
  // Both kinds of image get the same path, so this flag alone tells an opened image from one that
  // was never saved.
  doc.unsaved = !opened;
  return doc;
}

using testing::plane_crc;

RoiShape rect(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return {RoiShape::Rect{{x, y, w, h}}};
}

// The single entry is the active one under the state's default index, so tests can undo without
// choosing a document first.
AppState state_with(ImageDocument doc) {
  AppState state;
  state.documents.push_back(ImageEntry::create(std::move(doc), 1));
  return state;
}

// Two steps of different kinds go down and up the history: "Selection" (none to a rectangle), then
// "Invert" (new pixels and a new selection).
TEST(History, UndoAndRedoRestoreThePixelsAndTheSelectionExactly) {
  AppState state = state_with(image(10, 3));
  ImageEntry& entry = state.documents[0];
  set_selection_recorded(entry, rect(1, 1, 2, 1));
  const std::uint32_t original = plane_crc(entry.document);

  // The new image brings a selection of its own, so a single undo has to restore both the pixels
  // and the earlier rectangle.
  auto edited = image(200, 3);
  edited.selection = rect(0, 0, 1, 1);
  replace_entry_image(entry, std::move(edited), "Invert");
  const std::uint32_t after = plane_crc(entry.document);
  // Without different checksums the later comparisons would pass even if undo did nothing.
  ASSERT_NE(original, after);
  EXPECT_TRUE(entry.document.unsaved);
  // The selection before the image step was published for Restore Selection.
  EXPECT_EQ(entry.published_selection, rect(1, 1, 2, 1));
  EXPECT_EQ(history_view(state).labels, (std::vector<std::string>{"Selection", "Invert"}));

  ASSERT_EQ(undo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(plane_crc(entry.document), original);
  EXPECT_EQ(entry.document.selection, rect(1, 1, 2, 1));
  // Back at the saved edit: clean again.
  EXPECT_FALSE(document_has_unsaved_changes(entry));
  // This step holds the selection alone; before it there was none, so undo goes back to nullopt.
  ASSERT_EQ(undo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(entry.document.selection, std::nullopt);
  EXPECT_EQ(undo_in_state(state), HistoryStep::None) << "an empty history does nothing";

  // Redo runs in the order the edits were made: the selection first, then the pixels.
  ASSERT_EQ(redo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(entry.document.selection, rect(1, 1, 2, 1));
  ASSERT_EQ(redo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(plane_crc(entry.document), after);
  EXPECT_EQ(entry.document.selection, rect(0, 0, 1, 1));
  EXPECT_TRUE(document_has_unsaved_changes(entry));
  EXPECT_EQ(redo_in_state(state), HistoryStep::None);
  EXPECT_EQ(entry.undo_steps.size(), 2u);
}

// The state before the edit had never been saved either, so going back to it must not make the
// entry look clean.
TEST(History, AnImageCreatedUnsavedStaysUnsavedAfterEveryUndo) {
  AppState state = state_with(image(1, 1, false));
  replace_entry_image(state.documents[0], image(2), "Image edit");
  ASSERT_EQ(undo_in_state(state), HistoryStep::Document);
  EXPECT_TRUE(document_has_unsaved_changes(state.documents[0]));
}

// A save under another name and a rename are not undone with the pixels: the tab keeps the file it was
// saved to and the name it was given, through Undo and Redo, and the undone image is unsaved there.
TEST(History, UndoAndRedoKeepThePathOfASaveAndARename) {
  AppState state = state_with(image(10));
  ImageEntry& entry = state.documents[0];
  replace_entry_image(entry, image(20), "Invert");
  // The path is changed first, then the entry is marked as saved, which makes the inverted image
  // the one that counts as saved from here on.
  entry.document.path = std::filesystem::path("/data/b.tif");
  mark_document_saved(entry);
  ASSERT_FALSE(document_has_unsaved_changes(entry));
  ASSERT_EQ(undo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(plane_crc(entry.document), plane_crc(image(10)));
  EXPECT_EQ(entry.document.path, std::filesystem::path("/data/b.tif"));
  EXPECT_EQ(entry.document.display_title(), "b.tif");
  EXPECT_TRUE(document_has_unsaved_changes(entry)) << "b.tif holds the inverted image";
  // The rename happens while a redo step is waiting. A given name takes precedence over the file
  // name in the title, so redo must not bring "b.tif" back.
  entry.document.name = "renamed";
  ASSERT_EQ(redo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(plane_crc(entry.document), plane_crc(image(20)));
  EXPECT_EQ(entry.document.path, std::filesystem::path("/data/b.tif"));
  EXPECT_EQ(entry.document.display_title(), "renamed");
  EXPECT_FALSE(document_has_unsaved_changes(entry)) << "back at the saved image";
}

TEST(History, TwentyOneEditsKeepTwentyAndANewStepEmptiesRedo) {
  AppState state = state_with(image(0));
  ImageEntry& entry = state.documents[0];
  // Edit k fills the image with k, so the checksum tells which edit is current. The 21st edit
  // pushes out the oldest step, the one that led back to image 0.
  for (int k = 1; k <= 21; ++k) replace_entry_image(entry, image(std::uint8_t(k)), "Image edit");
  EXPECT_EQ(entry.undo_steps.size(), 20u);
  // Each undo returns Document until the steps run out, so the loop ends after 20 of them.
  while (undo_in_state(state) == HistoryStep::Document) {
  }
  // The first edit can no longer be undone: the oldest state left is that of edit 1.
  EXPECT_EQ(plane_crc(entry.document), plane_crc(image(1)));
  EXPECT_EQ(entry.redo_steps.size(), 20u);
  // A new edit starts from the state reached by undoing, so the 20 steps waiting for redo no
  // longer follow from it and are dropped.
  replace_entry_image(entry, image(99), "Image edit");
  EXPECT_TRUE(entry.redo_steps.empty());
  EXPECT_EQ(redo_in_state(state), HistoryStep::None);
}

TEST(History, SelectionStepsAreRecordedOnceAndCarryTheirPlane) {
  AppState state = state_with(image(5, 4));
  ImageEntry& entry = state.documents[0];
  set_selection_recorded(entry, rect(0, 0, 2, 2));
  set_selection_recorded(entry, rect(0, 0, 2, 2));
  EXPECT_EQ(entry.undo_steps.size(), 1u) << "the same rectangle again adds nothing";
  // Kept for the check after the undo below: moving between selections must leave the version
  // alone.
  const auto version = entry.version;
  EXPECT_FALSE(document_has_unsaved_changes(entry)) << "selection steps never make a document unsaved";

  // The second selection is recorded on slice 3 and the view then moves to slice 1. Undo shows
  // slice 3, where the step was recorded; redo goes back to slice 1, where the view stood when
  // undo was called.
  entry.document.z = 3;
  set_selection_recorded(entry, rect(1, 1, 1, 1));
  entry.document.z = 1;
  ASSERT_EQ(undo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(entry.document.selection, rect(0, 0, 2, 2));
  EXPECT_EQ(entry.document.z, 3u) << "the view returns to the slice of the old selection";
  EXPECT_EQ(entry.version, version);
  ASSERT_EQ(redo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(entry.document.z, 1u);
}

// remember_previous_selection holds the selection from the start of a gesture. While it is held,
// undo cancels the gesture by putting that selection back and clearing the held one; the recorded
// step stays for the next undo.
TEST(History, UndoDuringAGestureRestoresTheSelectionFromBeforeIt) {
  AppState state = state_with(image(5));
  ImageEntry& entry = state.documents[0];
  set_selection_recorded(entry, rect(0, 0, 2, 2));
  remember_previous_selection(entry);
  entry.document.selection = rect(1, 1, 3, 2);  // the drag in progress
  ASSERT_EQ(undo_in_state(state), HistoryStep::Document);
  EXPECT_EQ(entry.document.selection, rect(0, 0, 2, 2));
  EXPECT_EQ(entry.undo_steps.size(), 1u) << "no step is consumed";
  EXPECT_FALSE(entry.previous_selection.has_value());
}

// While an outline is being drawn, undo takes back one point at a time and reports Outline. The
// count goes 2, 1, 0 and then by redo 1, 2, and the entry's own steps are not touched.
TEST(History, UndoAndRedoMoveThePointsOfAnOutlineBeingDrawn) {
  AppState state = state_with(image(5));
  ImageEntry& entry = state.documents[0];
  set_selection_recorded(entry, rect(0, 0, 1, 1));
  remember_previous_selection(entry);
  // No selection is shown while the outline has points; the remembered rectangle waits until the
  // last point is taken back.
  entry.document.selection.reset();
  state.floating_edit.outline = std::vector<ij::core::RoiPoint>{{1, 1}, {2, 2}};
  ASSERT_EQ(undo_in_state(state), HistoryStep::Outline);
  EXPECT_EQ(state.floating_edit.outline->size(), 1u);
  EXPECT_EQ(entry.document.selection, std::nullopt);
  ASSERT_EQ(undo_in_state(state), HistoryStep::Outline);
  // The outline is empty but still set, so drawing is not over and redo can return the points.
  EXPECT_TRUE(state.floating_edit.outline->empty());
  EXPECT_EQ(entry.document.selection, rect(0, 0, 1, 1)) << "the held selection shows again";
  EXPECT_TRUE(history_view(state).redo_available);

  ASSERT_EQ(redo_in_state(state), HistoryStep::Outline);
  EXPECT_EQ(entry.document.selection, std::nullopt) << "cleared before the first point returns";
  ASSERT_EQ(redo_in_state(state), HistoryStep::Outline);
  EXPECT_EQ(*state.floating_edit.outline, (std::vector<ij::core::RoiPoint>{{1, 1}, {2, 2}}));
  EXPECT_FALSE(history_view(state).redo_available);
  EXPECT_EQ(entry.undo_steps.size(), 1u);

  // Ends the outline first, so that the floating shape is the only edit in progress.
  state.floating_edit.clear();
  state.floating_edit.floating_shape = rect(0, 0, 1, 1);
  EXPECT_EQ(redo_in_state(state), HistoryStep::None) << "nothing while a floating shape is held";
}

// Committing closes the outline. The single point drawn so far does not become a selection; the
// one set aside returns to the document and its holder is emptied.
TEST(History, CommitFloatingSelectionBringsBackTheSetAsideSelection) {
  AppState state = state_with(image(5));
  ImageEntry& entry = state.documents[0];
  state.floating_edit.set_aside = rect(2, 2, 1, 1);
  state.floating_edit.outline = std::vector<ij::core::RoiPoint>{{1, 1}};
  commit_floating_selection(state);
  EXPECT_EQ(entry.document.selection, rect(2, 2, 1, 1));
  EXPECT_FALSE(state.floating_edit.drawing_outline());
  EXPECT_FALSE(state.floating_edit.set_aside.has_value());
}

TEST(History, ABackgroundResultFindsItsEntryOrLearnsThatItChangedOrClosed) {
  AppState state;
  // The list is empty, so this snapshot can match no entry.
  const DocumentSnapshot none{image(1), 999, 0};
  EXPECT_EQ(locate_snapshot_document(state.documents, none).state, SnapshotState::Closed);
  EXPECT_EQ(locate_snapshot_document(state.documents, none).index, 0u);

  state.documents.push_back(ImageEntry::create(image(1), 1));
  state.documents.push_back(ImageEntry::create(image(2), 1));
  // Taken before the edit and the removal below, so the same snapshot is looked up as unchanged,
  // changed and closed in turn.
  const DocumentSnapshot second = snapshot_document(state.documents[1]);
  auto where = locate_snapshot_document(state.documents, second);
  EXPECT_EQ(where.state, SnapshotState::Unchanged);
  EXPECT_EQ(where.index, 1u);
  // The entry is still in the list but its image was replaced, which must be told apart from a
  // closed one.
  replace_entry_image(state.documents[1], image(3), "Image edit");
  EXPECT_EQ(locate_snapshot_document(state.documents, second).state, SnapshotState::Changed);
  state.documents.erase(state.documents.begin() + 1);
  where = locate_snapshot_document(state.documents, second);
  EXPECT_EQ(where.state, SnapshotState::Closed);
  // The index for a closed document is the length of the list here: 1 with one entry left, as it
  // was 0 for the empty list.
  EXPECT_EQ(where.index, 1u);
}

TEST(History, TheHistoryViewFollowsTheActiveEntryAndTheFloatingEdit) {
  AppState state;
  EXPECT_EQ(history_view(state), HistoryView{});
  state.floating_edit.floating_shape = rect(0, 0, 1, 1);
  EXPECT_TRUE(history_view(state).undo_available) << "a floating shape can be undone without any entry";
  // Assigning a whole new state also removes the floating shape, so what follows shows the entry's
  // history alone.
  state = state_with(image(1));
  replace_entry_image(state.documents[0], image(2), "Cut");
  // The fields are the labels, then whether undo and redo are available. After the undo the label
  // is gone and the two flags have swapped.
  EXPECT_EQ(history_view(state), (HistoryView{{"Cut"}, true, false}));
  (void)undo_in_state(state);
  EXPECT_EQ(history_view(state), (HistoryView{{}, false, true}));
  // An active index past the end of the list gives the same empty view as a state without
  // documents.
  state.active_index = 5;
  EXPECT_EQ(history_view(state), HistoryView{});
}

// A 20 × 20 paste goes into a 100 × 100 image. At -10 only pixels 0 to 9 are covered, so the size
// is 10; at 95 it is 5. At 200 nothing overlaps, and the result is the last pixel, 99, with size
// 1. The INT64 limits check that adding the size to the position does not overflow.
TEST(FloatingPasteRect, ClipsToTheImageAndIsNeverEmpty) {
  struct Case {
    std::int64_t x, y;
    ij::core::SelRect expected;
  };
  const Case cases[] = {{-10, -10, {0, 0, 10, 10}},
                        {95, 95, {95, 95, 5, 5}},
                        {200, 200, {99, 99, 1, 1}},
                        {10, 20, {10, 20, 20, 20}},
                        {INT64_MIN, INT64_MAX, {0, 99, 1, 1}}};
  for (const Case& c : cases)
    EXPECT_EQ(floating_paste_rect(100, 100, c.x, c.y, 20, 20, std::nullopt),
              (RoiShape{RoiShape::Rect{c.expected}}))
        << c.x << ", " << c.y;
  // A shape that comes with the paste keeps its size and its offset inside the pasted block: x is
  // 3 + 1 = 4 and y is 4 + 1 = 5.
  EXPECT_EQ(floating_paste_rect(100, 100, 3, 4, 20, 20, rect(1, 1, 2, 2)), rect(4, 5, 2, 2));
}

TEST(Questions, EachKindHasItsTexts) {
  AppState state = state_with(image(1, 3));
  const auto snapshot = snapshot_document(state.documents[0]);
  auto mask_source = snapshot;
  // Channels count from 0 in the document and from 1 in the text, so c = 0 reads as "channel 1".
  mask_source.document.c = 0;
  struct Case {
    Question question;
    QuestionTexts texts;
  };
  const Case cases[] = {
      {{Question::OpenSeveral{{"/a", "/b"}}},
       {"2 images — how should they open?", "As Stack", "Separate Tabs"}},
      {{Question::FolderGroups{"/f", {"470", "555"}}},
       {"Folder has 2 groups (470, 555) — open as:", "Single Stack", "Channels (Composite)"}},
      {{Question::CloseUnsaved{snapshot}},
       {"Save changes to “a.tif” before closing?", "Save…", "Don't Save"}},
      {{Question::ClearResults{4}},
       {"Clear unsaved results? Cancel to save the table first.", "Clear Results", ""}},
      {{Question::DeleteRois{}}, {"Delete unsaved ROIs? Cancel to save the ROI set first.", "Delete", ""}},
      {{Question::ProcessAll{1}}, {"Process all 3 images?", "This Slice Only", "All 3 Images"}},
      {{Question::MaskFromChannel{mask_source}},
       {"Create mask from channel 1 in a new tab?", "Current slice", "Whole stack (3 planes)"}},
  };
  // An empty second label is expected where the question has one answer only, as for ClearResults
  // and DeleteRois.
  for (const Case& c : cases) {
    const QuestionTexts t = question_texts(c.question, state);
    EXPECT_EQ(t.text, c.texts.text);
    EXPECT_EQ(t.first_button, c.texts.first_button) << c.texts.text;
    EXPECT_EQ(t.second_button, c.texts.second_button) << c.texts.text;
  }
  // The image count comes from the state, so without a document the question must still give a
  // text, with 0 images.
  AppState empty;
  EXPECT_EQ(question_texts({Question::ProcessAll{1}}, empty).text, "Process all 0 images?");
}

TEST(Questions, TheQuitQuestionListsOnlyWhatIsUnsaved) {
  AppState state = state_with(image(1));
  EXPECT_EQ(unsaved_work_items(state), "");
  // Two of the three documents are now unsaved; the first, opened from a file, is not counted.
  state.documents.push_back(ImageEntry::create(image(2, 1, false), 1));
  state.documents.push_back(ImageEntry::create(image(3, 1, false), 1));
  state.result_table_rows.resize(1);
  state.results_revision = 2;
  EXPECT_EQ(unsaved_work_items(state), "2 image(s), Results table");
  EXPECT_EQ(question_texts({Question::Quit{}}, state).text,
            "Unsaved: 2 image(s), Results table. Cancel to save, or quit without saving?");
  // The results table counts as saved once the saved revision equals the current one, 2 here, so
  // it leaves the list although its rows remain.
  state.results_saved_revision = 2;
  state.roi_list.push_back({std::nullopt, "r", rect(0, 0, 1, 1)});
  EXPECT_EQ(unsaved_work_items(state), "2 image(s), ROI set");
}

// Deleting keeps the index where possible and lowers it when it would point past the end: from a,
// b, c, removing 2 leaves 1. Removing 0 then leaves 0, which now means b, and removing b empties
// the list and clears the selection.
TEST(Questions, DeletingTheSelectedRoiKeepsTheSelectionInTheList) {
  AppState state;
  for (const char* name : {"a", "b", "c"}) state.roi_list.push_back({std::nullopt, name, rect(0, 0, 1, 1)});
  state.roi_selected = 2;
  delete_selected_roi(state);
  EXPECT_EQ(state.roi_list.size(), 2u);
  EXPECT_EQ(state.roi_selected, 1u) << "the removed record was the last one";
  state.roi_selected = 0;
  delete_selected_roi(state);
  EXPECT_EQ(state.roi_list[0].name, "b");
  EXPECT_EQ(state.roi_selected, 0u);
  delete_selected_roi(state);
  EXPECT_TRUE(state.roi_list.empty());
  EXPECT_FALSE(state.roi_selected.has_value());
  state.roi_list.push_back({std::nullopt, "x", rect(0, 0, 1, 1)});
  delete_selected_roi(state);
  EXPECT_TRUE(state.roi_list.empty()) << "without a selection every ROI goes";
}

}  // namespace
}  // namespace app
