#pragma once
// The main window shown offscreen for the QML tests: created, sized, shown and laid out, with lookups of
// its parts by object name.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "ui/app_window.hpp"

namespace ui::testing {

struct Shown {
  std::shared_ptr<AppWindow> app;
  QQuickItem* root = nullptr;

  explicit Shown(QSize size = {1250, 800}) {
    auto created = AppWindow::create();
    if (!created) {
      ADD_FAILURE() << created.error().toStdString();
      return;
    }
    app = *created;
    root = app->window()->contentItem()->childItems().value(0);
    app->window()->resize(size);
    app->window()->show();
    settle();
  }

  void settle() const {
    // Layouts recompute in the polish pass before the next frame.
    (void)QTest::qWaitForWindowExposed(app->window());
    QTest::qWait(30);
    app->window()->grabWindow();
  }

  QQuickItem* item(const char* name) const {
    auto* found = root->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!found) ADD_FAILURE() << "no item " << name;
    return found;
  }

  QRectF scene_rect(const char* name) const {
    QQuickItem* i = item(name);
    return i ? QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())) : QRectF();
  }
};

}  // namespace ui::testing
