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
