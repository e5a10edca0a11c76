// The Mask tab in the docked inspector, offscreen: its column of twelve cells (thirteen with a message),
// the window values it shows, the callbacks its controls raise, the colours of both schemes, and
// screenshots into the build tree.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cmath>
#include <string>
#include <vector>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

struct MaskTab : testing::Shown {
  std::vector<Raised> log;
  QQuickItem* panel = nullptr;

  MaskTab() {
    if (!app) return;
    testing::record_all(*app, log);
    app->set_window_title(QStringLiteral("cells.tif"));
    app->set_tab_titles({QStringLiteral("cells.tif")});
    app->set_inspector_available(true);
    app->set_image_width(64);
    app->set_image_height(48);
    app->set_threshold_method_names({"Default", "Huang", "Intermodes", "IsoData", "IJ_IsoData", "Li",
                                     "MaxEntropy", "Mean", "MinError", "Minimum", "Moments", "Otsu",
                                     "Percentile", "RenyiEntropy", "Shanbhag", "Triangle", "Yen"});
    app->set_threshold_histogram_min(0);
    app->set_threshold_histogram_max(255);
    app->set_threshold_lower(40);
    app->set_threshold_upper(200);
    app->set_threshold_lower_text(QStringLiteral("40"));
    app->set_threshold_upper_text(QStringLiteral("200"));
    app->write_inspector_tab(2);
    settle(300);
    panel = find("threshold_panel");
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
  void click(const char* name) {
    QQuickItem* i = part(name);
    ASSERT_TRUE(i) << name;
    QTest::mouseClick(app->window(), Qt::LeftButton, {},
                      i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
    settle();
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
    const QImage part = shot.copy(QRect(int(at.x() * dpr), int(at.y() * dpr), int(panel->width() * dpr),
                                        int(panel->implicitHeight() * dpr)));
    EXPECT_TRUE(part.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromStdString(file)))
        << file;
  }
};

QColor color_of(QQuickItem* item) { return item ? item->property("color").value<QColor>() : QColor(); }

// Twelve cells 8 px apart from the top; the message row takes its cell and gap only while there is a
// message. The buttons of the button row keep their widths from the left; the others span the panel.
TEST(ThresholdPanel, ColumnOfTwelveCellsAndTheMessageRow) {
  MaskTab m;
  ASSERT_TRUE(m.panel);
  const char* cells[] = {
      "threshold_title",          "threshold_method_box",        "threshold_dark_background",
      "threshold_lower_row",      "threshold_lower_slider",      "threshold_upper_row",
      "threshold_upper_slider",   "threshold_set_range",         "threshold_buttons",
      "threshold_from_selection", "threshold_analyze_particles", "threshold_hint"};
  double y = 0;
  for (const char* cell : cells) {
    SCOPED_TRACE(cell);
    const QRectF r = m.rect(cell);
    EXPECT_EQ(r.y(), y);
    y = r.bottom() + 8;
  }
  for (const char* wide : {"threshold_method_box", "threshold_lower_slider", "threshold_set_range",
                           "threshold_from_selection", "threshold_analyze_particles", "threshold_hint"})
    EXPECT_EQ(m.rect(wide).width(), m.panel->width()) << wide;
  EXPECT_GE(m.rect("threshold_set_range").height(), 32);
  EXPECT_GE(m.rect("threshold_dark_background").height(), 18);
  EXPECT_EQ(m.rect("threshold_auto").x(), 0);
  EXPECT_EQ(m.rect("threshold_create_mask").x(), m.rect("threshold_auto").right() + 6);
  EXPECT_EQ(m.rect("threshold_close").x(), m.rect("threshold_create_mask").right() + 6);
  EXPECT_EQ(m.rect("threshold_lower_field").x(), 70);
  EXPECT_EQ(m.part("threshold_lower_field")->property("text").toString(), QStringLiteral("40"));
  EXPECT_EQ(m.part("threshold_upper_slider")->property("value").toDouble(), 200);
  EXPECT_EQ(m.part("threshold_method_box")->property("currentText").toString(), QStringLiteral("Default"));
  EXPECT_FALSE(m.part("threshold_message"));

  m.app->set_threshold_range_message(QStringLiteral("Minimum must not exceed maximum."));
  m.settle();
  ASSERT_TRUE(m.part("threshold_message"));
  EXPECT_EQ(m.rect("threshold_message_loader").y(), m.rect("threshold_set_range").bottom() + 8);
  EXPECT_EQ(m.rect("threshold_buttons").y(), m.rect("threshold_message_loader").bottom() + 8);
  m.app->set_threshold_range_message({});
  m.settle();
  EXPECT_EQ(m.rect("threshold_buttons").y(), m.rect("threshold_set_range").bottom() + 8);
}

// What each control raises: Auto, a method choice and the dark-background box all ask for the automatic
// range (the last two after writing their value), the box also sets the image's polarity; "Set range" and
// Return in a field apply both typed bounds; a slider move sends both bounds in slider order; "Create
// mask…" (which applies the threshold) and "From selection" only while enabled.
TEST(ThresholdPanel, ControlsRaiseTheWindowsCallbacks) {
  MaskTab m;
  ASSERT_TRUE(m.panel);
  m.click("threshold_auto");
  EXPECT_EQ(m.raised("auto_threshold").size(), 1u);

  QMetaObject::invokeMethod(m.part("threshold_method_box"), "activated", Q_ARG(int, 11));
  m.settle();
  EXPECT_EQ(m.app->threshold_method(), 11);
  EXPECT_EQ(m.raised("auto_threshold").size(), 2u);

  m.click("threshold_dark_background");
  EXPECT_FALSE(m.app->threshold_dark_background());
  EXPECT_EQ(m.raised("auto_threshold").size(), 3u);
  const auto polarity = m.raised("set_dark_background");
  ASSERT_EQ(polarity.size(), 1u);
  EXPECT_EQ(polarity[0].args, QVariantList{false});

  m.click("threshold_set_range");
  QQuickItem* field = m.part("threshold_lower_field");
  field->forceActiveFocus();
  QTest::keyClick(m.app->window(), Qt::Key_Return);
  m.settle();
  const auto applied = m.raised("apply_typed_display_range");
  ASSERT_EQ(applied.size(), 2u);
  for (const Raised& r : applied) EXPECT_EQ(r.args, QVariantList{true});

  // The lower slider moved above the upper one: the pair goes unsorted, as the sliders stand.
  m.app->set_threshold_lower(190);
  m.app->set_threshold_upper(120);
  m.settle();
  QQuickItem* lower = m.part("threshold_lower_slider");
  lower->forceActiveFocus();
  QTest::keyClick(m.app->window(), Qt::Key_Right);
  m.settle();
  const auto moved = m.raised("set_threshold_range");
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_EQ(moved[0].args.size(), 2);
  EXPECT_GT(moved[0].args[0].toDouble(), 190);
  EXPECT_EQ(moved[0].args[1].toDouble(), 120);

  m.click("threshold_create_mask");
  m.click("threshold_from_selection");
  EXPECT_TRUE(m.raised("threshold_create_mask").empty());
  EXPECT_TRUE(m.raised("create_mask").empty());
  m.app->set_threshold_overlay(true);
  m.app->set_selection_is_area(true);
  m.settle();
  m.click("threshold_create_mask");
  m.click("threshold_from_selection");
  m.click("threshold_analyze_particles");
  EXPECT_EQ(m.raised("threshold_create_mask").size(), 1u);
  EXPECT_TRUE(m.raised("make_mask").empty());
  EXPECT_EQ(m.raised("create_mask").size(), 1u);
  EXPECT_EQ(m.raised("show_analyze_particles").size(), 1u);
}

// The button row inside the tab at the inspector's narrowest, usual and widest: packed from the left 6 px
// apart, each button at least as wide as its text with padding, at its own width where the row has room
// and else shrunk to the tab's width, so that none reaches under the scroll bar's strip or past the page's
// clip; "Close" clicked at its centre closes the tab.
TEST(ThresholdPanel, ButtonRowStaysInsideTheTabAtEveryInspectorWidth) {
  MaskTab m;
  ASSERT_TRUE(m.panel);
  for (const int width : {260, 300, 380}) {
    SCOPED_TRACE(width);
    m.app->set_inspector_width(float(width));
    m.app->write_inspector_tab(2);
    m.settle();
    m.panel = m.find("threshold_panel");
    ASSERT_TRUE(m.panel);
    double x = 0, preferred = -6;
    bool own_widths = true;
    for (const char* name : {"threshold_auto", "threshold_create_mask", "threshold_close"}) {
      QQuickItem* button = m.part(name);
      const QRectF r = m.rect(name);
      EXPECT_EQ(r.x(), x) << name;
      const qreal text = button->property("implicitContentWidth").toReal() +
                         button->property("leftPadding").toReal() + button->property("rightPadding").toReal();
      EXPECT_GE(r.width(), text) << name;
      // The layout places on whole pixels.
      own_widths = own_widths && std::abs(r.width() - button->implicitWidth()) < 1;
      preferred += button->implicitWidth() + 6;
      x = r.right() + 6;
    }
    const double edge = m.rect("threshold_close").right();
    EXPECT_LE(edge, m.panel->width());
    // Shrunk, they end where the spacer after them keeps its gap.
    if (preferred <= m.panel->width())
      EXPECT_TRUE(own_widths);
    else
      EXPECT_NEAR(edge, m.panel->width() - 6, 1.0);
    m.shoot("threshold_panel_buttons_" + std::to_string(width) + ".png");
    m.log.clear();
    m.click("threshold_close");
    EXPECT_EQ(m.raised("toggle_threshold").size(), 1u);
    EXPECT_EQ(m.app->inspector_tab(), 0);
  }
}

// The background, text and message colours of each scheme, and the screenshots.
TEST(ThresholdPanel, ColoursOfBothSchemes) {
  MaskTab m;
  ASSERT_TRUE(m.panel);
  m.app->set_threshold_overlay(true);
  m.app->set_threshold_range_message(QStringLiteral("Enter two finite numbers (for example, 0.5 or 1e3)."));
  struct Scheme {
    quint8 appearance;
    const char* name;
    QColor background, text, message;
  };
  const Scheme schemes[] = {
      {2, "dark", QColor(0x1C, 0x1C, 0x1C), QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xAA, 0xA3)},
      {1, "light", QColor(0xFA, 0xFA, 0xFA), QColor(0, 0, 0, 0xE6), QColor(0xB3, 0x26, 0x1E)},
  };
  for (const Scheme& s : schemes) {
    SCOPED_TRACE(s.name);
    m.app->write_appearance(s.appearance);
    m.settle();
    EXPECT_EQ(color_of(m.panel), s.background);
    EXPECT_EQ(color_of(m.part("threshold_title")), s.text);
    EXPECT_EQ(color_of(m.part("threshold_hint")), s.text);
    QQuickItem* box = m.part("threshold_dark_background");
    ASSERT_TRUE(box);
    EXPECT_EQ(color_of(box->property("contentItem").value<QQuickItem*>()), s.text);
    EXPECT_EQ(color_of(m.part("threshold_message")), s.message);
    m.shoot(std::string("threshold_panel_") + s.name + ".png");
  }
}

}  // namespace
}  // namespace ui
