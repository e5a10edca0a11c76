#pragma once
// The main window shown offscreen for the QML tests: created, sized, shown and laid out, with lookups of
// its parts by object name and screenshots into the build tree.

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStringList>
#include <QTest>
#include <functional>
#include <memory>

#include "ui/app_window.hpp"
#include "ui/tests/item_lookup.hpp"
#include "ui/tests/window_fixture.hpp"

namespace ui::testing {

/// The texts of the shared tooltips shown in `window` (their popups lie in the window's overlay).
inline QStringList shown_tooltips(QQuickWindow& window) {
  QStringList texts;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == "tooltip_text" && child->isVisible())
        texts << child->property("text").toString();
      walk(child);
    }
  };
  walk(window.contentItem());
  return texts;
}

/// What `window` shows now, as the platform holds it: unlike a grab of the window, which draws the whole
/// scene afresh, this is what its last frames left in the window's buffer.
inline QImage on_screen(QQuickWindow& window) {
  return window.screen()->grabWindow(window.winId()).toImage();
}

struct Shown {
  std::shared_ptr<AppWindow> app;
  QQuickItem* root = nullptr;

  explicit Shown(QSize size = {1250, 800}) {
    app = make_window();
    if (!app) return;
    root = app->window()->contentItem()->childItems().value(0);
    app->window()->resize(size);
    app->window()->show();
    settle();
  }

  /// Lets the layouts recompute (in the polish pass before the next frame); `ms` covers animations. The
  /// parts made after the first frame (menu entries, hidden docks) are there afterwards.
  void settle(int ms = 30) const {
    (void)QTest::qWaitForWindowExposed(app->window());
    if (root) (void)QTest::qWaitFor([&] { return root->property("first_frame_shown").toBool(); }, 10000);
    QTest::qWait(ms);
    app->window()->grabWindow();
  }

  /// The item named `name`; a failure when there is none.
  QQuickItem* item(const char* name) const {
    auto* found = find(name);
    if (!found) ADD_FAILURE() << "no item " << name;
    return found;
  }

  /// The item named `name` in the body, or null: among the body's objects, else in its item tree (the
  /// items a Repeater makes are the tree's, not children of the body's objects).
  QQuickItem* find(const char* name) const {
    if (!root) return nullptr;
    const QString wanted = QString::fromLatin1(name);
    if (auto* found = root->findChild<QQuickItem*>(wanted)) return found;
    return find_in_tree(root, wanted);
  }
  static QQuickItem* find_in_tree(QQuickItem* item, const QString& name) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = find_in_tree(child, name)) return found;
    }
    return nullptr;
  }

  /// Property `property` of the item named `name` (invalid, with a failure, when there is none).
  QVariant prop(const char* name, const char* property) const {
    QQuickItem* i = item(name);
    return i ? i->property(property) : QVariant();
  }
  /// Whether the item named `name` exists and is visible.
  bool present(const char* name) const {
    QQuickItem* i = find(name);
    return i && i->isVisible();
  }
  /// A left click in the middle of the item named `name`, then a settle.
  void click_centre(const char* name) const {
    QQuickItem* i = item(name);
    if (!i) return;
    const QPointF centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, centre.toPoint());
    settle();
  }

  QRectF scene_rect(const char* name) const {
    QQuickItem* i = item(name);
    return i ? QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())) : QRectF();
  }

  /// Grabs the window and saves the part that `name` covers (the whole window for null) into the build
  /// tree as `file`; returns the whole grab.
  QImage screenshot(const char* file, const char* name = nullptr) const {
    const QImage shot = app->window()->grabWindow();
    EXPECT_FALSE(shot.isNull());
    QImage part = shot;
    if (name) {
      const QRectF r = scene_rect(name);
      const qreal dpr = shot.devicePixelRatio();
      part =
          shot.copy(QRect(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr), int(r.height() * dpr)));
    }
    EXPECT_TRUE(part.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file))) << file;
    return shot;
  }
};

}  // namespace ui::testing
