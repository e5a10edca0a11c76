#include "app/display/present.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>

#include "app/core/image_summary.hpp"
#include "app/display/canvas.hpp"
#include "app/display/histogram_worker.hpp"
#include "app/display/pipeline.hpp"
#include "app/tests/display/render_now.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/test_application.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

class Present : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    window_->set_canvas_width(800);
    window_->set_canvas_height(600);
    presenter_.window = window_;
    presenter_.state = state_;
    auto entry = ImageEntry::create(testing::synthetic_pyramid_document(3000, 2000, 3), 1);
    entry.fit_pending = false;
    auto guard = state_->lock();
    guard->documents.push_back(std::move(entry));
  }
  void TearDown() override {
    window_.reset();
    ::app::testing::finish_test_events();
  }

  // Renders the job at once, as the worker would, and returns every result it published in order.
  std::vector<RenderResult> render(PlaneJob job) { return testing::render_now(state_, std::move(job)); }
  PlaneJob job(std::uint8_t quality, std::uint64_t generation) {
    auto guard = state_->lock();
    const ImageEntry& entry = guard->documents.front();
    return build_view_render_job(entry, {0, 0, 0}, current_view_geometry(*window_, entry), quality, false,
                                 generation, token_);
  }

  std::shared_ptr<ui::AppWindow> window_;
  SharedAppState state_ = std::make_shared<AppStateCell>();
  SharedCounter token_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  RenderPresenter presenter_;
};

TEST_F(Present, SettledViewShowsDetailLayerWithItsHint) {
  auto results = render(job(render_quality::settled, 1));
  ASSERT_GE(results.size(), 2u);
  RenderResult partial = results.front();
  present_plane_result(presenter_, *window_, partial);
  EXPECT_FALSE(window_->secondary_frame_image().isNull());
  EXPECT_EQ(window_->view_detail_hint().toStdString(), "Auto detail · Level 0 · Loading visible detail…");
  const RenderResult& last = results.back();
  present_plane_result(presenter_, *window_, last);
  EXPECT_EQ(window_->view_detail_hint().toStdString(), "Auto detail · Level 0");
  EXPECT_EQ(window_->secondary_frame_extent_x(), last.placement.width);
  EXPECT_EQ(window_->secondary_frame_image().width(), int(last.image->width));
  // The window shows the worker's pixels themselves.
  EXPECT_EQ(window_->secondary_frame_image().constBits(), last.image->pixels.get());
  EXPECT_EQ(presenter_.presented_generation->load(), 1u);
  EXPECT_EQ(window_->tab_titles(), QStringList{QStringLiteral("Untitled")});

  // An older result than the one shown is dropped.
  const QImage shown = window_->secondary_frame_image();
  present_plane_result(presenter_, *window_, partial);
  EXPECT_EQ(window_->secondary_frame_image().cacheKey(), shown.cacheKey());
}

// A region read that fails at one tile of whatever level is read, as a damaged chunk of a slide does.
class DamagedTile final : public ij::core::PlaneProvider {
 public:
  explicit DamagedTile(std::shared_ptr<const ij::core::PlaneProvider> inner) : inner_(std::move(inner)) {}
  std::expected<ij::core::SharedPlane, std::string> load() const override { return inner_->load(); }
  std::string describe() const override { return "damaged level"; }
  bool supports_region_reads() const override { return true; }
  ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override {
    if (rect.x == 512 && rect.y == 0)
      return std::expected<ij::core::SharedPlane, std::string>(
          std::unexpected(std::string("Zarr region read failed at position (y=0, x=512), frame 0: Invalid "
                                      "Ombrix shard chunk byte range")));
    return inner_->load_region(rect);
  }

 private:
  std::shared_ptr<const ij::core::PlaneProvider> inner_;
};

// A settled view over a slide with one unreadable tile still shows the others' detail, and the view says
// which tile is missing in image coordinates instead of failing the whole detail pass.
TEST_F(Present, AnUnreadableTileLeavesTheRestOfTheDetailShown) {
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  for (std::uint64_t i = 0, f = 1; i < 3; ++i, f *= 2) {
    const std::uint64_t w = 3000 / f, h = 2000 / f;
    std::vector<ij::core::PlaneSlot> slots{ij::core::PlaneSlot::lazy(
        std::make_shared<DamagedTile>(std::make_shared<testing::SyntheticPlane>(w, h, f, 0, nullptr)))};
    pyramid->levels.push_back(
        {std::to_string(i), std::nullopt,
         *ij::core::Hyperstack::create(std::move(slots), {w, h, 1, 1, 1}, ij::core::PixelType::U16)});
  }
  std::vector<ij::core::ChannelDisplay> displays(1);
  displays[0].lut = ij::core::Lut::grays();
  displays[0].min = 0;
  displays[0].max = 65535;
  auto document = *ij::core::ImageDocument::create(pyramid->levels.front().stack, std::nullopt, displays);
  document.pyramid = pyramid;
  {
    auto guard = state_->lock();
    auto entry = ImageEntry::create(std::move(document), 1);
    entry.fit_pending = false;
    guard->documents.clear();
    guard->documents.push_back(std::move(entry));
  }
  auto results = render(job(render_quality::settled, 1));
  ASSERT_FALSE(results.empty());
  const RenderResult& last = results.back();
  ASSERT_FALSE(last.error) << *last.error;
  ASSERT_TRUE(last.image);
  for (RenderResult& result : results) present_plane_result(presenter_, *window_, std::move(result));
  EXPECT_FALSE(window_->secondary_frame_image().isNull()) << "the tiles that could be read are shown";
  // The tile starts at source column 512 of the level read, 512 times its spacing in image pixels.
  EXPECT_TRUE(window_->view_detail_hint().startsWith(QStringLiteral("The image tile at x ")))
      << window_->view_detail_hint().toStdString();
  EXPECT_TRUE(window_->view_detail_hint().endsWith(
      QStringLiteral(", y 0 could not be read; the rest of the view is shown")))
      << window_->view_detail_hint().toStdString();
  EXPECT_EQ(window_->view_detail_label(), window_->view_detail_hint());
}

// The first frame fits the image into the canvas; the window raises its view callbacks, which lock the
// state, while the fit is written, so the fit must be written without the lock held.
TEST_F(Present, FirstFrameFitsTheImageWhileViewCallbacksLockTheState) {
  state_->lock()->documents.front().fit_pending = true;
  int stored = 0;
  window_->on_store_view_state([state = state_, &stored] {
    auto guard = state->lock();
    ++stored;
  });
  const auto results = render(job(render_quality::settled, 1));
  ASSERT_FALSE(results.empty());
  present_plane_result(presenter_, *window_, results.back());
  const double expected = std::min((double(window_->viewport_width()) - 24) / 3000,
                                   (double(window_->viewport_height()) - 24) / 2000);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), float(expected));
  EXPECT_GE(stored, 1);
  auto guard = state_->lock();
  EXPECT_FALSE(guard->documents.front().fit_pending);
  EXPECT_FLOAT_EQ(guard->documents.front().view_state.zoom, float(expected));
}

// A result for another plane that turns stale while the first frame is fitted (the document changes in
// between) is dropped with the canvas still showing the previous plane: the layers are cleared only after
// the second currency check.
TEST_F(Present, AResultDroppedAtTheSecondCheckLeavesThePreviousPlane) {
  const auto results = render(job(render_quality::settled, 1));
  ASSERT_FALSE(results.empty());
  present_plane_result(presenter_, *window_, results.back());
  const QImage shown = window_->secondary_frame_image();
  ASSERT_FALSE(shown.isNull());

  presenter_.shown.reset();  // the next result counts as another plane
  state_->lock()->documents.front().fit_pending = true;
  window_->on_store_view_state([state = state_] { state->lock()->documents.front().version += 1; });
  const auto next = render(job(render_quality::settled, 2));
  ASSERT_FALSE(next.empty());
  present_plane_result(presenter_, *window_, next.back());
  EXPECT_EQ(window_->secondary_frame_image().cacheKey(), shown.cacheKey()) << "no blank canvas";
  EXPECT_EQ(presenter_.presented_generation->load(), 1u) << "the stale result was not presented";
}

TEST_F(Present, StaleResultsAreDropped) {
  const auto results = render(job(render_quality::settled, 1));
  ASSERT_FALSE(results.empty());
  const RenderResult final_result = results.back();

  window_->set_pan_x(-200);  // the view moved
  present_plane_result(presenter_, *window_, final_result);
  EXPECT_TRUE(window_->secondary_frame_image().isNull());
  window_->set_pan_x(0);

  token_->fetch_add(1);  // an interaction made the job obsolete
  present_plane_result(presenter_, *window_, final_result);
  EXPECT_TRUE(window_->secondary_frame_image().isNull());
  token_->store(0);

  window_->set_playing(true);
  present_plane_result(presenter_, *window_, final_result);
  EXPECT_TRUE(window_->secondary_frame_image().isNull());
  window_->set_playing(false);

  state_->lock()->documents.front().document.z = 0;
  state_->lock()->documents.front().version += 1;  // the pixels changed in place
  present_plane_result(presenter_, *window_, final_result);
  EXPECT_TRUE(window_->secondary_frame_image().isNull());
}

TEST_F(Present, FullyTransparentImagesAreNeverShown) {
  const auto results = render(job(render_quality::cached_tiles, 1));  // no tile cached: nothing drawn
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].image);
  EXPECT_FALSE(results[0].image->has_visible_pixel());
  EXPECT_FALSE(results[0].final);
  present_plane_result(presenter_, *window_, results[0]);
  EXPECT_TRUE(window_->secondary_frame_image().isNull());
  EXPECT_FALSE(presenter_.shown);
}

// A navigation result that failed at 0-based slice 5 while the entry shows slice 3 names slice 6 as the one
// that failed and slice 4 as the one still shown, and completes the request that targeted it.
TEST_F(Present, FailedNavigationNamesTheSlicesOneBased) {
  std::vector<ij::core::SharedPlane> slices;
  for (int z = 0; z < 8; ++z)
    slices.push_back(std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U16, 40, 30)).share());
  auto document = *ij::core::ImageDocument::from_stack(*ij::core::Hyperstack::from_slices(std::move(slices)),
                                                       std::nullopt);
  document.z = 3;
  RenderResult failed;
  {
    auto guard = state_->lock();
    guard->documents.front() = ImageEntry::create(std::move(document), 1);
    const ImageEntry& entry = guard->documents.front();
    PlaneJob navigation = build_plane_render_job(entry, {0, 5, 0}, false, 3);
    navigation.navigation_request = 9;
    failed.header = result_header_from_job(navigation, true, false);
    guard->pending_plane_request =
        PendingPlaneRequest{snapshot_document(entry), 9, 0, 0, 3, 0, 0, 5, 0, true};
  }
  failed.error = "chunk 7 is truncated";
  failed.final = true;
  present_plane_result(presenter_, *window_, failed);
  EXPECT_EQ(window_->status_message().toStdString(),
            "Unable to show z 6: chunk 7 is truncated · Still showing z 4");
  EXPECT_EQ(window_->view_detail_label().toStdString(), "chunk 7 is truncated");
  EXPECT_FALSE(state_->lock()->pending_plane_request);
}

TEST_F(Present, CoarserBaseFrameKeepsTheFinerDetailLayer) {
  const auto detail = render(job(render_quality::settled, 1));
  present_plane_result(presenter_, *window_, detail.back());
  const QImage fine = window_->secondary_frame_image();
  ASSERT_FALSE(fine.isNull());
  const auto quick = render(job(render_quality::navigation, 2));  // level 2, whole, base frame
  ASSERT_EQ(quick.size(), 1u);
  EXPECT_EQ(quick[0].header.level, 2u);
  present_plane_result(presenter_, *window_, quick[0]);
  EXPECT_FALSE(window_->frame_image().isNull());
  EXPECT_EQ(window_->secondary_frame_image().cacheKey(), fine.cacheKey());
  EXPECT_EQ(window_->view_detail_hint().toStdString(), "Auto detail · Level 0");
}

// A settled view with the display controls shown asks for the full-resolution histogram, which then
// replaces the caption and draws; a failure shows its text; a job for another position shows nothing.
TEST_F(Present, SettledViewLoadsTheOriginalResolutionHistogram) {
  window_->set_brightness_contrast_visible(true);
  std::vector<RenderHeader> posted;
  presenter_.post_histogram = [&](RenderHeader header) { posted.push_back(std::move(header)); };
  const auto results = render(job(render_quality::settled, 1));
  present_plane_result(presenter_, *window_, results.front());  // partial: no request
  EXPECT_TRUE(posted.empty());
  present_plane_result(presenter_, *window_, results.back());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(window_->histogram_caption().toStdString(), "Loading original-resolution histogram…");

  PlaneHistogramWorker worker(state_, [&](RenderHeader header, HistogramOutcome outcome, bool) {
    present_histogram_result(*window_, state_, header, outcome);
  });
  worker(posted[0]);
  EXPECT_EQ(window_->histogram_caption().toStdString(), "Original-resolution histogram");
  EXPECT_EQ(window_->histogram_image().size(), QSize(256, 96));
  EXPECT_GT(window_->data_max(), 255.0f);  // the 16-bit data range

  present_histogram_result(*window_, state_, posted[0], std::string("the disk is gone"));
  EXPECT_EQ(window_->histogram_caption().toStdString(), "Histogram unavailable: the disk is gone");
  RenderHeader elsewhere = posted[0];
  elsewhere.z = 1;
  present_histogram_result(*window_, state_, elsewhere, std::string("not shown"));
  EXPECT_EQ(window_->histogram_caption().toStdString(), "Histogram unavailable: the disk is gone");
}

// A new LUT or display range of the shown plane keeps its histogram and caption: the pixels it counts are
// the same.
TEST_F(Present, ADisplayChangeKeepsTheHistogramOfTheSamePlane) {
  window_->set_brightness_contrast_visible(true);
  std::vector<RenderHeader> posted;
  presenter_.post_histogram = [&](RenderHeader header) { posted.push_back(std::move(header)); };
  present_plane_result(presenter_, *window_, render(job(render_quality::settled, 1)).back());
  ASSERT_EQ(posted.size(), 1u);
  PlaneHistogramWorker worker(state_, [&](RenderHeader header, HistogramOutcome outcome, bool) {
    present_histogram_result(*window_, state_, header, outcome);
  });
  worker(posted[0]);
  ASSERT_EQ(window_->histogram_caption().toStdString(), "Original-resolution histogram");
  const std::pair<const char*, void (*)(ij::core::ChannelDisplay&)> changes[] = {
      {"a LUT", [](ij::core::ChannelDisplay& d) { d.lut = *ij::core::Lut::by_name("Fire"); }},
      {"a display range", [](ij::core::ChannelDisplay& d) { d.max = d.min + 100; }},
  };
  std::uint64_t generation = 2;
  for (const auto& [what, change] : changes) {
    change(state_->lock()->documents.front().document.displays[0]);
    for (const RenderResult& result : render(job(render_quality::navigation, generation++)))
      present_plane_result(presenter_, *window_, result);
    EXPECT_EQ(window_->histogram_caption().toStdString(), "Original-resolution histogram") << what;
    EXPECT_FALSE(window_->histogram_image().isNull()) << what;
  }
}

// A command's report on the image as shown (Load into Memory's time) stays through the pictures of that
// image that follow it; the picture of another display range brings back the bare summary.
TEST_F(Present, AReportOnTheShownImageOutlivesItsRedraw) {
  const auto summary = [&] { return image_summary_text(state_->lock()->documents.front()); };
  const std::string report = summary_with_report(summary(), "loaded in 1.25s");
  window_->set_status_message(QString::fromStdString(report));
  for (const RenderResult& result : render(job(render_quality::settled, 1)))
    present_plane_result(presenter_, *window_, result);
  ASSERT_FALSE(window_->secondary_frame_image().isNull());
  EXPECT_EQ(window_->status_message().toStdString(), report);

  state_->lock()->documents.front().document.displays[0].max += 100;
  for (const RenderResult& result : render(job(render_quality::navigation, 2)))
    present_plane_result(presenter_, *window_, result);
  EXPECT_EQ(window_->status_message().toStdString(), summary());
}

// Waits on the event loop until `done` holds or two seconds pass.
template <class Done>
bool process_until(Done done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Re-rendering for the view, and the display-slider redraw: while a slider moves each change renders a
// quick pass at once; the full pass follows once, 150 ms
// after the last change: from tiles for planes read by regions, whole at full size for the others.
TEST_F(Present, DisplayChangesRenderQuicklyThenOnceInFull) {
  std::vector<PlaneJob> posted;
  AppContext context;
  context.state = state_;
  context.render_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.tile_overview_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.window = window_;
  context.view_token = token_;
  context.presented_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.post_plane_render = [&](PlaneJob job) { posted.push_back(std::move(job)); };
  // A zoom re-renders a plane read by regions, but not while another view replaces the XY plane.
  for (const bool resliced : {true, false}) {
    window_->set_resliced_view_active(resliced);
    rerender_current_plane(context, render_quality::navigation);
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].viewport);
  posted.clear();

  RerenderTimer timer;
  schedule_display_rerender(context, *window_, timer);
  schedule_display_rerender(context, *window_, timer);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[0].viewport);
  EXPECT_EQ(posted[1].quality, render_quality::display_change);
  ASSERT_TRUE(process_until([&] { return posted.size() == 3; }));
  EXPECT_EQ(posted[2].quality, render_quality::settled);
  EXPECT_EQ(posted[2].render.generation, 4u);

  // A 500 × 400 in-memory plane at zoom 0.5: quick renders of 250 × 200, then the full plane.
  {
    auto guard = state_->lock();
    guard->documents.front().document = *ij::core::ImageDocument::from_stack(
        ij::core::Hyperstack::from_plane(
            std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U16, 500, 400)).share()),
        std::nullopt);
  }
  window_->set_canvas_zoom(0.5f);
  posted.clear();
  rerender_current_plane(context, render_quality::navigation);  // not drawn from tiles: nothing
  EXPECT_TRUE(posted.empty());
  schedule_display_rerender(context, *window_, timer);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(posted[0].viewport);
  EXPECT_EQ(posted[0].reduced_size, (std::pair<std::uint64_t, std::uint64_t>{250, 200}));
  ASSERT_TRUE(process_until([&] { return posted.size() == 2; }));
  EXPECT_FALSE(posted[1].reduced_size);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(posted.size(), 2u);
}

TEST_F(Present, DrainPresentsThroughTheEventLoop) {
  auto presenter = std::make_shared<RenderPresenter>();
  presenter->window = window_;
  presenter->state = state_;
  const auto wake = ui_wake_poster(presenter);
  for (auto& r : render(job(render_quality::settled, 1))) presenter->mailbox->publish(std::move(r), wake);
  EXPECT_TRUE(window_->secondary_frame_image().isNull());
  QCoreApplication::processEvents();
  EXPECT_FALSE(window_->secondary_frame_image().isNull());
  EXPECT_EQ(presenter->presented_generation->load(), 1u);
}

}  // namespace
}  // namespace app
