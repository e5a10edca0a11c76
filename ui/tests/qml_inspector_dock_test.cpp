// The docked inspector offscreen: its column's geometry, the resize edge under a synthetic drag, the
// 160 ms slide on a stepped animation clock, the tab buttons, the optional rows and pages under their
// conditions, every wiring row of the pages, and screenshots in both colour schemes.
#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

// Longer than the dock's 160 ms slide.
constexpr int inspector_slide_ms = 260;

// The window of the tests: 1250 px wide, so the 300 px dock starts at x 950, below the menu bar and the
// tab row at y 70.
constexpr double dock_window_w = 1250;
constexpr double dock_top = 28 + 42;

void open_inspected_image(AppWindow& w) {
  w.set_window_title(QStringLiteral("cells.tif"));
  w.set_tab_titles({QStringLiteral("cells.tif")});
  w.set_inspector_available(true);
  w.set_image_width(64);
  w.set_image_height(48);
}

struct Dock : Shown {
  std::vector<Raised> log;
  explicit Dock(bool record = true) {
    if (!app) return;
    if (record) testing::record_all(*app, log);
    open_inspected_image(*app);
    settle(inspector_slide_ms);
  }
  QObject* page(const char* name) const { return find(name); }
  bool exists(const char* name) const {
    QQuickItem* i = find(name);
    return i && i->isVisible();
  }
  std::vector<Raised> raised(const std::string& name) const {
    std::vector<Raised> out;
    for (const Raised& r : log)
      if (r.name == name) out.push_back(r);
    return out;
  }
  void click(const char* name) {
    const QRectF r = scene_rect(name);
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, r.center().toPoint());
    settle();
  }
};

TEST(QmlInspectorDock, ColumnFollowsTheDockWidth) {
  Dock d;
  ASSERT_TRUE(d.root);
  const double left = dock_window_w - 300;
  EXPECT_EQ(d.scene_rect("inspector_dock"), QRectF(left, dock_top, 300, 800 - dock_top - 26));
  EXPECT_EQ(d.scene_rect("inspector_top_divider"), QRectF(left, dock_top, 300, 1));
  EXPECT_EQ(d.item("inspector_top_divider")->opacity(), 0.5);
  EXPECT_EQ(d.scene_rect("inspector_resize_line"),
            QRectF(left, dock_top, 1, d.scene_rect("inspector_dock").height()));
  EXPECT_EQ(d.scene_rect("inspector_resize_grip").left(), left - 3);
  EXPECT_EQ(d.scene_rect("inspector_resize_grip").width(), 7);
  // Header: the title at the left, the 34 × 32 pop-out button at the right of the 280 px inner width.
  EXPECT_EQ(d.scene_rect("inspector_header"), QRectF(left + 10, dock_top + 10, 280, 32));
  EXPECT_EQ(d.item("inspector_title")->property("text").toString(), QStringLiteral("Inspector"));
  EXPECT_EQ(d.scene_rect("inspector_title").left(), left + 10);
  EXPECT_EQ(d.scene_rect("inspector_pop_out_button"), QRectF(left + 10 + 280 - 34, dock_top + 10, 34, 32));
  EXPECT_EQ(d.item("inspector_pop_out_button")->property("text").toString(),
            QStringLiteral("Pop out inspector"));
  // Five tabs share the 280 px less four 2 px gaps; the page area takes the rest of the column.
  // The layout gives whole pixels: 54 or 55 each, 2 px apart, filling the row exactly.
  double right = left + 10 - 2;
  for (int k = 0; k < 5; ++k) {
    const std::string name = "inspector_tab_" + std::to_string(k);
    const QRectF r = d.scene_rect(name.c_str());
    EXPECT_EQ(r.left(), right + 2) << k;
    EXPECT_GE(r.width(), 54) << k;
    EXPECT_LE(r.width(), 55) << k;
    EXPECT_EQ(r.top(), dock_top + 10 + 32 + 10) << k;
    EXPECT_EQ(r.height(), 30) << k;
    right = r.right();
  }
  EXPECT_EQ(right, left + 290);
  const QRectF pages = d.scene_rect("inspector_pages");
  EXPECT_EQ(pages.top(), dock_top + 10 + 32 + 10 + 30 + 10);
  EXPECT_EQ(pages.bottom(), d.scene_rect("inspector_dock").bottom() - 10);
  EXPECT_EQ(pages.width(), 280);
  // The pages are 14 px narrower than the area, for its scroll bar.
  EXPECT_EQ(d.scene_rect("tool_settings").width(), 266);

  // A narrow window squeezes the dock; under 20 px the inner width is 0.
  d.app->set_inspector_width(12);
  d.settle();
  EXPECT_EQ(d.scene_rect("inspector_dock").width(), 12);
  EXPECT_EQ(d.scene_rect("inspector_pages").width(), 0);
  EXPECT_EQ(d.scene_rect("tool_settings").width(), 0);
}

TEST(QmlInspectorDock, ResizeEdgeFollowsASyntheticDragExactly) {
  Dock d;
  ASSERT_TRUE(d.root);
  QQuickWindow* win = d.app->window();
  const QPoint press = d.scene_rect("inspector_resize_grip").center().toPoint();
  QTest::mousePress(win, Qt::LeftButton, {}, press);
  d.settle();
  EXPECT_EQ(d.app->inspector_width(), 300.0f);  // a press alone changes nothing
  // Each move sets the width from the travel since the press, however far the edge has moved since.
  for (const int dx : {-1, -10, -37, -80, -200, 5, 30, 39, 41, 200, -60}) {
    QTest::mouseMove(win, press + QPoint(dx, 3));
    d.settle(0);
    const double expected = std::clamp(300.0 - dx, 260.0, 380.0);
    EXPECT_EQ(d.app->inspector_width(), expected) << dx;
    EXPECT_EQ(d.scene_rect("inspector_dock").left(), dock_window_w - expected) << dx;
  }
  QTest::mouseRelease(win, Qt::LeftButton, {}, press + QPoint(-60, 3));
  d.settle();
  EXPECT_EQ(d.app->inspector_width(), 360.0f);
  // A move after the release is no drag.
  QTest::mouseMove(win, press + QPoint(-90, 3));
  d.settle();
  EXPECT_EQ(d.app->inspector_width(), 360.0f);
  // The next drag starts from the width it finds.
  const QPoint again = d.scene_rect("inspector_resize_grip").center().toPoint();
  QTest::mousePress(win, Qt::LeftButton, {}, again);
  QTest::mouseMove(win, again + QPoint(70, 0));
  d.settle();
  EXPECT_EQ(d.app->inspector_width(), 290.0f);
  QTest::mouseRelease(win, Qt::LeftButton, {}, again + QPoint(70, 0));
}

// An animation clock that moves only when told, so the slide's course is measured without wall time.
class SteppedClock : public QAnimationDriver {
 public:
  qint64 elapsed() const override { return now_; }
  // Lets queued animation starts run, then moves the clock by `ms` and ticks.
  void step(int ms) {
    QCoreApplication::processEvents();
    now_ += ms;
    advance();
  }

 private:
  qint64 now_ = 0;
};

TEST(QmlInspectorDock, SlideTakes160MillisecondsEasingOut) {
  Dock d;
  ASSERT_TRUE(d.root);
  SteppedClock clock;
  clock.install();
  QQuickItem* dock = d.item("inspector_dock");
  const auto left = [&] { return dock->mapToScene(QPointF(0, 0)).x(); };
  // The first slide after the clock takes over absorbs the step from the old clock's time.
  d.app->set_inspector_visible(false);
  clock.step(0);
  clock.step(400);
  ASSERT_EQ(left(), dock_window_w);
  ASSERT_FALSE(dock->isVisible());
  // In: visible from the slide's first step at the right edge, more than half of the way done at half of the
  // time (ease-out), not done 1 ms before the end.
  d.app->set_inspector_visible(true);
  clock.step(0);
  EXPECT_EQ(left(), dock_window_w);
  clock.step(1);
  EXPECT_TRUE(dock->isVisible());
  clock.step(79);
  const double halfway_in = left();
  EXPECT_LT(halfway_in, dock_window_w - 150);
  EXPECT_GT(halfway_in, dock_window_w - 300);
  clock.step(79);
  EXPECT_GT(left(), dock_window_w - 300);
  clock.step(1);
  EXPECT_EQ(left(), dock_window_w - 300);
  // Detaching slides it out the same way, mirrored, and hides it only at the end.
  d.app->set_inspector_detached(true);
  clock.step(0);
  EXPECT_EQ(left(), dock_window_w - 300);
  clock.step(80);
  EXPECT_NEAR(left() - (dock_window_w - 300), dock_window_w - halfway_in, 1e-6);
  clock.step(79);
  EXPECT_LT(left(), dock_window_w);
  EXPECT_TRUE(dock->isVisible());
  clock.step(1);
  EXPECT_EQ(left(), dock_window_w);
  EXPECT_FALSE(dock->isVisible());
  clock.uninstall();
}

TEST(QmlInspectorDock, EachTabButtonSelectsItsTab) {
  Dock d;
  ASSERT_TRUE(d.root);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    d.log.clear();
    const std::string name = "inspector_tab_" + std::to_string(k);
    d.click(name.c_str());
    ASSERT_EQ(d.raised("set_inspector_tab").size(), 1u);
    EXPECT_EQ(d.raised("set_inspector_tab")[0].args, QVariantList{k});
    // The button shows itself selected only once the window's tab says so.
    d.app->write_inspector_tab(k);
    d.settle();
    for (int j = 0; j < 5; ++j) {
      QQuickItem* tab = d.find(("inspector_tab_" + std::to_string(j)).c_str());
      EXPECT_EQ(tab->property("selected").toBool(), j == k) << j;
      QObject* bar = tab->findChild<QObject*>(QStringLiteral("inspector_tab_accent_bar"));
      EXPECT_EQ(bar->property("active").toBool(), j == k) << j;
    }
  }
  // Clicking the selected tab raises it again.
  d.log.clear();
  d.click("inspector_tab_4");
  EXPECT_EQ(d.raised("set_inspector_tab").size(), 1u);
  // Return and Space on the focused tab raise it once each; an arrow key goes on to the parent.
  d.log.clear();
  QTest::keyClick(d.app->window(), Qt::Key_Return);
  QTest::keyClick(d.app->window(), Qt::Key_Space);
  QTest::keyClick(d.app->window(), Qt::Key_Left);
  d.settle();
  EXPECT_EQ(d.raised("set_inspector_tab").size(), 2u);
}

TEST(QmlInspectorDock, TabColoursFollowTheScheme) {
  Dock d;
  ASSERT_TRUE(d.root);
  for (const auto& [appearance, selected, accent, hover] :
       {std::tuple{2, QColor(0x35, 0x35, 0x35), QColor(0x31, 0x89, 0xED), QColor(0x46, 0x46, 0x46)},
        std::tuple{1, QColor(0xFF, 0xFF, 0xFF), QColor(0x08, 0x6C, 0xCF), QColor(0xDE, 0xDE, 0xE3)}}) {
    SCOPED_TRACE(appearance);
    d.app->write_appearance(quint8(appearance));
    d.settle();
    EXPECT_EQ(d.item("inspector_tab_0")->property("color").value<QColor>(), selected);
    EXPECT_EQ(d.item("inspector_tab_1")->property("color").value<QColor>().alpha(), 0);
    EXPECT_EQ(
        d.item("inspector_tab_0")->property("border").value<QObject*>()->property("color").value<QColor>(),
        accent);
    // Under the pointer an unselected tab takes the hover fill; the selected one keeps its own.
    QTest::mouseMove(d.app->window(), d.scene_rect("inspector_tab_1").center().toPoint());
    d.settle();
    EXPECT_EQ(d.item("inspector_tab_1")->property("color").value<QColor>(), hover);
    QTest::mouseMove(d.app->window(), d.scene_rect("inspector_tab_0").center().toPoint());
    d.settle();
    EXPECT_EQ(d.item("inspector_tab_0")->property("color").value<QColor>(), selected);
    QTest::mouseMove(d.app->window(), QPoint(400, 400));
  }
}

TEST(QmlInspectorDock, HeaderAndOptionalRowsRaiseTheirCallbacks) {
  Dock d;
  ASSERT_TRUE(d.root);
  d.click("inspector_pop_out_button");
  EXPECT_EQ(d.raised("toggle_inspector_window").size(), 1u);

  // The threshold row: the check box follows the window, and only the plain XY view enables it.
  EXPECT_FALSE(d.exists("threshold_overlay_row"));
  d.app->set_threshold_overlay(true);
  d.settle();
  ASSERT_TRUE(d.exists("threshold_overlay_row"));
  EXPECT_EQ(d.scene_rect("threshold_overlay_row").height(), 30);
  EXPECT_EQ(d.scene_rect("threshold_overlay_row").top(), dock_top + 10 + 32 + 10 + 30 + 10);
  QQuickItem* check = d.item("threshold_overlay_check");
  EXPECT_TRUE(check->property("checked").toBool());
  EXPECT_TRUE(check->isEnabled());
  d.click("threshold_overlay_check");
  ASSERT_EQ(d.raised("set_threshold_overlay_shown").size(), 1u);
  EXPECT_EQ(d.raised("set_threshold_overlay_shown")[0].args, QVariantList{false});
  d.app->write_threshold_overlay_shown(true);
  d.app->set_resliced_view_active(true);
  d.settle();
  EXPECT_FALSE(check->isEnabled());
  d.app->write_threshold_overlay_shown(false);
  d.settle();
  EXPECT_FALSE(check->property("checked").toBool());
  d.app->set_resliced_view_active(false);
  d.click("threshold_edit_button");
  ASSERT_EQ(d.raised("set_inspector_tab").size(), 1u);
  EXPECT_EQ(d.raised("set_inspector_tab")[0].args, QVariantList{2});
  // On the Mask tab the check box stands alone.
  d.app->write_inspector_tab(2);
  d.settle();
  EXPECT_EQ(d.find("threshold_edit_button"), nullptr);
  EXPECT_TRUE(d.exists("threshold_overlay_check"));
}

TEST(QmlInspectorDock, VolumeHintShowsOnTheToolTabWithTheModesTexts) {
  Dock d;
  ASSERT_TRUE(d.root);
  d.app->set_volume_view_shown(true);
  d.app->set_volume_view_mode(4);
  d.settle();
  ASSERT_TRUE(d.exists("volume_hint"));
  EXPECT_EQ(d.item("volume_hint_title")->property("text").toString(), QStringLiteral("MIP"));
  EXPECT_EQ(d.item("volume_hint_text")->property("text").toString(),
            QString::fromUtf8("Drag to rotate · Scroll or pinch to zoom."));
  EXPECT_EQ(d.find("surface_cutoff_note"), nullptr);
  EXPECT_EQ(d.scene_rect("volume_hint").top(), dock_top + 10 + 32 + 10 + 30 + 10);
  // The page area starts below the hint.
  EXPECT_EQ(d.scene_rect("inspector_pages").top(), d.scene_rect("volume_hint").bottom() + 10);
  d.app->set_volume_view_mode(5);
  d.settle();
  EXPECT_EQ(d.item("volume_hint_title")->property("text").toString(), QStringLiteral("Surface"));
  ASSERT_TRUE(d.exists("surface_cutoff_note"));
  EXPECT_EQ(d.item("surface_cutoff_note")->property("text").toString(),
            QStringLiteral("Adjust Display minimum to change the surface cutoff."));
  // A narrower dock wraps the texts, so the hint grows.
  const double tall = d.scene_rect("volume_hint").height();
  d.app->set_inspector_width(120);
  d.settle();
  EXPECT_GT(d.scene_rect("volume_hint").height(), tall);
  for (int tab = 1; tab < 5; ++tab) {
    d.app->write_inspector_tab(tab);
    d.settle();
    EXPECT_EQ(d.find("volume_hint"), nullptr) << tab;
  }
}

TEST(QmlInspectorDock, AtMostOnePageExistsAndEachUnderItsCondition) {
  struct Case {
    int tab;
    bool plane_viewer, volume;
    const char* page;  // null: none
    const char* heading = "";
    const char* heading_text = "";
  };
  const Case cases[] = {
      {0, false, false, "tool_settings", "tool_name", "Selection"},
      {0, true, false, "view_mode_hint", "view_mode_hint_title", "Orthogonal views"},
      {0, true, true, "view_mode_hint", "view_mode_hint_title", "Orthogonal views"},
      {0, false, true, nullptr},
      {1, false, false, "display_panel", "display_title", "Display"},
      {1, true, true, "display_panel", "display_title", "Display"},
      {2, false, false, "threshold_panel", "threshold_title", "Threshold"},
      {3, false, true, "roi_manager", "roi_title", "Regions (0)"},
      {4, true, false, "history_panel", "history_title", "History"},
      {5, false, false, nullptr},
  };
  const char* pages[] = {"tool_settings", "view_mode_hint", "history_panel",
                         "display_panel", "roi_manager",    "threshold_panel"};
  Dock d;
  ASSERT_TRUE(d.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tab) + (c.plane_viewer ? " plane viewer" : "") +
                 (c.volume ? " 3-D" : ""));
    d.app->write_inspector_tab(c.tab);
    d.app->set_plane_viewer_active(c.plane_viewer);
    d.app->set_volume_view_shown(c.volume);
    d.settle();
    for (const char* page : pages)
      EXPECT_EQ(d.find(page) != nullptr, c.page && std::string(c.page) == page) << page;
    EXPECT_EQ(d.find("volume_hint") != nullptr, c.volume && c.tab == 0);
    if (c.page) {
      EXPECT_EQ(d.scene_rect(c.page).top(), d.scene_rect("inspector_pages").top()) << c.page;
      // The page is the real one: its heading is shown inside it.
      QQuickItem* heading = testing::find_in(d.find(c.page), QString::fromLatin1(c.heading));
      ASSERT_TRUE(heading) << c.page << " has no " << c.heading;
      EXPECT_TRUE(heading->isVisible()) << c.heading;
      EXPECT_GT(heading->height(), 0) << c.heading;
      EXPECT_EQ(heading->property("text").toString(), QString::fromUtf8(c.heading_text)) << c.heading;
    }
  }
  d.app->write_inspector_tab(3);
  d.settle();
  EXPECT_EQ(d.scene_rect("roi_manager").height(), 320);
}

// One wiring row: the page, the page's member, and the window side.
struct PageLink {
  const char* member;
  const char* window;
  QVariant value;  // a value other than the window's default
};

void set_window_member(AppWindow& w, const char* name, const QVariant& value) {
  QObject* group = testing::group_of(w, name);
  ASSERT_TRUE(group) << name;
  ASSERT_TRUE(group->setProperty(name, value)) << name;
}

QVariant window_member(AppWindow& w, const char* name) { return testing::group_of(w, name)->property(name); }

struct PageLinks {
  int tab;
  bool plane_viewer;
  const char* name;
  std::vector<PageLink> two_way;
  std::vector<PageLink> in;
};

TEST(QmlInspectorDock, EveryValueRowLinksThePageToTheWindow) {
  const QString text = QStringLiteral("12.5");
  const PageLinks pages[] = {
      {0,
       false,
       "tool_settings",
       {{"line_width", "line_width", 4},
        {"preset_index", "preset_index", 2},
        {"active_tool", "selection_mode", 3},
        {"selection_x_text", "selection_x_text", text},
        {"selection_y_text", "selection_y_text", text},
        {"selection_width_text", "selection_width_text", text},
        {"selection_height_text", "selection_height_text", text},
        {"wand_connectivity", "wand_connectivity", 0},
        {"wand_use_tolerance", "wand_use_threshold", true},
        {"wand_tolerance_text", "wand_tolerance_text", text}},
       {{"selection_changed", "pasted_pixels_floating", true},
        {"selection_outline_path", "selection_outline_path", QStringLiteral("M0 0h4v4h-4Z")},
        {"selection_editor_message", "selection_editor_message", text},
        {"selection_kind_name", "selection_kind_name", QStringLiteral("Rectangle")},
        {"selection_band", "selection_is_area", true},
        {"selection_outline_visible", "has_selection", true},
        {"selection_kind", "selection_editor_layout", 2},
        {"threshold_overlay", "threshold_overlay", true},
        {"threshold_upper_text", "threshold_upper_text", text},
        {"threshold_lower_text", "threshold_lower_text", text},
        {"selected_tool", "current_tool", 8}}},
      {0, true, "view_mode_hint", {}, {{"plane_view", "plane_view_has_axis", true}}},
      {4,
       false,
       "history_panel",
       {},
       {{"can_undo", "history_can_undo", true}, {"can_redo", "history_can_redo", true}}},
      {3, false, "roi_manager", {{"roi_index", "roi_index", 2}}, {{"roi_show_all", "roi_show_all", true}}},
      {2,
       false,
       "threshold_panel",
       {{"threshold_option", "threshold_dark_background", false},
        {"threshold_lower", "threshold_lower", 12.5},
        {"threshold_upper", "threshold_upper", 200.25},
        {"threshold_lower_text", "threshold_lower_text", text},
        {"threshold_upper_text", "threshold_upper_text", text},
        {"threshold_method", "threshold_method", 3}},
       {{"threshold_overlay", "threshold_overlay", true},
        {"threshold_histogram_min", "threshold_histogram_min", -4.5},
        {"threshold_histogram_max", "threshold_histogram_max", 4095.0},
        {"threshold_range_message", "threshold_range_message", text},
        {"selection_band", "selection_is_area", true}}},
  };
  for (const PageLinks& p : pages) {
    SCOPED_TRACE(p.name);
    Dock d;
    ASSERT_TRUE(d.root);
    d.app->write_inspector_tab(p.tab);
    d.app->set_plane_viewer_active(p.plane_viewer);
    d.settle();
    QObject* page = d.page(p.name);
    ASSERT_TRUE(page);
    for (const PageLink& l : p.in) {
      set_window_member(*d.app, l.window, l.value);
      EXPECT_EQ(page->property(l.member), l.value) << l.member;
    }
    for (const PageLink& l : p.two_way) {
      // The page starts with the window's value, follows it, and an edit in the page reaches the window.
      EXPECT_EQ(page->property(l.member), window_member(*d.app, l.window)) << l.member;
      set_window_member(*d.app, l.window, l.value);
      EXPECT_EQ(page->property(l.member), l.value) << l.member;
      const QVariant before = window_member(*d.app, l.window);
      page->setProperty(l.member, before.typeId() == QMetaType::QString ? QVariant(QStringLiteral("7"))
                                  : before.typeId() == QMetaType::Bool  ? QVariant(!before.toBool())
                                                                        : QVariant(before.toDouble() + 1));
      EXPECT_EQ(window_member(*d.app, l.window), page->property(l.member)) << l.member;
      EXPECT_NE(window_member(*d.app, l.window), before) << l.member;
      // ... and the window's next change reaches the page again.
      set_window_member(*d.app, l.window, before);
      EXPECT_EQ(page->property(l.member), before) << l.member;
    }
  }
}

TEST(QmlInspectorDock, ListRowsShowTheWindowsRowModels) {
  Dock d;
  ASSERT_TRUE(d.root);
  d.app->set_history_entries({QStringLiteral("Invert"), QStringLiteral("Crop")});
  d.app->set_roi_names({QStringLiteral("cell 1")});
  d.app->set_threshold_method_names({QStringLiteral("Default"), QStringLiteral("Otsu")});
  d.app->set_preset_names({QStringLiteral("Nuclei")});
  struct Case {
    int tab;
    const char* page;
    const char* member;
    int rows;
  };
  for (const Case& c :
       {Case{4, "history_panel", "history_entries", 2}, Case{3, "roi_manager", "roi_names", 1},
        Case{2, "threshold_panel", "threshold_method_names", 2},
        Case{0, "tool_settings", "preset_names", 1}}) {
    d.app->write_inspector_tab(c.tab);
    d.settle();
    QObject* page = d.page(c.page);
    ASSERT_TRUE(page) << c.page;
    QObject* model = page->property(c.member).value<QObject*>();
    ASSERT_TRUE(model) << c.member;
    EXPECT_EQ(model->property("count").toInt(), c.rows) << c.member;
  }
}

TEST(QmlInspectorDock, HistoryEditsAreBlockedOutsideThePlainView) {
  Dock d;
  ASSERT_TRUE(d.root);
  d.app->write_inspector_tab(4);
  d.app->set_history_can_undo(true);
  d.app->set_history_can_redo(true);
  d.settle();
  EXPECT_TRUE(d.item("history_undo")->isEnabled());
  for (const auto& block : std::initializer_list<std::function<void(AppWindow&, bool)>>{
           [](AppWindow& w, bool on) { w.set_plane_viewer_active(on); },
           [](AppWindow& w, bool on) { w.set_volume_view_shown(on); }}) {
    block(*d.app, true);
    d.settle();
    EXPECT_FALSE(d.item("history_undo")->isEnabled());
    EXPECT_FALSE(d.item("history_redo")->isEnabled());
    block(*d.app, false);
    d.settle();
    EXPECT_TRUE(d.item("history_redo")->isEnabled());
  }
}

// One action row: the page's signal with its arguments, and the window callback it must raise.
struct PageAction {
  const char* signal;
  QVariantList args;
  const char* callback;
  QVariantList expected;
};

bool invoke_page_signal(QObject* page, const char* signal, const QVariantList& args) {
  const QMetaObject* meta = page->metaObject();
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    if (m.name() != signal || m.parameterCount() != args.size()) continue;
    QGenericArgument a[2];
    QVariant converted[2];
    for (int k = 0; k < args.size(); ++k) {
      converted[k] = args[k];
      if (!converted[k].convert(QMetaType(m.parameterType(k)))) return false;
      a[k] = QGenericArgument(converted[k].typeName(), converted[k].constData());
    }
    return m.invoke(page, Qt::DirectConnection, a[0], a[1]);
  }
  return false;
}

TEST(QmlInspectorDock, EveryActionRowReachesItsCallback) {
  struct PageActions {
    int tab;
    bool plane_viewer;
    const char* name;
    std::vector<PageAction> actions;
  };
  const PageActions pages[] = {
      {0,
       false,
       "tool_settings",
       {{"create_mask", {}, "create_mask", {}},
        {"measure", {}, "measure", {}},
        {"apply_session_preset", {3}, "apply_session_preset", {3}},
        {"add_roi", {}, "add_roi", {}},
        {"update_selection_coordinates", {}, "update_selection_coordinates", {}},
        {"run_selection_command", {5}, "run_selection_command", {5}}}},
      {0, true, "view_mode_hint", {{"return_to_xy", {}, "set_view_mode", {0}}}},
      {4, false, "history_panel", {{"undo", {}, "undo", {}}, {"redo", {}, "redo", {}}}},
      {3,
       false,
       "roi_manager",
       {{"add_roi", {}, "add_roi", {}},
        {"delete_roi", {}, "delete_roi", {}},
        {"rename_roi", {}, "rename_roi", {}},
        {"measure_rois", {}, "measure_rois", {}},
        {"open_roi_set", {}, "open_roi_set", {}},
        {"save_roi_set", {}, "save_roi_set", {}},
        {"show_measure_across", {}, "show_measure_across", {}},
        {"select_roi", {2}, "select_roi", {2}},
        {"set_show_all_rois", {true}, "set_show_all_rois", {true}}}},
      {2,
       false,
       "threshold_panel",
       {{"threshold_create_mask", {}, "threshold_create_mask", {}},
        {"set_dark_background", {false}, "set_dark_background", {false}},
        {"create_mask", {}, "create_mask", {}},
        {"auto_threshold", {}, "auto_threshold", {}},
        {"show_analyze_particles", {}, "show_analyze_particles", {}},
        {"apply_typed_display_range", {true}, "apply_typed_display_range", {true}},
        {"set_threshold_range", {12.5, 200.0}, "set_threshold_range", {12.5f, 200.0f}}}},
  };
  for (const PageActions& p : pages) {
    Dock d;
    ASSERT_TRUE(d.root);
    d.app->write_inspector_tab(p.tab);
    d.app->set_plane_viewer_active(p.plane_viewer);
    d.settle();
    for (const PageAction& a : p.actions) {
      SCOPED_TRACE(std::string(p.name) + " " + a.signal);
      QObject* page = d.page(p.name);
      ASSERT_TRUE(page);
      d.log.clear();
      ASSERT_TRUE(invoke_page_signal(page, a.signal, a.args));
      ASSERT_EQ(d.raised(a.callback).size(), 1u);
      const QVariantList got = d.raised(a.callback)[0].args;
      ASSERT_EQ(got.size(), a.expected.size());
      for (int k = 0; k < got.size(); ++k) {
        // Codes travel as one unsigned byte.
        const QVariant value =
            got[k].typeId() == QMetaType::UChar ? QVariant(int(got[k].value<uchar>())) : got[k];
        EXPECT_EQ(value.toString(), a.expected[k].toString()) << k;
      }
    }
  }
}

TEST(QmlInspectorDock, ClosingTheRoisAndMaskPagesReturnsToTheToolTab) {
  Dock d;
  ASSERT_TRUE(d.root);
  d.app->set_rois_visible(true);  // the window selects the ROIs tab
  d.settle();
  ASSERT_EQ(d.app->inspector_tab(), 3);
  ASSERT_TRUE(invoke_page_signal(d.page("roi_manager"), "close", {}));
  d.settle();
  EXPECT_FALSE(d.app->rois_visible());
  EXPECT_EQ(d.app->inspector_tab(), 0);
  EXPECT_TRUE(d.exists("tool_settings"));
  EXPECT_TRUE(d.raised("set_inspector_tab").empty());

  // The threshold goes while the Mask tab is still selected, then the tab returns to Tool.
  int tab_at_toggle = -1;
  int toggles = 0;
  d.app->on_toggle_threshold([&] {
    tab_at_toggle = d.app->inspector_tab();
    ++toggles;
  });
  d.app->write_inspector_tab(2);
  d.settle();
  ASSERT_TRUE(invoke_page_signal(d.page("threshold_panel"), "close", {}));
  d.settle();
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(tab_at_toggle, 2);
  EXPECT_EQ(d.app->inspector_tab(), 0);
  EXPECT_TRUE(d.exists("tool_settings"));
}

// The tooltip popup of a tool button; null for none.
// The popup of the button's shared tooltip area.
QObject* tool_tip_of(QQuickItem* button) {
  return button->findChild<QObject*>(QStringLiteral("tooltip_popup"));
}

TEST(QmlInspectorDock, PopOutTooltipClosesWhenTheDockGoes) {
  Dock d;
  ASSERT_TRUE(d.root);
  const QPoint over = d.scene_rect("inspector_pop_out_button").center().toPoint();
  QTest::mouseMove(d.app->window(), over);
  QTest::mouseMove(d.app->window(), over + QPoint(1, 0));
  d.settle(700);
  QQuickItem* button = d.item("inspector_pop_out_button");
  QObject* tip = tool_tip_of(button);
  ASSERT_TRUE(tip);
  EXPECT_TRUE(tip->property("visible").toBool());
  d.screenshot("inspector_pop_out_tooltip.png", "inspector_dock");
  d.app->set_inspector_detached(true);
  d.settle(inspector_slide_ms);
  EXPECT_FALSE(tip->property("visible").toBool());
}

// A tool button's tooltip goes when the button goes, even while it is shown.
TEST(QmlInspectorDock, ToolTipClosesWhenItsOwnerIsDestroyed) {
  Dock d;
  ASSERT_TRUE(d.root);
  QQmlComponent component(qmlEngine(d.root));
  component.setData(
      "import QtQuick\nimport Quellvista\nLoader { x: 400; y: 300; width: 34; height: 32;"
      " sourceComponent: ToolButton { text: \"Probe\" } }",
      QUrl());
  std::unique_ptr<QQuickItem> host(qobject_cast<QQuickItem*>(component.create(qmlContext(d.root))));
  ASSERT_TRUE(host) << component.errorString().toStdString();
  host->setParentItem(d.root);
  d.settle();
  QQuickItem* button = host->property("item").value<QQuickItem*>();
  ASSERT_TRUE(button);
  // The popup is made when it is first to show.
  EXPECT_FALSE(tool_tip_of(button));
  const QPoint over = button->mapToScene(QPointF(17, 16)).toPoint();
  QTest::mouseMove(d.app->window(), over);
  QTest::mouseMove(d.app->window(), over + QPoint(1, 0));
  d.settle(700);
  QPointer<QObject> tip = tool_tip_of(button);
  ASSERT_TRUE(tip);
  ASSERT_TRUE(tip->property("visible").toBool());
  host->setProperty("active", false);
  d.settle(300);  // past any closing transition
  EXPECT_TRUE(tip.isNull() || !tip->property("visible").toBool());
  // Nothing of it is left open in the window's popup layer.
  for (QQuickItem* layer : d.app->window()->contentItem()->childItems()) {
    if (!layer->inherits("QQuickOverlay")) continue;
    for (QQuickItem* popup : layer->childItems()) {
      const QObject* owner = popup->parent();
      EXPECT_FALSE(popup->isVisible() && owner && owner->property("text") == QStringLiteral("Probe"));
    }
  }
}

TEST(QmlInspectorDock, ScreenshotsInBothSchemes) {
  for (const auto& [appearance, scheme] : {std::pair{2, "dark"}, std::pair{1, "light"}}) {
    Dock d(false);
    ASSERT_TRUE(d.root);
    d.app->write_appearance(quint8(appearance));
    d.app->set_threshold_overlay(true);
    d.app->set_history_entries({QStringLiteral("Invert"), QStringLiteral("Gaussian Blur")});
    d.app->set_history_can_undo(true);
    d.settle();
    const std::string prefix = std::string("inspector_dock_") + scheme;
    d.screenshot((prefix + "_tool.png").c_str(), "inspector_dock");
    d.app->write_inspector_tab(4);
    d.settle();
    d.screenshot((prefix + "_history.png").c_str(), "inspector_dock");
    d.app->write_inspector_tab(0);
    d.app->set_volume_view_shown(true);
    d.app->set_volume_view_mode(5);
    d.settle();
    d.screenshot((prefix + "_volume_hint.png").c_str(), "inspector_dock");
    const QImage shot = d.screenshot((prefix + "_window.png").c_str());
    // The top divider blends the divider colour at half opacity over the window background.
    const QColor background = appearance == 2 ? QColor(0x1C, 0x1C, 0x1C) : QColor(0xFA, 0xFA, 0xFA);
    const QColor divider = appearance == 2 ? QColor(0x45, 0x45, 0x45) : QColor(0xCE, 0xCE, 0xD4);
    const QColor top = shot.pixelColor(int(dock_window_w - 150), int(dock_top));
    EXPECT_NEAR(top.red(), (background.red() + divider.red()) / 2.0, 1.5) << scheme;
    EXPECT_NEAR(top.blue(), (background.blue() + divider.blue()) / 2.0, 1.5) << scheme;
  }
}

}  // namespace
}  // namespace ui
