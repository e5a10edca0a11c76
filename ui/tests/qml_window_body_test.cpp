// The window body offscreen with an image open: the regions' geometry at three window sizes, the
// conditional parts and their conditions, the status line's texts, the controls' callbacks, and
// screenshots of the window and of each of its parts.
#include <gtest/gtest.h>

#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/style/app_icon.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

// Longer than the docked panels' 160 ms slide.
constexpr int slide_ms = 260;

// Red grows with x and green with y while blue stays at 160, so a flipped or shifted picture can
// be seen in the screenshots. Division by the size keeps values below 255: at width 64 the last
// column has 63 * 255 / 64 = 251.
QImage gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGBA8888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixelColor(x, y, QColor(x * 255 / width, y * 255 / height, 160));
  return image;
}

// A 64 × 48 hyperstack of 3 channels, 5 slices and 4 frames, shown at slice 3, frame 2.
void open_hyperstack(AppWindow& w) {
  // Writes the properties directly, as the application would after opening a file. The inspector
  // is made available here too, which the geometry and the zoom text in the tests below depend on.
  w.set_window_title(QStringLiteral("embryo.tif"));
  w.set_tab_titles({QStringLiteral("embryo.tif")});
  w.set_inspector_available(true);
  w.set_image_width(64);
  w.set_image_height(48);
  w.set_channel_count(3);
  w.set_channel_choices(
      {QStringLiteral("Channel 1"), QStringLiteral("Channel 2"), QStringLiteral("Channel 3")});
  // One entry for each channel; the number of toggles follows this list, so a test that changes
  // the channel count has to change it as well.
  w.set_channel_shown({true, false, true});
  w.set_channel_visibility({true, false, true});
  w.set_channel_index(0);
  w.set_image_depth(5);
  // Indices count from 0 and labels from 1: index 2 of 5 slices reads "z 3/5", and frame index 1
  // of 4 reads "t 2/4".
  w.set_z_index(2);
  w.set_time_frame_count(4);
  w.set_t_index(1);
  w.set_frame_image(gradient(64, 48));
  // The extent equals the image size, so the frame covers the whole image and its rectangle has to
  // coincide with the image box.
  w.set_frame_extent_x(64);
  w.set_frame_extent_y(48);
  w.set_status_message(QStringLiteral("Opened embryo.tif"));
  w.set_pointer_readout(QStringLiteral("x=12, y=30, value=117"));
}

// Waits until the dock named `dock` has slid to `target` (1 in view, 0 out), however slowly a busy machine
// runs its animation, then lets the layout settle.
void settle_slide(const Shown& s, const char* dock, double target) {
  // Polls while events run, for at most 10 seconds. The exact comparison holds only once the
  // animation has reached its end value, so a dock still moving is not taken for settled. A
  // timeout is recorded and the test goes on.
  EXPECT_TRUE(QTest::qWaitFor([&] { return s.prop(dock, "slide").toDouble() == target; }, 10000)) << dock;
  s.settle();
}

// Stricter than find(), which also returns items that are in the tree but hidden.
bool exists(const Shown& s, const char* name) {
  QQuickItem* item = s.find(name);
  return item && item->isVisible();
}

TEST(QmlWindowBody, AWindowJustBuiltShowsItsInitialState) {
  Shown s({1250, 780});
  ASSERT_TRUE(s.root);
  // Both docks have to be at rest before the rectangles below are read, otherwise they would be
  // measured in mid-slide.
  settle_slide(s, "inspector_dock", 1);
  settle_slide(s, "results_panel", 0);
  EXPECT_EQ(s.app->window()->title(), QStringLiteral("Quellvistar"));
  EXPECT_EQ(s.app->window()->width(), 1250);
  EXPECT_EQ(s.app->window()->height(), 780);
  EXPECT_EQ(s.app->window()->minimumSize(), QSize(800, 600));
  // The program's own icon: 256 × 256 with transparent corners.
  const QImage icon = app_icon_image();
  // Has to hold before the pixel reads below, which use coordinates up to 128.
  ASSERT_EQ(icon.size(), QSize(256, 256));
  EXPECT_TRUE(icon.hasAlphaChannel());
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(icon.pixel(128, 128)), 255);
  EXPECT_FALSE(s.app->window()->icon().isNull());
  // The tab row holds only the window's own buttons; no dimension row; zoom 1.
  EXPECT_EQ(s.scene_rect("tab_row").height(), 40);
  EXPECT_TRUE(exists(s, "button_cluster"));
  // With no image there is no dimension to step through, so the rows stay in the tree but hidden.
  for (const char* row : {"channel_row", "z_row", "time_row"}) EXPECT_FALSE(s.item(row)->isVisible()) << row;
  EXPECT_EQ(s.app->canvas_zoom(), 1.0f);
  EXPECT_EQ(s.item("status_text")->property("text").toString(), QString());
  // The inspector is slid in but hidden until a document can be shown; the results are slid out.
  EXPECT_EQ(s.scene_rect("inspector_dock"), QRectF(1250 - 300, 28 + 40, 300, 780 - 28 - 40 - 26));
  // Slide and visibility are separate: the dock already sits at its final place with slide 1, and
  // only set_inspector_available below makes it visible.
  EXPECT_FALSE(s.item("inspector_dock")->isVisible());
  EXPECT_FALSE(s.item("results_panel")->isVisible());
  // Slid out, the panel starts where the 26 px status bar does, so none of it lies over the
  // content.
  EXPECT_EQ(s.scene_rect("results_panel").top(), 780 - 26);
  s.app->set_inspector_available(true);
  s.settle();
  EXPECT_TRUE(s.item("inspector_dock")->isVisible());
  // Hidden, the inspector slides out past the right edge.
  s.app->set_inspector_visible(false);
  settle_slide(s, "inspector_dock", 0);
  // The left edge equals the window width, which puts the whole dock outside.
  EXPECT_EQ(s.scene_rect("inspector_dock").left(), 1250);
  EXPECT_FALSE(s.item("inspector_dock")->isVisible());
  s.screenshot("main_window_initial.png");
}

TEST(QmlWindowBody, RegionsFollowTheLayoutFormulasAtThreeWindowSizes) {
  for (const QSize size : {QSize(1250, 780), QSize(900, 560), QSize(800, 600)}) {
    // Adds the window size to each failure message, since the same checks run three times.
    SCOPED_TRACE(::testing::PrintToString(size.width()) + "x" + ::testing::PrintToString(size.height()));
    Shown s(size);
    ASSERT_TRUE(s.root);
    open_hyperstack(*s.app);
    // The results panel starts slid out, so it is opened here to have both docks take their share
    // of the content area.
    s.app->set_results_visible(true);
    settle_slide(s, "results_panel", 1);
    settle_slide(s, "inspector_dock", 1);
    // 48 px at the left stay outside every region measured here, so the regions start at x = 48
    // and share the width main_w.
    const double W = size.width(), H = size.height(), main_w = W - 48;
    // What is left between the tab row and the rows below: at 1250 × 780 that is 780 - 70 - 44 -
    // 36 - 36 - 26 = 568. The tab row is 42 high here, against 40 in a window without tabs.
    const double content_top = 28 + 42, content_h = H - content_top - 44 - 36 - 36 - 26;
    EXPECT_EQ(s.scene_rect("tab_row"), QRectF(48, 28, main_w, 42));
    EXPECT_EQ(s.scene_rect("content_area"), QRectF(48, content_top, main_w, content_h));
    EXPECT_EQ(s.scene_rect("channel_row"), QRectF(48, content_top + content_h, main_w, 44));
    EXPECT_EQ(s.scene_rect("z_row"), QRectF(48, content_top + content_h + 44, main_w, 36));
    EXPECT_EQ(s.scene_rect("time_row"), QRectF(48, content_top + content_h + 80, main_w, 36));
    EXPECT_EQ(s.scene_rect("status_bar"), QRectF(48, H - 26, main_w, 26));

    // The cluster: 8 + six 34 px buttons 4 px apart (after the empty cell) + 8, at the right end.
    const QRectF cluster = s.scene_rect("button_cluster");
    // Six gaps for six buttons, because the empty first cell is followed by a gap too: 8 + 24 +
    // 204 + 8 = 244.
    EXPECT_EQ(cluster.width(), 8 + 4 * 6 + 34 * 6 + 8);
    EXPECT_EQ(cluster.right(), W);
    EXPECT_EQ(cluster.height(), 40);
    EXPECT_EQ(s.scene_rect("inspector_toggle_button"), QRectF(W - 8 - 34, cluster.top() + 4, 34, 32));
    // Counted from the right: the margin, six buttons and the five gaps between them. At a width
    // of 1250 that is 1018, which is also the cluster's left edge of 1006 plus 8 and the gap after
    // the empty cell.
    EXPECT_EQ(s.scene_rect("tile_overview_button").left(), W - 8 - 6 * 34 - 5 * 4);

    // The docked panels: the inspector 300 px at the right, the results 220 px below, left of it.
    EXPECT_EQ(s.scene_rect("inspector_dock"), QRectF(W - 300, content_top, 300, content_h));
    // The docks lie over the content area and do not shrink it; content_area keeps its full size
    // above, while overlay_layer is the part they leave free.
    EXPECT_EQ(s.scene_rect("results_panel"), QRectF(48, content_top + content_h - 220, main_w - 300, 220));
    EXPECT_EQ(s.scene_rect("overlay_layer"), QRectF(48, content_top, main_w - 300, content_h - 220));

    // Fitting fills the free part less a 24 px margin, and the box is centred in it.
    s.app->fit_image_to_view();
    s.settle();
    const double visible_w = main_w - 300, visible_h = content_h - 220;
    // The tighter direction decides. At 1250 × 780 the free part is 902 × 348, so the zoom is the
    // smaller of 878 / 64 = 13.7 and 324 / 48 = 6.75. The box is then 432 × 324 with its corner at
    // (283, 82).
    const double zoom = std::min((visible_w - 24) / 64, (visible_h - 24) / 48);
    // The window keeps its zoom as a float, so it can match the double computed here only within a
    // tolerance.
    EXPECT_NEAR(s.app->canvas_zoom(), zoom, 1e-5);
    const QRectF box = s.scene_rect("image_box");
    EXPECT_NEAR(box.width(), 64 * zoom, 1e-3);
    EXPECT_NEAR(box.height(), 48 * zoom, 1e-3);
    EXPECT_NEAR(box.left(), 48 + (visible_w - 64 * zoom) / 2, 1e-3);
    EXPECT_NEAR(box.top(), content_top + (visible_h - 48 * zoom) / 2, 1e-3);
    const QRectF frame = s.scene_rect("frame_image");
    EXPECT_NEAR(frame.left(), box.left(), 1e-3);
    EXPECT_NEAR(frame.top(), box.top(), 1e-3);
    EXPECT_NEAR(frame.width(), box.width(), 1e-3);
    EXPECT_NEAR(frame.height(), box.height(), 1e-3);
  }
}

TEST(QmlWindowBody, EachConditionalPartExistsExactlyUnderItsCondition) {
  using Setup = std::function<void(AppWindow&)>;
  // The cases fill these by position, so the order of the fields is part of the table: a field
  // added in the middle shifts the meaning of every row below.
  struct Parts {
    bool cluster, tile_bar, pill, failure, active_check, z_play, channel_row, z_row, time_row;
    // The number of toggles that exist, whether or not their row is visible: the plane viewer
    // hides the channel row and still counts 3.
    int toggles;
  };
  struct Case {
    const char* what;
    // Runs after open_hyperstack(), so a case states only how it differs from the hyperstack.
    Setup setup;
    Parts parts;
  };
  const auto channels = [](int count) {
    // The count is captured by value, because the returned function runs long after this call has
    // ended.
    return [count](AppWindow& w) {
      w.set_channel_count(count);
      w.set_channel_shown(QList<bool>(count, true));
    };
  };
  // A null image stands for nothing drawn yet. Whether that means loading or failure depends on
  // the view's detail label, which the cases below vary.
  const auto no_picture = [](AppWindow& w) { w.set_frame_image({}); };
  const Case cases[] = {
      {"the hyperstack", [](AppWindow&) {}, {true, false, false, false, false, false, true, true, true, 3}},
      {"a single plane",
       [](AppWindow& w) {
         // All three dimension rows go at once, yet the z play button exists: it takes over when
         // there is only one time frame, as the last part of the slider test also shows.
         w.set_channel_count(1);
         w.set_channel_shown({});
         w.set_image_depth(1);
         w.set_time_frame_count(1);
       },
       {true, false, false, false, false, true, false, false, false, 0}},
      {"eight channels", channels(8), {true, false, false, false, false, false, true, true, true, 8}},
      {"nine channels", channels(9), {true, false, false, false, true, false, true, true, true, 9}},
      {"native chrome",
       [](AppWindow& w) { w.set_native_chrome(true); },
       {false, false, false, false, false, false, true, true, true, 3}},
      {"side by side",
       [](AppWindow& w) {
         // Layout 1 brings the bar with the tile options, while layout 2 in the next case does
         // not, so the active multi-image state alone is not enough.
         w.set_multi_image_active(true);
         w.write_workspace_layout(1);
       },
       {true, true, false, false, false, false, true, true, true, 3}},
      {"tile overview",
       [](AppWindow& w) {
         w.set_multi_image_active(true);
         w.write_workspace_layout(2);
       },
       {true, false, false, false, false, false, true, true, true, 3}},
      {"an open pending, nothing drawn",
       [&](AppWindow& w) {
         // With the inspector unavailable there is no document to show, so the pill here comes
         // from the open in progress.
         no_picture(w);
         w.set_inspector_available(false);
         w.set_opens_in_progress(1);
       },
       {true, false, true, false, false, false, true, true, true, 3}},
      {"waiting for the first picture",
       no_picture,
       {true, false, true, false, false, false, true, true, true, 3}},
      {"a failed load",
       [&](AppWindow& w) {
         no_picture(w);
         w.set_view_detail_label(QStringLiteral("Unable to load detail: the file is gone"));
       },
       {true, false, false, true, false, false, true, true, true, 3}},
      {"a failed load in the multi-image layout",
       [&](AppWindow& w) {
         // The same failure as in the case before, but in the multi-image layout neither the pill
         // nor the message may appear.
         no_picture(w);
         w.set_view_detail_label(QStringLiteral("Unable to load detail: the file is gone"));
         w.set_multi_image_active(true);
         w.write_workspace_layout(2);
       },
       {true, false, false, false, false, false, true, true, true, 3}},
      {"the plane viewer",
       [](AppWindow& w) { w.set_plane_viewer_active(true); },
       {true, false, false, false, false, false, false, false, false, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own window, so nothing set by one can hold up a part in the next.
    Shown s;
    ASSERT_TRUE(s.root);
    open_hyperstack(*s.app);
    c.setup(*s.app);
    s.settle();
    EXPECT_EQ(exists(s, "button_cluster"), c.parts.cluster);
    // The loader itself stays in the tree; its item is null while the bar is not loaded, so that
    // is what tells the two states apart.
    EXPECT_EQ(s.item("tile_options_loader")->property("item").value<QObject*>() != nullptr, c.parts.tile_bar);
    // For this and the next three parts the mere presence of the item is compared, as they are
    // created and removed with their condition. The rows further down stay in the tree and are
    // compared by visibility.
    EXPECT_EQ(s.find("loading_pill") != nullptr, c.parts.pill);
    EXPECT_EQ(s.find("load_failure_message") != nullptr, c.parts.failure);
    EXPECT_EQ(s.find("active_channel_check") != nullptr, c.parts.active_check);
    EXPECT_EQ(s.find("z_play_button") != nullptr, c.parts.z_play);
    EXPECT_EQ(s.item("channel_row")->isVisible(), c.parts.channel_row);
    EXPECT_EQ(s.item("z_row")->isVisible(), c.parts.z_row);
    EXPECT_EQ(s.item("time_row")->isVisible(), c.parts.time_row);
    EXPECT_EQ(s.item("channel_toggles")->property("count").toInt(), c.parts.toggles);
  }
}

TEST(QmlWindowBody, StatusLineTextsOfAWorkedSet) {
  Shown s;
  ASSERT_TRUE(s.root);
  open_hyperstack(*s.app);
  // Chosen to need rounding: 1.355 is shown as 136%, where cutting off the fraction would give
  // 135%.
  s.app->set_canvas_zoom(1.355f);
  s.app->set_view_detail_hint(QStringLiteral("level 2 of 3"));
  s.settle();
  // Reads the item anew at each call, so the same lambda serves after every change of state below.
  const auto left = [&] { return s.item("status_text")->property("text").toString(); };
  const auto right = [&] { return s.item("readout_text")->property("text").toString(); };
  EXPECT_EQ(left(), QString::fromUtf8("136% · Opened embryo.tif · level 2 of 3"));
  EXPECT_EQ(right(), QString());  // the pointer is not over the image

  // Puts the pointer over the image; the read-out text was set long before, but it appears only
  // from here on.
  s.app->report_canvas_pointer(true, true, 600, 300);
  s.settle();
  EXPECT_EQ(right(), QStringLiteral("x=12, y=30, value=117"));
  // However long the read-out, it takes at most 400 px and the left text keeps the rest.
  s.app->set_pointer_readout(QString(300, QLatin1Char('8')));
  s.settle();
  EXPECT_EQ(s.scene_rect("readout_text").width(), 400);
  EXPECT_EQ(s.scene_rect("readout_text").right(), 1250 - 8);
  // From the window width go the 48 px at the left, 8 px of padding at each end, the 12 px gap and
  // the read-out's 400, which leaves 774.
  EXPECT_EQ(s.scene_rect("status_text").width(), 1250 - 48 - 8 - 12 - 400 - 8);

  // The zoom and the detail hint belong to the normal view, so only the message stays while the
  // plane viewer is active.
  s.app->set_plane_viewer_active(true);
  s.settle();
  EXPECT_EQ(left(), QStringLiteral("Opened embryo.tif"));
  EXPECT_EQ(right(), QString());  // the plane viewer reports no pointer
  s.app->set_plane_viewer_active(false);
  // Without a document the zoom and the read-out go, but the message and the hint remain.
  s.app->set_inspector_available(false);
  s.settle();
  EXPECT_EQ(left(), QString::fromUtf8("Opened embryo.tif · level 2 of 3"));
  EXPECT_EQ(right(), QString());
}

TEST(QmlWindowBody, RowsAndSlidersFollowTheWindowAndRaiseTheirCallbacks) {
  Shown s;
  ASSERT_TRUE(s.root);
  open_hyperstack(*s.app);
  std::vector<Raised> log;
  // Connected after the image has been set up, and the log is cleared before each step below, so
  // every check sees only what its own action raised.
  testing::record_all(*s.app, log);
  s.settle();
  EXPECT_EQ(s.item("channel_label")->property("text").toString(), QStringLiteral("c 1/3"));
  EXPECT_EQ(s.item("z_label")->property("text").toString(), QStringLiteral("z 3/5"));
  EXPECT_EQ(s.item("time_label")->property("text").toString(), QStringLiteral("t 2/4"));
  EXPECT_EQ(s.item("time_play_button")->property("text").toString(), QString::fromUtf8("▶"));
  QQuickItem* z = s.item("z_slider");
  EXPECT_EQ(z->property("value").toDouble(), 2);
  // The slider works with indices from 0, so 5 slices end at 4.
  EXPECT_EQ(z->property("to").toDouble(), 4);
  EXPECT_EQ(s.item("time_slider")->property("value").toDouble(), 1);

  // The thumb moves freely until one of the four inputs changes; then it snaps to the shown plane.
  z->setProperty("value", 4);
  // Changing this input makes the slider take its value again, but the plane it takes is still
  // z_index, which is 2.
  s.app->set_viewer_z_index(1);
  EXPECT_EQ(z->property("value").toDouble(), 2);  // viewer_z_differs is still false: z_index holds
  z->setProperty("value", 4);
  // From here on the viewer's own plane is the shown one, so the thumb goes to viewer_z_index,
  // which was set to 1 above.
  s.app->set_viewer_z_differs(true);
  EXPECT_EQ(z->property("value").toDouble(), 1);
  z->setProperty("value", 3);
  // z_index is 0 now, but the viewer's plane still wins: the change only makes the thumb leave 3
  // and return to 1.
  s.app->set_z_index(0);
  EXPECT_EQ(z->property("value").toDouble(), 1);

  // A click at the right end of the slider moves it to the last plane.
  log.clear();
  const QRectF zr = s.scene_rect("z_slider");
  // Three pixels inside the right edge, so that the click still hits the slider and lands close
  // enough to the end to mean its last step.
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, QPoint(int(zr.right() - 3), int(zr.center().y())));
  ASSERT_FALSE(log.empty());
  // Looks at the first entry only, since one click may raise the callback more than once.
  EXPECT_EQ(log.front().name, "set_z_position");
  EXPECT_EQ(log.front().args, QVariantList{4.0f});

  // Channel toggle 3 toggles channel index 2.
  log.clear();
  QQuickItem* toggles = s.item("channel_toggles");
  QQuickItem* third = nullptr;
  // The toggles are created from a model, so the third is fetched by index from their container.
  // If the call fails, the pointer stays null and the assertion below stops the test.
  QMetaObject::invokeMethod(toggles, "itemAt", Q_RETURN_ARG(QQuickItem*, third), Q_ARG(int, 2));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width(), 24);
  EXPECT_EQ(third->height(), 22);
  // The middle of a 24 × 22 toggle, converted to scene coordinates because the mouse click is
  // given in window coordinates.
  const QPointF at = third->mapToScene(QPointF(12, 11));
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, at.toPoint());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "toggle_channel_visible");
  EXPECT_EQ(log[0].args, QVariantList{2});

  // Choosing the third channel asks for it; the chooser and the label follow only the application's answer.
  log.clear();
  QQuickItem* chooser = s.item("channel_chooser");
  ASSERT_TRUE(QMetaObject::invokeMethod(chooser, "activated", Q_ARG(int, 2)));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "set_channel_position");
  EXPECT_EQ(log[0].args, QVariantList{2.0f});
  // Nobody answers the request in this test, so the chooser has to fall back to the application's
  // index and must not keep the user's choice.
  EXPECT_EQ(chooser->property("currentIndex").toInt(), 0);
  s.app->set_channel_index(2);
  EXPECT_EQ(chooser->property("currentIndex").toInt(), 2);
  EXPECT_EQ(s.item("channel_label")->property("text").toString(), QStringLiteral("c 3/3"));

  // "Composite" reports the new state and keeps showing the application's.
  log.clear();
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, s.scene_rect("composite_check").center().toPoint());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "set_composite_mode");
  // The box starts ticked, so a click asks for false.
  EXPECT_EQ(log[0].args, QVariantList{false});
  EXPECT_TRUE(s.item("composite_check")->property("checked").toBool());
  // Plays the application's answer; only now may the tick go.
  s.app->write_composite_mode(false);
  EXPECT_FALSE(s.item("composite_check")->property("checked").toBool());

  // In the 3-D view the play buttons are disabled.
  s.app->set_volume_view_shown(true);
  s.app->set_playing(true);
  s.settle();
  EXPECT_FALSE(s.item("time_play_button")->isEnabled());
  EXPECT_EQ(s.item("time_play_button")->property("text").toString(), QString::fromUtf8("■"));
  // With a single time frame the z row gets the play button, which has to exist before the checks
  // below can read it.
  s.app->set_time_frame_count(1);
  s.app->set_image_depth(5);
  s.settle();
  EXPECT_FALSE(s.item("z_play_button")->isEnabled());
  s.app->set_volume_view_shown(false);
  s.settle();
  EXPECT_TRUE(s.item("z_play_button")->isEnabled());
}

TEST(QmlWindowBody, WorkspaceButtonsRaiseTheirCallbacks) {
  Shown s;
  ASSERT_TRUE(s.root);
  std::vector<Raised> log;
  testing::record_all(*s.app, log);
  // Clears the log before it clicks, so the result holds the names raised by this click alone, and
  // log still has their arguments for a look afterwards. It clicks where the button is drawn, so a
  // disabled button simply yields an empty list.
  const auto click = [&](const char* name) {
    log.clear();
    QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, s.scene_rect(name).center().toPoint());
    return testing::names(log);
  };
  using V = std::vector<std::string>;
  // One document: the two layout buttons are disabled.
  s.app->set_tab_titles({QStringLiteral("a.tif")});
  s.settle();
  EXPECT_EQ(click("tile_overview_button"), V{});
  EXPECT_EQ(click("open_file_button"), V{"open_file"});
  EXPECT_EQ(click("open_folder_button"), V{"open_folder"});
  EXPECT_EQ(click("find_command_button"), V{"show_command_palette"});
  // A second tab enables the layout buttons; the same click that gave nothing above now raises its
  // callback.
  s.app->set_tab_titles({QStringLiteral("a.tif"), QStringLiteral("b.tif")});
  s.settle();
  EXPECT_EQ(click("tile_overview_button"), V{"toggle_tile_overview"});
  EXPECT_EQ(click("side_by_side_button"), V{"set_workspace_layout"});
  EXPECT_EQ(log[0].args, QVariantList{1});
  s.app->set_multi_image_active(true);
  s.settle();
  // The result is ignored because only the argument matters here; the name was checked in the step
  // before.
  click("side_by_side_button");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, QVariantList{0});  // side by side is shown: back to one image
  EXPECT_TRUE(s.app->inspector_visible());
  click("inspector_toggle_button");
  // The button flips the window's own property, so the effect shows without the application
  // answering.
  EXPECT_FALSE(s.app->inspector_visible());
  EXPECT_EQ(s.app->window()->title(), QStringLiteral("Quellvistar"));
  s.app->set_window_title(QStringLiteral("a.tif"));
  // A document's title goes in front of the program's name; without one, as checked just above,
  // the name stands alone.
  EXPECT_EQ(s.app->window()->title(), QString::fromUtf8("a.tif — Quellvistar"));
}

TEST(QmlWindowBody, TheLoadingPillAndTheFailureMessageSitInTheFreeArea) {
  Shown s({1250, 780});
  ASSERT_TRUE(s.root);
  s.app->set_inspector_available(true);
  s.app->write_appearance(quint8(Appearance::Dark));
  s.settle();
  ASSERT_TRUE(s.find("loading_pill"));  // a document without a picture or a reason is loading
  const QRectF area = s.scene_rect("overlay_layer");
  const QRectF pill = s.scene_rect("loading_pill");
  EXPECT_EQ(pill.height(), 42);
  // Half a pixel of slack, as centring an item whose width comes from its text can end on a
  // fraction.
  EXPECT_NEAR(pill.center().x(), area.center().x(), 0.5);
  EXPECT_NEAR(pill.center().y(), area.center().y(), 0.5);
  // The indicator is centred in height: (42 - 24) / 2 = 9. The text then starts 45 px in, after
  // the 12 px margin, the 24 px indicator and a 9 px gap.
  EXPECT_EQ(s.scene_rect("loading_indicator"), QRectF(pill.left() + 12, pill.top() + 9, 24, 24));
  EXPECT_EQ(s.scene_rect("loading_text_cell").left(), pill.left() + 12 + 24 + 9);
  s.screenshot("main_window_loading_pill_dark.png", "loading_pill");
  s.app->write_appearance(quint8(Appearance::Light));
  s.settle();
  s.screenshot("main_window_loading_pill_light.png", "loading_pill");

  // The picture is still missing; the reason given here is what turns loading into failure, so the
  // pill has to give way to the message.
  s.app->set_view_detail_label(QStringLiteral("Unable to load detail: the file is gone"));
  s.settle();
  EXPECT_FALSE(s.find("loading_pill"));
  ASSERT_TRUE(s.find("load_failure_message"));
  // The message fills the whole free area, unlike the pill, which is only centred in it.
  EXPECT_EQ(s.scene_rect("load_failure_message"), area);
  EXPECT_EQ(s.item("load_failure_message")->property("text").toString(),
            QStringLiteral("Could not load this image.\nUnable to load detail: the file is gone"));
  s.screenshot("main_window_load_failure.png", "overlay_layer");
}

TEST(QmlWindowBody, ScreenshotsOfTheHyperstackInLightAndDark) {
  for (const auto& [appearance, name] :
       {std::pair{Appearance::Light, "light"}, std::pair{Appearance::Dark, "dark"}}) {
    Shown s({1250, 780});
    ASSERT_TRUE(s.root);
    s.app->write_appearance(quint8(appearance));
    open_hyperstack(*s.app);
    // Has to follow open_hyperstack(), since the zoom is worked out from the image size set there.
    s.app->fit_image_to_view();
    s.app->report_canvas_pointer(true, true, 600, 300);
    s.settle(slide_ms);
    const std::string suffix = std::string("_") + name + ".png";
    // The picture of the whole window is kept, as the colour checks below sample it; the parts are
    // saved as separate files.
    const QImage shot = s.screenshot(("main_window_hyperstack" + suffix).c_str());
    for (const char* part : {"channel_row", "z_row", "time_row", "status_bar", "button_cluster", "image_box"})
      s.screenshot(("main_window_" + std::string(part) + suffix).c_str(), part);
    // The rows and the status line are painted with the window background.
    const QColor background =
        appearance == Appearance::Dark ? QColor(0x1C, 0x1C, 0x1C) : QColor(0xFA, 0xFA, 0xFA);
    // Pictures are measured in device pixels and items in scene units, so each sample point is
    // multiplied by this ratio: at 2, a point at (51, 72) is read at (102, 144).
    const qreal dpr = shot.devicePixelRatio();
    for (const char* part : {"channel_row", "z_row", "time_row", "status_bar"}) {
      const QRectF r = s.scene_rect(part);
      // Sampled close to the part's top left corner, where its background shows and not its labels
      // or controls.
      EXPECT_EQ(shot.pixelColor(int((r.left() + 3) * dpr), int((r.top() + 2) * dpr)), background) << part;
    }
    // The viewport is the same colour in both appearances.
    const QRectF canvas = s.scene_rect("image_canvas");
    // One fixed colour for both rounds of the loop, unlike the background above, which is chosen
    // by appearance.
    EXPECT_EQ(shot.pixelColor(int((canvas.left() + 3) * dpr), int((canvas.top() + 3) * dpr)),
              QColor(0x25, 0x29, 0x30));
  }
}

}  // namespace
}  // namespace ui
