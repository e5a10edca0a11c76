/*
 * Drives the 3-D view over a headless window and checks what it posts, what it shows and when it
 * stops. In most tests the scene's requests land in a list and time moves only when the test moves
 * it, so each post can be tied to one action. Two tests pass the list through a real render worker
 * on the CPU Vulkan device and compare or measure the pixels. The scene, the worker and the
 * presentation share a generation counter and an epoch and request state, by which outdated work
 * is told from current work.
 */
#include "app/volume/scene.hpp"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <cmath>
#include <numbers>

#include "app/tests/volume/volume_fixture.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// A scene over a headless window whose requests are recorded, on a clock the test moves.
class Scene : public testing::HeadlessWindow {
 protected:
  // The base goes first because the scene is built from the window and context it sets up. The
  // generation counter and presentation state are kept in the fixture so that a worker made later
  // can use the very same objects.
  void SetUp() override {
    HeadlessWindow::SetUp();
    generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    presentation_ = std::make_shared<VolumePresentationState>();
    // Requests are only queued here. Nothing renders until a test hands the entries to a worker.
    scene_ = std::make_shared<VolumeScene>(
        window_, context_, [this](VolumeEntry entry) { posted_.push_back(std::move(entry)); }, generation_,
        presentation_, std::make_shared<SharedGpuSlot>());
    // Reads the member at each call, so adding to now_ is all it takes to make time pass for the
    // scene.
    scene_->clock = [this] { return now_; };
    // The turntable's flag, as each change leaves it.
    QObject::connect(window_.get(), &ui::AppWindow::volume_flag_b_changed, window_.get(),
                     [this] { turntable_calls_.push_back(window_->volume_flag_b()); });
  }
  // The scene works on the window and context, so it is released before the base class takes its
  // turn.
  void TearDown() override {
    scene_.reset();
    HeadlessWindow::TearDown();
  }
  // The requests (not resets) posted since the last call.
  std::vector<VolumeJob> take_jobs() {
    // An empty entry is a reset for the worker. Resets are dropped here along with the rest of the
    // list, so a test that cares about them must look at posted_ first.
    std::vector<VolumeJob> jobs;
    for (auto& entry : posted_)
      if (entry) jobs.push_back(std::move(*entry));
    posted_.clear();
    return jobs;
  }
  // A worker on the CPU Vulkan device whose results go straight to the window.
  VolumeRenderWorker presenting_worker() {
    // Shares the fixture's generation counter, so a job that the scene has overtaken is also
    // outdated for the worker. The callback captures the fixture, which must therefore outlive the
    // worker.
    return VolumeRenderWorker(
        generation_, std::make_shared<SharedGpuSlot>(),
        [this](VolumeRenderResult result) {
          present_volume_result(*window_, *context_.state, *presentation_, std::move(result), scene_);
          return true;
        },
        false);
  }
  // Needs an open document, since the active entry is used without a check. The lock lasts only
  // for this expression.
  std::uint64_t active_identity() { return context_.state->lock()->active_entry()->identity; }
  // Throws if the active document has no 3-D view yet. The reference points into the scene's own
  // table, so fetch it again after an action that may drop views.
  const zuzora::Camera& camera() { return scene_->views().at(active_identity()).camera; }

  SharedCounter generation_;
  std::shared_ptr<VolumePresentationState> presentation_;
  std::shared_ptr<VolumeScene> scene_;
  std::vector<VolumeEntry> posted_;
  std::vector<bool> turntable_calls_;
  VolumeScene::Clock::time_point now_ = VolumeScene::Clock::now();
};

TEST_F(Scene, EnteringMipPostsTheFirstRequestAndShowsTheView) {
  open(testing::blob_document(24, 20, 16));
  // Gives the window the 2-D size first, so the check for 800 × 600 below shows that entering the
  // view replaced it.
  window_->set_image_width(24);
  window_->set_image_height(20);
  scene_->set_mode(4);
  EXPECT_TRUE(window_->volume_view_shown());
  EXPECT_EQ(window_->volume_view_mode(), 4);
  EXPECT_EQ(window_->image_width(), 800) << "the frame has the canvas size";
  EXPECT_EQ(window_->image_height(), 600);
  EXPECT_EQ(window_->plane_view_depth(), 16);
  EXPECT_EQ(window_->view_detail_hint(), QStringLiteral("Preparing MIP"));
  // This property holds w, the last quaternion component; 1 there with zeros elsewhere means no
  // rotation.
  EXPECT_EQ(window_->volume_param_4(), 1.0f) << "the identity orientation";
  const auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].params.width, 800u);
  EXPECT_EQ(jobs[0].params.height, 600u);
  EXPECT_EQ(jobs[0].params.mode, 4u);
  EXPECT_FALSE(jobs[0].params.interactive);
  EXPECT_EQ(jobs[0].generation, 1u) << "a new volume source";
  EXPECT_EQ(jobs[0].epoch, 1u);
  EXPECT_EQ(jobs[0].request, 1u);
  // A tick with unchanged parameters must stay silent, or the worker would render the same frame
  // again and again.
  scene_->update();
  EXPECT_TRUE(take_jobs().empty()) << "nothing changed";
}

TEST_F(Scene, EnteringOnASingleSliceImageChangesNothing) {
  // One slice is no volume. The refusal leaves a message and nothing else: no view state, no
  // request and no change of the window's mode.
  open(testing::blob_document(24, 20, 1));
  scene_->set_mode(4);
  EXPECT_EQ(window_->status_message(), QStringLiteral("Open a volume first."));
  EXPECT_FALSE(window_->volume_view_shown());
  EXPECT_TRUE(scene_->views().empty());
  EXPECT_TRUE(posted_.empty());
}

// A drag across the canvas width (the larger side) turns the view by π about the vertical axis; the
// first drag posts an interactive request, a second one within 8 ms only moves the camera and the next
// tick posts it.
TEST_F(Scene, DragsTurnTheCameraAndPostAtMostEvery8Ms) {
  open(testing::blob_document(24, 20, 16));
  scene_->set_mode(4);
  // Removes the request made on entering, and the second added next puts it well outside the 8 ms
  // limit.
  take_jobs();
  now_ += 1s;
  // 800 over the larger side, 800, is a full π. A quaternion holds the half angle, so y is
  // sin(π/2) = 1 and w is cos(π/2) = 0. The sign depends only on the direction of turning, hence
  // the absolute value.
  scene_->rotate(800.0f, 0.0f);
  const std::array<float, 4> turned = *camera().orientation;
  EXPECT_NEAR(std::abs(turned[1]), 1.0f, 1e-6f);
  EXPECT_NEAR(turned[3], 0.0f, 1e-6f);
  EXPECT_EQ(camera().yaw, 0.0f) << "yaw and pitch are not changed";
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].params.interactive);
  EXPECT_EQ(jobs[0].generation, 1u) << "a camera change keeps the generation";

  now_ += 3ms;
  scene_->rotate(0.0f, 300.0f);
  EXPECT_TRUE(take_jobs().empty());
  // 3 ms and 6 ms make 9 ms since the last post, past the limit, so this tick sends the camera
  // that the second drag left waiting.
  now_ += 6ms;
  scene_->update();
  jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].params.orientation, *camera().orientation) << "the second drag's camera";
  // This property holds x, the first quaternion component, which the vertical drag has just
  // changed.
  EXPECT_EQ(window_->volume_param_5(), camera().orientation->at(0));

  // Nothing moves the camera during these 200 ms, so the next tick replaces the quick interactive
  // frame by a full one.
  now_ += 200ms;  // settled: a full-quality request
  scene_->update();
  jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].params.interactive);

  scene_->rotate(std::nanf(""), 1.0f);
  EXPECT_TRUE(take_jobs().empty()) << "a non-finite drag is ignored";
}

TEST_F(Scene, ZoomAndPanLimits) {
  open(testing::blob_document(24, 20, 16));
  scene_->set_mode(5);
  scene_->zoom(1000.0f);
  // The first step multiplies the zoom by e² = 7.389056. A second would reach about 54.6 and is
  // held at 20.
  EXPECT_NEAR(camera().zoom, 7.389056f, 1e-5f);
  scene_->zoom(1000.0f);
  EXPECT_EQ(camera().zoom, 20.0f);
  // Repeated steps down come to rest at 0.1, so the zoom can never reach zero.
  for (int i = 0; i < 4; ++i) scene_->zoom(-1000.0f);
  EXPECT_EQ(camera().zoom, 0.1f);
  scene_->pan(400.0f, -150.0f);
  // Each direction is measured against its own side: 400 / 800 = 0.5 and −150 / 600 = −0.25. The
  // zoom of 0.1 does not enter into it.
  EXPECT_EQ(camera().pan, (std::array<float, 2>{0.5f, -0.25f}));
  // In surface mode this action puts zoom and pan back to their starting values.
  scene_->view_action();
  EXPECT_EQ(camera().zoom, 1.0f);
  EXPECT_EQ(camera().pan, (std::array<float, 2>{0.0f, 0.0f}));
}

TEST_F(Scene, TurntableRunsOnlyInMip) {
  open(testing::blob_document(24, 20, 16));
  scene_->set_mode(5);
  // In MIP this call starts the turntable; in surface mode it must have no such effect.
  scene_->set_dragging(true);
  EXPECT_FALSE(scene_->turntable_running()) << "not in surface mode";
  scene_->set_mode(4);
  scene_->set_dragging(true);
  ASSERT_TRUE(scene_->turntable_running());
  EXPECT_TRUE(window_->volume_flag_b());
  take_jobs();
  now_ += 1s;
  scene_->update();
  const auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].params.interactive);
  // 26 degrees a second about the vertical axis.
  const float half = 0.4537856f / 2;
  // 26 degrees are 0.4537856 radians, and the y component is the sine of half of that, about
  // 0.225. The step follows the elapsed clock time, here one second, and not the number of ticks.
  EXPECT_NEAR(std::abs(camera().orientation->at(1)), std::sin(half), 1e-5f);
  scene_->set_mode(5);
  EXPECT_FALSE(scene_->turntable_running()) << "switching to surface stops it";
  EXPECT_FALSE(window_->volume_flag_b());
}

TEST_F(Scene, ClosedDocumentsLoseTheirStateAndLeavingRestoresTheView) {
  open(testing::blob_document(24, 20, 16));
  scene_->set_mode(4);
  const std::uint64_t first = active_identity();
  open(testing::blob_document(30, 20, 8));
  scene_->set_mode(4);
  // View state is kept per document identity, so opening a second volume leaves the first one's
  // camera in place.
  EXPECT_EQ(scene_->views().size(), 2u);
  {
    auto state = context_.state->lock();
    // The document is removed behind the scene's back, so only the next tick can notice. The
    // second document moves to index 0, and the enclosing block releases the lock before that tick
    // runs.
    state->documents.erase(state->documents.begin());
    state->active_index = 0;
  }
  scene_->update();
  EXPECT_EQ(scene_->views().size(), 1u);
  EXPECT_FALSE(scene_->views().contains(first));

  // Cleared so that the one entry counted below can only come from leaving the view.
  posted_.clear();
  scene_->switch_view_mode(0);
  EXPECT_FALSE(window_->volume_view_shown());
  EXPECT_TRUE(scene_->views().empty());
  EXPECT_EQ(window_->image_width(), 30) << "the 2-D size again";
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_FALSE(posted_[0]) << "a reset for the worker";
  posted_.clear();
  // Two ticks, because the reset must be sent once on leaving and not repeated while the scene is
  // idle.
  scene_->update();
  scene_->update();
  EXPECT_TRUE(posted_.empty()) << "an idle scene posts nothing";
}

// The view-mode switch reaches the scene through the context's hook and cells: 4 and 5 enter or change the
// 3-D view, another mode leaves it; once the scene is gone the hook does nothing.
TEST_F(Scene, ViewModeHookEntersChangesAndLeaves) {
  // The hook finds the scene through the cells at each call. The cells do not own it, which is why
  // resetting the fixture's pointer further down is enough to turn the hook into a no-op.
  context_.cells->volume_scene = scene_;
  const auto hook = volume_view_mode_hook(context_.cells);
  open(testing::blob_document(24, 20, 16));
  hook(*window_, 5);
  EXPECT_TRUE(window_->volume_view_shown());
  EXPECT_EQ(window_->volume_view_mode(), 5);
  hook(*window_, 4);
  EXPECT_EQ(window_->volume_view_mode(), 4);
  EXPECT_EQ(take_jobs().back().params.mode, 4u);
  hook(*window_, 1);
  EXPECT_FALSE(window_->volume_view_shown());
  EXPECT_TRUE(scene_->views().empty());
  scene_.reset();
  hook(*window_, 4);
  EXPECT_FALSE(window_->volume_view_shown());
}

// Copies from the job the fields that tie a result to its request. Tests then alter a single one,
// so a refused result can be put down to that field.
VolumeRenderResult result_for(const VolumeJob& job, VolumeResultFrame frame) {
  VolumeRenderResult result;
  result.displays = job.params.displays;
  result.calibration = job.params.calibration;
  result.identity = job.params.identity;
  result.version = job.params.version;
  result.stack = job.params.stack;
  result.t = job.params.t;
  result.c = job.params.c;
  result.composite = job.params.composite;
  result.width = job.params.width;
  result.height = job.params.height;
  result.epoch = job.epoch;
  result.request = job.request;
  result.text = "MIP · 3D preview · Level 0 · 24×20×16";
  result.frame = std::move(frame);
  return result;
}

// Frames of the current request are shown; an older epoch's are dropped; an error result reaches the
// detail texts and stops the turntable.
TEST_F(Scene, PresentationAcceptsOnlyCurrentResults) {
  open(testing::blob_document(24, 20, 16));
  scene_->set_mode(4);
  const VolumeJob job = take_jobs().at(0);
  QImage frame(800, 600, QImage::Format_RGBA8888);
  frame.fill(Qt::red);
  present_volume_result(*window_, *context_.state, *presentation_, result_for(job, frame), scene_);
  EXPECT_EQ(window_->secondary_frame_image().pixel(3, 3), qRgb(255, 0, 0));
  EXPECT_EQ(window_->view_detail_hint(), QStringLiteral("MIP · 3D preview · Level 0 · 24×20×16"));
  EXPECT_EQ(window_->volume_frames_presented(), 1);
  EXPECT_EQ(window_->secondary_frame_extent_x(), 800.0f);

  // Apart from the epoch this equals the result accepted above, so the epoch alone must cause the
  // refusal.
  VolumeRenderResult old = result_for(job, frame);
  old.epoch = job.epoch - 1;
  present_volume_result(*window_, *context_.state, *presentation_, std::move(old), scene_);
  EXPECT_EQ(window_->volume_frames_presented(), 1) << "another epoch";

  scene_->set_dragging(true);
  ASSERT_TRUE(window_->volume_flag_b());
  // Forgets the change made by starting the turntable. The list then has to hold exactly one
  // false, the stop caused by the error.
  turntable_calls_.clear();
  now_ += 1s;
  scene_->update();
  const VolumeJob spinning = take_jobs().at(0);
  // The error travels in the place of the image and belongs to a current request, so it is
  // accepted like a frame and its text goes to both detail fields.
  present_volume_result(*window_, *context_.state, *presentation_,
                        result_for(spinning, VolumeFrameError{"No GPU available for 3D rendering"}), scene_);
  EXPECT_EQ(window_->view_detail_label(), QStringLiteral("3D rendering: No GPU available for 3D rendering"));
  EXPECT_EQ(window_->view_detail_hint(), QStringLiteral("No GPU available for 3D rendering"));
  EXPECT_EQ(turntable_calls_, std::vector<bool>{false});

  VolumeRenderResult edited = result_for(spinning, frame);
  // Epoch and request are still those of the last job; only the document version differs, as after
  // an edit made while the frame was being rendered.
  edited.version += 1;
  window_->set_volume_frames_presented(0);
  present_volume_result(*window_, *context_.state, *presentation_, std::move(edited), scene_);
  EXPECT_EQ(window_->volume_frames_presented(), 0) << "made for another version of the document";
}

TEST(VolumePresentation, AcceptanceWithinAnEpoch) {
  VolumePresentationState p;
  // The first flag starts a new epoch and the second marks the request as interactive. The second
  // call leaves the first flag off, so both requests share an epoch.
  const auto [e1, r1] = p.begin_request(true, true);
  const auto [e2, r2] = p.begin_request(false, true);
  EXPECT_EQ(e1, e2);
  // During interaction a frame need not belong to the newest request, only be no older than the
  // one last accepted. Once r2 is in, r1 comes too late.
  EXPECT_TRUE(p.accept(e1, r2));
  EXPECT_FALSE(p.accept(e1, r1)) << "never older over newer";
  const auto [e3, r3] = p.begin_request(false, false);
  // The last request was not interactive, so r2 is refused although it was good enough a moment
  // ago. Otherwise a quick frame could cover the final one.
  EXPECT_FALSE(p.accept(e3, r2)) << "after interaction only the newest request";
  EXPECT_TRUE(p.accept(e3, r3));
  EXPECT_TRUE(p.accept(e3, r3)) << "the fine level of the same request";
  // After a reset even the newest pair is refused, so a frame still on its way cannot bring back a
  // view that was left.
  p.reset();
  EXPECT_FALSE(p.accept(e3, r3));
}

// End to end on the CPU Vulkan device: the window's QML canvas, the scene and the worker. Entering MIP
// shows the reference frame; a drag over the 3-D view area turns the camera as the scene computes it.
TEST_F(Scene, OffscreenMipMatchesTheReferenceAndFollowsADrag) {
  zuzora::testing::limit_cpu_device_threads();
  QQuickWindow* quick = window_->window();
  // The grab that follows makes the window lay itself out at the new size before the scene reads
  // the canvas size.
  quick->resize(900, 700);
  (void)quick->grabWindow();
  open(testing::blob_document(24, 20, 16));
  VolumeRenderWorker worker = presenting_worker();
  // Runs the queued requests one after the other on the test's own thread, so their frames have
  // been presented when it returns. The entries are moved from, hence the clearing.
  const auto render_posted = [&] {
    for (auto& entry : posted_) worker.run(std::move(entry));
    posted_.clear();
  };
  handles_.volume_scene = scene_;
  connect(volume_scene_rows());
  // Goes through the window's own callback instead of calling the scene, so the connection between
  // the two is tested as well.
  window_->volume_set_mode(4);
  render_posted();
  ASSERT_TRUE(window_->view_detail_label().isEmpty()) << window_->view_detail_label().toStdString();
  ASSERT_EQ(window_->volume_frames_presented(), 1);
  // The size depends on the QML layout, so it is taken from the last request and not written as a
  // constant.
  const auto width = static_cast<int>(scene_->last_params()->width);
  const auto height = static_cast<int>(scene_->last_params()->height);
  const QImage frame = window_->secondary_frame_image().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(frame.size(), QSize(width, height));
  // A difference of 1 leaves room for rounding between the renderer and the separately computed
  // reference.
  EXPECT_LE(testing::worst_difference(frame.constBits(),
                                      testing::reference_mip(24, 20, 16, camera(), width, height, true)),
            1);
  const QImage shown = quick->grabWindow();
  EXPECT_TRUE(shown.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/volume_mip_view.png")));

  QQuickItem* body = quick->contentItem()->childItems().value(0);
  ASSERT_TRUE(body);
  auto* area = body->findChild<QQuickItem*>(QStringLiteral("volume_view_area"));
  ASSERT_TRUE(area);
  ASSERT_TRUE(area->isVisible());
  const QPointF from = area->mapToScene(QPointF(200, 200));
  const QPointF to = area->mapToScene(QPointF(260, 200));
  // Delivers the event at once, in window coordinates. The button set is the state after the
  // event, so a release passes no buttons while press and move pass the left one.
  const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, quick->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QGuiApplication::sendEvent(quick, &event);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton);
  send(QEvent::MouseMove, to, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  ASSERT_TRUE(camera().orientation);
  // Radians per unit of drag: π over the larger canvas side. The drag covers 60 units to the
  // right, so y is −sin and w is cos of half of 60 · s.
  const double s = std::numbers::pi / std::max(window_->canvas_width(), window_->canvas_height());
  EXPECT_NEAR(camera().orientation->at(1), -std::sin(60 * s / 2), 1e-5);
  EXPECT_NEAR(camera().orientation->at(3), std::cos(60 * s / 2), 1e-5);
  // More than one request may be waiting here; they run in order, so the last one, made after the
  // release, is what the window shows.
  render_posted();
  const QImage turned = window_->secondary_frame_image().convertToFormat(QImage::Format_RGBA8888);
  EXPECT_LE(testing::worst_difference(turned.constBits(),
                                      testing::reference_mip(24, 20, 16, camera(), width, height, true)),
            1)
      << "the settled frame after the release";
  EXPECT_TRUE(quick->grabWindow().save(QStringLiteral(QV_TEST_OUTPUT_DIR "/volume_mip_turned.png")));
}

// With the inspector docked, the 3-D view is rendered for the canvas beside it and centred there: the
// box a user sees lies in the middle of the free part of the canvas, not of the whole window row.
TEST_F(Scene, FrameIsCentredInTheCanvasBesideTheInspector) {
  zuzora::testing::limit_cpu_device_threads();
  QQuickWindow* quick = window_->window();
  quick->resize(1200, 700);
  (void)quick->grabWindow();
  // The canvas takes the whole content area, the part under the docked inspector included. The
  // scene itself has to take the 300 units off.
  window_->set_canvas_width(window_->content_width());
  window_->set_canvas_height(window_->content_height());
  window_->set_inspector_available(true);
  window_->set_inspector_visible(true);
  window_->set_inspector_detached(false);
  window_->set_inspector_width(300);
  ASSERT_GT(window_->canvas_width(), 900.0f);
  open(testing::uniform_document(16, 16, 16, 2000));
  VolumeRenderWorker worker = presenting_worker();
  handles_.volume_scene = scene_;
  connect(volume_scene_rows());
  window_->volume_set_mode(4);
  for (auto& entry : posted_) worker.run(std::move(entry));
  posted_.clear();
  ASSERT_EQ(window_->volume_frames_presented(), 1) << window_->view_detail_label().toStdString();

  QQuickItem* body = quick->contentItem()->childItems().value(0);
  ASSERT_TRUE(body);
  auto* free_area = body->findChild<QQuickItem*>(QStringLiteral("overlay_layer"));
  ASSERT_TRUE(free_area);
  const QRectF free_rect = free_area->mapRectToScene(QRectF(0, 0, free_area->width(), free_area->height()));
  // Confirms that the layout really left the inspector's width free; otherwise the centring check
  // further down would measure the wrong area.
  ASSERT_NEAR(free_rect.width(), window_->canvas_width() - 300.0f, 1.0);
  EXPECT_EQ(scene_->last_params()->width, static_cast<std::uint64_t>(free_rect.width()))
      << "rendered for the free part";

  const QImage shown = quick->grabWindow().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(shown.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/volume_beside_inspector.png")));
  // Only at this scale can item coordinates be used directly as image columns and rows, as the
  // scan below does.
  ASSERT_EQ(shown.width(), 1200) << "one device pixel per item unit";
  // The box's grey columns on the free area's middle row.
  const int row = static_cast<int>(free_rect.center().y());
  // −1 means that no column has been found yet. Afterwards both values are inclusive.
  int first = -1, last = -1;
  for (int x = static_cast<int>(free_rect.left()); x < static_cast<int>(free_rect.right()); ++x) {
    const QRgb pixel = shown.pixel(x, row);
    // The box counts as any pixel with three equal colour parts within 3 of 127, which leaves the
    // background and coloured overlays out.
    const bool grey =
        qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel) && std::abs(qRed(pixel) - 127) <= 3;
    if (!grey) continue;
    if (first < 0) first = x;
    last = x;
  }
  ASSERT_GE(first, 0) << "the box is on screen";
  // The margin of 20 on both sides shows that the box ends inside the free area. A box cut off at
  // an edge would make its measured centre meaningless.
  EXPECT_GT(first, static_cast<int>(free_rect.left()) + 20);
  EXPECT_LT(last, static_cast<int>(free_rect.right()) - 20) << "the whole box is beside the inspector";
  // Columns first to last cover the span from first to last + 1, so columns 10 to 19 have their
  // centre at 15.
  EXPECT_NEAR((first + last + 1) / 2.0, free_rect.center().x(), 1.5);
}

// The window's camera properties read back as the camera written; one without an orientation reads back
// with the identity, the orientation the view shows it with.
TEST_F(Scene, TheWindowHoldsTheCameraItWasGiven) {
  zuzora::Camera turned;
  turned.yaw = 0.25f;
  turned.pitch = -0.5f;
  turned.zoom = 1.75f;
  turned.pan = {0.125f, -0.375f};
  // A unit quaternion, since four times 0.25 is 1. Like the other values here it is exact in
  // binary, so the read-back can be compared for equality.
  turned.orientation = std::array<float, 4>{0.5f, -0.5f, 0.5f, 0.5f};
  zuzora::Camera plain = turned;
  plain.orientation.reset();
  // The camera without an orientation comes second on purpose: writing it must replace the
  // rotation left by the first one with the identity.
  for (const zuzora::Camera& written : {turned, plain}) {
    write_window_camera(*window_, written);
    const zuzora::Camera read = read_window_camera(*window_);
    EXPECT_EQ(read.yaw, written.yaw);
    EXPECT_EQ(read.pitch, written.pitch);
    EXPECT_EQ(read.zoom, written.zoom);
    EXPECT_EQ(read.pan, written.pan);
    EXPECT_EQ(read.orientation, written.orientation.value_or(std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}));
  }
  EXPECT_EQ(window_->volume_param_4(), 1.0f) << "w of the identity";
}

}  // namespace
}  // namespace app
