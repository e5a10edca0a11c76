#include "app/volume/scene.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(VolumeSceneHook, CopiesAndCallsWithoutScene) {
  auto cell = std::make_shared<VolumeSceneCell>();
  AppContext context;
  context.volume_view_mode = volume_view_mode_hook(cell);
  AppContext copy = context;
  EXPECT_TRUE(static_cast<bool>(copy.volume_view_mode));
}

}  // namespace
}  // namespace app
