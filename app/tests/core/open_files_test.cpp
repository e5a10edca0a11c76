/*
 * Checks which command line argument is opened at start-up and how queued files reach the code
 * that opens them. Paths gather in PendingOpenFiles; drain_open_file_queue takes them all and
 * passes them to the handler in OpenFileHandlerSlot as one list.
 */
#include "app/core/open_files.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

namespace fs = std::filesystem;

// Only the first argument is examined: after "." the usable "/data/b.tif" is not tried. The
// underscore matters too, since "-psn_0_12345" is ignored but "-psn" is taken as a path.
TEST(StartupPath, OnlyTheFirstUsableArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<fs::path> opened;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"-psn_0_12345"}, std::nullopt},
      {{"-psn"}, fs::path("-psn")},
      {{"."}, std::nullopt},
      {{"./"}, std::nullopt},
      {{"./."}, std::nullopt},
      {{"./a.tif"}, fs::path("./a.tif")},
      {{"/data/a.tif", "/data/b.tif"}, fs::path("/data/a.tif")},
      {{".", "/data/b.tif"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(startup_path(c.arguments), c.opened) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
}

TEST(OpenFileQueue, ABurstReachesTheHandlerAsOneListInOrder) {
  PendingOpenFiles pending;
  OpenFileHandlerSlot slot;
  std::vector<std::vector<fs::path>> calls;
  pending.push("/a.tif");  // before the handler exists: it waits
  slot.install([&](std::vector<fs::path> paths) { calls.push_back(std::move(paths)); });
  pending.push("/b.tif");
  pending.push("/c.tif");
  drain_open_file_queue(pending, slot);
  drain_open_file_queue(pending, slot);  // the later timers find the queue empty
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<fs::path>{"/a.tif", "/b.tif", "/c.tif"}));
}

TEST(OpenFileQueue, WithoutAHandlerThePathsAreDropped) {
  PendingOpenFiles pending;
  OpenFileHandlerSlot slot;
  pending.push("/a.tif");
  drain_open_file_queue(pending, slot);
  // The drain empties the queue even when nobody receives the list, so a handler installed later
  // does not get old paths.
  EXPECT_TRUE(pending.take_all().empty());
  int first = 0, second = 0;
  slot.install([&](std::vector<fs::path>) { ++first; });
  slot.install([&](std::vector<fs::path>) { ++second; });  // replaces the first
  EXPECT_TRUE(slot.deliver({"/b.tif"}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace app
