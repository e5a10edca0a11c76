/*
 * Drives the movie export dialog through its handlers on a test window: open, save, answer the
 * save panel, poll, stop. Opening captures the current tab into the export state, saving checks
 * that capture and asks for a path, and the path starts a job whose outcome reaches the window
 * through polling. No timer runs that polling here, so each test that starts a job polls until the
 * dialog is no longer busy. Widget properties are the main evidence, backed by files on disk and
 * the state's generation counter.
 */
#include "app/movie/export.hpp"

#include <gtest/gtest.h>

#include "app/commands/file/save.hpp"
#include "app/display/playback.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/movie/movie_peers.hpp"
#include "app/tests/movie/movie_scenes.hpp"
#include "app/tests/movie/movie_stacks.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

class MovieExportCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the export state is built from its window and
    // context.
    CommandWindow::SetUp();
    movie_ = MovieExportState::create(window_, *context_);
  }
  // The poll timer's work, run until `done` holds.
  bool poll_until(const std::function<bool()>& done) {
    // Each round polls before it tests `done`, so the condition sees what that poll has just
    // written to the window.
    return wait_until([&] {
      poll_movie_export(*movie_);
      return done();
    });
  }
  // Opens the dialog on a tab over `stack` and asks to save; the save panel is then shown.
  void open_and_save(ij::core::SharedStack stack) {
    // The tab must exist before the dialog opens, since opening captures the tab's document and
    // sizes the movie from it.
    add_tab(testing::document_of(std::move(stack)));
    on_show_export_movie(*movie_, *window_);
    on_save_movie(movie_, *window_);
    run_posted();
  }
  std::shared_ptr<MovieExportState> movie_;
};

TEST_F(MovieExportCommands, DefaultSizesFitTheFrameInto1920By1080) {
  // The smaller scale of the two sides wins: 1920 / 512 = 3.75 against 1080 / 256 = 4.22 gives
  // 1920 × 960.
  EXPECT_EQ(default_movie_size(512, 256), (MovieSize{1920, 960}));
  EXPECT_EQ(default_movie_size(4096, 4096), (MovieSize{1080, 1080}));
  // The exact width would be 1 × 1080 / 100,000, about 0.01; it is raised to 2, the smallest even
  // size above zero.
  EXPECT_EQ(default_movie_size(1, 100'000), (MovieSize{2, 1080}));
  EXPECT_EQ(default_movie_size(3, 2), (MovieSize{1620, 1080}));

  add_tab(testing::document_of(testing::unread_8bit_stack(512, 256, 7, 3)));
  on_show_export_movie(*movie_, *window_);
  EXPECT_TRUE(window_->export_movie_visible());
  EXPECT_EQ(window_->movie_width(), 1920);
  EXPECT_EQ(window_->movie_height(), 960);
  EXPECT_EQ(window_->movie_mode(), 0);
  EXPECT_EQ(window_->movie_fps(), 15);
  EXPECT_EQ(window_->movie_plane_count(), 7);
  EXPECT_EQ(window_->movie_frame_count(), 3);
  // The dialog counts frames from 1 with an inclusive end, so seven slices read 1 to 7.
  EXPECT_EQ(window_->movie_first(), 1);
  EXPECT_EQ(window_->movie_last(), 7);
  EXPECT_FALSE(window_->movie_use_volume());
  EXPECT_EQ(window_->movie_message(), "Original pixels · current channel colors and contrast");

  // The XZ frame of a 512 × 256 × 7 stack is 512 × 7: 1920 × 26; through time it counts the frames.
  window_->set_movie_axis(1);
  window_->set_movie_mode(1);
  window_->export_movie_settings_changed();  // unconnected here: run the handler itself
  sync_export_movie_dialog(*movie_, *window_);
  EXPECT_EQ(window_->movie_plane_count(), 256);
  EXPECT_EQ(window_->movie_last(), 3);
  EXPECT_EQ(window_->movie_width(), 1920);
  // The scale is again 3.75, and 7 × 3.75 = 26.25 becomes the even height 26.
  EXPECT_EQ(window_->movie_height(), 26);
}

TEST_F(MovieExportCommands, OpeningStopsPlaybackAndATurntableOfOneFrameEndsAtOne) {
  const auto playback = PlaybackState::create(window_, *context_);
  // Playback is hung on the shared context, which is where opening the dialog can reach it to stop
  // it.
  context_->cells->playback = playback;
  // Set before the counter is connected, so this change is not counted.
  window_->set_playing(true);
  // Playback starts or stops with each toggle.
  int toggles = 0;
  // Declared after `toggles`, so it is destroyed first and the connection ends before the captured
  // reference dangles.
  const QObject counting;  // the count ends with the test
  QObject::connect(window_.get(), &ui::AppWindow::playing_changed, &counting, [&] { ++toggles; });
  // The view's mode and camera are set before the dialog opens, because the scene checked below is
  // captured at that moment.
  window_->set_volume_view_shown(true);
  window_->set_volume_view_mode(5);
  window_->set_volume_param_9(1.5f);    // zoom
  window_->set_volume_param_8(0.25f);   // yaw
  window_->set_volume_param_1(0.125f);  // pan x
  auto stack = testing::unread_8bit_stack(8, 8, 4);
  add_tab(testing::document_of(stack));
  on_show_export_movie(*movie_, *window_);
  // Playing was true, so exactly one change means it was stopped and not started again.
  EXPECT_EQ(toggles, 1);
  // The scene is the 3-D view's own key and job over the tab, with the window's camera and mode.
  ASSERT_TRUE(movie_->setup && movie_->setup->scene);
  const CapturedVolumeScene& scene = *movie_->setup->scene;
  EXPECT_EQ(scene.render_mode, 5u);
  EXPECT_EQ(scene.camera.zoom, 1.5f);
  EXPECT_EQ(scene.camera.yaw, 0.25f);
  EXPECT_EQ(scene.camera.pan[0], 0.125f);
  // Compares shared pointers: the scene holds the very stack of the tab, not a copy with equal
  // pixels.
  EXPECT_EQ(scene.view.document.stack, stack);
  EXPECT_EQ(scene.view.params.stack, stack.get());
  EXPECT_EQ(scene.view.params.mode, 5u);
  EXPECT_TRUE(scene.view.params.auto_level);
  // With the 3-D view shown, the dialog opens in turntable mode instead of mode 0, which it chose
  // for the plain tab above.
  EXPECT_EQ(window_->movie_mode(), 2);
  EXPECT_TRUE(window_->movie_use_volume());
  EXPECT_EQ(window_->movie_last(), 120);
  EXPECT_EQ(window_->movie_width(), 1280);
  EXPECT_EQ(window_->movie_message(), "Rendered 3D preview · one full turn");
  window_->set_movie_turntable_frames(1);
  sync_export_movie_dialog(*movie_, *window_);
  EXPECT_EQ(window_->movie_last(), 1);
  // A range past the one frame of the turn fails validation and stays idle.
  window_->set_movie_last(2);
  on_save_movie(movie_, *window_);
  EXPECT_EQ(window_->movie_status(), "Choose a frame range between 1 and 1");
  EXPECT_FALSE(window_->movie_busy());
}

TEST_F(MovieExportCommands, SavingWritesTheMovieAndReportsIt) {
  open_and_save(testing::ramp_stack(40, 30, 4));
  EXPECT_TRUE(window_->movie_busy());
  EXPECT_EQ(window_->movie_message(), "Choose where to save the movie");
  ASSERT_TRUE(window_->save_panel_visible());
  EXPECT_EQ(window_->save_panel_title(), "Save Movie");
  // The suggested name is the document's `cells.tif` with its extension replaced.
  EXPECT_EQ(window_->save_panel_default_name(), "cells.mp4");
  const fs::path destination = folder_.path / "cells.mp4";
  save_panel_result(*window_, context_, QString::fromStdString(destination.string()));
  ASSERT_TRUE(poll_until([&] { return !window_->movie_busy(); }));
  EXPECT_EQ(window_->movie_status(), "");
  EXPECT_EQ(window_->movie_message(), "Movie saved");
  EXPECT_EQ(window_->movie_progress(), 1.0f);
  const std::string probe = testing::probe_movie(destination);
  // The newline ends the number, so a count such as 40 cannot match.
  EXPECT_NE(probe.find("nb_read_frames=4\n"), std::string::npos) << probe;
  // A 40 × 30 frame scales by min(1920 / 40, 1080 / 30) = 36, which gives 1440 × 1080.
  EXPECT_NE(probe.find("width=1440\nheight=1080"), std::string::npos) << probe;
  // The dialog can save again.
  EXPECT_TRUE(window_->export_movie_visible());
}

TEST_F(MovieExportCommands, CancellingThePanelLeavesTheDialogIdle) {
  open_and_save(testing::ramp_stack(8, 8, 2));
  ASSERT_TRUE(window_->save_panel_visible());
  save_panel_result(*window_, context_, QString());
  // Runs the work posted by the panel's answer before the idle state is checked; no job was
  // started, so no polling is needed.
  run_posted();
  EXPECT_FALSE(window_->movie_busy());
  EXPECT_EQ(window_->movie_status(), "Movie save cancelled");
  EXPECT_TRUE(window_->export_movie_visible());
}

TEST_F(MovieExportCommands, StopTwiceWhileRunningCancelsAndThenStopCloses) {
  // 300 frames of 1920 × 1080: the job is still running when stop arrives.
  open_and_save(testing::ramp_stack(64, 36, 300));
  const fs::path destination = folder_.path / "stopped.mp4";
  save_panel_result(*window_, context_, QString::fromStdString(destination.string()));
  on_stop_movie_export(*movie_, *window_);
  // The second stop must not count as closing the dialog: while the job runs, stop only asks it to
  // cancel.
  on_stop_movie_export(*movie_, *window_);
  EXPECT_EQ(window_->movie_message(), "Stopping movie export…");
  EXPECT_TRUE(window_->export_movie_visible());
  ASSERT_TRUE(poll_until([&] { return !window_->movie_busy(); }));
  EXPECT_EQ(window_->movie_status(), "Movie export cancelled");
  EXPECT_FALSE(fs::exists(destination));
  // An empty folder also rules out a partial or temporary file left beside the destination.
  EXPECT_TRUE(fs::is_empty(folder_.path));
  // The job has ended, so the same handler now closes the dialog.
  on_stop_movie_export(*movie_, *window_);
  EXPECT_FALSE(window_->export_movie_visible());
}

TEST_F(MovieExportCommands, HidingTheDialogWhileRunningStopsTheExport) {
  open_and_save(testing::ramp_stack(64, 36, 300));
  save_panel_result(*window_, context_, QString::fromStdString((folder_.path / "hidden.mp4").string()));
  // Only the property changes and no stop handler is called, so it is the next poll that has to
  // notice the hidden dialog and cancel the job.
  window_->set_export_movie_visible(false);
  poll_movie_export(*movie_);
  EXPECT_EQ(window_->movie_message(), "Stopping export because the source changed…");
  ASSERT_TRUE(poll_until([&] { return !window_->movie_busy(); }));
  EXPECT_EQ(window_->movie_status(), "Movie export cancelled");
  EXPECT_TRUE(fs::is_empty(folder_.path));
}

TEST_F(MovieExportCommands, AChangedSourceIsRefusedBeforeThePanel) {
  add_tab(testing::document_of(testing::ramp_stack(8, 8, 2)));
  on_show_export_movie(*movie_, *window_);
  // The dialog captured the earlier version number, so this increment alone makes the source count
  // as changed. The temporary from lock() ends with the statement, before the save handler runs.
  context_->state->lock()->documents[0].version += 1;
  on_save_movie(movie_, *window_);
  EXPECT_EQ(window_->movie_status(), "The source image changed; reopen Export Movie");
  EXPECT_FALSE(window_->movie_busy());
  // Opening again while the dialog is shown does nothing; after closing, an older export's result is
  // ignored by the new setup.
  const std::uint64_t before = movie_->generation;
  on_show_export_movie(*movie_, *window_);
  EXPECT_EQ(movie_->generation, before);
  on_stop_movie_export(*movie_, *window_);
  EXPECT_FALSE(window_->export_movie_visible());
  on_show_export_movie(*movie_, *window_);
  // Across the close and the reopening the counter moves by exactly one, which tells results of
  // the earlier setup from those of the new one.
  EXPECT_EQ(movie_->generation, before + 1);
  // Hands in a failure under the previous generation; were it accepted, its text would show up as
  // the status.
  finish_movie_export(*movie_, *window_, movie_->generation - 1, std::unexpected(std::string("stale")));
  EXPECT_EQ(window_->movie_status(), "");
}

}  // namespace
}  // namespace app
