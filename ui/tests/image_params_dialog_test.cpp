// The parameter dialog over the content area, rendered offscreen: which parts and rows each kind shows,
// the links of its fields with the window's properties, what its controls raise, its card geometry and
// hint colour, and a screenshot of every kind in both schemes in the build tree.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <string>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;
using Kind = ParamDialogKind;

struct ParamsWindow : testing::Shown {
  explicit ParamsWindow(QSize size = QSize(1000, 800)) : Shown(size) {}
  // The window's parameter properties as the opening handler fills them for `kind` (texts abridged).
  void open(Kind kind, const QString& title, const QStringList& labels, const QStringList& values,
            const QString& check_1 = {}, const QString& check_2 = {}, bool interpolation = false) const {
    app->set_param_dialog_kind(quint8(kind));
    app->set_param_label_4(title);
    app->set_param_label_1(labels.value(0));
    app->set_param_label_2(labels.value(1));
    app->set_param_label_3(labels.value(2));
    app->set_param_value_1(values.value(0));
    app->set_param_value_2(values.value(1));
    app->set_param_value_3(values.value(2));
    app->set_param_title(check_1);
    app->set_param_subtitle(check_2);
    app->set_param_show_fields(interpolation);
    app->set_param_hint(QString());
    app->set_param_dialog_visible(true);
    settle();
  }
  std::vector<std::string> raised(const std::vector<Raised>& log) const {
    std::vector<std::string> out;
    for (const Raised& r : log)
      if (r.name.rfind("set_", 0) != 0 || r.name == "set_parameter_angle") out.push_back(r.name);
    return out;
  }
  void shots(const std::string& stem) {
    for (const int scheme : {2, 1}) {
      app->write_appearance(quint8(scheme));
      settle();
      const std::string file = stem + (scheme == 1 ? "_light.png" : "_dark.png");
      screenshot(file.c_str(), "dialog_card");
    }
  }
};

// Scale in a 1000-wide window: a 460-wide card centred in the area, the heading, both fields, the
// interpolation list on Bilinear, the check box on, "Apply"; no hint until the handler writes one.
TEST(ImageParamsDialogQml, ScaleShowsItsFieldsAndLinksThem) {
  ParamsWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_param_int_6(1);
  w.app->set_param_flag_1(true);
  w.open(Kind::Scale, "Scale", {"Width (px)", "Height (px) — blank keeps the aspect ratio"}, {"640", ""},
         "Average when downsizing", {}, true);
  ASSERT_TRUE(w.find("image_params_dialog"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  EXPECT_EQ(w.prop("param_heading", "text").toString(), QStringLiteral("Scale"));
  EXPECT_EQ(w.prop("param_field_1", "text").toString(), QStringLiteral("640"));
  EXPECT_TRUE(w.present("param_field_2"));
  EXPECT_FALSE(w.present("param_field_3"));
  EXPECT_TRUE(w.present("param_interpolation_label"));
  EXPECT_EQ(w.prop("param_interpolation", "currentText").toString(), QStringLiteral("Bilinear"));
  EXPECT_TRUE(w.prop("param_check_1", "checked").toBool());
  EXPECT_FALSE(w.present("param_check_2"));
  EXPECT_FALSE(w.present("param_hint"));
  EXPECT_FALSE(w.present("param_rotate_part"));
  EXPECT_EQ(w.prop("param_primary", "text").toString(), QStringLiteral("Apply"));
  const QRectF card = w.scene_rect("dialog_card");
  const QRectF host = w.scene_rect("image_params_host");
  EXPECT_EQ(card.width(), 460);
  EXPECT_EQ(card.x(), 270);
  EXPECT_NEAR(card.center().y(), host.center().y(), 0.5);
  w.shots("param_dialog_scale");

  // Typing reaches the window at once; the window's value reaches the field at once.
  QQuickItem* field = w.item("param_field_1");
  field->forceActiveFocus();
  QTest::keyClick(w.app->window(), Qt::Key_End);
  QTest::keyClick(w.app->window(), Qt::Key_0);
  EXPECT_EQ(w.app->param_value_1(), QStringLiteral("6400"));
  w.app->set_param_value_2(QStringLiteral("480"));
  w.settle();
  EXPECT_EQ(w.prop("param_field_2", "text").toString(), QStringLiteral("480"));
  // Choosing in the list and toggling the box write the window; neither asks for a preview here.
  log.clear();
  QQuickItem* check = w.item("param_check_1");
  QMetaObject::invokeMethod(check, "toggle");
  QMetaObject::invokeMethod(check, "toggled");
  EXPECT_FALSE(w.app->param_flag_1());
  EXPECT_TRUE(w.raised(log).empty());

  // Return in a field confirms; the handler's refusal shows in the hint line in the error colour.
  log.clear();
  field->forceActiveFocus();
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  ASSERT_EQ(w.raised(log), std::vector<std::string>{"parameter_dialog_done"});
  EXPECT_TRUE(log.back().args.value(0).toBool());
  EXPECT_FALSE(w.item("key_handler")->hasActiveFocus()) << "confirming leaves the focus in the dialog";
  w.app->set_param_hint(QStringLiteral("size 70000×35000 out of range"));
  w.settle();
  EXPECT_TRUE(w.present("param_hint"));
  EXPECT_NE(w.prop("param_hint", "color").value<QColor>(), w.prop("param_heading", "color").value<QColor>());
  w.shots("param_dialog_scale_refused");

  // Cancel raises the result with false and gives the keys back to the window.
  log.clear();
  w.click_centre("param_cancel");
  ASSERT_EQ(w.raised(log), std::vector<std::string>{"parameter_dialog_done"});
  EXPECT_FALSE(log.back().args.value(0).toBool());
  EXPECT_TRUE(w.item("key_handler")->hasActiveFocus());
  w.app->set_param_dialog_visible(false);
  w.settle();
  EXPECT_FALSE(w.find("image_params_dialog"));
  EXPECT_FALSE(w.app->modal_open());
}

// Which rows each kind shows: the special rows replace the generic ones of the same place.
TEST(ImageParamsDialogQml, KindsShowTheirOwnRows) {
  struct Case {
    Kind kind;
    const char* stem;
    QString title;
    QStringList labels;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {Kind::Canvas,
       "canvas",
       "Canvas Size",
       {"Width (px)", "Height (px)", "Anchor position"},
       {"param_field_1", "param_field_2", "param_label_3", "param_anchor"},
       {"param_field_3", "param_interpolation", "param_unit_row"}},
      {Kind::Convolve,
       "convolve",
       "Convolve",
       {"Kernel (one row per line)"},
       {"param_label_1", "param_kernel_row"},
       {"param_field_1", "param_field_2"}},
      {Kind::Montage,
       "montage",
       "Make Montage",
       {"Columns × rows (e.g. 4 3)", "Scale factor", "Border width (px)"},
       {"param_montage_row", "param_field_2", "param_field_3"},
       {"param_label_1", "param_field_1", "param_scale_bar_sizes"}},
      {Kind::ScaleBar,
       "scale_bar",
       "Scale Bar",
       {"Length (µm)", "Thickness and font size (px)", "Position"},
       {"param_field_1", "param_scale_bar_sizes", "param_label_3", "param_scale_bar_placement"},
       {"param_field_2", "param_label_2", "param_field_3", "param_montage_row"}},
      {Kind::Calibration,
       "calibration",
       "Spatial calibration",
       {"Pixel width", "Pixel height", "Z spacing"},
       {"param_field_1", "param_field_2", "param_field_3", "param_unit_row"},
       {"param_anchor", "param_kernel_row"}},
      {Kind::Colors,
       "colors",
       "Colors",
       {"Foreground (Fill, Draw): a name (white, black, red, …) or #rrggbb", "Background (Clear)"},
       {"param_field_1", "param_field_2"},
       {"param_field_3", "param_unit_row", "param_interpolation"}},
      {Kind::SetScale,
       "set_scale",
       "Set Scale",
       {"Distance in pixels (draw a line first to measure it)", "Known distance (0 removes the scale)",
        "Unit of length"},
       {"param_field_1", "param_field_2", "param_field_3"},
       {"param_unit_row", "param_anchor"}},
      {Kind::Hyperstack,
       "hyperstack",
       "Hyperstack · 24 planes",
       {},
       {"param_hyperstack_part", "param_channels", "param_slices", "param_frames"},
       {"param_field_part", "param_field_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    ParamsWindow w;
    ASSERT_TRUE(w.root);
    w.app->set_param_int_3(4);
    w.app->set_param_int_4(3);
    w.app->set_param_int_5(2);
    w.app->set_param_value_4(QStringLiteral("µm"));
    w.open(c.kind, c.title, c.labels, {"1", "0.5", "2"},
           c.kind == Kind::ScaleBar ? QStringLiteral("Hide text") : QString(),
           c.kind == Kind::ScaleBar ? QStringLiteral("Remove scale bar") : QString());
    for (const char* name : c.present) EXPECT_TRUE(w.present(name)) << name;
    for (const char* name : c.absent) EXPECT_FALSE(w.present(name)) << name;
    w.shots(std::string("param_dialog_") + c.stem);
  }
}

// The spin boxes of the hyperstack counts and the montage size edit the window's integers within their
// limits, and the anchor list writes its index.
TEST(ImageParamsDialogQml, NumberFieldsAndChoicesWriteTheWindow) {
  ParamsWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_param_int_3(1);
  w.app->set_param_int_4(24);
  w.app->set_param_int_5(1);
  w.open(Kind::Hyperstack, "Hyperstack · 24 planes", {}, {});
  QQuickItem* channels = w.item("param_channels");
  EXPECT_EQ(channels->property("to").toInt(), 100000);
  QMetaObject::invokeMethod(channels, "increase");
  QMetaObject::invokeMethod(channels, "valueModified");
  EXPECT_EQ(w.app->param_int_3(), 2);
  w.app->set_param_int_4(3);
  w.settle();
  EXPECT_EQ(w.prop("param_slices", "value").toInt(), 3);
  w.app->set_param_dialog_visible(false);
  w.settle();

  w.app->set_param_int_1(0);
  w.open(Kind::Canvas, "Canvas Size", {"Width (px)", "Height (px)", "Anchor position"},
         {"400", "300", "center"});
  QQuickItem* anchor = w.item("param_anchor");
  anchor->setProperty("currentIndex", 8);
  QMetaObject::invokeMethod(anchor, "activated", Q_ARG(int, 8));
  EXPECT_EQ(w.app->param_int_1(), 8);
  w.app->set_param_dialog_visible(false);
  w.settle();

  // The kernel editor and the unit field edit their texts in the window.
  w.open(Kind::Convolve, "Convolve", {"Kernel (one row per line)"}, {"1 2 1"});
  w.item("param_kernel")->setProperty("text", QStringLiteral("0 1 0\n1 -4 1\n0 1 0"));
  EXPECT_EQ(w.app->param_value_1(), QStringLiteral("0 1 0\n1 -4 1\n0 1 0"));
  w.app->set_param_dialog_visible(false);
  w.settle();
  w.app->set_param_value_4(QStringLiteral("px"));
  w.open(Kind::Calibration, "Spatial calibration", {"Pixel width", "Pixel height", "Z spacing"},
         {"1", "1", "1"});
  EXPECT_EQ(w.prop("param_unit", "text").toString(), QStringLiteral("px"));
  EXPECT_EQ(w.prop("param_unit", "placeholderText").toString(), QStringLiteral("µm, mm, nm, px…"));
  w.item("param_unit")->forceActiveFocus();
  QTest::keyClick(w.app->window(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w.app->window(), Qt::Key_N);
  QTest::keyClick(w.app->window(), Qt::Key_M);
  EXPECT_EQ(w.app->param_value_4(), QStringLiteral("nm"));
  w.app->set_param_dialog_visible(false);
  w.settle();

  w.app->set_param_int_3(4);
  w.app->set_param_int_4(3);
  w.open(Kind::ScaleBar, "Scale Bar", {"Length (px)", "Thickness and font size (px)", "Position"}, {"100"});
  EXPECT_EQ(w.prop("param_scale_bar_right", "from").toInt(), 4);
  EXPECT_EQ(w.prop("param_scale_bar_right", "to").toInt(), 1000);
  EXPECT_EQ(w.prop("param_scale_bar_left", "value").toInt(), 4);
  w.app->set_param_dialog_visible(false);
  w.settle();
}

// The four spin boxes of the montage and scale bar rows carry their own accessible labels, not the
// captions above them.
TEST(ImageParamsDialogQml, SpinBoxesHaveTheirAccessibleLabels) {
  ParamsWindow w;
  ASSERT_TRUE(w.root);
  const struct {
    Kind kind;
    const char* item;
    const char* label;
  } cases[] = {{Kind::Montage, "param_montage_left", "Montage columns"},
               {Kind::Montage, "param_montage_right", "Montage rows"},
               {Kind::ScaleBar, "param_scale_bar_left", "Scale bar thickness"},
               {Kind::ScaleBar, "param_scale_bar_right", "Scale bar font size"}};
  for (const auto& c : cases) {
    w.open(c.kind, "Dialog", {"Value"}, {"1"});
    QQuickItem* box = w.item(c.item);
    ASSERT_TRUE(box) << c.item;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(accessible) << c.item;
    EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(c.label)) << c.item;
    w.app->set_param_dialog_visible(false);
    w.settle();
  }
}

// Rotate: the preview box with the picture fitted inside it, the message, the slider that raises
// `set_parameter_angle`; "Continue…" for an image of several planes; editing the angle asks for a preview.
TEST(ImageParamsDialogQml, RotatePreviewAndSlider) {
  ParamsWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  QImage picture(200, 100, QImage::Format_RGBA8888);
  picture.fill(QColor(255, 0, 0));
  w.app->set_param_preview_image(picture);
  w.app->set_param_preview_message(QStringLiteral("Reduced preview · C1 Z1 T1 · single channel"));
  w.app->set_param_preview_angle(15.0f);
  w.open(Kind::Rotate, "Rotate", {"Angle (degrees, clockwise)"}, {"15"}, "Enlarge to fit", {}, true);
  EXPECT_TRUE(w.present("param_rotate_part"));
  EXPECT_EQ(w.prop("param_primary", "text").toString(), QStringLiteral("Apply"));
  const QRectF box = w.scene_rect("param_preview_box");
  const QRectF shown = w.scene_rect("param_preview_picture");
  EXPECT_EQ(box.height(), 150);
  EXPECT_EQ(shown.size(), QSizeF(300, 150));
  EXPECT_NEAR(shown.center().x(), box.center().x(), 0.5);
  EXPECT_EQ(w.prop("param_angle_slider", "value").toDouble(), 15.0);
  w.shots("param_dialog_rotate");

  w.app->set_image_depth(3);
  w.settle();
  EXPECT_EQ(w.prop("param_primary", "text").toString(), QStringLiteral("Continue…"));

  log.clear();
  QQuickItem* field = w.item("param_field_1");
  field->forceActiveFocus();
  QTest::keyClick(w.app->window(), Qt::Key_5);
  EXPECT_EQ(w.raised(log), std::vector<std::string>{"update_parameter_preview"});

  log.clear();
  QQuickItem* slider = w.item("param_angle_slider");
  slider->setProperty("value", -180.0);
  QMetaObject::invokeMethod(slider, "moved");
  ASSERT_EQ(w.raised(log), std::vector<std::string>{"set_parameter_angle"});
  EXPECT_FLOAT_EQ(log.back().args.value(0).toFloat(), -180.0f);
  EXPECT_FLOAT_EQ(w.app->param_preview_angle(), -180.0f);

  log.clear();
  QQuickItem* check = w.item("param_check_1");
  check->setProperty("checked", true);
  QMetaObject::invokeMethod(check, "toggled");
  EXPECT_TRUE(w.app->param_flag_1());
  EXPECT_EQ(w.raised(log), std::vector<std::string>{"update_parameter_preview"});
}

// A window too short for the fields: the card stops 16 px from the area's edges and the column scrolls;
// the buttons stay inside the card.
TEST(ImageParamsDialogQml, ShortWindowScrollsTheFields) {
  ParamsWindow w(QSize(400, 300));
  ASSERT_TRUE(w.root);
  w.open(Kind::Calibration, "Spatial calibration", {"Pixel width", "Pixel height", "Z spacing"},
         {"1", "1", "1"});
  w.app->set_param_hint(
      QStringLiteral("Unexpected text after the unit: 0.5 µm and more words ").repeated(12));
  w.settle();
  const QRectF card = w.scene_rect("dialog_card");
  const QRectF host = w.scene_rect("image_params_host");
  EXPECT_EQ(card.width(), 368);
  EXPECT_EQ(card.height(), host.height() - 32);
  EXPECT_LE(w.scene_rect("param_cancel").bottom(), card.bottom() - 16 + 0.5);
  EXPECT_TRUE(w.prop("param_scroll", "contentHeight").toDouble() > w.scene_rect("param_scroll").height());
}

// New Image: the New Image fields in the dialog (not the field column), "Create image", the fields bound
// to the window both ways, and the Content list reporting the pick after the window took it.
TEST(ImageParamsDialogQml, NewImageShowsItsFields) {
  ParamsWindow w(QSize(1000, 900));
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_param_int_1(0);
  w.app->set_param_int_2(0);
  w.app->set_param_int_3(512);
  w.app->set_param_int_4(512);
  w.app->set_param_int_5(1);
  w.app->set_param_clipboard_available(false);
  w.open(Kind::NewImage, "New Image", {}, {});
  EXPECT_EQ(w.prop("param_heading", "text").toString(), QStringLiteral("New Image"));
  EXPECT_TRUE(w.present("param_new_image_part"));
  EXPECT_FALSE(w.present("param_field_part"));
  EXPECT_FALSE(w.present("param_interpolation"));
  EXPECT_FALSE(w.present("param_check_1"));
  EXPECT_EQ(w.prop("param_primary", "text").toString(), QStringLiteral("Create image"));
  EXPECT_EQ(w.prop("new_image_width", "value").toInt(), 512);
  EXPECT_EQ(w.prop("new_image_slices", "value").toInt(), 1);
  EXPECT_EQ(w.prop("new_image_type", "currentText").toString(), QStringLiteral("8-bit grayscale"));
  EXPECT_EQ(w.prop("new_image_content", "count").toInt(), 3);
  EXPECT_FALSE(w.present("new_image_clipboard_note"));
  w.shots("param_dialog_new_image");

  w.app->set_param_int_4(300);
  w.settle();
  EXPECT_EQ(w.prop("new_image_height", "value").toInt(), 300);
  log.clear();
  QQuickItem* content = w.item("new_image_content");
  content->setProperty("currentIndex", 2);
  QMetaObject::invokeMethod(content, "activated", Q_ARG(int, 2));
  EXPECT_EQ(w.app->param_int_2(), 2);
  ASSERT_EQ(w.raised(log), std::vector<std::string>{"new_image_content_changed"});
  EXPECT_EQ(log.back().args.value(0).toInt(), 2);

  // A captured clipboard image: the fourth entry, the fields disabled, the note; the hint line below.
  w.app->set_param_clipboard_available(true);
  w.app->set_param_int_3(100000);
  w.app->set_param_int_2(3);
  w.app->set_param_hint(QStringLiteral("Choose dimensions from 1 to 65536 and slices from 1 to 100000"));
  w.settle();
  EXPECT_EQ(w.prop("new_image_content", "count").toInt(), 4);
  EXPECT_EQ(w.prop("new_image_content", "currentText").toString(), QStringLiteral("Clipboard"));
  EXPECT_FALSE(w.prop("new_image_width", "enabled").toBool());
  EXPECT_EQ(w.prop("new_image_width", "value").toInt(), 100000);
  EXPECT_TRUE(w.present("new_image_clipboard_note"));
  EXPECT_TRUE(w.present("param_hint"));
  w.shots("param_dialog_new_image_clipboard");

  log.clear();
  w.click_centre("param_primary");
  ASSERT_EQ(w.raised(log), std::vector<std::string>{"parameter_dialog_done"});
  EXPECT_TRUE(log.back().args.value(0).toBool());
  w.app->set_param_dialog_visible(false);
  w.settle();
}

}  // namespace
}  // namespace ui
