/*
 * Exercises the application state without a window: the open documents, the locked cell around the
 * state and the checks that work on them. An entry gets its identity and saved state when it is
 * created. A snapshot copies an entry at one moment and is later compared with the list, so a
 * result can tell whether its document is unchanged, changed or closed. Other tests cover unsaved
 * changes, undo trimming, the ROI list, calculator operands and pyramid references. The last tests
 * show that the state is reached through a guard, which one thread may hold only once at a time.
 */
#include "app/core/app_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "ij-core/cache.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;

// NaN is unequal to itself under ==, so storing it in a field shows whether that field is compared
// plainly or by a rule that treats two NaNs as equal.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Each call allocates new zeroed planes, so two stacks of the same size have equal content but are
// different objects. At one byte per pixel a plane takes width × height bytes, which the undo
// budget tests count on.
ij::core::SharedStack gray_stack(std::uint64_t width, std::uint64_t height, std::uint64_t channels = 1) {
  std::vector<ij::core::SharedPlane> planes;
  for (std::uint64_t c = 0; c < channels; ++c)
    planes.push_back(
        std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U8, width, height)).share());
  return *ij::core::Hyperstack::from_channel_planes(std::move(planes));
}

// Every document made here has the same path and size, so two entries stand for one file opened in
// two tabs and only their identity tells them apart.
ImageDocument document(std::uint64_t channels = 1) {
  return *ImageDocument::from_stack(gray_stack(4, 3, channels), std::filesystem::path("/data/a.tif"));
}

// The identity cannot come from the position or the length of the list, since create is not given
// the list. After the erase one entry is left, yet the next one gets 3, not 2. The literal 1 and 2
// need a process in which no entry was created before.
TEST(ImageEntry, IdentitiesCountFromOneAndAreNeverReused) {
  AppState state;
  state.documents.push_back(ImageEntry::create(document(), 1));
  state.documents.push_back(ImageEntry::create(document(), 1));
  EXPECT_EQ(state.documents[0].identity, 1u);
  EXPECT_EQ(state.documents[1].identity, 2u);
  state.documents.erase(state.documents.begin());
  state.documents.push_back(ImageEntry::create(document(), 1));
  EXPECT_EQ(state.documents[1].identity, 3u);
}

// The document's unsaved flag, as create finds it, decides whether the entry starts with a saved
// state. The second argument of create becomes the scroll quality.
TEST(ImageEntry, OpenedDocumentsStartSavedAndComputedOnesUnsaved) {
  auto opened = ImageEntry::create(document(), 2);
  EXPECT_TRUE(opened.saved_state.has_value());
  EXPECT_FALSE(document_has_unsaved_changes(opened));
  EXPECT_EQ(opened.scroll_quality, 2u);
  EXPECT_TRUE(opened.fit_pending && opened.auto_resolution && opened.dark_background);
  EXPECT_EQ(opened.view_state.zoom, 1.0F);
  EXPECT_EQ(opened.next_edit_number, 1u);

  auto computed_doc = document();
  // The flag has to be set before create, which then leaves saved_state empty; with nothing to
  // compare against, the entry counts as unsaved.
  computed_doc.unsaved = true;
  auto computed = ImageEntry::create(std::move(computed_doc), 1);
  EXPECT_FALSE(computed.saved_state.has_value());
  EXPECT_TRUE(document_has_unsaved_changes(computed));
  EXPECT_TRUE(snapshot_document(computed).document.unsaved);
}

// Each case changes one compared field of the entry after the snapshot; the ten tests in their order.
TEST(SnapshotMatchesEntry, EveryComparedFieldBreaksTheMatch) {
  struct Case {
    const char* name;
    std::function<void(ImageEntry&)> change;
    bool matches;
  };
  // The doubled separator still matches because std::filesystem::path compares element by element.
  // The last case shows that pixels are not compared: code that replaces the stack must also raise
  // the version, or an older snapshot still matches.
  const Case cases[] = {
      {"nothing changed", [](ImageEntry&) {}, true},
      {"identity", [](ImageEntry& e) { e.identity += 100; }, false},
      {"version", [](ImageEntry& e) { ++e.version; }, false},
      {"path", [](ImageEntry& e) { e.document.path = "/data/b.tif"; }, false},
      {"path removed", [](ImageEntry& e) { e.document.path.reset(); }, false},
      {"doubled separator", [](ImageEntry& e) { e.document.path = "/data//a.tif"; }, true},
      {"name", [](ImageEntry& e) { e.document.name = "renamed"; }, false},
      {"calibration",
       [](ImageEntry& e) {
         e.document.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 1};
       },
       false},
      {"selection",
       [](ImageEntry& e) {
         e.document.selection = ij::core::RoiShape{ij::core::RoiShape::Line{0, 0, 1, 1}};
       },
       false},
      {"scale bar", [](ImageEntry& e) { e.document.scale_bar = ij::core::ScaleBar{}; }, false},
      {"threshold",
       [](ImageEntry& e) {
         e.document.threshold = ij::core::ThresholdRange{1, 2};
       },
       false},
      {"composite", [](ImageEntry& e) { e.document.composite = !e.document.composite; }, false},
      {"display minimum", [](ImageEntry& e) { e.document.displays[0].min = 7; }, false},
      {"LUT", [](ImageEntry& e) { e.document.displays[0].lut = ij::core::Lut::inverted(); }, false},
      {"active flag", [](ImageEntry& e) { e.document.displays[0].active = false; }, false},
      {"pixels replaced, version kept", [](ImageEntry& e) { e.document.stack = gray_stack(4, 3); }, true},
  };
  for (const Case& c : cases) {
    // A fresh entry for each case keeps one change from leaking into the next, and the snapshot
    // has to be taken before the change.
    auto entry = ImageEntry::create(document(), 1);
    const auto snapshot = snapshot_document(entry);
    c.change(entry);
    EXPECT_EQ(snapshot_matches_entry(snapshot, entry), c.matches) << c.name;
  }
}

// NaN counts as equal to NaN in display ranges and calibration but not in a threshold. A snapshot
// of a document with a NaN threshold therefore does not match even the entry it was just taken
// from.
TEST(SnapshotMatchesEntry, NanRules) {
  struct Case {
    const char* name;
    std::function<void(ImageDocument&)> set;
    bool matches;
  };
  const Case cases[] = {
      {"NaN display minimum in both", [](ImageDocument& d) { d.displays[0].min = nan; }, true},
      {"NaN pixel width in both",
       [](ImageDocument& d) {
         d.calibration = ij::core::Calibration{"px", nan, 1, nan};
       },
       true},
      {"NaN threshold in both",
       [](ImageDocument& d) {
         d.threshold = ij::core::ThresholdRange{nan, nan};
       },
       false},
  };
  for (const Case& c : cases) {
    auto doc = document();
    c.set(doc);
    const auto entry = ImageEntry::create(std::move(doc), 1);
    EXPECT_EQ(snapshot_matches_entry(snapshot_document(entry), entry), c.matches) << c.name;
  }
}

// The search goes by identity; the other compared fields only decide between Unchanged and
// Changed. For Closed the index is the length of the list, so it must not be used to reach an
// entry.
TEST(LocateSnapshotDocument, FindsTheEntryByIdentityAndTellsUnchangedChangedOrClosed) {
  EXPECT_EQ(locate_snapshot_document({}, DocumentSnapshot{}).state, SnapshotState::Closed) << "empty list";
  AppState state;
  state.documents.push_back(ImageEntry::create(document(), 1));
  state.documents.push_back(ImageEntry::create(document(), 1));
  const DocumentSnapshot second = snapshot_document(state.documents[1]);
  auto found = locate_snapshot_document(state.documents, second);
  EXPECT_EQ(found.state, SnapshotState::Unchanged);
  EXPECT_EQ(found.index, 1u);

  state.documents[1].version += 1;
  found = locate_snapshot_document(state.documents, second);
  EXPECT_EQ(found.state, SnapshotState::Changed);
  EXPECT_EQ(found.index, 1u);

  // Position 1 is filled again by an entry with the same path and content. Its new identity keeps
  // the old snapshot from being taken for it, so the result is Closed with index 2, the list's
  // length.
  state.documents.erase(state.documents.begin() + 1);
  state.documents.push_back(ImageEntry::create(document(), 1));  // the same file again: a new identity
  found = locate_snapshot_document(state.documents, second);
  EXPECT_EQ(found.state, SnapshotState::Closed);
  EXPECT_EQ(found.index, 2u) << "the number of entries";
}

TEST(SnapshotMatchesEntry, TheFirstDifferenceDecidesAndClosedTabsNeverMatch) {
  auto entry = ImageEntry::create(document(), 1);
  auto snapshot = snapshot_document(entry);
  auto reopened = ImageEntry::create(document(), 1);  // same file, new tab
  EXPECT_FALSE(snapshot_matches_entry(snapshot, reopened));
  // Attaching ROI records keeps the identity of the snapshot, and a record in the list does not
  // count as a selection.
  const auto with_rois = snapshot_document_with_rois(snapshot, {ij::io::RoiRecord{}});
  EXPECT_EQ(with_rois.identity, entry.identity);
  EXPECT_EQ(with_rois.rois.size(), 1u);
  EXPECT_FALSE(with_rois.has_selection);
}

// An entry is unsaved when its edit number differs from the saved one or when a compared field
// differs from the saved state. Marking it saved renews both sides of the comparison and clears
// the document's flag.
TEST(UnsavedChanges, SavedUntilAnEditOrACompareFieldChanges) {
  // Two channels are needed by the cases below: one changes the second display, another rearranges
  // the two planes.
  auto doc = document(2);
  doc.unsaved = true;
  auto entry = ImageEntry::create(std::move(doc), 1);
  EXPECT_TRUE(document_has_unsaved_changes(entry));
  mark_document_saved(entry);
  EXPECT_FALSE(entry.document.unsaved);
  EXPECT_FALSE(document_has_unsaved_changes(entry));

  // An edit in place, then undoing back to the saved edit number.
  entry.edit_number = entry.next_edit_number++;
  // The document's content is the same as when it was saved, so the edit number alone makes it
  // unsaved here.
  EXPECT_TRUE(document_has_unsaved_changes(entry));
  entry.edit_number = entry.saved_edit_number;
  EXPECT_FALSE(document_has_unsaved_changes(entry));

  struct Case {
    const char* name;
    std::function<void(ImageDocument&)> change;
    bool unsaved;
  };
  // The reshape keeps both planes and changes only how they are counted. A selection does not make
  // a document unsaved, although it does break a snapshot's match.
  const Case cases[] = {
      {"display range", [](ImageDocument& d) { d.displays[1].max = 99; }, true},
      {"LUT", [](ImageDocument& d) { d.displays[0].lut = ij::core::Lut::inverted(); }, true},
      {"composite flag", [](ImageDocument& d) { d.composite = false; }, true},
      {"calibration",
       [](ImageDocument& d) {
         d.calibration = ij::core::Calibration{"mm", 2, 2, 2};
       },
       true},
      {"counts", [](ImageDocument& d) { d.stack = *ij::core::Hyperstack::reshape(d.stack, 1, 2, 1); }, true},
      {"selection is not compared",
       [](ImageDocument& d) {
         d.selection = ij::core::RoiShape{ij::core::RoiShape::Line{0, 0, 1, 1}};
       },
       false},
  };
  for (const Case& c : cases) {
    // The copy carries the saved state and edit numbers along, so only the changed document field
    // can alter the answer.
    auto copy = entry;
    c.change(copy.document);
    EXPECT_EQ(document_has_unsaved_changes(copy), c.unsaved) << c.name;
  }

  entry.document.displays[0].min = nan;
  mark_document_saved(entry);
  EXPECT_FALSE(document_has_unsaved_changes(entry)) << "NaN equals NaN";
}

// The step holds a whole one-channel image, so it costs width × height bytes; a side of 30 gives
// 900.
EditStep whole_image_step(std::uint64_t width, std::uint64_t height) {
  auto doc = *ImageDocument::from_stack(gray_stack(width, height), std::nullopt);
  return EditStep{"Image edit", DocumentRecord{std::move(doc), 0}};
}

// Steps are dropped from the oldest end until at most 20 are left and their bytes fit the budget.
// The newest step stays even if it alone is over the budget.
TEST(TrimEditHistory, ByCountAndByBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> step_sides;  // 0: a selection step; else a whole image of side × side bytes
    std::uint64_t budget;
    std::size_t kept;
  };
  // With a budget of 1000, two sides of 30 need 1800 bytes, so one step goes. Four sides of 20
  // need 1600, then 1200, then 800, which leaves two. A side of 31 needs 961 and fits beside three
  // selection steps that cost nothing.
  const Case cases[] = {
      {"21 small steps", std::vector<std::uint64_t>(21, 0), 1000, 20},
      {"20 small steps", std::vector<std::uint64_t>(20, 0), 1000, 20},
      {"two large snapshots over the budget", {30, 30}, 1000, 1},
      {"two snapshots within the budget", {20, 20}, 1000, 2},
      {"a single huge step", {100}, 10, 1},
      {"selection steps cost nothing", {0, 0, 0, 31}, 1000, 4},
      {"oldest dropped until the rest fits", {20, 20, 20, 20}, 1000, 2},
  };
  for (const Case& c : cases) {
    auto entry = ImageEntry::create(document(), 1);
    for (const auto side : c.step_sides)
      entry.undo_steps.push_back(side == 0 ? EditStep{"Selection", SelectionRecord{}}
                                           : whole_image_step(side, side));
    const std::string newest = entry.undo_steps.back().label;
    trim_edit_history(entry, c.budget);
    EXPECT_EQ(entry.undo_steps.size(), c.kept) << c.name;
    EXPECT_EQ(entry.undo_steps.back().label, newest) << c.name;
  }
}

// Without a budget argument, the limit comes from the plane cache. The two steps hold one byte
// each, so both stay if a quarter of the cache budget is at least 2 bytes; otherwise only the
// newest does.
TEST(TrimEditHistory, TheProcessBudgetIsAQuarterOfThePlaneCache) {
  const auto quarter = ij::core::PlaneCache::instance().stats().budget_bytes / 4;
  auto entry = ImageEntry::create(document(), 1);
  entry.undo_steps.push_back(whole_image_step(1, 1));
  entry.undo_steps.push_back(whole_image_step(1, 1));
  trim_edit_history(entry);
  EXPECT_EQ(entry.undo_steps.size(), quarter >= 2 ? 2u : 1u);
}

// An empty list counts as unchanged even when the saved copy has records. Otherwise a different
// name or a different number of records is enough to report a change.
TEST(RoiListChanged, ComparesWithTheSavedCopy) {
  AppState state;
  EXPECT_FALSE(roi_list_changed(state));
  state.roi_list_saved.push_back(ij::io::RoiRecord{std::nullopt, "a", {}});
  EXPECT_FALSE(roi_list_changed(state)) << "an empty list is never changed";
  state.roi_list = state.roi_list_saved;
  EXPECT_FALSE(roi_list_changed(state));
  state.roi_list[0].name = "b";
  EXPECT_TRUE(roi_list_changed(state));
  state.roi_list = state.roi_list_saved;
  state.roi_list.push_back(state.roi_list[0]);
  EXPECT_TRUE(roi_list_changed(state));
}

// A negative index is taken as the first document, while an index past the end gives no operand:
// with two documents, -3 finds the first and 2 finds nothing.
TEST(CalculatorOperand, IndexRules) {
  AppState state;
  auto first = document();
  first.name = "first";
  state.documents.push_back(ImageEntry::create(std::move(first), 1));
  auto second = document();
  second.calibration = ij::core::Calibration{"µm", 2, 2, 1};
  state.documents.push_back(ImageEntry::create(std::move(second), 1));

  const auto negative = calculator_operand(state, -3);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->title, "first");
  EXPECT_EQ(negative->stack, state.documents[0].document.stack);
  const auto by_file = calculator_operand(state, 1);
  ASSERT_TRUE(by_file);
  EXPECT_EQ(by_file->title, "a.tif");
  EXPECT_EQ(by_file->calibration->unit, "µm");
  EXPECT_FALSE(calculator_operand(state, 2));
}

// A reference holds only if the identity, version, base stack and level stack all agree and the
// entry's pyramid has that level. Stacks are matched as objects, not by content.
TEST(SourceRefMatchesEntry, NeedsTheVeryStackAndLevel) {
  auto doc = document();
  auto level1 = gray_stack(2, 2);
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  pyramid->levels.push_back({"0", std::nullopt, doc.stack});
  pyramid->levels.push_back({"1", std::nullopt, level1});
  // This entry is created before the pyramid is attached to the document, so it has the same stack
  // but no levels.
  auto plain = ImageEntry::create(doc, 1);
  doc.pyramid = pyramid;
  auto entry = ImageEntry::create(doc, 1);
  const PyramidLevelRef reference{entry.identity, entry.version, entry.document.stack, level1, 1};
  EXPECT_TRUE(source_ref_matches_entry(reference, entry));

  auto other_level = reference;
  other_level.level_stack = gray_stack(2, 2);  // equal content, another object
  auto cut = reference;
  // The pyramid has levels 0 and 1, so 2 is one past the last.
  cut.level = 2;
  auto edited = entry;
  ++edited.version;
  auto without_pyramid = reference;
  // With the identity of the plain entry filled in, the missing pyramid is what makes this
  // reference fail.
  without_pyramid.identity = plain.identity;
  EXPECT_FALSE(source_ref_matches_entry(other_level, entry));
  EXPECT_FALSE(source_ref_matches_entry(cut, entry));
  EXPECT_FALSE(source_ref_matches_entry(reference, edited));
  EXPECT_FALSE(source_ref_matches_entry(without_pyramid, plain));
}

TEST(AppStateCell, TryLockIsBusyWhileAnotherThreadHoldsTheLock) {
  AppStateCell cell;
  {
    auto guard = cell.lock();
    guard->scroll_quality = 2;
    bool busy = false;
    // The attempt runs on another thread because this one already holds the lock. Joining at once
    // makes busy ready to read, and a std::thread destroyed while still joinable would end the
    // program.
    std::thread([&] { busy = !cell.try_lock().has_value(); }).join();
    EXPECT_TRUE(busy);
  }
  // The guard above was released at the end of its block, so this thread can take the lock again
  // and sees the value written under it.
  auto guard = cell.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->scroll_quality, 2u);
}

// Setting preferences also writes the scroll quality into entries that are already open: the entry
// is created with 1 and ends with 0.
TEST(AppState, DefaultsAndPreferencesReachEveryEntry) {
  AppState state;
  EXPECT_EQ(state.preferences(), (Preferences{512, 1, true}));
  EXPECT_EQ(state.active_entry(), nullptr);
  EXPECT_EQ(state.open_param_dialog, 255);
  EXPECT_EQ(state.foreground_color, (ij::core::Rgb8{255, 255, 255}));
  EXPECT_TRUE(state.measurement_settings.area && state.measurement_settings.mean &&
              state.measurement_settings.min_max && state.measurement_settings.stack_position);
  EXPECT_FALSE(state.measurement_settings.median || state.measurement_settings.limit_to_threshold);
  state.documents.push_back(ImageEntry::create(document(), 1));
  // Index 1 is one past the only entry; the lookup then gives null instead of falling back to the
  // last entry, so callers have to check.
  state.active_index = 1;
  EXPECT_EQ(state.active_entry(), nullptr) << "not clamped";
  state.set_preferences({1024, 0, false});
  EXPECT_EQ(state.documents[0].scroll_quality, 0u);
  EXPECT_EQ(state.find_entry(state.documents[0].identity), &state.documents[0]);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Locking the state again on the thread that holds it would hang the program; it stops with a message.
TEST(AppStateCellDeathTest, SecondLockOnOneThreadStopsWithAMessage) {
  AppStateCell cell;
  // The death test runs its block in a child process, so the cell of this process stays unlocked
  // and can be locked normally afterwards.
  EXPECT_DEATH(
      {
        auto first = cell.lock();
        auto second = cell.lock();
      },
      "the application state was locked twice on one thread");
  // Another thread waits for the lock instead.
  auto held = cell.lock();
  // try_lock returns at once. A plain lock here would wait for a guard that is released only after
  // the join, and the test would hang.
  std::thread other([&cell] { EXPECT_FALSE(cell.try_lock()); });
  other.join();
}

}  // namespace
}  // namespace app
