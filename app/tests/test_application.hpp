#pragma once
// The one QGuiApplication of the window tests' process (offscreen platform, software scene graph). Qt's
// animation timer does not survive the application object going and a second one coming in the same
// process, so the fixtures share this one, made on first use, and test_main.cpp ends it after the last test.
// The suites that need no application at all, or make their own (app_main's), end it first: CTest runs each
// suite in a process of its own, where they meet none.

#include <stdlib.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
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

}  // namespace app::testing
