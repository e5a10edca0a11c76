#include "app/document/tabs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/commands/analyze/roi_manager.hpp"
#include "app/commands/edit/history.hpp"
#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/display/playback.hpp"
#include "app/document/questions.hpp"
#include "app/document/results.hpp"
#include "app/tests/plane_crc.hpp"
#include "app/tests/test_application.hpp"
#include "ij-core/buffer.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;
using ij::core::RoiShape;

// A 4 × 3 8-bit image of one plane filled with `value`; `path` none makes it a new, unsaved image.
ImageDocument image(std::uint8_t value, std::optional<std::filesystem::path> path) {
  std::vector<std::uint8_t> samples(12, value);
  auto plane = std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(4, 3, samples)).share();
  return *ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::move(path));
}

using testing::plane_crc;

class TabCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created) << created.error().toStdString();
    window_ = std::move(*created);
    context_.emplace(create_model_and_engine(window_, engine_, {}));
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    for (const auto& connectors : {tab_command_rows(), history_command_rows()})
      for (const HandlerRow& connector : connectors) connector.connect(*window_, handles);
    playback_ = PlaybackState::create(window_, *context_);
    context_->cells->playback = playback_;
    // Playback starts or stops with each toggle.
    QObject::connect(window_.get(), &ui::AppWindow::playing_changed, [this] { ++animation_toggles_; });
  }
  void TearDown() override {
    QCoreApplication::processEvents();
    playback_.reset();
    window_.reset();
    context_.reset();
    engine_.join();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::app::testing::finish_test_events();
  }

  // Adds tabs named "a.tif", "b.tif", ... ("unsaved" ones without a path: "Untitled"); the last is active.
  void add(std::initializer_list<const char*> names) {
    for (const char* n : names)
      add_document(*window_, *context_, image(std::uint8_t(n[0]), std::filesystem::path("/data") / n),
                   std::nullopt, false);
  }
  void edit_active(std::uint8_t value) {
    {
      auto state = context_->state->lock();
      ImageEntry* entry = state->active_entry();
      replace_entry_image(*entry, image(value, entry->document.path), "Invert");
    }
    sync_tabs_to_window(*window_, context_->state);
  }
  std::uint64_t active_index() { return context_->state->lock()->active_index; }
  std::size_t count() { return context_->state->lock()->documents.size(); }
  QStringList tabs() const { return window_->tab_titles(); }
  // Runs the event loop until it is ended or `wait_ms` have passed; true when something ended it.
  bool loop_ends_after(const std::function<void()>& action, int wait_ms = hang_guard_ms) {
    bool timed_out = false;
    QTimer::singleShot(0, action);
    // The guard goes with this call: a loop that ended in time leaves no timer behind to write into the
    // finished frame (and to end a later test's loop).
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timed_out = true;
      QCoreApplication::exit(1);
    });
    guard.start(wait_ms);
    return QCoreApplication::exec() == 0 && !timed_out;
  }
  // Only a guard against a hang: a loop that ends does so as soon as its action ran.
  static constexpr int hang_guard_ms = 60'000;

  std::shared_ptr<ui::AppWindow> window_;
  Engine engine_;
  std::optional<AppContext> context_;
  std::shared_ptr<PlaybackState> playback_;
  int animation_toggles_ = 0;
};

TEST_F(TabCommands, ClosingKeepsTheActiveDocumentOrTakesItsNeighbour) {
  add({"a.tif", "b.tif", "c.tif", "d.tif"});
  window_->select_tab(1);
  EXPECT_EQ(window_->active_tab(), 1);
  EXPECT_EQ(window_->window_title(), "b.tif");
  // Left of the active tab: the same document stays active, one place lower.
  window_->close_tab(0);
  EXPECT_EQ(tabs(), (QStringList{"b.tif", "c.tif", "d.tif"}));
  EXPECT_EQ(window_->active_tab(), 0);
  EXPECT_EQ(window_->window_title(), "b.tif");
  // The active tab in the middle: the tab that takes its place.
  window_->close_tab(0);
  EXPECT_EQ(window_->active_tab(), 0);
  EXPECT_EQ(window_->window_title(), "c.tif");
  // The active last tab: the new last tab.
  window_->select_tab(1);
  window_->close_tab(1);
  EXPECT_EQ(tabs(), QStringList{"c.tif"});
  EXPECT_EQ(window_->active_tab(), 0);
  EXPECT_EQ(window_->window_title(), "c.tif");
  // Past the end, nothing; a negative index counts as 0.
  window_->close_tab(7);
  EXPECT_EQ(count(), 1u);
  window_->set_status_message("kept");
  window_->close_tab(-4);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(tabs().isEmpty());
  EXPECT_EQ(window_->image_width(), 0);
  EXPECT_EQ(window_->image_height(), 0);
  EXPECT_EQ(window_->image_depth(), 1);
  EXPECT_EQ(window_->channel_count(), 1);
  EXPECT_EQ(window_->window_title(), "");
  EXPECT_EQ(window_->status_message(), "");
  EXPECT_FALSE(window_->inspector_available());
}

TEST_F(TabCommands, SelectingATabKeepsTheViewOfTheOneLeftAndStopsPlayback) {
  add({"a.tif", "b.tif"});
  window_->set_canvas_zoom(3.0F);
  window_->set_playing(true);
  animation_toggles_ = 0;
  window_->select_tab(1);
  EXPECT_EQ(animation_toggles_, 0) << "the active tab again changes nothing";
  window_->select_tab(9);
  EXPECT_EQ(animation_toggles_, 0);
  window_->select_tab(0);
  EXPECT_EQ(animation_toggles_, 1);
  EXPECT_FALSE(window_->playing());
  EXPECT_EQ(window_->active_tab(), 0);
  EXPECT_EQ(context_->state->lock()->documents[1].view_state.zoom, 3.0F);
}

TEST_F(TabCommands, AnUnsavedTabIsSelectedAndAskedAboutBeforeItCloses) {
  add_document(*window_, *context_, image(1, std::nullopt), std::nullopt, false);
  add({"b.tif"});
  EXPECT_EQ(tabs(), (QStringList{"• Untitled", "b.tif"}));
  window_->close_tab(0);
  EXPECT_EQ(window_->active_tab(), 0) << "the document becomes visible";
  ASSERT_TRUE(window_->question_visible());
  EXPECT_EQ(window_->question_text(), "Save changes to “Untitled” before closing?");
  EXPECT_EQ(window_->question_first_button(), "Save…");
  EXPECT_EQ(window_->question_second_button(), "Don't Save");
  window_->question_answered(2);
  EXPECT_FALSE(window_->question_visible());
  EXPECT_EQ(count(), 2u);

  // Don't Save after the image changed meanwhile: reported, kept open.
  window_->close_tab(0);
  edit_active(9);
  window_->question_answered(1);
  EXPECT_EQ(window_->status_message(),
            "Image changed while confirming close; close it again to review the newer changes");
  EXPECT_EQ(count(), 2u);
  // Unchanged: closed.
  window_->close_tab(0);
  window_->question_answered(1);
  EXPECT_EQ(tabs(), QStringList{"b.tif"});
  // Closed meanwhile: nothing.
  edit_active(3);
  window_->close_tab(0);
  close_document(*window_, *context_, 0);
  window_->question_answered(1);
  EXPECT_EQ(count(), 0u);
  // An answer without a question only hides the dialog.
  window_->set_question_visible(true);
  window_->question_answered(0);
  EXPECT_FALSE(window_->question_visible());
}

// The detail message of the view goes with the tab it was about; closing another tab leaves it.
TEST_F(TabCommands, ClosingTheActiveTabClearsItsDetailMessage) {
  add({"a.tif", "b.tif", "c.tif"});
  const QString hint = QStringLiteral("Unable to load detail: Viewport tile read failed");
  window_->set_view_detail_hint(hint);
  close_document(*window_, *context_, 0);
  EXPECT_EQ(window_->view_detail_hint(), hint);
  close_document(*window_, *context_, active_index());
  EXPECT_EQ(window_->view_detail_hint(), QString());
  window_->set_view_detail_hint(hint);
  close_document(*window_, *context_, 0);
  EXPECT_EQ(window_->view_detail_hint(), QString());
  EXPECT_EQ(count(), 0u);
}

#if !defined(QV_ADDRESS_SANITIZER)
// Resident bytes of this process (/proc/self/statm), 0 when unreadable.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Plane storage kept for reuse goes back to the system when the last document closes, and storage released
// after the close (by a worker or the display still holding a plane) a little later. The sanitizers' build
// keeps nothing.
TEST_F(TabCommands, ClosingTheLastDocumentGivesKeptPlaneStorageBack) {
  constexpr std::size_t bytes = std::size_t{64} << 20;
  constexpr std::uint64_t most_of_it = 48u << 20;
  const auto keep = [&] {
    void* storage = ij::core::allocate_large_samples(bytes);
    std::memset(storage, 1, bytes);
    ij::core::release_large_samples(storage, bytes);
  };
  add({"a.tif", "b.tif"});
  keep();
  close_document(*window_, *context_, 0);
  const std::uint64_t with_one_left = resident_bytes();
  close_document(*window_, *context_, 0);
  EXPECT_LT(resident_bytes() + most_of_it, with_one_left);

  keep();
  const std::uint64_t released_late = resident_bytes();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard only
  while (resident_bytes() + most_of_it >= released_late && std::chrono::steady_clock::now() < guard) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(resident_bytes() + most_of_it, released_late);
}
#endif

TEST_F(TabCommands, SaveInTheCloseQuestionHandsTheSnapshotToTheSaveCommand) {
  std::optional<DocumentSnapshot> saved;
  context_->save_and_close = [&](ui::AppWindow&, const SharedContext&, const DocumentSnapshot& s) {
    saved = s;
  };
  WiringHandles handles;
  handles.window = window_;
  handles.context = *context_;
  for (const HandlerRow& connector : tab_command_rows()) connector.connect(*window_, handles);
  add({"a.tif"});
  edit_active(5);
  window_->close_tab(0);
  window_->question_answered(0);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->document.display_title(), "a.tif");
  EXPECT_EQ(count(), 1u) << "the tab closes only after the save succeeded";
}

TEST_F(TabCommands, QuittingWithTwoUnsavedImagesAsksEachTimeAndCancelKeepsBoth) {
  add({"a.tif", "b.tif"});
  add({"c.tif"});
  window_->select_tab(0);
  edit_active(1);
  window_->select_tab(1);
  edit_active(2);
  window_->quit_app();
  ASSERT_TRUE(window_->question_visible());
  EXPECT_EQ(window_->question_text(), "Unsaved: 2 image(s). Cancel to save, or quit without saving?");
  EXPECT_EQ(window_->question_first_button(), "Quit Without Saving");
  EXPECT_EQ(window_->question_second_button(), "");
  // Cancel: the loop runs on until the test ends it.
  EXPECT_FALSE(loop_ends_after([&] { window_->question_answered(2); }, 200));
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(tabs(), (QStringList{"• a.tif", "• b.tif", "c.tif"}));
  // Asked again, in the same words; the first button ends the program.
  window_->set_question_text("");
  window_->quit_app();
  EXPECT_EQ(window_->question_text(), "Unsaved: 2 image(s). Cancel to save, or quit without saving?");
  EXPECT_TRUE(loop_ends_after([&] { window_->question_answered(0); }));
}

TEST_F(TabCommands, QuittingWithNothingUnsavedEndsAtOnce) {
  add({"a.tif"});
  EXPECT_TRUE(loop_ends_after([&] { window_->quit_app(); }));
  EXPECT_FALSE(window_->question_visible());
}

TEST_F(TabCommands, TheWindowsCloseRequestWaitsForTheQuitQuestion) {
  add({"a.tif"});
  edit_active(4);
  install_close_request_handler(*window_->window(), window_, *context_);
  window_->window()->show();
  window_->window()->close();
  EXPECT_TRUE(window_->window()->isVisible());
  EXPECT_TRUE(window_->question_visible());
}

// Quit Without Saving is the answer to the close request: the program ends without asking again, from
// the Quit command and from the title bar's close alike.
TEST_F(TabCommands, QuitWithoutSavingEndsTheProgramOnceTheWindowGuardsItsClose) {
  add({"a.tif"});
  edit_active(4);
  install_close_request_handler(*window_->window(), window_, *context_);
  window_->window()->show();
  const std::function<void()> asks[] = {[&] { window_->quit_app(); }, [&] { window_->window()->close(); }};
  for (const auto& ask : asks) {
    window_->set_question_visible(false);
    EXPECT_TRUE(loop_ends_after([&] {
      ask();
      ASSERT_TRUE(window_->question_visible());
      window_->question_answered(0);
    }));
    EXPECT_FALSE(window_->question_visible()) << "the question came back";
  }
}

TEST_F(TabCommands, UndoAndRedoRestoreTheImageAndTheHistoryTab) {
  add({"a.tif"});
  const std::uint32_t original = plane_crc(context_->state->lock()->documents[0].document);
  edit_active(77);
  window_->undo();
  EXPECT_EQ(plane_crc(context_->state->lock()->documents[0].document), original);
  EXPECT_EQ(tabs(), QStringList{"a.tif"});
  EXPECT_TRUE(window_->history_entries().isEmpty());
  EXPECT_FALSE(window_->history_can_undo());
  EXPECT_TRUE(window_->history_can_redo());
  EXPECT_EQ(window_->selection_generation(), 1);
  // An empty history refreshes nothing.
  window_->undo();
  EXPECT_EQ(window_->selection_generation(), 1);
  window_->redo();
  EXPECT_EQ(tabs(), QStringList{"• a.tif"});
  EXPECT_EQ(window_->history_entries(), QStringList{"Invert"});
  EXPECT_TRUE(window_->history_can_undo());
  EXPECT_FALSE(window_->history_can_redo());
  // Not while a dialog is open, nor outside the plane view (which says so).
  window_->set_question_visible(true);
  window_->undo();
  EXPECT_EQ(window_->history_entries(), QStringList{"Invert"});
  window_->set_question_visible(false);
  window_->set_volume_view_shown(true);
  window_->undo();
  EXPECT_EQ(window_->status_message(), "Return to XY to edit, measure, or copy image pixels.");
  EXPECT_EQ(window_->history_entries(), QStringList{"Invert"});
}

TEST_F(TabCommands, ReplacingTheActiveImageIsOneUndoableEdit) {
  add_document(*window_, *context_, image(1, std::nullopt), std::nullopt, true);
  EXPECT_EQ(count(), 1u) << "with no image to replace, a new tab";
  add({"b.tif"});
  add_document(*window_, *context_, image(8, std::filesystem::path("/data/b.tif")), std::nullopt, true);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(window_->history_entries(), QStringList{"Image edit"});
  EXPECT_EQ(tabs(), (QStringList{"• Untitled", "• b.tif"}));
  window_->undo();
  EXPECT_EQ(tabs(), (QStringList{"• Untitled", "b.tif"}));
}

TEST_F(TabCommands, TheResultsAndRoiQuestionsActOnlyOnWhatTheyAskedAbout) {
  {
    auto state = context_->state->lock();
    state->result_table_rows.resize(2);
    state->results_revision = 5;
    for (const char* n : {"r1", "r2"})
      state->roi_list.push_back({std::nullopt, n, {RoiShape::Rect{{0, 0, 1, 1}}}});
    state->roi_selected = 1;
  }
  ask_clear_results(*window_, context_->state, 4);
  window_->question_answered(0);
  EXPECT_EQ(window_->status_message(), "Results changed; review them before clearing again.");
  ask_clear_results(*window_, context_->state, 5);
  window_->question_answered(0);
  EXPECT_TRUE(context_->state->lock()->result_table_rows.empty());
  EXPECT_EQ(context_->state->lock()->results_revision, 6u);

  std::vector<ij::io::RoiRecord> asked = context_->state->lock()->roi_list;
  ask_delete_rois(*window_, context_->state, {asked, 0});
  window_->question_answered(0);
  EXPECT_EQ(window_->status_message(), "ROI set changed; review it before deleting again.");
  ask_delete_rois(*window_, context_->state, {asked, 1});
  window_->question_answered(0);
  EXPECT_EQ(window_->roi_names(), QStringList{"r1"});
  EXPECT_EQ(window_->roi_index(), 0);
}

}  // namespace
}  // namespace app
