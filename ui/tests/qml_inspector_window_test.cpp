// The detached inspector window offscreen: its attributes and column geometry, the header that gives way
// to a platform toolbar, the content that the view's availability and a modal dialog govern, the tab row's
// round trip through its command, the edit trackers, the close request, and screenshots in both colour
// schemes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/inspector_window.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

struct Detached {
  std::shared_ptr<InspectorWindow> panel;
  QQuickWindow* window = nullptr;

  Detached() {
    auto created = InspectorWindow::create();
    if (!created) {
      ADD_FAILURE() << created.error().toStdString();
      return;
    }
    panel = std::move(*created);
    window = panel->window();
    panel->values().set_inspector_available(true);
    EXPECT_TRUE(panel->show());
    settle();
  }
  void settle(int ms = 30) const {
    (void)QTest::qWaitForWindowExposed(window);
    QTest::qWait(ms);
    window->grabWindow();
  }
  QQuickItem* find(const char* name) const {
    return testing::find_in(window->contentItem(), QString::fromLatin1(name));
  }
  QRectF scene_rect(const char* name) const {
    QQuickItem* i = find(name);
    if (!i) {
      ADD_FAILURE() << "no item " << name;
      return {};
    }
    return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height()));
  }
  bool shown(const char* name) const {
    QQuickItem* i = find(name);
    return i && i->isVisible();
  }
  void click(const char* name) {
    QTest::mouseClick(window, Qt::LeftButton, {}, scene_rect(name).center().toPoint());
    settle();
  }
  void screenshot(const char* file) const {
    EXPECT_TRUE(
        window->grabWindow().save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file)));
  }
};

TEST(QmlInspectorWindow, AttributesAndColumnGeometry) {
  Detached d;
  ASSERT_TRUE(d.panel);
  EXPECT_EQ(d.window->title(), QStringLiteral("Quellvistar — Inspector"));
  EXPECT_EQ(d.window->minimumSize(), QSize(280, 300));
  EXPECT_EQ(d.window->size(), QSize(320, 620));
  EXPECT_EQ(d.window->color(), d.panel->values().window_background());
  // The header with its title and the dock button; the tab row 30 px high, 10 px in and 20 px narrower.
  EXPECT_EQ(d.scene_rect("inspector_header"), QRectF(10, 10, 300, 32));
  EXPECT_TRUE(d.shown("inspector_dock_button"));
  EXPECT_EQ(d.find("inspector_pop_out_button"), nullptr);
  EXPECT_EQ(d.scene_rect("inspector_tab_bar"), QRectF(10, 52, 300, 30));
  const QRectF pages = d.scene_rect("inspector_pages");
  EXPECT_EQ(pages.top(), 92);
  EXPECT_EQ(pages.bottom(), 610);
  EXPECT_EQ(pages.width(), 300);
  d.panel->write_inspector_tab(1);
  d.panel->values().set_display_min_text(QStringLiteral("0"));
  d.panel->values().set_display_max_text(QStringLiteral("255"));
  d.settle();
  EXPECT_TRUE(d.shown("display_panel"));
  d.screenshot("inspector_window_light.png");

  // A platform toolbar carries the dock action: the header goes and the tab row moves up.
  d.panel->set_native_toolbar_shown(true);
  d.settle();
  EXPECT_FALSE(d.shown("inspector_header"));
  EXPECT_EQ(d.scene_rect("inspector_tab_bar").top(), 10);

  d.panel->set_appearance(2);
  d.settle();
  EXPECT_NE(d.window->color(), QColor(Qt::white));
  EXPECT_TRUE(d.panel->values().theme()->dark_background());
  d.screenshot("inspector_window_dark.png");
}

TEST(QmlInspectorWindow, AvailabilityAndModalDialogGovernTheContent) {
  Detached d;
  ASSERT_TRUE(d.panel);
  EXPECT_TRUE(d.shown("inspector_window_content"));
  EXPECT_TRUE(d.find("inspector_window_focus")->isEnabled());
  WindowState state = d.panel->values().window_state();
  state.modal_open = true;
  d.panel->set_window_state(state);
  d.settle();
  EXPECT_FALSE(d.find("inspector_window_focus")->isEnabled());
  state.modal_open = false;
  state.inspector_available = false;
  d.panel->set_window_state(state);
  d.settle();
  EXPECT_FALSE(d.shown("inspector_window_content"));
  d.screenshot("inspector_window_unavailable.png");
}

// A tab is checked only once the application writes the tab back; a click only raises the command.
TEST(QmlInspectorWindow, TabRowRaisesItsCommandAndFollowsTheTab) {
  Detached d;
  ASSERT_TRUE(d.panel);
  std::vector<int> asked;
  d.panel->on_set_inspector_tab([&](int tab) { asked.push_back(tab); });
  d.click("inspector_tab_2");
  EXPECT_EQ(asked, std::vector<int>{2});
  EXPECT_FALSE(d.find("inspector_tab_2")->property("selected").toBool());
  EXPECT_TRUE(d.find("inspector_tab_0")->property("selected").toBool());
  d.panel->write_inspector_tab(2);
  d.settle();
  EXPECT_TRUE(d.find("inspector_tab_2")->property("selected").toBool());
  EXPECT_TRUE(d.shown("threshold_panel"));
  d.panel->write_inspector_tab(7);
  d.settle();
  for (const char* name :
       {"inspector_tab_0", "inspector_tab_1", "inspector_tab_2", "inspector_tab_3", "inspector_tab_4"})
    EXPECT_FALSE(d.find(name)->property("selected").toBool()) << name;
  EXPECT_FALSE(d.shown("threshold_panel"));

  int docked = 0;
  d.panel->on_dock_inspector([&] { ++docked; });
  d.click("inspector_dock_button");
  EXPECT_EQ(docked, 1);
}

// Edits made in the window are reported once, on the next turn, with the value held then; the
// application's own writes are not reported.
TEST(QmlInspectorWindow, EditTrackersReportEditsNotTheApplicationsWrites) {
  Detached d;
  ASSERT_TRUE(d.panel);
  std::vector<QString> reported;
  std::vector<float> reported_min;
  d.panel->on_threshold_lower_text_edited([&](QString text) { reported.push_back(text); });
  d.panel->on_display_min_edited([&](float value) { reported_min.push_back(value); });

  d.panel->write_threshold_lower_text(QStringLiteral("8"));
  d.panel->write_display_min(3.5f);
  QCoreApplication::processEvents();
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(reported_min.empty());
  EXPECT_FALSE(d.panel->is_edited(Mirrored::threshold_lower_text));

  d.panel->values().set_threshold_lower_text(QStringLiteral("9"));
  d.panel->values().set_threshold_lower_text(QStringLiteral("10"));
  d.panel->values().write_display_min(4.0f);
  EXPECT_TRUE(d.panel->is_edit_pending(Mirrored::threshold_lower_text));
  EXPECT_TRUE(reported.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(reported, std::vector<QString>{QStringLiteral("10")});
  EXPECT_EQ(reported_min, std::vector<float>{4.0f});
  EXPECT_FALSE(d.panel->is_edit_pending(Mirrored::threshold_lower_text));
  EXPECT_TRUE(d.panel->is_edited(Mirrored::threshold_lower_text));
  EXPECT_EQ(d.panel->threshold_lower_text_seen(), QStringLiteral("10"));

  // Changed and changed back between two turns: nothing to report.
  d.panel->values().set_threshold_lower_text(QStringLiteral("11"));
  d.panel->values().set_threshold_lower_text(QStringLiteral("10"));
  QCoreApplication::processEvents();
  EXPECT_EQ(reported.size(), 1u);
}

// The title bar's close button: the handler runs and the window hides; it is never destroyed.
// Thirty regions in the detached window: the list scrolls in its own area, and its last row, scrolled into
// view, is drawn inside the list above the buttons, not under them.
TEST(QmlInspectorWindow, ALongRegionListScrollsAboveItsButtons) {
  Detached d;
  ASSERT_TRUE(d.panel);
  QStringList names;
  for (int i = 1; i <= 30; ++i) names << QStringLiteral("region %1").arg(i);
  d.panel->values().set_roi_names(names);
  d.panel->write_inspector_tab(3);
  d.settle(100);
  QQuickItem* list = d.find("roi_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->property("count").toInt(), 30);
  const QRectF area = d.scene_rect("roi_list");
  EXPECT_GT(list->property("contentHeight").toReal(), area.height()) << "more rows than the list shows";
  EXPECT_TRUE(d.scene_rect("inspector_pages").contains(area)) << "the whole list is on the page";
  ASSERT_TRUE(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
  d.settle(100);
  QQuickItem* last = nullptr;
  for (QQuickItem* row : list->property("contentItem").value<QQuickItem*>()->childItems())
    if (row->objectName() == QStringLiteral("roi_row") && row->property("index").toInt() == 29) last = row;
  ASSERT_TRUE(last);
  const QRectF row(last->mapToScene(QPointF(0, 0)), QSizeF(last->width(), last->height()));
  EXPECT_TRUE(area.contains(row)) << "row at " << row.top() << "-" << row.bottom() << ", list at "
                                  << area.top() << "-" << area.bottom();
  for (const char* button : {"roi_add", "roi_delete", "roi_rename"})
    EXPECT_LE(row.bottom(), d.scene_rect(button).top()) << button;
  // Its name is drawn: the row holds pixels of the text colour, not only the panel's background.
  const QImage shot = d.window->grabWindow();
  const qreal dpr = shot.devicePixelRatio();
  const QRect pixels(int(row.left() * dpr), int(row.top() * dpr), int(row.width() * dpr),
                     int(row.height() * dpr));
  const QRgb background = d.panel->values().window_background().rgb();
  int drawn = 0;
  for (int y = pixels.top(); y <= pixels.bottom(); ++y)
    for (int x = pixels.left(); x <= pixels.right(); ++x)
      if (shot.rect().contains(x, y) && (shot.pixel(x, y) | 0xFF000000u) != (background | 0xFF000000u))
        ++drawn;
  EXPECT_GT(drawn, 20) << "the last row's name is not visible";
  EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/inspector_window_long_roi_list.png")));
}

// The ROIs and Mask pages at the window's least, preferred and taller sizes. The ROIs page takes the page
// area's height when that is more than its 320 px, and only its list grows with it; the Mask tab's buttons
// sit inside the page 6 px apart, each at least as wide as its text, and Close is clicked at its centre.
TEST(QmlInspectorWindow, PagesFollowTheWindowsSize) {
  Detached d;
  ASSERT_TRUE(d.panel);
  QStringList names;
  for (int i = 1; i <= 30; ++i) names << QStringLiteral("region %1").arg(i);
  d.panel->values().set_roi_names(names);
  int closes = 0;
  d.panel->on_toggle_threshold([&] { ++closes; });
  const auto text_width = [](QQuickItem* button) {
    return button->property("implicitContentWidth").toReal() + button->property("leftPadding").toReal() +
           button->property("rightPadding").toReal();
  };
  std::optional<qreal> list_rest;  // the ROIs page's height beside its list, the same at every size
  for (const QSize size : {QSize(280, 300), QSize(320, 620), QSize(280, 900), QSize(460, 860)}) {
    SCOPED_TRACE(::testing::PrintToString(size.width()) + "x" + ::testing::PrintToString(size.height()));
    d.window->resize(size);
    d.panel->write_inspector_tab(3);
    d.settle();
    ASSERT_EQ(d.window->size(), size);
    const QRectF pages = d.scene_rect("inspector_pages");
    const QRectF page = d.scene_rect("roi_manager"), list = d.scene_rect("roi_list");
    EXPECT_EQ(page.height(), std::max<qreal>(320, pages.height()));
    EXPECT_EQ(d.scene_rect("roi_show_all_row").bottom(), page.bottom());
    EXPECT_EQ(list.top(), d.scene_rect("roi_title").bottom() + 6);
    EXPECT_EQ(d.scene_rect("roi_add").top(), list.bottom() + 6);
    if (!list_rest) list_rest = page.height() - list.height();
    EXPECT_EQ(page.height() - list.height(), *list_rest);
    for (const char* name : {"roi_add", "roi_delete", "roi_rename", "roi_measure", "roi_open", "roi_save",
                             "roi_measure_across", "roi_close"})
      EXPECT_GE(d.scene_rect(name).width(), text_width(d.find(name))) << name;
    const std::string shot = std::to_string(size.width()) + "x" + std::to_string(size.height()) + ".png";
    d.screenshot(("inspector_window_rois_" + shot).c_str());

    d.panel->write_inspector_tab(2);
    d.settle();
    const QRectF mask = d.scene_rect("threshold_panel");
    double x = mask.left();
    for (const char* name : {"threshold_auto", "threshold_create_mask", "threshold_close"}) {
      const QRectF r = d.scene_rect(name);
      EXPECT_EQ(r.left(), x) << name;
      EXPECT_GE(r.width(), text_width(d.find(name))) << name;
      x = r.right() + 6;
    }
    EXPECT_LE(d.scene_rect("threshold_close").right(), mask.right());
    EXPECT_LE(mask.right(), pages.right() - Theme::inspector_scroll_bar_width());
    // Scrolled into view where the page area is short, Close takes the click at its centre.
    QQuickItem* flick = d.find("inspector_pages");
    const qreal row = d.scene_rect("threshold_buttons").top() - mask.top();
    const qreal most = flick->property("contentHeight").toReal() - flick->height();
    flick->setProperty("contentY", std::clamp<qreal>(row, 0, std::max<qreal>(most, 0)));
    d.settle();
    EXPECT_TRUE(pages.contains(d.scene_rect("threshold_close")));
    d.screenshot(("inspector_window_mask_" + shot).c_str());
    const int before = closes;
    d.click("threshold_close");
    EXPECT_EQ(closes, before + 1);
  }
}

TEST(QmlInspectorWindow, CloseRequestHidesTheWindow) {
  Detached d;
  ASSERT_TRUE(d.panel);
  int closed = 0;
  d.panel->on_close_requested([&] { ++closed; });
  d.window->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(d.window->isVisible());
  EXPECT_TRUE(d.panel->show());
  d.settle();
  EXPECT_TRUE(d.window->isVisible());
  EXPECT_TRUE(d.shown("inspector_tab_bar"));
}

}  // namespace
}  // namespace ui
