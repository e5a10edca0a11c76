#include "app/core/context_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/core/app_context.hpp"

namespace app {
namespace {

// A copy made before a hook was filled is named with the hook it lacks; a copy made after, and a hook
// that stays empty to the end (a worker the build does not start), are not faults.
TEST(HookAudit, NamesEveryCopyMadeBeforeAHookItLacksWasFilled) {
  AppContext bundle;
  HookAudit audit;
  audit.note("early", bundle);
  bundle.volume_view_mode = [](ui::AppWindow&, std::uint8_t) {};
  audit.note("between", bundle);
  bundle.drop_plane_request = [] {};
  audit.note("late", bundle);
  const auto faults = audit.faults(bundle);
  ASSERT_TRUE(faults);
  EXPECT_EQ(*faults, "early lacks drop_plane_request volume_view_mode\nbetween lacks drop_plane_request");

  HookAudit complete;
  complete.note("late", bundle);
  EXPECT_FALSE(complete.faults(bundle)) << "post_plane_render and the others stay empty here: not a fault";
}

TEST(HookAudit, EveryHookOfTheBundleIsLookedAt) {
  AppContext bundle;
  const auto names = context_hook_names();
  EXPECT_EQ(empty_context_hooks(bundle), (1u << names.size()) - 1) << "all empty in a fresh bundle";
  bundle.cells = std::make_shared<WindowCells>();
  const auto at = std::find(names.begin(), names.end(), "cells") - names.begin();
  EXPECT_EQ(empty_context_hooks(bundle), ((1u << names.size()) - 1) & ~(1u << at));
}

// The default report names the hook; a handler replaces it (the window tests fail on it).
TEST(ReportEmptyHook, GoesToTheInstalledHandler) {
  static std::string reported;
  set_empty_hook_handler([](std::string_view hook) { reported = hook; });
  report_empty_hook("post_selection_job");
  set_empty_hook_handler(nullptr);
  EXPECT_EQ(reported, "post_selection_job");
}

}  // namespace
}  // namespace app
