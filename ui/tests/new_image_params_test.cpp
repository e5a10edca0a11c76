// The New Image fields of the parameter dialog, made over the main window offscreen and bound to its
// parameter fields, in both schemes, with screenshots in the build tree.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>
#include <memory>

#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

using testing::Raised;

struct Fields : testing::Shown {
  std::vector<Raised> log;
  QQuickItem* block = nullptr;
  QQuickItem* backdrop = nullptr;
  std::unique_ptr<QQmlComponent> component;

  Fields() : Shown(QSize(700, 700)) {
    if (!root) return;
    testing::record_all(*app, log);
    // The values the command writes as the dialog opens without a clipboard image.
    app->set_param_int_1(0);
    app->set_param_int_2(0);
    app->set_param_int_3(512);
    app->set_param_int_4(512);
    app->set_param_int_5(1);
    component = std::make_unique<QQmlComponent>(qmlEngine(root));
    component->setData(
        "import QtQuick\nimport Quellvista\n"
        "Rectangle { id: back; property alias params: fields.params; width: 460; height: 520;\n"
        "  color: Theme.card_background\n"
        "  NewImageParams { id: fields; objectName: \"new_image_fields\"; x: 20; y: 20; width: 420 } }",
        QUrl());
    QObject* created = component->createWithInitialProperties(
        {{"params", QVariant::fromValue(static_cast<QObject*>(app->param_dialog()))}}, qmlContext(root));
    backdrop = qobject_cast<QQuickItem*>(created);
    if (!backdrop) {
      ADD_FAILURE() << component->errorString().toStdString();
      return;
    }
    backdrop->setParentItem(app->window()->contentItem());
    backdrop->setZ(100);
    backdrop->setX(10);
    backdrop->setY(10);
    block = testing::find_in(backdrop, QStringLiteral("new_image_fields"));
    settle();
  }
  ~Fields() { delete backdrop; }

  QQuickItem* part(const char* name) const { return testing::find_in(backdrop, QString::fromLatin1(name)); }
  QVariant at(const char* name, const char* property) const {
    QQuickItem* i = part(name);
    EXPECT_TRUE(i) << name;
    return i ? i->property(property) : QVariant();
  }
  QRectF rect(const char* name) const {
    QQuickItem* i = part(name);
    return i ? QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())) : QRectF();
  }
  bool shown(const char* name) const {
    QQuickItem* i = part(name);
    return i && i->isVisible();
  }
  void shoot(const char* file) const {
    const QImage shot = app->window()->grabWindow();
    const qreal dpr = shot.devicePixelRatio();
    const QRectF r(backdrop->mapToScene(QPointF(0, 0)), QSizeF(backdrop->width(), backdrop->height()));
    EXPECT_TRUE(
        shot.copy(QRect(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr), int(r.height() * dpr)))
            .save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file)));
  }
};

// Without a captured clipboard image: 512 × 512, 1 slice, 8-bit, Black, three content entries, every
// control enabled, no clipboard note; the three columns share the row 16 apart; controls are 32 high.
TEST(NewImageParams, OpensEditableWithoutAClipboardImage) {
  Fields f;
  ASSERT_TRUE(f.block);
  f.app->write_appearance(2);
  f.settle();
  EXPECT_EQ(f.at("new_image_width", "value").toInt(), 512);
  EXPECT_EQ(f.at("new_image_height", "value").toInt(), 512);
  EXPECT_EQ(f.at("new_image_slices", "value").toInt(), 1);
  EXPECT_EQ(f.at("new_image_type", "currentText").toString(), QStringLiteral("8-bit grayscale"));
  EXPECT_EQ(f.at("new_image_content", "currentText").toString(), QStringLiteral("Black"));
  EXPECT_EQ(f.at("new_image_content", "count").toInt(), 3);
  for (const char* name : {"new_image_width", "new_image_height", "new_image_slices", "new_image_type"})
    EXPECT_TRUE(f.at(name, "enabled").toBool()) << name;
  EXPECT_EQ(f.at("new_image_width", "to").toInt(), 65536);
  EXPECT_EQ(f.at("new_image_slices", "to").toInt(), 100000);
  EXPECT_FALSE(f.shown("new_image_clipboard_note"));
  EXPECT_TRUE(f.shown("new_image_note"));

  const QRectF width = f.rect("new_image_width"), height = f.rect("new_image_height");
  const QRectF slices = f.rect("new_image_slices"), row = f.rect("new_image_dimensions");
  EXPECT_EQ(width.height(), 32);
  EXPECT_EQ(f.rect("new_image_type").height(), 32);
  EXPECT_EQ(f.rect("new_image_type").width(), 420);
  EXPECT_EQ(height.x(), width.right() + 16);
  EXPECT_EQ(slices.x(), height.right() + 16);
  EXPECT_EQ(slices.right(), row.right());
  EXPECT_EQ(f.rect("new_image_heading").y(), f.rect("new_image_fields").y());
  f.shoot("new_image_fields_dark.png");
  f.app->write_appearance(1);
  f.settle();
  f.shoot("new_image_fields_light.png");
}

// With a clipboard image captured the fourth entry is there; in clipboard mode the size and type are
// disabled, width takes 100000, slices keeps its maximum and the note sits above the grayscale note.
// Picking White reports it, re-enables the fields with their values and drops the note.
TEST(NewImageParams, ClipboardModeAndTheContentChoice) {
  Fields f;
  ASSERT_TRUE(f.block);
  f.app->set_param_clipboard_available(true);
  f.app->set_param_int_3(100000);
  f.app->set_param_int_4(30);
  f.app->set_param_int_1(3);
  f.app->set_param_int_2(3);
  f.settle();
  EXPECT_EQ(f.at("new_image_content", "count").toInt(), 4);
  EXPECT_EQ(f.at("new_image_content", "currentText").toString(), QStringLiteral("Clipboard"));
  EXPECT_EQ(f.at("new_image_type", "currentText").toString(), QStringLiteral("RGB color"));
  EXPECT_EQ(f.at("new_image_width", "value").toInt(), 100000);
  EXPECT_EQ(f.at("new_image_width", "to").toInt(), 2147483647);
  EXPECT_EQ(f.at("new_image_slices", "to").toInt(), 100000);
  for (const char* name : {"new_image_width", "new_image_height", "new_image_slices", "new_image_type"})
    EXPECT_FALSE(f.at(name, "enabled").toBool()) << name;
  EXPECT_TRUE(f.at("new_image_content", "enabled").toBool());
  ASSERT_TRUE(f.shown("new_image_clipboard_note"));
  EXPECT_EQ(f.rect("new_image_note").y(), f.rect("new_image_clipboard_note").bottom() + 12);
  f.shoot("new_image_fields_clipboard.png");

  f.log.clear();
  QMetaObject::invokeMethod(f.part("new_image_content"), "activated", Q_ARG(int, 1));
  f.settle();
  EXPECT_EQ(f.app->param_int_2(), 1);
  std::vector<int> reported;
  for (const Raised& r : f.log)
    if (r.name == "new_image_content_changed") reported.push_back(r.args.value(0).toInt());
  EXPECT_EQ(reported, std::vector<int>{1});
  EXPECT_FALSE(f.shown("new_image_clipboard_note"));
  EXPECT_TRUE(f.at("new_image_width", "enabled").toBool());
  EXPECT_EQ(f.at("new_image_width", "to").toInt(), 65536);
  EXPECT_EQ(f.app->param_int_3(), 100000) << "the field keeps the clipboard image's width";
}

// A typed or stepped value reaches the window's field; a value the window writes shows at once.
TEST(NewImageParams, FieldsAreBoundBothWays) {
  Fields f;
  ASSERT_TRUE(f.block);
  QQuickItem* slices = f.part("new_image_slices");
  ASSERT_TRUE(slices);
  QMetaObject::invokeMethod(slices, "increase");
  QMetaObject::invokeMethod(slices, "valueModified");
  f.settle();
  EXPECT_EQ(f.app->param_int_5(), 2);
  f.app->set_param_int_5(7);
  f.settle();
  EXPECT_EQ(slices->property("value").toInt(), 7);
  f.app->set_param_int_1(1);
  f.settle();
  EXPECT_EQ(f.at("new_image_type", "currentText").toString(), QStringLiteral("16-bit grayscale"));
}

}  // namespace
}  // namespace ui
