#pragma once
// The main window as the tests construct it: created, not shown; a creation failure fails the test.

#include <gtest/gtest.h>

#include <memory>

#include "ui/app_window.hpp"

namespace ui::testing {

/// A new window, or null after a test failure with the platform's error.
inline std::shared_ptr<AppWindow> make_window() {
  auto window = AppWindow::create();
  if (!window) ADD_FAILURE() << window.error().toStdString();
  return window ? *window : nullptr;
}

}  // namespace ui::testing
