// The ROIs tab in the docked inspector, offscreen: its column, the count in the title, the rows and the
// current row the window gives it, the callbacks its controls raise, Close, and screenshots of both
// schemes into the build tree.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <string>
#include <vector>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

struct RoisTab : testing::Shown {
  std::vector<Raised> log;
  QQuickItem* panel = nullptr;

  RoisTab() {
    if (!app) return;
    testing::record_all(*app, log);
    app->set_window_title(QStringLiteral("cells.tif"));
    app->set_tab_titles({QStringLiteral("cells.tif")});
    app->set_inspector_available(true);
    app->set_roi_names(
        {QStringLiteral("0001-0023-0012"), QStringLiteral("nucleus"), QStringLiteral("0003-0040-0017")});
    app->set_roi_index(-1);
    app->write_inspector_tab(3);
    settle(300);
    panel = find("roi_manager");
    log.clear();
  }
  QQuickItem* part(const char* name) const { return testing::find_in(panel, QString::fromLatin1(name)); }
  QRectF rect(const char* name) const {
    QQuickItem* i = part(name);
    if (!i) {
      ADD_FAILURE() << "no part " << name;
      return {};
    }
    return QRectF(i->mapToItem(panel, QPointF(0, 0)), QSizeF(i->width(), i->height()));
  }
  void click_at(QQuickItem* i, QPointF local) {
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, i->mapToScene(local).toPoint());
    settle();
  }
  void click(const char* name) {
    QQuickItem* i = part(name);
    ASSERT_TRUE(i) << name;
    click_at(i, QPointF(i->width() / 2, i->height() / 2));
  }
  // A click on row `row` of the list (rows are laid out from the top, all of one height).
  void click_row(int row) {
    QQuickItem* list = part("roi_list");
    ASSERT_TRUE(list);
    auto* content = list->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(content);
    ASSERT_FALSE(content->childItems().isEmpty());
    const qreal height = content->childItems().front()->height();
    click_at(list, QPointF(list->width() / 2, height * (row + 0.5)));
  }
  std::vector<Raised> raised(const std::string& name) const {
    std::vector<Raised> out;
    for (const Raised& r : log)
      if (r.name == name) out.push_back(r);
    return out;
  }
  void shoot(const std::string& file) const {
    const QImage shot = app->window()->grabWindow();
    const qreal dpr = shot.devicePixelRatio();
    const QPointF at = panel->mapToScene(QPointF(0, 0));
    const QImage part = shot.copy(
        QRect(int(at.x() * dpr), int(at.y() * dpr), int(panel->width() * dpr), int(panel->height() * dpr)));
    EXPECT_TRUE(part.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromStdString(file)))
        << file;
  }
};

// Six children 6 px apart from the top: the title, the list, two rows of three buttons 4 px apart, the wide
// button and the Show All row, filling the 320 px of the panel.
TEST(RoiManagerPanel, ColumnOfTitleListAndButtons) {
  RoisTab m;
  ASSERT_TRUE(m.panel);
  EXPECT_EQ(m.panel->height(), 320);
  EXPECT_EQ(m.part("roi_title")->property("text").toString(), QStringLiteral("Regions (3)"));
  EXPECT_EQ(m.rect("roi_title").y(), 0);
  EXPECT_EQ(m.rect("roi_list").y(), m.rect("roi_title").bottom() + 6);
  // 160 px when the panel holds it; in the 320 px panel the list gives way so that every button fits.
  EXPECT_GE(m.rect("roi_list").height(), 120);
  EXPECT_LE(m.rect("roi_list").height(), 160);
  EXPECT_EQ(m.rect("roi_show_all_row").bottom(), 320);
  EXPECT_EQ(m.rect("roi_list").width(), m.panel->width());
  EXPECT_EQ(m.rect("roi_add").y(), m.rect("roi_list").bottom() + 6);
  EXPECT_EQ(m.rect("roi_measure").y(), m.rect("roi_add").bottom() + 6);
  EXPECT_EQ(m.rect("roi_measure_across").y(), m.rect("roi_measure").bottom() + 6);
  EXPECT_EQ(m.rect("roi_show_all_row").y(), m.rect("roi_measure_across").bottom() + 6);
  EXPECT_EQ(m.rect("roi_close").right(), m.panel->width());
  EXPECT_EQ(m.rect("roi_add").x(), 0);
  EXPECT_EQ(m.rect("roi_delete").x(), m.rect("roi_add").right() + 4);
  EXPECT_EQ(m.rect("roi_rename").x(), m.rect("roi_delete").right() + 4);
  EXPECT_EQ(m.rect("roi_rename").right(), m.panel->width());
  EXPECT_EQ(m.rect("roi_save").right(), m.panel->width());
  EXPECT_EQ(m.rect("roi_measure_across").width(), m.panel->width());
  for (const char* button : {"roi_add", "roi_delete", "roi_rename", "roi_measure", "roi_open", "roi_save",
                             "roi_measure_across", "roi_close"})
    EXPECT_GE(m.rect(button).height(), 32) << button;
  EXPECT_GE(m.rect("roi_show_all").height(), 18);
  EXPECT_EQ(m.part("roi_list")->property("count").toInt(), 3);
  // The title follows the rows.
  m.app->set_roi_names({QStringLiteral("only")});
  m.settle();
  EXPECT_EQ(m.part("roi_title")->property("text").toString(), QStringLiteral("Regions (1)"));
  m.app->set_roi_names({});
  m.settle();
  EXPECT_EQ(m.part("roi_title")->property("text").toString(), QStringLiteral("Regions (0)"));
}

TEST(RoiManagerPanel, ButtonsRaiseTheirCallbacks) {
  RoisTab m;
  ASSERT_TRUE(m.panel);
  const struct {
    const char* part;
    const char* callback;
  } buttons[] = {{"roi_add", "add_roi"},
                 {"roi_delete", "delete_roi"},
                 {"roi_rename", "rename_roi"},
                 {"roi_measure", "measure_rois"},
                 {"roi_open", "open_roi_set"},
                 {"roi_save", "save_roi_set"},
                 {"roi_measure_across", "show_measure_across"}};
  for (const auto& b : buttons) {
    m.click(b.part);
    EXPECT_EQ(m.raised(b.callback).size(), 1u) << b.part;
  }
  EXPECT_EQ(m.part("roi_open")->property("text").toString(), QStringLiteral("Open…"));
  EXPECT_EQ(m.part("roi_measure_across")->property("text").toString(),
            QStringLiteral("Measure across C / Z / T…"));

  m.click("roi_show_all");
  m.click("roi_show_all");
  const auto toggled = m.raised("set_show_all_rois");
  ASSERT_EQ(toggled.size(), 2u);
  EXPECT_EQ(toggled[0].args, QVariantList{true});
  EXPECT_EQ(toggled[1].args, QVariantList{false});
}

// A click on a row raises `select_roi`, again on the row already current; the window's `roi_index`
// follows, and a row set by the window raises nothing.
TEST(RoiManagerPanel, RowClicksSelectAndTheWindowsRowRaisesNothing) {
  RoisTab m;
  ASSERT_TRUE(m.panel);
  m.click_row(1);
  m.click_row(1);
  const auto chosen = m.raised("select_roi");
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].args, QVariantList{1});
  EXPECT_EQ(chosen[1].args, QVariantList{1});
  EXPECT_EQ(m.app->roi_index(), 1);

  m.log.clear();
  m.app->set_roi_index(2);
  m.settle();
  EXPECT_EQ(m.part("roi_list")->property("currentIndex").toInt(), 2);
  EXPECT_TRUE(m.raised("select_roi").empty());

  m.app->set_roi_show_all(true);
  m.settle();
  EXPECT_TRUE(m.part("roi_show_all")->property("checked").toBool());
  EXPECT_TRUE(m.raised("set_show_all_rois").empty());
}

TEST(RoiManagerPanel, CloseHidesTheListAndReturnsToTheToolTab) {
  RoisTab m;
  ASSERT_TRUE(m.panel);
  m.app->set_rois_visible(true);
  m.click("roi_close");
  EXPECT_FALSE(m.app->rois_visible());
  EXPECT_EQ(m.app->inspector_tab(), 0);
}

// The background and title colours of each scheme, with a current row, and the screenshots.
TEST(RoiManagerPanel, ColoursAndScreenshotsOfBothSchemes) {
  RoisTab m;
  ASSERT_TRUE(m.panel);
  m.app->set_roi_index(1);
  m.app->set_roi_show_all(true);
  const struct {
    quint8 appearance;
    const char* name;
    QColor background, text;
  } schemes[] = {
      {2, "dark", QColor(0x1C, 0x1C, 0x1C), QColor(0xFF, 0xFF, 0xFF)},
      {1, "light", QColor(0xFA, 0xFA, 0xFA), QColor(0, 0, 0, 0xE6)},
  };
  for (const auto& s : schemes) {
    SCOPED_TRACE(s.name);
    m.app->write_appearance(s.appearance);
    m.settle(100);
    EXPECT_EQ(m.panel->property("color").value<QColor>(), s.background);
    EXPECT_EQ(m.part("roi_title")->property("color").value<QColor>(), s.text);
    QQuickItem* box = m.part("roi_show_all");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>(), s.text);
    m.shoot(std::string("roi_manager_panel_") + s.name + ".png");
  }
}

}  // namespace
}  // namespace ui
