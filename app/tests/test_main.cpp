// The window tests share one QGuiApplication (test_application.hpp); it goes after the last test, while
// the program's static objects still exist.
#include <gtest/gtest.h>

#include "app/tests/test_application.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  app::testing::end_test_application();
  return status;
}
