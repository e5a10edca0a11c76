#pragma once
// The whole program's window for the tests that use it as a user would: the workspace built with every
// handler and display worker, the window shown offscreen, small documents added as tabs, events run until
// a condition holds (a generous deadline only guards against a hang), and the window's picture read back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/display/display_workers.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/test_application.hpp"
#include "app/workspace/workspace.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ui/app_window.hpp"

namespace app::testing {

/// A width × height RGB image of one colour, named `name`, without a file.
inline ij::core::ImageDocument solid_image(std::uint64_t width, std::uint64_t height, QColor colour,
                                           std::string name) {
  const std::vector<ij::core::Rgb8> samples(
      width * height,
      ij::core::Rgb8{std::uint8_t(colour.red()), std::uint8_t(colour.green()), std::uint8_t(colour.blue())});
  auto plane = std::move(*ij::core::PlaneBuffer::copy_of<ij::core::Rgb8>(width, height, samples)).share();
  auto document =
      *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  document.name = std::move(name);
  return document;
}

/// A width × height 8-bit image of `depth` slices, each holding `samples`, named `name`, without a file.
inline ij::core::ImageDocument gray8_stack(std::uint64_t width, std::uint64_t height,
                                           const std::vector<std::uint8_t>& samples, std::size_t depth,
                                           std::string name) {
  std::vector<ij::core::SharedPlane> planes;
  for (std::size_t z = 0; z < depth; ++z)
    planes.push_back(
        std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(width, height, samples)).share());
  auto document = *ij::core::ImageDocument::from_stack(
      std::move(*ij::core::Hyperstack::from_slices(std::move(planes))), std::nullopt);
  document.name = std::move(name);
  return document;
}

class LiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-live-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::app::testing::use_test_application();
    auto built = build_workspace(engine_, app_display_worker_starts(), quiet_help());
    ASSERT_TRUE(built) << built.error();
    workspace_.emplace(std::move(*built));
    window().window()->resize(1100, 760);
    window().window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
    // Keys go to the focused item of the active window.
    window().window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window().window()));
  }
  void TearDown() override {
    if (workspace_) {
      workspace_->window->window()->hide();
      workspace_->context = {};
      workspace_->window.reset();
    }
    engine_.join();
    ::app::testing::finish_test_events();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  ui::AppWindow& window() { return *workspace_->window; }
  const AppContext& context() { return workspace_->context; }

  /// Adds `document` as the new active tab.
  void add(ij::core::ImageDocument document) {
    add_document(window(), context(), std::move(document), std::nullopt, false);
  }

  /// Runs events until `done` holds; false after the hang guard.
  bool wait_for(const std::function<bool()>& done, int guard_ms = 20000) {
    QElapsedTimer since;
    since.start();
    while (!done()) {
      if (since.elapsed() > guard_ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QTest::qWait(5);
    }
    return true;
  }
  /// Runs the events already queued and those they post, a few rounds.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(10);
    }
  }
  QImage grab() { return window().window()->grabWindow(); }

  /// The shown item below `item` (tree order) for which `matches` holds, or null.
  static QQuickItem* shown_item(QQuickItem* item, const std::function<bool(QQuickItem*)>& matches) {
    if (!item || !item->isVisible()) return nullptr;
    if (matches(item)) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = shown_item(child, matches)) return found;
    return nullptr;
  }
  /// A left click at the centre of `item`.
  void click(QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window().window(), Qt::LeftButton, {}, centre.toPoint());
  }
  /// Chooses the menu entry `id` ("image.stacks.animation") as a user does: a click on its menu's title in
  /// the menu bar, on the row of each submenu on the way, then on the entry. False when a step is missing.
  bool choose_from_menu(const QString& id) {
    QQuickItem* content = window().window()->contentItem();
    const QStringList parts = id.split(QLatin1Char('.'));
    QQuickItem* body = content->childItems().value(0);
    if (!body) return false;
    const auto menu_named = [&](const QString& name) {
      return body->findChild<QObject*>(QStringLiteral("menu ") + name);
    };
    const auto opened = [](QObject* menu) { return menu && menu->property("opened").toBool(); };
    QObject* menu = menu_named(parts[0]);
    QQuickItem* title = shown_item(content, [&](QQuickItem* item) {
      return QByteArray(item->metaObject()->className()).contains("MenuBarItem") &&
             item->property("menu").value<QObject*>() == menu;
    });
    if (!menu || !title) {
      ADD_FAILURE() << "no menu or title for " << parts[0].toStdString() << ": " << (menu != nullptr);
      return false;
    }
    click(title);
    if (!wait_for([&] { return opened(menu); }, 5000)) return false;
    QString path = parts[0];
    for (qsizetype i = 1; i + 1 < parts.size(); ++i) {
      path += QLatin1Char('.') + parts[i];
      QObject* sub = menu_named(path);
      QQuickItem* row = shown_item(content, [&](QQuickItem* item) {
        return item->property("subMenu").value<QObject*>() == sub && sub;
      });
      if (!row) {
        ADD_FAILURE() << "no row for the submenu " << path.toStdString() << ": " << (sub != nullptr);
        return false;
      }
      click(row);
      if (!wait_for([&] { return opened(sub); }, 5000)) return false;
      menu = sub;
    }
    QQuickItem* entry = shown_item(
        content, [&](QQuickItem* item) { return item->objectName() == QStringLiteral("entry ") + id; });
    if (!entry) {
      ADD_FAILURE() << "no entry " << id.toStdString();
      return false;
    }
    click(entry);
    return wait_for([&] { return !opened(menu); }, 5000);
  }

  /// Help's pages and messages are kept, never shown outside the test.
  HelpPlatform quiet_help() {
    return {[this](const QUrl& url) -> std::optional<QString> {
              opened_pages_.push_back(url);
              return std::nullopt;
            },
            [this](const QString&, const QString& text) { help_messages_.push_back(text); }};
  }

  std::filesystem::path home_;
  Engine engine_;
  std::optional<Workspace> workspace_;
  std::vector<QUrl> opened_pages_;
  std::vector<QString> help_messages_;
};

}  // namespace app::testing
