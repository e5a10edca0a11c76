// The Display tab on its own over the window's interface, at the inspector's narrowest, usual and widest
// tab widths in both colour schemes: the fixed column, the conditional rows and their conditions, the
// colours of the muted texts and the message, the callbacks its controls raise, the LUT tooltip; and the
// channel visibility buttons of the window body. Screenshots go into the build tree.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

// The tab body is the inspector column less 10 px on each side; the column is 260 to 380 px wide.
constexpr int tab_widths[] = {240, 280, 360};

QImage histogram_picture() {
  QImage image(256, 96, QImage::Format_RGBA8888);
  image.fill(QColor(0x30, 0x30, 0x30));
  for (int x = 0; x < 256; ++x) {
    const int h = 8 + (x * 7 % 80);
    for (int y = 96 - h; y < 96; ++y) image.setPixelColor(x, y, QColor(0xC8, 0xC8, 0xC8));
  }
  return image;
}

QImage fire_strip() {
  QImage image(256, 14, QImage::Format_RGBA8888);
  for (int x = 0; x < 256; ++x)
    for (int y = 0; y < 14; ++y) image.setPixelColor(x, y, QColor(x, x / 2, 255 - x));
  return image;
}

struct PanelWindow : testing::Shown {
  std::vector<Raised> log;
  QQuickItem* panel = nullptr;
  std::unique_ptr<QQmlComponent> component;

  explicit PanelWindow(int width) : Shown(QSize(700, 900)) {
    if (!root) return;
    testing::record_all(*app, log);
    component = std::make_unique<QQmlComponent>(qmlEngine(root));
    component->setData("import QtQuick\nimport Quellvista\nDisplayPanel {}", QUrl());
    QObject* created = component->createWithInitialProperties(
        {{"app", QVariant::fromValue(static_cast<QObject*>(app.get()))}}, qmlContext(root));
    panel = qobject_cast<QQuickItem*>(created);
    if (!panel) {
      ADD_FAILURE() << component->errorString().toStdString();
      return;
    }
    panel->setParentItem(app->window()->contentItem());
    panel->setZ(100);
    panel->setX(10);
    panel->setY(10);
    panel->setWidth(width);
    panel->setHeight(860);
    settle();
  }
  ~PanelWindow() { delete panel; }

  static QQuickItem* find_in(QQuickItem* from, const QString& name) { return testing::find_in(from, name); }
  QQuickItem* part(const char* name) const { return find_in(panel, QString::fromLatin1(name)); }
  bool shows(const char* name) const {
    QQuickItem* i = part(name);
    return i && i->isVisible() && i->height() > 0;
  }
  // The part's rectangle in the panel's coordinates.
  QRectF rect(const char* name) const {
    QQuickItem* i = part(name);
    if (!i) {
      ADD_FAILURE() << "no part " << name;
      return {};
    }
    return QRectF(i->mapToItem(panel, QPointF(0, 0)), QSizeF(i->width(), i->height()));
  }
  void settle() const {
    Shown::settle();
    QTest::qWait(20);
  }
  void shoot(const char* file) const {
    const QImage shot = app->window()->grabWindow();
    const qreal dpr = shot.devicePixelRatio();
    const QImage part = shot.copy(QRect(int(10 * dpr), int(10 * dpr), int(panel->width() * dpr),
                                        int(std::max<qreal>(panel->implicitHeight(), 40) * dpr)));
    EXPECT_TRUE(part.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file))) << file;
  }
  void click(const char* name) const {
    const QRectF r = rect(name);
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, (r.center() + QPointF(10, 10)).toPoint());
  }
  // The callbacks raised, without the window's own synchronisation of its panels and toolbar, which
  // follows every change of the window's state.
  std::vector<std::string> raised() const {
    std::vector<std::string> names;
    for (const std::string& name : testing::names(log))
      if (!name.starts_with("sync_")) names.push_back(name);
    return names;
  }
  QStringList tooltips() const { return testing::shown_tooltips(*app->window()); }
  void scheme(bool dark) const {
    app->write_appearance(dark ? 2 : 1);
    settle();
  }
  // An image with a pyramid open in the plane view.
  void open_image() const {
    app->set_inspector_available(true);
    app->set_lut_applicable(true);
    app->set_lut_names({"Grays", "Inverted", "Fire", "Ice", "Spectrum", "HiLo", "Red", "Green", "Blue",
                        "Cyan", "Magenta", "Yellow"});
    app->set_lut_index(2);
    app->set_lut_strip(fire_strip());
    app->set_histogram_image(histogram_picture());
    app->set_histogram_caption(QStringLiteral("Original-resolution histogram"));
    app->set_resolution_level_choices({QString::fromUtf8("Auto · Match the view"),
                                       QString::fromUtf8("Original · 4096×4096"),
                                       QString::fromUtf8("Level 1 · 2048×2048")});
    app->set_view_detail_hint(QString::fromUtf8("Auto detail · Level 0"));
    app->set_data_min(0);
    app->set_data_max(4095);
    app->write_display_min(100);
    app->write_display_max(3000);
    app->set_display_min_text(QStringLiteral("100"));
    app->set_display_max_text(QStringLiteral("3000"));
    settle();
  }
};

QColor color_of(QQuickItem* item) { return item ? item->property("color").value<QColor>() : QColor(); }

// With no image: the fixed rows only, the controls that need an image disabled, "Set range", the sliders
// and the fields enabled; the column packs its rows 8 px apart at every width.
TEST(DisplayPanel, WithoutAnImageShowsTheFixedRowsDisabled) {
  for (const int width : tab_widths) {
    SCOPED_TRACE(width);
    PanelWindow p(width);
    ASSERT_TRUE(p.panel);
    for (const char* absent : {"view_detail_text", "histogram_caption", "histogram_image", "rgb_hint",
                               "range_message", "view_resolution_combo"})
      EXPECT_FALSE(p.shows(absent)) << absent;
    EXPECT_EQ(p.rect("display_title").y(), 0);
    const QRectF strip = p.rect("lut_strip");
    EXPECT_EQ(strip.y(), p.rect("display_title").height() + 8) << "the strip follows the title";
    EXPECT_EQ(strip.height(), 14);
    EXPECT_EQ(strip.width(), width);
    EXPECT_EQ(p.rect("lut_combo").height(), 32);
    EXPECT_EQ(p.rect("lut_combo").x(), 70 + 8);
    EXPECT_EQ(p.rect("lut_combo").right(), width);
    EXPECT_EQ(p.rect("minimum_slider").width(), width);
    EXPECT_EQ(p.rect("set_range_button").width(), width);
    EXPECT_EQ(p.rect("auto_button").x(), 0);
    EXPECT_EQ(p.rect("reset_button").x(), p.rect("auto_button").right() + 6);
    EXPECT_FALSE(p.part("lut_combo")->isEnabled());
    for (const char* off : {"auto_button", "reset_button", "apply_button"})
      EXPECT_FALSE(p.part(off)->isEnabled()) << off;
    for (const char* on :
         {"set_range_button", "minimum_row", "maximum_row", "minimum_slider", "maximum_slider"})
      EXPECT_TRUE(p.part(on)->isEnabled()) << on;
    p.click("set_range_button");
    EXPECT_EQ(p.raised(), std::vector<std::string>{"apply_typed_display_range"});
    EXPECT_EQ(p.log[0].args, QVariantList{false});
    const std::string name = "display_panel_" + std::to_string(width) + "_empty_";
    p.scheme(true);
    p.shoot((name + "dark.png").c_str());
    p.scheme(false);
    p.shoot((name + "light.png").c_str());
  }
}

// An image in the plane view: the view-resolution section, the detail line, the caption and the 96-px
// histogram in their places; the muted texts and the message take the scheme's colours.
TEST(DisplayPanel, ConditionalRowsOfAnImageInEachScheme) {
  for (const int width : tab_widths) {
    SCOPED_TRACE(width);
    PanelWindow p(width);
    ASSERT_TRUE(p.panel);
    p.open_image();
    for (const char* present :
         {"view_resolution_combo", "view_detail_text", "histogram_caption", "histogram_image"})
      EXPECT_TRUE(p.shows(present)) << present;
    EXPECT_FALSE(p.shows("rgb_hint"));
    EXPECT_EQ(p.rect("view_resolution_combo").height(), 32);
    EXPECT_EQ(p.rect("view_resolution_combo").width(), width);
    EXPECT_EQ(p.rect("view_detail_text").height(), 28);
    EXPECT_EQ(p.rect("histogram_image").height(), 96);
    EXPECT_EQ(p.rect("histogram_image").width(), width);
    EXPECT_EQ(p.rect("histogram_image").y(), p.rect("histogram_caption").bottom() + 8);
    EXPECT_EQ(p.rect("lut_strip").y(), p.rect("histogram_image").bottom() + 8);
    EXPECT_EQ(p.part("view_detail_text")->property("text").toString(),
              QString::fromUtf8("Auto detail · Level 0"));
    EXPECT_EQ(p.part("view_resolution_combo")->property("currentIndex").toInt(), 0);
    EXPECT_EQ(p.part("lut_combo")->property("currentText").toString(), QStringLiteral("Fire"));
    for (const char* on : {"minimum_slider", "auto_button", "reset_button", "apply_button", "lut_combo"})
      EXPECT_TRUE(p.part(on)->isEnabled()) << on;
    EXPECT_EQ(p.part("minimum_slider")->property("value").toReal(), 100);
    EXPECT_EQ(p.part("maximum_slider")->property("to").toReal(), 4095);

    // The message appears under "Set range" and goes when cleared.
    p.app->set_display_range_message(QStringLiteral("Minimum must not exceed maximum."));
    p.settle();
    ASSERT_TRUE(p.shows("range_message"));
    EXPECT_EQ(p.rect("range_message").y(), p.rect("set_range_button").bottom() + 8);
    EXPECT_EQ(p.rect("auto_button").y(), p.rect("range_message").bottom() + 8);

    const std::string name = "display_panel_" + std::to_string(width) + "_image_";
    p.scheme(true);
    EXPECT_EQ(color_of(p.part("histogram_caption")), QColor(0xB5, 0xB5, 0xB5));
    EXPECT_EQ(color_of(p.part("range_message")), QColor(0xFF, 0xAA, 0xA3));
    p.shoot((name + "dark.png").c_str());
    p.scheme(false);
    EXPECT_EQ(color_of(p.part("view_detail_text")), QColor(0x60, 0x60, 0x69));
    EXPECT_EQ(color_of(p.part("range_message")), QColor(0xB3, 0x26, 0x1E));
    p.shoot((name + "light.png").c_str());

    p.app->set_display_range_message(QString());
    p.settle();
    EXPECT_FALSE(p.shows("range_message"));
    EXPECT_EQ(p.rect("auto_button").y(), p.rect("set_range_button").bottom() + 8) << "the gap closes";
  }
}

// The 3-D view swaps the detail line for the volume's status and drops the histogram; a resliced view
// drops it too; an RGB image shows its hint under the LUT row with the chooser off; one resolution level
// alone leaves no section.
TEST(DisplayPanel, ViewsAndImageKindsChangeTheRows) {
  PanelWindow p(280);
  ASSERT_TRUE(p.panel);
  p.open_image();
  p.app->set_plane_viewer_active(true);
  p.app->set_plane_view_title(QString::fromUtf8("MIP · 512×512×64"));
  p.settle();
  EXPECT_FALSE(p.shows("histogram_image"));
  EXPECT_FALSE(p.shows("histogram_caption"));
  EXPECT_EQ(p.part("view_detail_text")->property("text").toString(), QString::fromUtf8("MIP · 512×512×64"));
  EXPECT_FALSE(p.part("auto_button")->isEnabled());
  p.shoot("display_panel_280_volume_dark.png");
  p.app->set_plane_viewer_active(false);
  p.app->set_resliced_view_active(true);
  p.settle();
  EXPECT_FALSE(p.shows("histogram_image"));
  EXPECT_EQ(p.part("view_detail_text")->property("text").toString(),
            QString::fromUtf8("Auto detail · Level 0"));
  p.app->set_resliced_view_active(false);
  p.settle();
  EXPECT_TRUE(p.shows("histogram_image"));

  // The caption may go while the histogram stays.
  p.app->set_histogram_caption(QString());
  p.settle();
  EXPECT_FALSE(p.shows("histogram_caption"));
  EXPECT_EQ(p.rect("histogram_image").y(), p.rect("view_detail_text").bottom() + 8);

  p.app->set_lut_applicable(false);
  p.app->set_resolution_level_choices({QString::fromUtf8("Auto · Match the view")});
  p.settle();
  EXPECT_FALSE(p.shows("view_resolution_combo"));
  EXPECT_EQ(p.rect("view_detail_text").y(), p.rect("display_title").bottom() + 8);
  ASSERT_TRUE(p.shows("rgb_hint"));
  EXPECT_EQ(p.part("rgb_hint")->property("text").toString(),
            QStringLiteral("RGB images use their own colors."));
  EXPECT_EQ(p.rect("rgb_hint").y(), p.rect("lut_combo").bottom() + 8);
  EXPECT_FALSE(p.part("lut_combo")->isEnabled());
  EXPECT_EQ(p.part("lut_combo")->property("currentText").toString(), QStringLiteral("Fire"));
  p.scheme(false);
  p.shoot("display_panel_280_rgb_light.png");
  p.scheme(true);
  p.shoot("display_panel_280_rgb_dark.png");
}

// Each control raises its callback with the Part's argument; the controls then show the window's values.
TEST(DisplayPanel, ControlsRaiseTheirCallbacks) {
  PanelWindow p(280);
  ASSERT_TRUE(p.panel);
  p.open_image();
  p.log.clear();

  // Typing changes only the text; Return applies both fields.
  QQuickItem* min_field = PanelWindow::find_in(p.part("minimum_row"), "range_field");
  ASSERT_TRUE(min_field);
  min_field->forceActiveFocus();
  QTest::keyClick(p.app->window(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(p.app->window(), Qt::Key_1);
  QTest::keyClick(p.app->window(), Qt::Key_2);
  EXPECT_EQ(p.app->display_min_text(), QStringLiteral("12"));
  EXPECT_TRUE(p.raised().empty());
  QTest::keyClick(p.app->window(), Qt::Key_Return);
  ASSERT_EQ(p.raised(), std::vector<std::string>{"apply_typed_display_range"});
  EXPECT_EQ(p.log.back().args, QVariantList{false});
  // A rewrite by the application moves the field.
  p.app->set_display_min_text(QStringLiteral("7"));
  EXPECT_EQ(min_field->property("text").toString(), QStringLiteral("7"));

  // A click at the right end of the Maximum slider asks for a value near the data maximum.
  p.log.clear();
  const QRectF slider = p.rect("maximum_slider");
  QTest::mouseClick(p.app->window(), Qt::LeftButton, {},
                    QPoint(int(slider.right() + 10 - 2), int(slider.center().y() + 10)));
  ASSERT_FALSE(p.log.empty());
  EXPECT_EQ(p.log.back().name, "set_display_max");
  EXPECT_GT(p.log.back().args.value(0).toFloat(), 3900.0F);
  // The slider shows the application's answer, not the click.
  p.app->write_display_max(2500);
  EXPECT_EQ(p.part("maximum_slider")->property("value").toReal(), 2500);

  // Picking a LUT raises set_lut with the entry's text.
  p.log.clear();
  ASSERT_TRUE(QMetaObject::invokeMethod(p.part("lut_combo"), "activated", Q_ARG(int, 3)));
  ASSERT_EQ(p.raised(), std::vector<std::string>{"set_lut"});
  EXPECT_EQ(p.log.back().args, QVariantList{QStringLiteral("Ice")});
  EXPECT_EQ(p.app->lut_index(), 3);

  // Picking a view resolution raises its row.
  p.log.clear();
  ASSERT_TRUE(QMetaObject::invokeMethod(p.part("view_resolution_combo"), "activated", Q_ARG(int, 1)));
  ASSERT_EQ(p.raised(), std::vector<std::string>{"select_view_resolution"});
  EXPECT_EQ(p.log.back().args, QVariantList{1});
  EXPECT_EQ(p.app->resolution_index(), 1);

  p.log.clear();
  for (const char* button : {"auto_button", "reset_button", "apply_button", "set_range_button"})
    p.click(button);
  EXPECT_EQ(p.raised(),
            (std::vector<std::string>{"auto_display_range", "reset_display_range",
                                      "apply_display_range_to_pixels", "apply_typed_display_range"}));
}

// The LUT tooltip opens after the pointer rests on the chooser, closes when it leaves, and goes with the
// panel.
TEST(DisplayPanel, LutTooltipFollowsThePointerAndItsOwner) {
  PanelWindow p(280);
  ASSERT_TRUE(p.panel);
  p.open_image();
  const QPoint over = (p.rect("lut_combo").center() + QPointF(10, 10)).toPoint();
  QTest::mouseMove(p.app->window(), over);
  QTest::qWait(200);
  EXPECT_TRUE(p.tooltips().isEmpty()) << "not before 500 ms";
  QTest::qWait(450);
  EXPECT_EQ(p.tooltips(),
            QStringList{"Choose display colors for the active channel. Pixel values stay unchanged."});
  p.shoot("display_panel_lut_tooltip_dark.png");
  QTest::mouseMove(p.app->window(), QPoint(600, 880));
  QTest::qWait(50);
  EXPECT_TRUE(p.tooltips().isEmpty());

  QTest::mouseMove(p.app->window(), over);
  QTest::qWait(650);
  ASSERT_EQ(p.tooltips().size(), 1);
  delete p.panel;
  p.panel = nullptr;
  p.settle();
  EXPECT_TRUE(p.tooltips().isEmpty()) << "the tooltip closes with its owner";
}

// The channel buttons under the canvas: one per entry of `channel_shown`, numbered, filled while shown,
// with the tooltip of the channel's name; "Visible" from nine channels on.
TEST(ChannelToggles, OneNumberedButtonPerShownFlag) {
  testing::Shown s({1250, 780});
  ASSERT_TRUE(s.root);
  std::vector<Raised> log;
  testing::record_all(*s.app, log);
  const auto open = [&](int channels, QList<bool> shown) {
    QStringList names;
    QList<bool> all;
    for (int k = 0; k < channels; ++k) {
      names << QStringLiteral("Channel %1").arg(k + 1);
      all << (k < shown.size() ? shown[k] : true);
    }
    s.app->set_inspector_available(true);
    s.app->set_image_width(64);
    s.app->set_image_height(48);
    s.app->set_channel_count(channels);
    s.app->set_channel_choices(names);
    s.app->set_channel_shown(shown);
    s.app->set_channel_visibility(all);
    s.settle(260);
  };
  const auto button = [&](int i) {
    QQuickItem* found = nullptr;
    QMetaObject::invokeMethod(s.item("channel_toggles"), "itemAt", Q_RETURN_ARG(QQuickItem*, found),
                              Q_ARG(int, i));
    return found;
  };
  s.app->write_appearance(2);
  open(3, {true, false, true});
  EXPECT_EQ(s.item("channel_toggles")->property("count").toInt(), 3);
  EXPECT_FALSE(s.find("active_channel_check"));
  for (int i = 0; i < 3; ++i) {
    QQuickItem* b = button(i);
    ASSERT_TRUE(b);
    QQuickItem* number = PanelWindow::find_in(b, "channel_toggle_number");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->property("text").toString(), QString::number(i + 1));
  }
  const Theme& theme = *s.app->theme();
  EXPECT_EQ(color_of(button(0)), theme.accent_background());
  EXPECT_EQ(color_of(button(1)).alpha(), 0) << "a hidden channel's box is not filled";
  EXPECT_EQ(color_of(PanelWindow::find_in(button(1), "channel_toggle_number")), theme.foreground());
  EXPECT_EQ(color_of(PanelWindow::find_in(button(0), "channel_toggle_number")), theme.on_accent());

  // The tooltip of the third button names its channel, 8 px below the pointer.
  const QPointF centre = button(2)->mapToScene(QPointF(12, 11));
  QTest::mouseMove(s.app->window(), centre.toPoint());
  QTest::qWait(650);
  EXPECT_EQ(testing::shown_tooltips(*s.app->window()), QStringList{"Toggle Channel 3 visibility"});
  s.screenshot("channel_toggles_three_dark.png", "channel_row");
  QTest::mouseMove(s.app->window(), QPoint(5, 5));

  log.clear();
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, button(1)->mapToScene(QPointF(12, 11)).toPoint());
  ASSERT_EQ(testing::names(log), std::vector<std::string>{"toggle_channel_visible"});
  EXPECT_EQ(log[0].args, QVariantList{1});

  // Nine channels: nine buttons and the check box; twelve: the eight buttons the model holds.
  open(9, {true, true, true, true, true, true, true, true, true});
  EXPECT_EQ(s.item("channel_toggles")->property("count").toInt(), 9);
  EXPECT_TRUE(s.find("active_channel_check"));
  open(12, {true, false, true, true, true, true, true, false});
  EXPECT_EQ(s.item("channel_toggles")->property("count").toInt(), 8);
  s.app->write_appearance(1);
  s.settle();
  s.screenshot("channel_toggles_twelve_light.png", "channel_row");
  open(2, {});
  EXPECT_EQ(s.item("channel_toggles")->property("count").toInt(), 0);
}

}  // namespace
}  // namespace ui
