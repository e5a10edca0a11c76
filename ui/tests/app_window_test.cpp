#include "ui/app_window.hpp"

#include <gtest/gtest.h>

TEST(AppWindow, Constructs) {
  auto window = ui::AppWindow::create();
  ASSERT_TRUE(window.has_value()) << window.error().toStdString();
}
