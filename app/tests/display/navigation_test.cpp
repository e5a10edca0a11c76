#include "app/display/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app/display/canvas.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/navigation_throttle.hpp"
#include "app/display/present.hpp"
#include "app/tests/display/render_now.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using Changed = std::set<std::string>;

class Navigation : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    open(testing::logged_hyperstack(16, 12, 3, 20, 10, log_));
    connect(navigation_rows());
    sync_active_document_to_window(*window_, context_);
    prefetches_.clear();
    watch_properties();
  }
  PlanePosition3 position() {
    auto state = context_.state->lock();
    const auto& doc = state->active_entry()->document;
    return {doc.c, doc.z, doc.t};
  }
  /// The position asked for last: the pending request's target, else the entry's position.
  PlanePosition3 target() {
    auto state = context_.state->lock();
    const auto at = target_position(*state, state->active_entry()->identity).value();
    return {at[0], at[1], at[2]};
  }
  /// Renders `job` at once and hands its results to the presenter, as the render worker and the UI
  /// thread would.
  void present(RenderPresenter& presenter, PlaneJob job) {
    for (auto& result : testing::render_now(context_.state, std::move(job)))
      present_plane_result(presenter, *window_, std::move(result));
  }
  RenderPresenter& presenter() {
    presenter_.window = window_;
    presenter_.state = context_.state;
    return presenter_;
  }
  RenderPresenter presenter_;
  std::shared_ptr<testing::LoadLog> log_ = std::make_shared<testing::LoadLog>();
};

// Each axis moved through the window's own callbacks and keys changes exactly the navigation controls
// and the status line (the channel also its display controls), and asks for one rendering. A slice key
// shows its target on the slider at once and the slice number and status line with its picture.
TEST_F(Navigation, EachAxisUpdatesExactlyItsControls) {
  EXPECT_EQ(window_->status_message().toStdString(),
            "16×12 · 16-bit · c 1/3 (composite) · z 1/20 · t 1/10 (virtual) · display 0–1000 · Red");

  window_->key_command(quint8(ui::KeyCommand::NextSlice));
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 0}));
  EXPECT_EQ(target(), (PlanePosition3{0, 1, 0}));
  EXPECT_EQ(take_changed(), (Changed{"viewer_z_index", "viewer_z_differs"}));
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ((PlanePosition3{renders_[0].c, renders_[0].z, renders_[0].t}), (PlanePosition3{0, 1, 0}));
  EXPECT_TRUE(renders_[0].navigation_request);
  auto& shown = presenter();
  present(shown, renders_[0]);
  EXPECT_EQ(position(), (PlanePosition3{0, 1, 0}));
  EXPECT_EQ(window_->z_index(), 1);
  EXPECT_FALSE(window_->viewer_z_differs());
  EXPECT_EQ(window_->status_message().toStdString(),
            "16×12 · 16-bit · c 1/3 (composite) · z 2/20 · t 1/10 (virtual) · display 0–1000 · Red");
  take_changed();

  window_->set_time_position(4.5F);  // halves away from zero
  EXPECT_EQ(position(), (PlanePosition3{0, 1, 5}));
  EXPECT_EQ(window_->t_index(), 5);
  EXPECT_EQ(take_changed(), (Changed{"t_index", "status_message"}));
  EXPECT_EQ(renders_.size(), 2u);

  window_->set_channel_position(1.6F);
  EXPECT_EQ(position(), (PlanePosition3{2, 1, 5}));
  EXPECT_EQ(take_changed(),
            (Changed{"channel_index", "status_message", "lut_index", "lut_name", "lut_strip", "display_min",
                     "display_max", "display_min_text", "display_max_text", "data_max"}));
  EXPECT_EQ(window_->lut_name(), QStringLiteral("Blue"));
  EXPECT_EQ(window_->lut_index(), 8);
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("200"));
  EXPECT_EQ(window_->display_max_text(), QStringLiteral("3000"));
  EXPECT_EQ(window_->status_message().toStdString(),
            "16×12 · 16-bit · c 3/3 (composite) · z 2/20 · t 6/10 (virtual) · display 200–3000 · Blue");
  EXPECT_EQ(renders_.size(), 3u);

  // Past the ends: the last slice, frame and channel.
  window_->set_time_position(99.0F);
  window_->set_channel_position(-4.0F);
  EXPECT_EQ(position(), (PlanePosition3{0, 1, 9}));
  window_->key_command(quint8(ui::KeyCommand::PreviousSlice));
  window_->key_command(quint8(ui::KeyCommand::PreviousSlice));
  EXPECT_EQ(target(), (PlanePosition3{0, 0, 9})) << "the second step starts from the first one's target";
  EXPECT_EQ(renders_.size(), 7u);
  EXPECT_TRUE(requests_.empty()) << "keys and the time slider go to the render workers at once, not "
                                    "through the throttle";

  // A frame moved while a key step is on its way moves the entry from its shown slice, as after a drag of
  // the Z slider: the step's request is dropped and the slider shows that slice again.
  window_->set_time_position(2.0F);
  EXPECT_EQ(position(), (PlanePosition3{0, 1, 2}));
  EXPECT_FALSE(context_.state->lock()->pending_plane_request);
  EXPECT_EQ(window_->viewer_z_index(), 1);
  EXPECT_FALSE(window_->viewer_z_differs());
}

// A held key steps faster than pictures arrive: the picture of an earlier step still in flight is shown
// with its own slice number while the last step waits, then the last step's picture completes the request.
// Every step's job answers the same request and goes straight to the render workers.
TEST_F(Navigation, AKeyStepBehindTheLastIsShownThenReplacedByTheLast) {
  for (int i = 0; i < 3; ++i) window_->key_command(quint8(ui::KeyCommand::NextSlice));
  ASSERT_EQ(renders_.size(), 3u);
  EXPECT_EQ(renders_[0].navigation_request, renders_[2].navigation_request);
  EXPECT_EQ(window_->viewer_z_index(), 3);
  EXPECT_EQ(window_->z_index(), 0);

  auto& shown = presenter();
  present(shown, renders_[0]);
  EXPECT_EQ(position(), (PlanePosition3{0, 1, 0})) << "the entry shows the slice of the picture";
  EXPECT_FALSE(window_->secondary_frame_image().isNull());
  EXPECT_EQ(window_->z_index(), 1);
  EXPECT_EQ(window_->viewer_z_index(), 3);
  EXPECT_TRUE(window_->viewer_z_differs());
  EXPECT_EQ(window_->status_message().toStdString(),
            "16×12 · 16-bit · c 1/3 (composite) · z 2/20 · t 1/10 (virtual) · display 0–1000 · Red");
  // A fourth step from the target, not from the slice shown; the second step's picture is finished by
  // then but arrives last.
  window_->key_command(quint8(ui::KeyCommand::NextSlice));
  ASSERT_EQ(renders_.size(), 4u);
  EXPECT_EQ(renders_[3].z, 4u);
  auto late = testing::render_now(context_.state, renders_[1]);
  ASSERT_FALSE(late.empty());

  present(shown, renders_[3]);
  EXPECT_EQ(position(), (PlanePosition3{0, 4, 0}));
  EXPECT_FALSE(context_.state->lock()->pending_plane_request);
  EXPECT_EQ(window_->z_index(), 4);
  EXPECT_FALSE(window_->viewer_z_differs());
  EXPECT_EQ(window_->status_message().toStdString(),
            "16×12 · 16-bit · c 1/3 (composite) · z 5/20 · t 1/10 (virtual) · display 0–1000 · Red");
  // A picture older than the one shown never replaces it.
  for (auto& result : late) present_plane_result(shown, *window_, std::move(result));
  EXPECT_EQ(position(), (PlanePosition3{0, 4, 0}));
  EXPECT_EQ(window_->z_index(), 4);
  ASSERT_TRUE(shown.shown);
  EXPECT_EQ(shown.shown->z, 4u);
  EXPECT_TRUE(requests_.empty());
}

// The Z slider records a pending request and shows its target on the slider at once; the entry moves only
// when its plane is shown.
TEST_F(Navigation, SliderRequestsArePendingAndCoalesce) {
  window_->set_z_position(7.4F);
  EXPECT_EQ(take_changed(), (Changed{"viewer_z_index", "viewer_z_differs"}));
  EXPECT_EQ(window_->z_index(), 0);
  EXPECT_EQ(window_->z_slider_value(), 7);
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 0}));
  ASSERT_EQ(requests_.size(), 1u);
  const std::uint64_t id = requests_[0].navigation_request.value();
  EXPECT_EQ(requests_[0].z, 7u);
  EXPECT_EQ(requests_[0].quality, render_quality::navigation);

  // Only the slice changes: the same request, a new target.
  window_->set_z_position(30.0F);
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].navigation_request, id);
  EXPECT_EQ(requests_[1].z, 19u) << "clamped to the last slice";
  EXPECT_EQ(window_->viewer_z_index(), 19);
  {
    auto state = context_.state->lock();
    ASSERT_TRUE(state->pending_plane_request);
    EXPECT_EQ(state->pending_plane_request->target_z, 19u);
    EXPECT_EQ(state->pending_plane_request->shown_z, 0u);
  }

  // The wheel steps from the target, not from the slice shown.
  window_->scroll_planes(120.0F);
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[2].z, 18u);
  EXPECT_EQ(requests_[2].navigation_request, id);

  // Back to the shown slice: the request goes, no job.
  window_->set_z_position(0.0F);
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_FALSE(context_.state->lock()->pending_plane_request);
  EXPECT_FALSE(window_->viewer_z_differs());
  EXPECT_EQ(window_->z_slider_value(), 0);

  // A new request after the old one is gone takes a new id.
  window_->scroll_planes(-1.0F);
  ASSERT_EQ(requests_.size(), 4u);
  EXPECT_GT(requests_[3].navigation_request.value(), id);
  EXPECT_EQ(requests_[3].z, 1u);
  window_->scroll_planes(0.0F);
  window_->scroll_planes(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(requests_.size(), 4u);
}

TEST_F(Navigation, ChannelChangeDuringASliceRequestStartsANewRequest) {
  window_->set_z_position(5.0F);
  ASSERT_EQ(requests_.size(), 1u);
  navigate_to_position(*window_, context_, {2, 5, 0});
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_NE(requests_[1].navigation_request, requests_[0].navigation_request);
  EXPECT_EQ(window_->channel_index(), 2) << "the chooser shows the channel asked for at once";
  EXPECT_EQ(window_->z_index(), 0);

  // A modal dialog makes navigation do nothing.
  window_->set_preferences_visible(true);
  window_->set_z_position(9.0F);
  EXPECT_EQ(requests_.size(), 2u);
}

// Playback asks for its frames at playback quality.
TEST_F(Navigation, PlayingNavigationRendersAtPlaybackQuality) {
  window_->set_playing(true);
  navigate_to_position(*window_, context_, {0, 3, 0});
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].quality, render_quality::playback);
}

// The neighbours of the plane asked for, for every channel: next slice, previous slice, next frame.
TEST_F(Navigation, PrefetchNamesTheNeighboursOfTheTarget) {
  const auto positions = [&] {
    EXPECT_FALSE(prefetches_.empty());
    if (prefetches_.empty()) return std::vector<PlanePosition3>{};
    auto job = std::move(prefetches_.back());
    prefetches_.clear();
    return job.positions;
  };
  navigate_to_position(*window_, context_, {1, 5, 3});
  EXPECT_EQ(positions(), (std::vector<PlanePosition3>{{0, 6, 3},
                                                      {0, 4, 3},
                                                      {0, 5, 4},
                                                      {1, 6, 3},
                                                      {1, 4, 3},
                                                      {1, 5, 4},
                                                      {2, 6, 3},
                                                      {2, 4, 3},
                                                      {2, 5, 4}}));
  // At slice 0 of the last frame only the next slice of each channel.
  window_->set_time_position(9.0F);
  EXPECT_EQ(positions(), (std::vector<PlanePosition3>{{0, 1, 9}, {1, 1, 9}, {2, 1, 9}}));
  EXPECT_TRUE(log_->taken().empty()) << "queuing reads nothing itself";
}

TEST_F(Navigation, NoPrefetchForASinglePlaneOrRegionReads) {
  open(testing::logged_hyperstack(8, 8, 1, 1, 1, log_));
  sync_active_document_to_window(*window_, context_);
  EXPECT_TRUE(prefetches_.empty());
  open(testing::synthetic_pyramid_document(3000, 2000, 2));
  sync_active_document_to_window(*window_, context_);
  window_->key_command(quint8(ui::KeyCommand::NextSlice));
  EXPECT_TRUE(prefetches_.empty());
}

// A nudge moves the selection within the image; without one left and right step through the planes.
TEST_F(Navigation, NudgesMoveTheSelectionInsideTheImage) {
  {
    auto state = context_.state->lock();
    state->active_entry()->document.selection = ij::core::RoiShape{ij::core::RoiShape::Rect{{10, 4, 3, 2}}};
  }
  window_->key_command(quint8(ui::KeyCommand::NudgeRight10));
  {
    auto state = context_.state->lock();
    EXPECT_EQ(state->active_entry()->document.selection,
              (ij::core::RoiShape{ij::core::RoiShape::Rect{{13, 4, 3, 2}}}))
        << "3 px from the right edge moves by 3";
  }
  EXPECT_EQ(window_->selection_x_text(), QStringLiteral("13"));
  window_->key_command(quint8(ui::KeyCommand::NudgeUp10));
  EXPECT_EQ(window_->selection_y_text(), QStringLiteral("0"));
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 0}));

  context_.state->lock()->active_entry()->document.selection.reset();
  window_->key_command(quint8(ui::KeyCommand::NudgeRight));
  EXPECT_EQ(target(), (PlanePosition3{0, 1, 0}));
  window_->key_command(quint8(ui::KeyCommand::NudgeDown));
  EXPECT_EQ(target(), (PlanePosition3{0, 1, 0}));
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 0}));
}

// Return abandons the gesture in progress: the selection set aside for it comes back, the outline goes,
// and the selection panel and History tab show it.
TEST_F(Navigation, CommitKeyReturnsTheSetAsideSelection) {
  {
    auto state = context_.state->lock();
    state->active_entry()->document.selection.reset();
    state->floating_edit.set_aside = ij::core::RoiShape{ij::core::RoiShape::Rect{{2, 3, 4, 5}}};
    state->floating_edit.outline = std::vector<ij::core::RoiPoint>{{1, 1}, {6, 2}};
  }
  window_->set_history_can_undo(true);
  window_->key_command(quint8(ui::KeyCommand::Commit));
  {
    auto state = context_.state->lock();
    EXPECT_FALSE(state->floating_edit.drawing_outline());
    EXPECT_EQ(state->active_entry()->document.selection,
              (ij::core::RoiShape{ij::core::RoiShape::Rect{{2, 3, 4, 5}}}));
  }
  EXPECT_TRUE(window_->has_selection());
  EXPECT_EQ(window_->selection_width_text(), QStringLiteral("4"));
  EXPECT_FALSE(window_->history_can_undo()) << "no outline, no undo record";
  EXPECT_EQ(window_->floating_region_path(), QString());
}

TEST_F(Navigation, SingleSliceKeysStepTheFrames) {
  open(testing::logged_hyperstack(8, 8, 1, 1, 4, log_));
  sync_active_document_to_window(*window_, context_);
  window_->key_command(quint8(ui::KeyCommand::NudgeLeft));
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 0}));
  window_->key_command(quint8(ui::KeyCommand::NextSlice));
  window_->key_command(quint8(ui::KeyCommand::NextSlice));
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 2}));
  EXPECT_EQ(window_->t_index(), 2);
  window_->key_command(quint8(ui::KeyCommand::NudgeLeft));
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 1}));
}

// In the resliced view the keys, the wheel and the Z slider step that view's plane; Escape returns to XY.
TEST_F(Navigation, ResliceViewStepsItsOwnPlane) {
  std::vector<int> steps, positions;
  std::vector<quint8> modes;
  context_.cells->plane_view_step = [&](int step) { steps.push_back(step); };
  context_.cells->plane_view_set_position = [&](int p) { positions.push_back(p); };
  context_.cells->set_view_mode = [&](std::uint8_t mode) { modes.push_back(mode); };
  window_->set_resliced_view_active(true);
  window_->key_command(quint8(ui::KeyCommand::NextSlice));
  window_->key_command(quint8(ui::KeyCommand::NudgeLeft));
  window_->scroll_planes(-3.0F);
  window_->set_z_position(6.0F);
  window_->key_command(quint8(ui::KeyCommand::Commit));
  EXPECT_EQ(steps, (std::vector<int>{1, -1, 1}));
  EXPECT_EQ(positions, std::vector<int>{7});
  EXPECT_EQ(modes, std::vector<quint8>{quint8(ui::ViewMode::Xy)});
  EXPECT_EQ(position(), (PlanePosition3{0, 0, 0}));
  EXPECT_TRUE(requests_.empty());
}

// The plane of the newest request reaches the canvas: the entry moves there, the request is complete and
// the controls and the status line show the new slice. A result of a request that lost to a newer one is
// dropped and the controls still show the newer target.
TEST_F(Navigation, PresentingTheTargetCompletesTheRequest) {
  RenderPresenter presenter;
  presenter.window = window_;
  presenter.state = context_.state;
  window_->set_z_position(3.0F);
  window_->set_z_position(8.0F);
  ASSERT_EQ(requests_.size(), 2u);
  for (auto& result : testing::render_now(context_.state, std::move(requests_.back())))
    present_plane_result(presenter, *window_, std::move(result));
  EXPECT_EQ(position(), (PlanePosition3{0, 8, 0}));
  EXPECT_FALSE(context_.state->lock()->pending_plane_request);
  EXPECT_EQ(window_->z_index(), 8);
  EXPECT_FALSE(window_->viewer_z_differs());
  EXPECT_FALSE(window_->secondary_frame_image().isNull());
  EXPECT_EQ(window_->status_message().toStdString(),
            "16×12 · 16-bit · c 1/3 (composite) · z 9/20 · t 1/10 (virtual) · display 0–1000 · Red");

  // A channel request, then a frame request replaces it before its plane arrives.
  navigate_to_position(*window_, context_, {1, 8, 0});
  PlaneJob superseded = std::move(requests_.back());
  navigate_to_position(*window_, context_, {0, 8, 4});
  for (auto& result : testing::render_now(context_.state, std::move(superseded)))
    present_plane_result(presenter, *window_, std::move(result));
  EXPECT_EQ(position(), (PlanePosition3{0, 8, 0}));
  EXPECT_EQ(window_->channel_index(), 0);
  EXPECT_EQ(window_->t_index(), 4) << "the controls show the newer target";
  EXPECT_TRUE(window_->viewer_z_differs());
}

// A file of many channels shows one channel, or a composite of a few active ones: to show it and to step
// a slice, only the planes of the shown channels are read, the neighbours read ahead included.
class ShownChannelReads : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    connect(navigation_rows());
  }
  // Renders the newest job and presents its picture, then runs the newest prefetch list, as the render
  // and prefetch workers would; the planes read meanwhile.
  std::vector<PlanePosition3> show_newest() {
    EXPECT_FALSE(renders_.empty());
    EXPECT_FALSE(prefetches_.empty());
    if (renders_.empty() || prefetches_.empty()) return {};
    RenderPresenter presenter;
    presenter.window = window_;
    presenter.state = context_.state;
    for (auto& result : testing::render_now(context_.state, renders_.back()))
      present_plane_result(presenter, *window_, std::move(result));
    prefetch_planes(prefetches_.back());
    renders_.clear();
    prefetches_.clear();
    return log_->taken();
  }
  std::shared_ptr<testing::LoadLog> log_ = std::make_shared<testing::LoadLog>();
};

TEST_F(ShownChannelReads, ShowingAndSteppingReadOnlyTheShownChannels) {
  struct Case {
    const char* name;
    bool composite;
    std::uint64_t c;
    std::vector<std::uint64_t> shown;  // the active channels of a composite
  };
  constexpr std::uint64_t channels = 40;
  for (const Case& k :
       {Case{"one channel", false, 5, {5}}, Case{"composite of three", true, 17, {2, 17, 31}}}) {
    SCOPED_TRACE(k.name);
    auto document = testing::logged_hyperstack(16, 12, channels, 4, 1, log_);
    document.composite = k.composite;
    document.c = k.c;
    for (std::uint64_t ch = 0; ch < channels; ++ch)
      document.displays[ch].active = std::find(k.shown.begin(), k.shown.end(), ch) != k.shown.end();
    open(std::move(document));
    sync_active_document_to_window(*window_, context_);
    // The picture the redraw after the layout asks for.
    renders_.push_back(*active_entry_plane_job(context_, false, 1));
    const auto at = [&](std::uint64_t z) {
      std::vector<PlanePosition3> planes;
      for (const std::uint64_t ch : k.shown) planes.push_back({ch, z, 0});
      return planes;
    };
    const auto sorted = [](std::vector<PlanePosition3> planes) {
      std::sort(planes.begin(), planes.end(), [](const PlanePosition3& a, const PlanePosition3& b) {
        return std::tie(a.z, a.c) < std::tie(b.z, b.c);
      });
      return planes;
    };
    std::vector<PlanePosition3> expected = at(0);
    for (const auto& p : at(1)) expected.push_back(p);
    EXPECT_EQ(sorted(show_newest()), expected) << "the first picture and the next slice ahead";

    window_->key_command(quint8(ui::KeyCommand::NextSlice));
    EXPECT_EQ(sorted(show_newest()), at(2)) << "one step: the slice after it, of the shown channels";
    EXPECT_EQ(window_->z_index(), 1);
  }
}

}  // namespace
}  // namespace app
