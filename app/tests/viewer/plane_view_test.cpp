#include "app/viewer/plane_view.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/tests/viewer/nifti_volume.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "ij-core/composite.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ui/tests/item_lookup.hpp"

namespace app {
namespace {

namespace core = ij::core;
namespace fs = std::filesystem;

std::uint16_t voxel(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  return static_cast<std::uint16_t>(x * 3 + 40 * y + 700 * z);
}

// One section of `doc` through its first channel's LUT and range, as the panes must show it.
std::vector<std::uint8_t> expected_pane(const core::ImageDocument& doc, core::SliceAxis axis,
                                        std::uint64_t position) {
  const auto& s = *doc.stack;
  const core::SelRect rect = axis == core::SliceAxis::XY   ? core::SelRect{0, 0, s.width(), s.height()}
                             : axis == core::SliceAxis::XZ ? core::SelRect{0, 0, s.width(), s.slices()}
                                                           : core::SelRect{0, 0, s.height(), s.slices()};
  auto plane = s.orthogonal_slice(axis, position, 0, 0, rect);
  std::vector<std::uint8_t> out(rect.w * rect.h * 4);
  core::render_lut_rgba(**plane, doc.displays[0].lut.entries, doc.displays[0].min, doc.displays[0].max, out);
  return out;
}

std::vector<std::uint8_t> bytes_of(const QImage& image) {
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  std::vector<std::uint8_t> out;
  for (int y = 0; y < rgba.height(); ++y) {
    const auto* line = rgba.constScanLine(y);
    out.insert(out.end(), line, line + rgba.width() * 4);
  }
  return out;
}

class PlaneView : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    dir_ = fs::temp_directory_path() / ("qv-plane-view-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    record_workers();
    handles_.readout.reset();
    handles_.plane_view = std::make_shared<ViewModeController>(window_, context_, std::nullopt);
    install_plane_view(*context_.cells, handles_.plane_view);
    controller_ = handles_.plane_view;
    connect(plane_view_rows());
  }
  void TearDown() override {
    handles_.plane_view.reset();
    controller_.reset();
    fs::remove_all(dir_);
    HeadlessWindow::TearDown();
  }
  core::ImageDocument open_nifti(std::uint64_t w, std::uint64_t h, std::uint64_t z) {
    auto doc = ij::io::read_nifti(
        testing::write_nifti_volume(dir_ / ("v" + std::to_string(++files_) + ".nii"), w, h, z, voxel));
    EXPECT_TRUE(doc);
    open(*doc);
    return *doc;
  }
  // Runs the event loop until `done` holds (at most about 20 s).
  template <class F>
  bool wait_for(F done) {
    for (int i = 0; i < 4000; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (done()) return true;
      QThread::msleep(5);
    }
    return done();
  }
  bool final_result_shown() {
    return window_->plane_view_live() && window_->plane_view_status().contains(QStringLiteral("XY Original"));
  }

  fs::path dir_;
  int files_ = 0;
  std::shared_ptr<ViewModeController> controller_;
};

TEST_F(PlaneView, OrthogonalViewsShowEachSectionAtItsPhysicalAspect) {
  const core::ImageDocument doc = open_nifti(12, 10, 6);
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_NE(controller_->viewer(), nullptr);
  EXPECT_TRUE(window_->plane_viewer_active());
  EXPECT_FALSE(window_->plane_view_has_axis());
  EXPECT_EQ(window_->cross_x(), 7);
  EXPECT_EQ(window_->cross_y(), 6);
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); })) << window_->plane_view_status().toStdString();
  EXPECT_EQ(bytes_of(window_->plane_overlay_xy()), expected_pane(doc, core::SliceAxis::XY, 0));
  EXPECT_EQ(bytes_of(window_->plane_overlay_xz()), expected_pane(doc, core::SliceAxis::XZ, 5));
  EXPECT_EQ(bytes_of(window_->plane_overlay_yz()), expected_pane(doc, core::SliceAxis::YZ, 6));
  // Physical width over height: XY 6 mm / 5 mm, XZ 6 mm / 12 mm, YZ 5 mm / 12 mm.
  EXPECT_FLOAT_EQ(window_->plane_view_scale_xy(), 1.2F);
  EXPECT_FLOAT_EQ(window_->plane_view_scale_xz(), 0.5F);
  EXPECT_FLOAT_EQ(window_->plane_view_scale_yz(), float(5.0 / 12.0));
  EXPECT_TRUE(window_->plane_view_message().startsWith(QStringLiteral("XYZ spacing: 0.5 × 0.5 × 2 ")));
  EXPECT_EQ(window_->plane_view_status().toStdString(),
            "X 7 / 12   Y 6 / 10   Z 1 / 6 · Single channel · XY Original · XZ Original · YZ Original");
  EXPECT_FLOAT_EQ(window_->plane_view_value_1(), 6.5F / 12.0F);
}

TEST_F(PlaneView, DraggingTheCrosshairMovesTheOtherPanes) {
  const core::ImageDocument doc = open_nifti(12, 10, 6);
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); }));
  // The right edge of the XZ pane is the last column; its bottom the last slice.
  window_->plane_view_drag(1, 1.0F, 1.0F);
  EXPECT_EQ(window_->cross_x(), 12);
  EXPECT_EQ(window_->cross_z(), 6);
  EXPECT_EQ(window_->cross_y(), 6);
  ASSERT_TRUE(wait_for([&] { return final_result_shown() && window_->plane_view_shown_z() == 6; }));
  EXPECT_EQ(bytes_of(window_->plane_overlay_xy()), expected_pane(doc, core::SliceAxis::XY, 5));
  EXPECT_EQ(bytes_of(window_->plane_overlay_yz()), expected_pane(doc, core::SliceAxis::YZ, 11));
  EXPECT_EQ(bytes_of(window_->plane_overlay_xz()), expected_pane(doc, core::SliceAxis::XZ, 5));
  // The document follows the position the panes show.
  auto state = context_.state->lock();
  EXPECT_EQ(state->active_entry()->document.z, 5u);
}

// A view geometry the UI wrote wrong (sizes of zero or below, fractions outside 0 … 1 or not numbers) is
// read as the nearest usable one: the pane still shows its whole section.
TEST_F(PlaneView, PanesWithUnusableGeometriesStillShowTheirSections) {
  struct Case {
    PlaneViewGeometry in, out;
  };
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {{1, 0, -3, 0, 0, 1}, {1, 1, 1, 0, 0, 1}},
      {{nan, nan, inf, nan, -inf, nan}, {1, 1, 1, 0, 0, 1}},
      {{2, 300, 0.5F, -0.25F, 1.5F, 0.5F}, {1, 300, 1, 0, 1, 0.5F}},
      {{0.5F, 200, 100, 0.25F, 0.5F, 0.75F}, {0.5F, 200, 100, 0.25F, 0.5F, 0.75F}},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_view_geometry(c.in), c.out);

  const core::ImageDocument doc = open_nifti(12, 10, 6);
  window_->set_plane_view_geometry_xz(QList<qreal>{qQNaN(), 0, -1, qQNaN(), qQNaN(), qQNaN()});
  window_->set_plane_view_geometry_yz(QList<qreal>{1, 0, 0, 0, 0, 1});
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); }));
  EXPECT_EQ(bytes_of(window_->plane_overlay_xz()), expected_pane(doc, core::SliceAxis::XZ, 5));
  EXPECT_EQ(bytes_of(window_->plane_overlay_yz()), expected_pane(doc, core::SliceAxis::YZ, 6));
}

// The read-out over a pane answers at once from the samples the pane shows (this fixture has no read-out
// worker, so nothing could be read from the file for it): position and value of the point under the pointer.
TEST_F(PlaneView, PointerReadoutComesFromTheShownSections) {
  open_nifti(12, 10, 6);
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); }));
  struct Case {
    int view;
    float fx, fy;
    const char* text;
  };
  // The crosshair stands at column 6, row 5, slice 0; voxel (x, y, z) holds 3x + 40y + 700z.
  const Case cases[] = {
      {0, 2.5F / 12, 3.5F / 10, "x=2 y=3 z=0  value=126"},
      {1, 3.5F / 12, 2.5F / 6, "x=3 y=5 z=2  value=1609"},
      {2, 4.5F / 10, 1.5F / 6, "x=6 y=4 z=1  value=878"},
      {1, 0.9999F, 0.9999F, "x=11 y=5 z=5  value=3733"},
      {2, 0.5F, 1.0F, ""},
      {1, -0.01F, 0.5F, ""},
  };
  for (const Case& c : cases) {
    window_->set_pointer_readout(QStringLiteral("before"));
    window_->plane_view_pointer(c.view, c.fx, c.fy);
    EXPECT_EQ(window_->pointer_readout().toStdString(), c.text) << c.view << " " << c.fx << " " << c.fy;
  }

  // The resliced XZ view reads section pixels (x, z) at the crosshair's row.
  window_->set_view_mode(quint8(ui::ViewMode::Xz));
  ASSERT_TRUE(wait_for([&] { return window_->plane_view_live() && window_->resliced_view_active(); }));
  EXPECT_EQ(window_->volume_value_at(3.7F, 2.2F).toStdString(), "x=3 y=5 z=2  value=1609");
  EXPECT_EQ(window_->volume_value_at(11.99F, 5.5F).toStdString(), "x=11 y=5 z=5  value=3733");
  EXPECT_EQ(window_->volume_value_at(12.0F, 0), QString());
  EXPECT_EQ(window_->volume_value_at(0, 6.0F), QString());
  EXPECT_EQ(window_->volume_value_at(std::nanf(""), 1), QString());
  window_->set_view_mode(quint8(ui::ViewMode::Yz));
  ASSERT_TRUE(wait_for([&] {
    return window_->plane_view_live() && window_->resliced_axis() == 2 &&
           window_->volume_value_at(4.5F, 1.5F) == QStringLiteral("x=6 y=4 z=1  value=878");
  }));
}

TEST_F(PlaneView, TheThrottlePassesFewJobsAndTheLastOneIsShown) {
  open_nifti(16, 12, 40);
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); }));
  int installs = 0;
  QObject::connect(window_.get(), &ui::AppWindow::plane_overlay_xy_changed, window_.get(),
                   [&] { ++installs; });
  QElapsedTimer clock;
  clock.start();
  for (int k = 0; k < 100; ++k) window_->plane_view_drag(1, 0.5F, float(k) / 99.0F);
  const qint64 elapsed = clock.elapsed();
  EXPECT_EQ(window_->cross_z(), 40);
  ASSERT_TRUE(wait_for([&] { return final_result_shown() && window_->plane_view_shown_z() == 40; }));
  // One job at once and then at most one per 50 ms of dragging, each drawn XY first and then finally (two
  // installs); a stale result never reaches the window.
  EXPECT_LE(installs, 2 * (2 + int(elapsed / 50)));
  EXPECT_EQ(window_->plane_view_shown_z(), 40);
}

// Settling, as the plane view asks for it and as playback asks for it when it starts or stops: the
// crosshair and the position controls take what the panes show, not what was asked for since.
TEST_F(PlaneView, SettlingAdoptsThePositionsThePanesShow) {
  open_nifti(12, 10, 6);
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); }));
  for (void (ui::AppWindow::*settle)() :
       {&ui::AppWindow::settle_plane_views, &ui::AppWindow::adopt_plane_render}) {
    window_->set_cross_x(2);
    window_->set_cross_y(3);
    window_->set_cross_z(4);
    window_->set_plane_view_frame(2);
    (window_.get()->*settle)();
    EXPECT_EQ(window_->cross_x(), 7);
    EXPECT_EQ(window_->cross_y(), 6);
    EXPECT_EQ(window_->cross_z(), 1);
    EXPECT_EQ(window_->plane_view_channel(), 1);
    EXPECT_EQ(window_->plane_view_frame(), 1);
  }
}

TEST_F(PlaneView, ModesKeepOrReplaceTheViewerAndRememberTheCrosshair) {
  open(testing::logged_hyperstack(512, 300, 1, 4, 1, std::make_shared<testing::LoadLog>()));
  window_->set_view_mode(quint8(ui::ViewMode::Xz));
  PlaneViewerSession* resliced = controller_->viewer();
  ASSERT_NE(resliced, nullptr);
  EXPECT_TRUE(window_->resliced_view_active());
  EXPECT_EQ(window_->cross_x(), 257);
  EXPECT_EQ(window_->cross_y(), 151);
  EXPECT_EQ(window_->view_mode_label().toStdString(), "Y");
  EXPECT_EQ(window_->image_width(), 512);
  EXPECT_EQ(window_->image_height(), 4);
  EXPECT_EQ(window_->image_depth(), 300);
  // XZ to YZ keeps the viewer; XZ to the orthogonal views replaces it and keeps the crosshair.
  window_->set_view_mode(quint8(ui::ViewMode::Yz));
  EXPECT_EQ(controller_->viewer(), resliced);
  EXPECT_EQ(window_->plane_view_axis(), 2);
  window_->set_cross_x(20);
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_NE(controller_->viewer(), nullptr);
  EXPECT_EQ(plane_viewer_kind(*controller_->viewer()), PlaneViewerKind::Panel);
  EXPECT_EQ(window_->cross_x(), 20);
  EXPECT_TRUE(window_->plane_viewer_active());
  EXPECT_FALSE(window_->resliced_view_active());
  // Another tab and back: the orthogonal views return at the same crosshair.
  const auto active_identity = [&] {
    auto state = context_.state->lock();
    return state->active_entry()->identity;
  };
  const std::uint64_t first = active_identity();
  open(testing::logged_hyperstack(8, 8, 1, 1, 3, std::make_shared<testing::LoadLog>()));
  const std::uint64_t second = active_identity();
  window_->refresh_volume_view();
  EXPECT_EQ(controller_->viewer(), nullptr);
  EXPECT_FALSE(window_->plane_viewer_active());
  // A stack with one slice stays in XY; the memo it stored stays until it closes.
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  EXPECT_EQ(controller_->viewer(), nullptr);
  EXPECT_FALSE(window_->plane_viewer_active());
  EXPECT_TRUE(controller_->memo(second));
  const auto activate = [&](std::uint64_t index) {
    auto state = context_.state->lock();
    state->active_index = index;
  };
  activate(0);
  window_->refresh_volume_view();
  ASSERT_NE(controller_->viewer(), nullptr);
  EXPECT_TRUE(window_->plane_viewer_active());
  EXPECT_EQ(window_->cross_x(), 20);
  // XY forgets the memo.
  window_->set_view_mode(quint8(ui::ViewMode::Xy));
  EXPECT_EQ(controller_->viewer(), nullptr);
  EXPECT_FALSE(controller_->memo(first));
  // A closed document loses its memo at the next refresh.
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  activate(1);
  window_->refresh_volume_view();
  EXPECT_TRUE(controller_->memo(first));
  {
    auto state = context_.state->lock();
    state->documents.erase(state->documents.begin());
    state->active_index = 0;
  }
  window_->refresh_volume_view();
  EXPECT_FALSE(controller_->memo(first));
  // The single-slice document lost its memo when a viewer was replaced while it was active.
  EXPECT_FALSE(controller_->memo(second));
}

TEST_F(PlaneView, ThreeDModesNeedTheirHookAndDialogsBlockEverySwitch) {
  open(testing::logged_hyperstack(16, 12, 1, 4, 1, std::make_shared<testing::LoadLog>()));
  window_->set_view_mode(quint8(ui::ViewMode::Mip));
  EXPECT_EQ(window_->status_message(), volume_view_unavailable_text());
  std::vector<std::uint8_t> modes;
  context_.volume_view_mode = [&](ui::AppWindow&, std::uint8_t mode) { modes.push_back(mode); };
  handles_.plane_view = std::make_shared<ViewModeController>(window_, context_, std::nullopt);
  install_plane_view(*context_.cells, handles_.plane_view);
  controller_ = handles_.plane_view;
  connect(plane_view_rows());
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_NE(controller_->viewer(), nullptr);
  window_->set_view_mode(quint8(ui::ViewMode::Surface));
  EXPECT_EQ(modes, std::vector<std::uint8_t>{5});
  EXPECT_EQ(controller_->viewer(), nullptr);
  window_->set_volume_view_shown(true);
  window_->set_view_mode(quint8(ui::ViewMode::Xy));
  EXPECT_EQ(modes, (std::vector<std::uint8_t>{5, 0}));
  window_->set_volume_view_shown(false);
  window_->set_open_panel_visible(true);
  ASSERT_TRUE(window_->modal_open());
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  EXPECT_EQ(controller_->viewer(), nullptr);
}

TEST_F(PlaneView, SteppingAndSettingTheSliceStayInsideTheAxis) {
  open(testing::logged_hyperstack(16, 12, 1, 5, 1, std::make_shared<testing::LoadLog>()));
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  // In the orthogonal views stepping and setting change nothing.
  const int z = window_->cross_z();
  window_->plane_view_step(1);
  window_->plane_view_set_position(4);
  EXPECT_EQ(window_->cross_z(), z);
  window_->set_view_mode(quint8(ui::ViewMode::Xz));
  ASSERT_TRUE(window_->plane_view_has_axis());
  window_->plane_view_set_position(99);
  EXPECT_EQ(window_->cross_y(), 12);
  window_->plane_view_step(1);
  EXPECT_EQ(window_->cross_y(), 12);
  window_->plane_view_set_position(3);
  window_->plane_view_step(-5);
  EXPECT_EQ(window_->cross_y(), 1);
  window_->plane_view_set_plane(7);
  EXPECT_EQ(window_->plane_view_axis(), 2);
  window_->plane_view_set_plane(-1);
  EXPECT_EQ(window_->plane_view_axis(), 0);
}

// The whole road on screen: the window shown offscreen, the orthogonal views of a NIfTI volume, and each
// pane's centre pixel as the section's sample there through the LUT.
TEST_F(PlaneView, PanesOnScreenShowTheSectionsThroughTheLut) {
  const core::ImageDocument doc = open_nifti(40, 30, 20);
  QQuickWindow* quick = window_->window();
  ASSERT_NE(quick, nullptr);
  quick->resize(1100, 800);
  quick->show();
  window_->set_view_mode(quint8(ui::ViewMode::Orthogonal));
  ASSERT_TRUE(wait_for([&] { return final_result_shown(); }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const QImage shot = quick->grabWindow();
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QCoreApplication::applicationDirPath() +
                        QStringLiteral("/plane_viewer_orthogonal_nifti.png")));
  const struct {
    const char* pane;
    core::SliceAxis axis;
    std::uint64_t position;
  } panes[] = {{"xy_pane", core::SliceAxis::XY, 0},
               {"xz_pane", core::SliceAxis::XZ, 15},
               {"yz_pane", core::SliceAxis::YZ, 20}};
  for (const auto& p : panes) {
    QQuickItem* content =
        ui::testing::find_in(ui::testing::find_in(quick->contentItem(), QString::fromLatin1(p.pane)),
                             QStringLiteral("pane_content"));
    ASSERT_NE(content, nullptr) << p.pane;
    ASSERT_GT(content->width(), 10) << p.pane;
    const QPointF centre = content->mapToScene(QPointF(content->width() / 2, content->height() / 2));
    const qreal dpr = shot.devicePixelRatio();
    const QColor seen = shot.pixelColor(int(centre.x() * dpr), int(centre.y() * dpr));
    const std::vector<std::uint8_t> want = expected_pane(doc, p.axis, p.position);
    const auto& s = *doc.stack;
    const std::uint64_t w = p.axis == core::SliceAxis::YZ ? s.height() : s.width();
    const std::uint64_t h = p.axis == core::SliceAxis::XY ? s.height() : s.slices();
    // The centre falls on the corner of four samples; it shows one of them.
    bool found = false;
    for (std::uint64_t y : {h / 2 - 1, h / 2})
      for (std::uint64_t x : {w / 2 - 1, w / 2}) found |= want[(y * w + x) * 4] == seen.red();
    EXPECT_TRUE(found) << p.pane << " shows " << seen.red();
  }
  // The crosshair lines pass through the panes' crosshair point.
  EXPECT_FLOAT_EQ(window_->plane_view_value_3(), 0.5F / 20.0F);
}

TEST(PlaneViewMath, PositionFromFractionKeepsTheLastIndex) {
  struct Case {
    int n;
    float f;
    int want;
  } cases[] = {{512, 1.0F, 512},        {512, 0.9999F, 512}, {512, 0.5F, 257}, {512, 0.0F, 1},
               {512, std::nanf(""), 1}, {512, -3.0F, 1},     {512, 7.0F, 512}, {1, 0.5F, 1}};
  for (const Case& c : cases) EXPECT_EQ(position_from_fraction(c.n, c.f), c.want) << c.n << " " << c.f;
}

// "Plane View…" shows one whole XZ section in the panel, even when the XZ pane of the orthogonal views
// last showed a zoomed part of it; another tab and back brings the panel's plane back, not a resliced one.
TEST_F(PlaneView, PlaneViewShowsTheWholeSectionInThePanel) {
  const core::ImageDocument doc = open_nifti(200, 10, 6);
  window_->set_plane_view_geometry_xz(geometry_to_list({1, 300, 300, 0.25F, 0, 0.25F}));
  window_->show_xz_view();
  ASSERT_NE(controller_->viewer(), nullptr);
  EXPECT_EQ(plane_viewer_kind(*controller_->viewer()), PlaneViewerKind::Panel);
  EXPECT_TRUE(window_->plane_viewer_active());
  EXPECT_FALSE(window_->resliced_view_active());
  EXPECT_TRUE(window_->plane_view_has_axis());
  EXPECT_EQ(window_->plane_view_axis(), 1);
  EXPECT_EQ(window_->cross_y(), 6);
  ASSERT_TRUE(wait_for([&] {
    return window_->plane_view_live() && window_->plane_view_status().contains(QStringLiteral("XZ Original"));
  })) << window_->plane_view_status().toStdString();
  EXPECT_EQ(bytes_of(window_->plane_overlay_xz()), expected_pane(doc, core::SliceAxis::XZ, 5));
  EXPECT_TRUE(window_->plane_image_xy().isNull()) << "only the chosen plane is rendered";

  const auto activate = [&](std::uint64_t index) {
    auto state = context_.state->lock();
    state->active_index = index;
  };
  window_->set_cross_y(3);
  open(testing::logged_hyperstack(8, 8, 1, 1, 3, std::make_shared<testing::LoadLog>()));
  window_->refresh_volume_view();
  EXPECT_FALSE(window_->plane_viewer_active());
  activate(0);
  window_->refresh_volume_view();
  ASSERT_NE(controller_->viewer(), nullptr);
  EXPECT_TRUE(window_->plane_viewer_active());
  EXPECT_FALSE(window_->resliced_view_active());
  EXPECT_TRUE(window_->plane_view_has_axis());
  EXPECT_EQ(window_->plane_view_axis(), 1);
  EXPECT_EQ(window_->cross_y(), 3);
}

TEST(PlaneViewMath, SpacingSentences) {
  EXPECT_EQ(spacing_text(core::Calibration{"µm", 0.5, 0.5, 2}).text,
            "XYZ spacing: 0.5 × 0.5 × 2 µm · From image calibration");
  const std::string uncalibrated =
      "Uncalibrated: 1 × 1 × 1 voxel spacing · Set Image Properties for physical proportions";
  for (const core::Calibration& c :
       {core::Calibration{"pixel", 0.5, 0.5, 2}, core::Calibration{"mm", 0.5, 0.5, 0},
        core::Calibration{"mm", 0.5, 0.5, std::nan("")}, core::Calibration{"  ", 1, 1, 1}}) {
    const SampleSpacing s = spacing_text(c);
    EXPECT_EQ(s.text, uncalibrated) << c.unit;
    EXPECT_EQ(s.sz, 1.0);
  }
  EXPECT_EQ(spacing_text(std::nullopt).text, uncalibrated);
  // The throttle's preview copy comes four keys earlier, never below 0.
  PlaneViewJob job;
  job.key = 12;
  EXPECT_EQ(preview_copy(job).key, 8u);
  EXPECT_EQ(preview_copy(job).preview_flag, 1);
  job.key = 2;
  EXPECT_EQ(preview_copy(job).key, 0u);
}

// An 8-bit 48 × 32 × 16 stack: a gradient along x and z, with a bright block on row y 15 (x 10–13, z 4–6)
// and another on row y 5 (x 30–33, z 9–11), so an XZ section shows which row it cuts.
core::ImageDocument marked_volume() {
  constexpr std::uint64_t w = 48, h = 32, d = 16;
  std::vector<core::SharedPlane> planes;
  for (std::uint64_t z = 0; z < d; ++z) {
    std::vector<std::uint8_t> samples(w * h);
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        const bool first = y == 15 && x >= 10 && x <= 13 && z >= 4 && z <= 6;
        const bool second = y == 5 && x >= 30 && x <= 33 && z >= 9 && z <= 11;
        samples[y * w + x] = first || second ? 255 : std::uint8_t((x * 2 + z * 6) % 120);
      }
    planes.push_back(std::move(*core::PlaneBuffer::copy_of<std::uint8_t>(w, h, samples)).share());
  }
  auto document = core::ImageDocument::from_stack(
      std::move(*core::Hyperstack::from_slices(std::move(planes))), std::nullopt);
  document->name = "marked.tif";
  return std::move(*document);
}

// The plane viewer as a user reaches it in the whole window: the command finder's "Plane View…" and the
// View menu, by clicks and keys.
class PlaneViewRoads : public testing::LiveWindow {
 protected:
  void open_volume() {
    add(marked_volume());
    ASSERT_TRUE(wait_for(
        [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
    settle();
  }
  void key(int k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window().window(), Qt::Key(k), modifiers);
    settle();
  }
  // Ctrl+Shift+P, the query typed, Return.
  void find_command(const char* query) {
    key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(window().command_palette_visible());
    for (const char* c = query; *c; ++c) QTest::keyClick(window().window(), *c);
    settle();
    key(Qt::Key_Return);
    ASSERT_FALSE(window().command_palette_visible());
  }
  QQuickItem* shown(const char* name) {
    return shown_item(window().window()->contentItem(),
                      [&](QQuickItem* i) { return i->objectName() == QLatin1String(name); });
  }
  // The panel in single-plane mode with `label` ("XZ") chosen, its picture in, as the user sees it.
  bool single_plane_shown(const char* label) {
    QQuickItem* tab = shown((std::string("plane_label_") + label).c_str());
    return window().plane_viewer_active() && window().plane_view_live() && shown("single_pane") &&
           !shown("orthogonal_views_loader") && tab && tab->property("selected").toBool();
  }
  // Whether the XZ section in the single view has the bright block at x 10–13, z 4–6 (row y 15) and the one
  // at x 30–33, z 9–11 (row y 5): its picture sampled at the blocks' centres.
  std::pair<bool, bool> blocks_in_xz() {
    const QImage image = window().plane_overlay_xz();
    if (image.isNull()) return {false, false};
    const auto bright = [&](double x, double z) {
      return qGray(image.pixel(int(x / 48 * image.width()), int(z / 16 * image.height()))) > 200;
    };
    return {bright(12, 5.5), bright(32, 10.5)};
  }
  int number_field() {
    QQuickItem* field = shown("plane_number_field");
    return field ? field->property("value").toInt() : -1;
  }
  QString axis_label() {
    QQuickItem* label = shown("plane_axis_label");
    return label ? label->property("text").toString() : QString();
  }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(window().window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    settle();
  }
  // Types `number` into the playback row's number field and accepts it.
  void enter_plane_number(const char* number) {
    QQuickItem* field = shown("plane_number_field");
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(window().window(), Qt::LeftButton, {},
                      field->mapToScene(QPointF(field->width() / 3, field->height() / 2)).toPoint());
    key(Qt::Key_A, Qt::ControlModifier);
    for (const char* c = number; *c; ++c) QTest::keyClick(window().window(), *c);
    key(Qt::Key_Return);
  }
  std::uint64_t document_z() {
    auto state = context().state->lock();
    return state->active_entry()->document.z;
  }
  // Moves the pointer (without a button) over pixel (x, y) of the image the canvas shows now, by way of a
  // neighbouring pixel so that the canvas sees a move even when the pointer already was there.
  void hover_pixel(int x, int y) {
    QQuickItem* box = shown("image_box");
    ASSERT_NE(box, nullptr);
    const double zoom = window().canvas_zoom(), rows = zoom * window().alternate_view_zoom();
    const auto at = [&](double px, double py) {
      return box->mapToScene(QPointF((px + 0.5) * zoom, (py + 0.5) * rows)).toPoint();
    };
    QTest::mouseMove(window().window(), at(x + 1, y));
    settle();
    QTest::mouseMove(window().window(), at(x, y));
    settle();
  }
  // The status line's read-out, as the user reads it.
  QString status_readout() {
    QQuickItem* text = shown("readout_text");
    return text ? text->property("text").toString() : QStringLiteral("<no read-out>");
  }
  // Every value `read` gives after each change signal `changed` of the window, from now on.
  template <class Signal, class Read>
  std::shared_ptr<std::vector<int>> record(Signal changed, Read read) {
    auto values = std::make_shared<std::vector<int>>();
    QObject::connect(&window(), changed, &window(),
                     [this, values, read] { values->push_back((window().*read)()); });
    return values;
  }
};

// "Plane View…" from the command finder on the XY view shows the plane viewer panel in single-plane mode
// with XZ chosen, at the crosshair a new viewer starts from: the centre row (y 17 of 32) and the document's
// plane (z 4 after three Right keys). The XZ section of that row is the one drawn; the Tool tab reads
// "Plane view". Its picture is kept in the build tree.
TEST_F(PlaneViewRoads, PlaneViewFromTheFinderShowsOnePlaneInThePanel) {
  open_volume();
  QTest::mouseClick(window().window(), Qt::LeftButton, {},
                    shown("canvas_pointer_area")->mapToScene(QPointF(5, 5)).toPoint());
  for (int i = 0; i < 3; ++i) key(Qt::Key_Right);
  find_command("plane view");
  ASSERT_TRUE(wait_for([&] { return single_plane_shown("XZ"); }, 10000))
      << "panel " << window().plane_viewer_active() << ", resliced " << window().resliced_view_active();
  EXPECT_FALSE(window().resliced_view_active());
  EXPECT_EQ(window().plane_view_axis(), 1);
  EXPECT_EQ(window().cross_y(), 17);
  EXPECT_EQ(window().cross_z(), 4);
  EXPECT_EQ(axis_label(), QStringLiteral("Y plane"));
  EXPECT_EQ(number_field(), window().cross_y());
  EXPECT_EQ(shown("single_pane")->property("title").toString(), QStringLiteral("XZ · X →  Z ↓"));
  QQuickItem* title = shown("view_mode_hint_title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Plane view"));

  // Row 17 carries neither block; the number field moves the section to row 16, which has the first.
  EXPECT_EQ(blocks_in_xz(), std::make_pair(false, false));
  QQuickItem* field = shown("plane_number_field");
  QTest::mouseClick(window().window(), Qt::LeftButton, {},
                    field->mapToScene(QPointF(field->width() / 3, field->height() / 2)).toPoint());
  key(Qt::Key_A, Qt::ControlModifier);
  for (const char* c = "16"; *c; ++c) QTest::keyClick(window().window(), *c);
  key(Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return window().cross_y() == 16 && blocks_in_xz().first; }, 10000))
      << window().cross_y();
  EXPECT_FALSE(blocks_in_xz().second);
  EXPECT_EQ(number_field(), 16);
  settle();
  const QImage picture = grab();
  EXPECT_TRUE(picture.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/plane_viewer_single_plane.png")));

  // The YZ tab re-labels the row by X; Escape returns to XY.
  QTest::mouseClick(window().window(), Qt::LeftButton, {},
                    shown("plane_label_YZ")->mapToScene(QPointF(25, 15)).toPoint());
  ASSERT_TRUE(wait_for([&] { return single_plane_shown("YZ"); }, 10000));
  EXPECT_EQ(axis_label(), QStringLiteral("X plane"));
  EXPECT_EQ(number_field(), window().cross_x());
  key(Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return !window().plane_viewer_active() && !window().resliced_view_active(); }));
}

// From the resliced XZ view of the View menu, stepped to row y 6 by the Left key, "Plane View…" opens the
// panel's XZ plane at that row (the block of row y 5 shows), not at the centre; the menu's Orthogonal then
// shows the three views at the same crosshair, and the menu's XZ the resliced canvas again.
TEST_F(PlaneViewRoads, PlaneViewOpensAtTheCrosshairOfTheViewItLeaves) {
  open_volume();
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.xz")));
  ASSERT_TRUE(wait_for([&] { return window().resliced_view_active(); }, 10000));
  QTest::mouseClick(window().window(), Qt::LeftButton, {},
                    shown("canvas_pointer_area")->mapToScene(QPointF(5, 5)).toPoint());
  for (int i = 0; i < 11; ++i) key(Qt::Key_Left);
  ASSERT_TRUE(wait_for([&] { return window().cross_y() == 6; }, 10000)) << window().cross_y();
  find_command("plane view");
  ASSERT_TRUE(wait_for([&] { return single_plane_shown("XZ") && blocks_in_xz().second; }, 10000))
      << "panel " << window().plane_viewer_active() << ", y " << window().cross_y();
  EXPECT_EQ(window().cross_y(), 6);
  EXPECT_EQ(number_field(), 6);
  EXPECT_FALSE(blocks_in_xz().first);

  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.orthogonal")));
  ASSERT_TRUE(wait_for([&] { return shown("orthogonal_views_loader") && !shown("single_pane"); }, 10000));
  EXPECT_FALSE(window().plane_view_has_axis());
  EXPECT_EQ(window().cross_y(), 6);
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.xz")));
  ASSERT_TRUE(wait_for([&] { return window().resliced_view_active() && !window().plane_viewer_active(); }));
  EXPECT_EQ(window().cross_y(), 6);
}

// The play button of the panel's single XZ plane steps the plane along Y, one drawn row after another and
// from the last row back to the first, while the document stays on its slice; the number field and the
// slider follow. Choosing the YZ tab ends it (another plane is shown); the YZ plane then plays along X,
// and its button stops it where it is.
TEST_F(PlaneViewRoads, PlayingTheSinglePlaneStepsAlongItsAxis) {
  open_volume();
  QTest::mouseClick(window().window(), Qt::LeftButton, {},
                    shown("canvas_pointer_area")->mapToScene(QPointF(5, 5)).toPoint());
  for (int i = 0; i < 3; ++i) key(Qt::Key_Right);
  find_command("plane view");
  ASSERT_TRUE(wait_for([&] { return single_plane_shown("XZ"); }, 10000));
  enter_plane_number("30");
  ASSERT_TRUE(wait_for([&] { return window().plane_view_shown_y() == 30 && window().plane_view_live(); }));
  ASSERT_EQ(document_z(), 3u);

  const auto rows = record(&ui::AppWindow::plane_view_shown_y_changed, &ui::AppWindow::plane_view_shown_y);
  click(shown("plane_play_button"));
  ASSERT_TRUE(window().playing());
  EXPECT_EQ(shown("plane_play_button")->property("text").toString(), QStringLiteral("■"));
  ASSERT_TRUE(wait_for([&] { return rows->size() >= 5; })) << rows->size();
  EXPECT_EQ(std::vector<int>(rows->begin(), rows->begin() + 5), (std::vector<int>{31, 32, 1, 2, 3}));
  EXPECT_TRUE(window().playing());
  EXPECT_EQ(window().plane_view_axis(), 1);
  EXPECT_EQ(window().cross_z(), 4);
  EXPECT_EQ(document_z(), 3u) << "the document's slice stays";
  EXPECT_TRUE(wait_for([&] {
    QQuickItem* slider = shown("plane_slider");
    return number_field() == window().cross_y() && slider &&
           slider->property("value").toDouble() == double(window().cross_y());
  })) << "number field "
      << number_field() << ", crosshair y " << window().cross_y();

  // Another plane ends playback.
  click(shown("plane_label_YZ"));
  ASSERT_TRUE(wait_for([&] { return single_plane_shown("YZ") && !window().playing(); }, 10000))
      << "playing " << window().playing();
  ASSERT_TRUE(wait_for([&] { return window().plane_view_live(); }));
  const int row = window().cross_y();
  const int column = window().plane_view_shown_x();
  const auto columns = record(&ui::AppWindow::plane_view_shown_x_changed, &ui::AppWindow::plane_view_shown_x);
  click(shown("plane_play_button"));
  ASSERT_TRUE(wait_for([&] { return columns->size() >= 3; })) << columns->size();
  EXPECT_EQ(std::vector<int>(columns->begin(), columns->begin() + 3),
            (std::vector<int>{column + 1, column + 2, column + 3}));
  EXPECT_EQ(window().cross_y(), row);
  EXPECT_EQ(document_z(), 3u);
  auto statuses = std::make_shared<std::vector<QString>>();
  QObject::connect(&window(), &ui::AppWindow::plane_view_status_changed, &window(),
                   [&, statuses] { statuses->push_back(window().plane_view_status()); });
  click(shown("plane_play_button"));
  EXPECT_FALSE(window().playing());
  EXPECT_EQ(shown("plane_play_button")->property("text").toString(), QStringLiteral("▶"));
  // Stopped where it was: the plane is asked for and drawn once more (at the level chosen outside
  // playback), and it moves no further.
  const int stopped_at = window().cross_x();
  ASSERT_TRUE(wait_for([&] {
    const auto asked = std::find(statuses->begin(), statuses->end(), QStringLiteral("Updating plane…"));
    return asked != statuses->end() && std::any_of(asked, statuses->end(), [](const QString& text) {
             return text.startsWith(QStringLiteral("X "));
           });
  }));
  settle();
  EXPECT_EQ(window().cross_x(), stopped_at);
  EXPECT_EQ(window().plane_view_shown_x(), stopped_at);
  EXPECT_FALSE(window().playing());
}

// The resliced YZ view of the View menu plays by the Z row's play button along X: the section moves one
// column after another, the row's slider with it, the document's slice stays; Escape ends playback and
// returns to the XY plane, which is drawn again.
TEST_F(PlaneViewRoads, PlayingTheReslicedViewStepsAlongItsAxisUntilEscape) {
  open_volume();
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.yz")));
  ASSERT_TRUE(wait_for(
      [&] {
        return window().resliced_view_active() && window().plane_view_axis() == 2 &&
               window().plane_view_live();
      },
      10000));
  ASSERT_EQ(window().cross_x(), 25);
  const auto columns = record(&ui::AppWindow::plane_view_shown_x_changed, &ui::AppWindow::plane_view_shown_x);
  click(shown("z_play_button"));
  ASSERT_TRUE(window().playing()) << window().view_detail_label().toStdString();
  ASSERT_TRUE(wait_for([&] { return columns->size() >= 3; })) << columns->size();
  EXPECT_EQ(std::vector<int>(columns->begin(), columns->begin() + 3), (std::vector<int>{26, 27, 28}));
  EXPECT_EQ(document_z(), 0u);
  EXPECT_EQ(window().cross_z(), 1);
  EXPECT_EQ(window().view_mode_label(), QStringLiteral("X"));
  EXPECT_TRUE(wait_for([&] {
    QQuickItem* slider = shown("z_slider");
    return slider && slider->property("value").toInt() == window().plane_view_shown_x() - 1;
  })) << "the Z row's slider follows the plane";

  key(Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] {
    return !window().playing() && !window().resliced_view_active() && window().has_image();
  })) << "playing "
      << window().playing() << ", resliced " << window().resliced_view_active();
  EXPECT_EQ(window().image_height(), 32);
  EXPECT_EQ(document_z(), 0u);
  EXPECT_FALSE(window().view_detail_label().startsWith(QStringLiteral("Play stopped")));
}

// The pointer over the canvas reads what the canvas shows: in the XY plane the plane's pixel; in the resliced
// XZ view (crosshair row y 16) the volume's sample at that section pixel, with its z; in the 3-D view
// nothing; and back in XY the plane's pixel again. Samples are (2x + 6z) mod 120.
TEST_F(PlaneViewRoads, TheStatusLineReadsWhatThePointerIsOverInEachView) {
  open_volume();
  hover_pixel(20, 10);
  EXPECT_TRUE(wait_for([&] { return status_readout() == QStringLiteral("x=20 y=10  value=40"); }, 5000))
      << status_readout().toStdString();

  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.xz")));
  ASSERT_TRUE(wait_for([&] { return window().resliced_view_active() && window().plane_view_live(); }, 10000));
  ASSERT_EQ(window().image_height(), 16) << "the canvas shows the section, x by z";
  ASSERT_EQ(window().cross_y(), 17);
  hover_pixel(20, 7);
  EXPECT_TRUE(wait_for([&] { return status_readout() == QStringLiteral("x=20 y=16 z=7  value=82"); }, 5000))
      << status_readout().toStdString();
  hover_pixel(11, 5);
  EXPECT_TRUE(wait_for([&] { return status_readout() == QStringLiteral("x=11 y=16 z=5  value=52"); }, 5000))
      << status_readout().toStdString();

  // The 3-D view redraws its frame and empties the read-out on each tick: every text the pointer raised
  // there is kept, so that even a read-out shown for a moment is seen.
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.mip")));
  ASSERT_TRUE(wait_for([&] { return window().volume_view_shown(); }, 10000));
  auto texts = std::make_shared<std::vector<QString>>();
  const QMetaObject::Connection kept =
      QObject::connect(&window(), &ui::AppWindow::pointer_readout_changed, &window(), [&, texts] {
        if (!window().pointer_readout().isEmpty()) texts->push_back(window().pointer_readout());
      });
  hover_pixel(20, 10);
  hover_pixel(25, 12);
  QObject::disconnect(kept);
  ASSERT_TRUE(window().canvas_hovered());
  EXPECT_TRUE(texts->empty()) << texts->front().toStdString();
  EXPECT_EQ(status_readout(), QString());

  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.xy")));
  ASSERT_TRUE(wait_for(
      [&] {
        return !window().volume_view_shown() && !window().resliced_view_active() && window().has_image() &&
               window().image_height() == 32;
      },
      10000));
  hover_pixel(30, 5);
  EXPECT_TRUE(wait_for([&] { return status_readout() == QStringLiteral("x=30 y=5  value=60"); }, 5000))
      << status_readout().toStdString();
}

// The pointer that crosses from the XY view straight into the XZ view, in one move, reads the XZ view's
// pixel: the XY view learns that the pointer left only after the XZ view has reported it.
TEST_F(PlaneViewRoads, ThePointerReadsTheViewItCrossedInto) {
  open_volume();
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.orthogonal")));
  ASSERT_TRUE(
      wait_for([&] { return shown("orthogonal_views_loader") && window().plane_view_live(); }, 10000));
  settle();
  const auto centre_of_pane = [&](const char* name) {
    QQuickItem* pane = shown(name);
    QQuickItem* touch =
        pane ? shown_item(pane, [](QQuickItem* i) { return i->objectName() == QLatin1String("pane_touch"); })
             : nullptr;
    EXPECT_NE(touch, nullptr) << name;
    return touch ? touch->mapToScene(QPointF(touch->width() / 2, touch->height() / 2)).toPoint() : QPoint();
  };
  const QPoint xy = centre_of_pane("xy_pane"), xz = centre_of_pane("xz_pane");
  QTest::mouseMove(window().window(), xy + QPoint(1, 0));
  settle();
  QTest::mouseMove(window().window(), xy);
  ASSERT_TRUE(wait_for([&] { return status_readout().contains(QStringLiteral("value=")); }, 5000))
      << status_readout().toStdString();
  const QString over_xy = status_readout();
  QTest::mouseMove(window().window(), xz);
  settle();
  EXPECT_TRUE(wait_for(
      [&] { return status_readout().contains(QStringLiteral("value=")) && status_readout() != over_xy; },
      5000))
      << "over the XZ view the status line reads \"" << status_readout().toStdString() << "\"";
  EXPECT_TRUE(window().plane_pointer_active());
  EXPECT_EQ(window().plane_pointer_view(), 1);
}

// The 3-D view shows the time row of a time series, whose play button does nothing there: it looks as
// disabled as it is, and looks enabled again back in XY. Read from the window's picture: the darkest
// pixel of the button's glyph.
TEST_F(PlaneViewRoads, ThePlayButtonLooksDisabledInThe3DView) {
  std::vector<core::PlaneSlot> slots;
  for (int i = 0; i < 12; ++i)
    slots.push_back(core::PlaneSlot::memory(
        std::move(*core::PlaneBuffer::copy_of<std::uint8_t>(16, 16, std::vector<std::uint8_t>(256, 40)))
            .share()));
  auto document = core::ImageDocument::from_stack(
      *core::Hyperstack::create(std::move(slots), {16, 16, 1, 4, 3}, core::PixelType::U8), std::nullopt);
  add(std::move(*document));
  ASSERT_TRUE(wait_for(
      [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
  const auto glyph_darkness = [&] {
    settle();
    QQuickItem* button = shown("time_play_button");
    if (!button) return -1;
    const QImage picture = grab();
    const qreal scale = picture.devicePixelRatio();
    const QRectF box = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    int darkest = 255;
    for (int y = int(box.top() * scale); y < int(box.bottom() * scale); ++y)
      for (int x = int(box.left() * scale); x < int(box.right() * scale); ++x)
        darkest = std::min(darkest, qGray(picture.pixel(x, y)));
    return darkest;
  };
  const int enabled = glyph_darkness();
  ASSERT_GE(enabled, 0) << "no play button in XY";
  ASSERT_LT(enabled, 80) << "the enabled glyph is dark";
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.mip")));
  ASSERT_TRUE(wait_for([&] { return window().volume_view_shown(); }));
  QQuickItem* button = shown("time_play_button");
  ASSERT_NE(button, nullptr);
  ASSERT_FALSE(button->isEnabled());
  EXPECT_GT(glyph_darkness(), enabled + 60) << "the disabled button looks like the enabled one";
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.xy")));
  ASSERT_TRUE(wait_for([&] { return !window().volume_view_shown(); }));
  EXPECT_EQ(glyph_darkness(), enabled);
}

// Side by side, playback does not run: the Z row's play button is disabled there, so a click plays nothing;
// back in the single image it plays the slices again.
TEST_F(PlaneViewRoads, ThePlayButtonIsDisabledSideBySide) {
  open_volume();
  add(marked_volume());
  ASSERT_TRUE(wait_for([&] { return window().tab_titles().size() == 2; }));
  ASSERT_TRUE(choose_from_menu(QStringLiteral("view.side_by_side")));
  ASSERT_TRUE(wait_for([&] { return window().multi_image_active(); }));
  settle();
  QQuickItem* button = shown("z_play_button");
  ASSERT_NE(button, nullptr) << "the Z row is shown side by side";
  EXPECT_FALSE(button->isEnabled());
  click(button);
  settle();
  EXPECT_FALSE(window().playing());
  ASSERT_TRUE(choose_from_menu(QStringLiteral("view.single")));
  ASSERT_TRUE(wait_for([&] { return !window().multi_image_active(); }));
  settle();
  button = shown("z_play_button");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isEnabled());
  click(button);
  EXPECT_TRUE(wait_for([&] { return window().playing(); }));
  click(button);
  EXPECT_TRUE(wait_for([&] { return !window().playing(); }));
}

// The orthogonal views' play button plays the document's slices; after each plane is shown, the Z number
// field under the views and the status line name the same plane, and the views show it once drawn. The
// checks run once the event that showed the plane is handled.
TEST_F(PlaneViewRoads, PlayingTheOrthogonalViewsKeepsTheZFieldWithTheStatusLine) {
  open_volume();
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.view.orthogonal")));
  ASSERT_TRUE(
      wait_for([&] { return shown("orthogonal_views_loader") && window().plane_view_live(); }, 10000));
  settle();
  const auto field = [&] {
    QQuickItem* f = shown("position_field_Z");
    return f ? f->property("value").toInt() : -1;
  };
  // The plane the status line names: "… · z 5/16 · …".
  const auto status_z = [&] {
    const QString text = window().status_message();
    const qsizetype at = text.indexOf(QStringLiteral(" · z "));
    return at < 0 ? -1 : text.mid(at + 5).section(QLatin1Char('/'), 0, 0).toInt();
  };
  struct Seen {
    const char* after;
    int status, field, drawn;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  const auto note = [&, seen](const char* after) {
    seen->push_back({after, status_z(), field(), window().plane_view_shown_z()});
  };
  const QMetaObject::Connection statuses = QObject::connect(
      &window(), &ui::AppWindow::status_message_changed, &window(), [note] { note("status line"); },
      Qt::QueuedConnection);
  const QMetaObject::Connection panes = QObject::connect(
      &window(), &ui::AppWindow::plane_view_shown_z_changed, &window(), [note] { note("views"); },
      Qt::QueuedConnection);
  click(shown("position_play_button"));
  ASSERT_TRUE(window().playing());
  ASSERT_TRUE(wait_for([&] { return window().plane_view_shown_z() >= 10; })) << window().plane_view_shown_z();
  QObject::disconnect(statuses);
  QObject::disconnect(panes);
  click(shown("position_play_button"));
  EXPECT_FALSE(window().playing());

  int planes = 0;
  for (const Seen& s : *seen) {
    if (s.status < 2) continue;  // before the first step
    ++planes;
    EXPECT_EQ(s.field, s.status) << "after the " << s.after << " showed z " << s.status;
    if (std::string_view(s.after) == "views") {
      EXPECT_EQ(s.drawn, s.status) << "the views drew z " << s.drawn;
    }
  }
  EXPECT_GE(planes, 8);
}

}  // namespace
}  // namespace app
