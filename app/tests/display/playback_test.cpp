#include "app/display/playback.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

#include "app/display/display_workers.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/navigation.hpp"
#include "app/display/present.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/display/render_now.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"

namespace app {
namespace {

class Playback : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    presenter_.window = window_;
    presenter_.state = context_.state;
    presenter_.presented_generation = context_.presented_generation;
    presenter_.cells = context_.cells;
    playback_ = PlaybackState::create(window_, context_);
    context_.cells->playback = playback_;
    handles_.playback = playback_;
    connect(playback_rows());
    connect(navigation_rows());
  }
  void TearDown() override {
    playback_.reset();
    HeadlessWindow::TearDown();
  }
  void open_stack(std::uint64_t z, std::uint64_t t) {
    open(testing::logged_hyperstack(16, 12, 1, z, t, log_));
    sync_active_document_to_window(*window_, context_);
    renders_.clear();
    prefetches_.clear();
  }
  PlanePosition3 position() {
    auto state = context_.state->lock();
    const auto& doc = state->active_entry()->document;
    return {doc.c, doc.z, doc.t};
  }
  // Renders every job posted to the plane-render worker and presents its results, as the worker and the
  // UI thread would.
  void deliver() {
    while (!renders_.empty()) {
      for (auto& job : std::exchange(renders_, {})) {
        auto results = testing::render_now(context_.state, std::move(job));
        for (auto& result : results) present_plane_result(presenter_, *window_, std::move(result));
      }
    }
  }
  // One frame timer period: the tick, then its frame drawn and shown.
  void next_frame() {
    ASSERT_TRUE(playback_->frame_timer->isActive()) << "the frame timer waits for the next tick";
    playback_->frame_timer->stop();
    playback_tick(*playback_);
    deliver();
  }

  std::shared_ptr<testing::LoadLog> log_ = std::make_shared<testing::LoadLog>();
  RenderPresenter presenter_;
  std::shared_ptr<PlaybackState> playback_;
};

TEST_F(Playback, SlicesOfASingleFramePlayAndWrap) {
  open_stack(10, 1);
  window_->toggle_animation();
  EXPECT_TRUE(window_->playing());
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].quality, render_quality::playback);
  deliver();
  EXPECT_EQ(window_->view_detail_hint().toStdString(), "Play · Original · Level 0");
  std::vector<std::uint64_t> shown;
  for (int i = 0; i < 12; ++i) {
    next_frame();
    shown.push_back(position().z);
    EXPECT_EQ(window_->z_index(), int(position().z));
  }
  EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));
  EXPECT_TRUE(requests_.empty()) << "playback frames do not wait for the navigation throttle";
}

TEST_F(Playback, FramesOfAHyperstackPlayAtTheCurrentSlice) {
  open_stack(5, 3);
  context_.state->lock()->active_entry()->document.z = 2;
  window_->toggle_animation();
  deliver();
  std::vector<PlanePosition3> shown;
  for (int i = 0; i < 4; ++i) {
    next_frame();
    shown.push_back(position());
  }
  EXPECT_EQ(shown, (std::vector<PlanePosition3>{{0, 2, 1}, {0, 2, 2}, {0, 2, 0}, {0, 2, 1}}));
  EXPECT_EQ(window_->t_index(), 1);
}

TEST_F(Playback, ASinglePlaneDoesNotPlay) {
  open_stack(1, 1);
  window_->toggle_animation();
  EXPECT_FALSE(window_->playing());
  EXPECT_TRUE(renders_.empty());
  EXPECT_FALSE(playback_->request);
}

// A single YZ plane resliced in the canvas plays along X: each plane the viewer shows moves the crosshair one
// column on, from the last column back to the first, no XY plane is drawn and the document keeps its slice.
// When the view goes back to XY meanwhile, the watchdog stops playback and the XY plane is drawn again (its
// results were dropped while playback ran).
TEST_F(Playback, AReslicedPlanePlaysAlongItsAxis) {
  open_stack(10, 1);
  std::vector<int> asked;
  context_.cells->plane_view_set_position = [&](int p) {
    asked.push_back(p);
    window_->set_cross_x(p);
  };
  int refreshed = 0;
  context_.cells->refresh_volume_view = [&] { ++refreshed; };
  window_->set_resliced_view_active(true);
  window_->set_plane_view_has_axis(true);
  window_->set_plane_view_axis(2);
  window_->set_plane_view_ready(true);
  window_->set_cross_x(15);
  window_->set_cross_y(6);
  window_->set_cross_z(1);
  // The viewer shows the plane at the crosshair.
  const auto viewer_shows = [&] {
    window_->set_plane_view_shown_x(window_->cross_x());
    window_->set_plane_view_shown_y(window_->cross_y());
    window_->set_plane_view_shown_z(window_->cross_z());
    window_->set_plane_view_live(true);
    playback_frame_presented(*playback_);
  };
  window_->toggle_animation();
  ASSERT_TRUE(window_->playing());
  EXPECT_EQ(refreshed, 1) << "the viewer is asked for its first frame";
  for (int i = 0; i < 3; ++i) {
    viewer_shows();
    ASSERT_TRUE(playback_->frame_timer->isActive()) << i;
    playback_->frame_timer->stop();
    playback_tick(*playback_);
  }
  EXPECT_EQ(asked, (std::vector<int>{16, 1, 2}));
  EXPECT_TRUE(renders_.empty()) << "no XY plane is drawn";
  EXPECT_EQ(position().z, 0u);
  EXPECT_TRUE(window_->playing());

  window_->set_resliced_view_active(false);
  window_->set_plane_view_has_axis(false);
  playback_watchdog_tick(*playback_);
  EXPECT_FALSE(window_->playing());
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].quality, render_quality::navigation);
}

// Toggling while playing stops at once, leaves no timer running and draws the plane again at full quality.
TEST_F(Playback, ToggleStopsAndRedraws) {
  open_stack(10, 1);
  window_->toggle_animation();
  deliver();
  next_frame();
  ASSERT_TRUE(playback_->frame_timer->isActive());
  window_->toggle_animation();
  EXPECT_FALSE(window_->playing());
  EXPECT_FALSE(playback_->frame_timer->isActive());
  EXPECT_FALSE(playback_->request);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].quality, render_quality::navigation);
  EXPECT_EQ(renders_[0].z, 1u);
  EXPECT_TRUE(playback_->watchdog->isActive()) << "the watchdog runs for the life of the window";
}

// The user navigates during playback: the next watchdog tick stops it and leaves the view on the slice the
// user chose.
TEST_F(Playback, NavigationStopsPlaybackAtTheNextWatchdogTick) {
  open_stack(10, 1);
  window_->toggle_animation();
  deliver();
  window_->set_z_position(6.0F);
  EXPECT_TRUE(window_->playing());
  const auto before = requests_.size();
  playback_watchdog_tick(*playback_);
  EXPECT_FALSE(window_->playing());
  EXPECT_FALSE(playback_->frame_timer->isActive());
  ASSERT_EQ(requests_.size(), before + 1) << "the user's slice is asked for again after the cancel";
  EXPECT_EQ(requests_.back().z, 6u);
  EXPECT_EQ(requests_.back().quality, render_quality::navigation);
  EXPECT_EQ(context_.state->lock()->pending_plane_request->target_z, 6u);
}

// Stopping while playback's own frame is in flight only redraws; with a frame shown and none asked for and
// no redraw wanted, nothing is drawn at all.
TEST_F(Playback, StoppingWithItsOwnFrameInFlightOnlyRedraws) {
  open_stack(10, 1);
  window_->toggle_animation();
  deliver();
  playback_->frame_timer->stop();
  playback_tick(*playback_);
  ASSERT_EQ(renders_.size(), 1u);
  renders_.clear();
  stop_playback(*playback_, *window_, true);
  EXPECT_FALSE(context_.state->lock()->pending_plane_request);
  EXPECT_TRUE(requests_.empty()) << "no second navigation";
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].quality, render_quality::navigation);

  renders_.clear();
  window_->toggle_animation();
  deliver();
  stop_playback(*playback_, *window_, false);
  EXPECT_FALSE(window_->playing());
  EXPECT_TRUE(renders_.empty());
  EXPECT_TRUE(requests_.empty());
}

// A changed setting, a modal dialog or another image stops playback without a message.
TEST_F(Playback, ChangesOfTheViewStopPlayback) {
  open_stack(10, 1);
  const auto play = [&] {
    window_->toggle_animation();
    deliver();
    ASSERT_TRUE(window_->playing());
  };
  play();
  window_->set_preferences_visible(true);
  playback_watchdog_tick(*playback_);
  EXPECT_FALSE(window_->playing());
  window_->set_preferences_visible(false);

  play();
  context_.state->lock()->active_entry()->dark_background = false;
  next_frame();
  EXPECT_FALSE(window_->playing()) << "the tick found another setting";
  context_.state->lock()->active_entry()->dark_background = true;

  play();
  window_->set_canvas_zoom(window_->canvas_zoom() * 2);
  playback_watchdog_tick(*playback_);
  EXPECT_FALSE(window_->playing());

  play();
  add_document(*window_, context_, testing::logged_hyperstack(8, 8, 1, 3, 1, log_), std::nullopt, false);
  EXPECT_FALSE(window_->playing()) << "opening a tab stops playback";
  EXPECT_EQ(window_->view_detail_label(), QString());
  EXPECT_FALSE(playback_->frame_timer->isActive());
}

// Playback draws level 0: a view that needs more source tiles than the viewport limit stops it with the
// limit's advice rewritten for playback.
TEST_F(Playback, AFrameBeyondTheViewportLimitStopsWithItsReason) {
  std::vector<ij::core::PlaneSlot> slots;
  for (int z = 0; z < 2; ++z)
    slots.push_back(
        ij::core::PlaneSlot::lazy(std::make_shared<testing::SyntheticPlane>(60000, 60000, 1, 0, nullptr)));
  auto stack =
      ij::core::Hyperstack::create(std::move(slots), {60000, 60000, 1, 2, 1}, ij::core::PixelType::U16);
  ASSERT_TRUE(stack);
  open(*ij::core::ImageDocument::create(*stack, std::nullopt, {ij::core::ChannelDisplay{}}));
  window_->set_canvas_zoom(0.01F);
  window_->toggle_animation();
  ASSERT_TRUE(window_->playing());
  deliver();
  EXPECT_FALSE(window_->playing());
  const QString expected = QStringLiteral(
      "Play stopped: Viewport requires too many source tiles; zoom in to play Original within the viewport "
      "limit");
  EXPECT_EQ(window_->view_detail_label(), expected);
  EXPECT_EQ(window_->view_detail_hint(), expected);
  EXPECT_FALSE(playback_->frame_timer->isActive());
}

TEST_F(Playback, StopNoticeOutsidePlaybackChangesNothing) {
  open_stack(10, 1);
  window_->playback_stop_notice(QStringLiteral("disk gone"));
  EXPECT_EQ(window_->view_detail_label(), QString());
  window_->toggle_animation();
  window_->playback_stop_notice(QStringLiteral("disk gone"));
  EXPECT_FALSE(window_->playing());
  EXPECT_EQ(window_->view_detail_label(), QStringLiteral("Play stopped: disk gone"));
}

TEST(PlaybackTexts, InterruptionAndViewportAdvice) {
  EXPECT_EQ(playback_interrupt_text(std::nullopt), "Playback frame was interrupted");
  EXPECT_EQ(playback_interrupt_text(std::string("read failed")), "read failed");
  EXPECT_EQ(playback_stop_message("Too many tiles; zoom in or choose Auto resolution"),
            "Too many tiles; zoom in to play Original within the viewport limit");
  EXPECT_EQ(playback_stop_message("read failed"), "read failed");
}

// With the real workers and the event loop: 100 frames at 25 frames per second for two seconds show in
// order, one per period (within one frame), and stopping leaves no timer running.
TEST_F(Playback, PlaysAtTheSetRateThroughTheWorkers) {
  context_ = {};
  playback_.reset();
  handles_ = {};
  context_ = create_model_and_engine(window_, engine_, app_display_worker_starts());
  open(testing::logged_hyperstack(16, 12, 1, 1, 100, log_));
  playback_ = PlaybackState::create(window_, context_);
  context_.cells->playback = playback_;
  handles_.playback = playback_;
  connect(navigation_rows());
  connect(playback_rows());
  // Each frame that reached the canvas starts the frame timer: its position is recorded when the timer
  // fires (after the tick has asked for the next frame, which is not shown yet), and for the last frame
  // when playback stops.
  std::vector<std::uint64_t> frames;
  QObject::connect(playback_->frame_timer.get(), &QTimer::timeout, playback_->frame_timer.get(),
                   [this, &frames] { frames.push_back(position().t); });
  window_->set_playback_period_ms(40);

  window_->toggle_animation();
  QElapsedTimer clock;
  clock.start();
  // The longest pause of this thread's loop: on a machine so busy that the loop itself was held up, frames
  // can only come late, never early.
  qint64 longest_pause_ms = 0, last_ms = 0;
  while (clock.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 now = clock.elapsed();
    longest_pause_ms = std::max(longest_pause_ms, now - last_ms);
    last_ms = now;
  }
  const double elapsed_ms = double(clock.elapsed());
  if (playback_->frame_timer->isActive()) frames.push_back(position().t);
  window_->toggle_animation();
  EXPECT_FALSE(window_->playing());
  EXPECT_FALSE(playback_->frame_timer->isActive());

  ASSERT_FALSE(frames.empty());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i % 100) << i;
  const double expected = elapsed_ms / 40.0 + 1;  // the first frame at once, then one per period
  EXPECT_LE(double(frames.size()), expected + 1.0 + 1e-9) << "never faster than the set rate";
  // Each frame waits for the one before it to be presented, so a busy machine loses a frame now and then
  // even while this loop runs freely.
  if (longest_pause_ms < 20)
    EXPECT_GE(double(frames.size()), expected - 2.0 - 1e-9) << "elapsed " << elapsed_ms << " ms";
  else
    EXPECT_GE(double(frames.size()), expected / 2) << "the loop paused for " << longest_pause_ms << " ms";
  playback_.reset();
  handles_ = {};
  context_ = {};
}

}  // namespace
}  // namespace app
