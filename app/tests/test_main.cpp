// The window tests share one QGuiApplication (test_application.hpp); it goes after the last test, while
// the program's static objects still exist.
#include <gtest/gtest.h>

#include <string>

#include "app/core/context_hooks.hpp"
#include "app/tests/test_application.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A request that meets an empty hook fails the test that made it, instead of vanishing.
  app::set_empty_hook_handler([](std::string_view hook) {
    ADD_FAILURE() << "a request found the hook " << std::string(hook) << " empty";
  });
  const int status = RUN_ALL_TESTS();
  app::testing::end_test_application();
  return status;
}
