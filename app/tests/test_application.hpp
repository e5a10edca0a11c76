#pragma once
// The one QGuiApplication of the window tests' process (offscreen platform, software scene graph). Qt's
// animation timer does not survive the application object going and a second one coming in the same
// process, so the fixtures share this one, made on first use, and test_main.cpp ends it after the last test.
// The tests that need no application at all, or make their own (app_main's), run in a fresh process
// (`in_fresh_process`), where they meet none.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdlib>
#include <functional>
#include <memory>

namespace app::testing {

inline std::unique_ptr<QGuiApplication>& test_application_slot() {
  static std::unique_ptr<QGuiApplication> application;
  return application;
}

/// Makes the process's application on the first call; later calls leave it as it is. UI thread only.
inline void use_test_application() {
  auto& application = test_application_slot();
  if (application || QCoreApplication::instance()) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  application = std::make_unique<QGuiApplication>(argc, argv);
}

/// Ends a test as ending its own application did: objects waiting for deletion go, and tasks still queued
/// for the event loop are dropped unrun, so that none reaches the next test. Call after the test's window
/// is gone and its workers are joined.
inline void finish_test_events() {
  if (!QCoreApplication::instance()) return;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::removePostedEvents(nullptr);
}

/// Ends the process's application: after the last test, and before a test that makes its own.
inline void end_test_application() {
  auto& application = test_application_slot();
  if (!application) return;
  finish_test_events();
  application.reset();
}

/// Runs `body` in a fresh process: this test program started again for the calling test alone, where no
/// application has existed. For tests that need a process without an application or that make their own
/// (app_main's): Qt's animation timer belongs to the thread and outlives every application, and a second
/// application in one process drives the first one's freed animation jobs. The body's failures fail the
/// calling test.
inline void in_fresh_process(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace app::testing
