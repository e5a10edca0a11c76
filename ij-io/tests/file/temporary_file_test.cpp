// Temporary stores carry their writer's mark: a store whose writer was killed is removed by the next store
// made in its folder, while the stores of live writers, unmarked folders and look-alikes stay.

#include "ij-io/file/temporary_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>

#include "ij-io/file/publication.hpp"
#include "ij-io/tests/export_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;

std::vector<std::string> store_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quellvista-zarr-")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The start time the kernel reports for `pid`, field 22 of its stat line.
std::string start_ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = line.rfind(')') + 2;
  for (int field = 3; field < 22; ++field) at = line.find(' ', at) + 1;
  return line.substr(at, line.find(' ', at) - at);
}

// A writer killed with SIGKILL (here a child process that made its store and a chunk, then waits to be
// killed) leaves its store with an unlocked mark; while it lives, another store beside it leaves it alone,
// and once it is gone the next store made there removes it.
TEST(TempStoreMark, StoreOfAKilledWriterIsRemovedByTheNextStore) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto store = create_temp_store_beside(dir.path());
    if (!store) ::_exit(2);
    fs::create_directories(store->path() / "0/c/0");
    write_file(store->path() / "0/c/0/0", std::string(4096, 'x'));
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  const std::vector<std::string> while_writing = store_names(dir.path());
  const std::string child_start = start_ticks_of(child);
  {
    auto beside = create_temp_store_beside(dir.path());
    ASSERT_TRUE(beside) << beside.error().text();
    EXPECT_EQ(store_names(dir.path()).size(), 2u) << "the live writer's store must stay";
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the writer ended early, status " << status;
  ASSERT_EQ(while_writing.size(), 1u);
  const fs::path abandoned = dir / while_writing[0];
  EXPECT_EQ(read_file(abandoned / ".quellvista-writer"), std::to_string(child) + " " + child_start + "\n");
  ASSERT_EQ(store_names(dir.path()), while_writing) << "the killed writer's store is left until a next export";

  auto next = create_temp_store_beside(dir.path());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(store_names(dir.path()), std::vector<std::string>{next->path().filename().string()});
  // The new store's own mark names this process and is locked.
  EXPECT_TRUE(read_file(next->path() / ".quellvista-writer").starts_with(std::to_string(::getpid()) + " "));
  const int probe = ::open((next->path() / ".quellvista-writer").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST(TempStoreMark, OnlyUnlockedMarkedStoreFoldersAreRemoved) {
  TempDir dir;
  TempDir elsewhere;
  // An abandoned store made by hand: a mark file that nobody locks.
  const auto abandoned = [](const fs::path& folder) {
    fs::create_directories(folder / "0");
    write_file(folder / "0/chunk", "x");
    write_file(folder / ".quellvista-writer", "1 1\n");
  };
  abandoned(dir / ".quellvista-zarr-Dead01");
  abandoned(dir / ".quellvista-zarr-Dead02");
  // Left alone: no mark (a store being made this moment or one from before marks), a name that is not
  // one of ours, a link to an abandoned store elsewhere, a plain file with the name.
  fs::create_directories(dir / ".quellvista-zarr-NoMark");
  abandoned(dir / ".quellvista-zarr-Short");
  abandoned(dir / "cells.zarr");
  abandoned(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", dir / ".quellvista-zarr-Linked");
  write_file(dir / ".quellvista-zarr-AFile1", "not a folder");
  auto made = create_temp_store_beside(dir.path());
  ASSERT_TRUE(made) << made.error().text();
  std::optional<TempStore> live(std::move(*made));
  const std::string live_name = live->path().filename().string();

  EXPECT_EQ(remove_abandoned_stores(dir.path()), 0u) << "the first store made there removed both already";
  std::vector<std::string> expected{".quellvista-zarr-AFile1", ".quellvista-zarr-Linked",
                                    ".quellvista-zarr-NoMark", ".quellvista-zarr-Short", live_name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store_names(dir.path()), expected);
  EXPECT_TRUE(fs::exists(dir / "cells.zarr/0/chunk"));
  EXPECT_TRUE(fs::exists(elsewhere / "target/0/chunk"));

  // Dropped unpublished, the live store goes with its mark; a second abandoned one made now is removed by
  // the plain call, which reports it.
  live.reset();
  abandoned(dir / ".quellvista-zarr-Dead03");
  EXPECT_EQ(remove_abandoned_stores(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / ".quellvista-zarr-Dead03"));
}

TEST(TempStoreMark, PublishedStoreCarriesNoMark) {
  TempDir dir;
  auto store = create_temp_store_beside(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(fs::exists(store->path() / ".quellvista-writer"));
  write_file(store->path() / "zarr.json", "{}\n");
  ASSERT_TRUE(publish_temp_store(std::move(*store), dir / "out.zarr"));
  EXPECT_FALSE(fs::exists(dir / "out.zarr/.quellvista-writer"));
  EXPECT_EQ(read_file(dir / "out.zarr/zarr.json"), "{}\n");
  EXPECT_TRUE(store_names(dir.path()).empty());
}

}  // namespace
}  // namespace ij::io
