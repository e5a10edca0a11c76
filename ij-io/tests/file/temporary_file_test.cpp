// Temporary files and stores: owner-only random names and removal when dropped, and the writer's mark of a
// store: a store whose writer was killed is removed by the next store made in its folder, while the stores
// of live writers, unmarked folders and look-alikes stay.

#include "ij-io/file/temporary_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>

#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/tests/export_fixture.hpp"
#include "ij-io/tests/file/temp_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;

std::vector<std::string> store_names(const fs::path& folder) {
  std::vector<std::string> names = store_temporaries(folder);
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
  const auto [child, ready] = start_writer_child([&](auto signal_ready) {
    auto store = create_temp_store_beside(dir.path());
    if (!store) ::_exit(2);
    fs::create_directories(store->path() / "0/c/0");
    write_file(store->path() / "0/c/0/0", std::string(4096, 'x'));
    signal_ready();
    for (;;) ::pause();
  });
  ASSERT_GT(child, 0);
  const std::vector<std::string> while_writing = store_names(dir.path());
  const std::string child_start = start_ticks_of(child);
  {
    auto beside = create_temp_store_beside(dir.path());
    EXPECT_TRUE(beside) << beside.error().text();
    EXPECT_EQ(store_names(dir.path()).size(), 2u) << "the live writer's store must stay";
  }
  const int status = kill_child(child);
  ASSERT_TRUE(ready) << "the writer ended early, status " << status;
  ASSERT_EQ(while_writing.size(), 1u);
  const fs::path abandoned = dir / while_writing[0];
  EXPECT_EQ(read_file(abandoned / ".quellvista-writer"), std::to_string(child) + " " + child_start + "\n");
  ASSERT_EQ(store_names(dir.path()), while_writing)
      << "the killed writer's store is left until a next export";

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

TEST(TempFile, ExclusiveOwnerOnlyRandomNamesRemovedWhenDropped) {
  // Even where every new file would be world-writable the temporary files stay the owner's.
  ScopedUmask open_mask(0);
  in_both_forms([](bool named) {
    TempDir dir;
    std::set<std::string> names;
    {
      std::vector<TempFile> files;
      for (int i = 0; i < 50; ++i) {
        auto t = create_temp_file_beside(dir.path());
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->is_named(), named);
        struct stat open_st {};
        ASSERT_EQ(::fstat(t->fd(), &open_st), 0);
        EXPECT_EQ(open_st.st_mode & 0777, 0600u);
        if (!named) {
          EXPECT_EQ(dir.temporary_names().size(), static_cast<std::size_t>(i));  // the earlier, named ones
          ASSERT_TRUE(t->give_name());
        }
        const std::string name = t->path().filename().string();
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (char ch : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
        struct stat st {};
        ASSERT_EQ(::stat(t->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        names.insert(name);
        files.push_back(std::move(*t));
      }
      EXPECT_EQ(dir.temporary_names().size(), 50u);
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_TRUE(dir.temporary_names().empty());
  });
}

TEST(TempFile, OtherCreationFailuresReturnAtOnce) {
  TempDir dir;
  auto missing = create_temp_file_beside(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  write_file(dir / "plain", "file");
  auto under_file = create_temp_file_beside(dir / "plain");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_error(), ENOTDIR);
}

TEST(TempFile, MoveAssignmentRemovesTheReplacedFile) {
  in_both_forms([](bool) {
    TempDir dir;
    {
      auto a = create_temp_file_beside(dir.path());
      auto b = create_temp_file_beside(dir.path());
      ASSERT_TRUE(a && b);
      ASSERT_TRUE(a->give_name() && b->give_name());
      const fs::path first = a->path(), second = b->path();
      *a = std::move(*b);
      EXPECT_FALSE(fs::exists(first));
      EXPECT_EQ(a->path(), second);
      EXPECT_TRUE(fs::exists(second));
    }
    EXPECT_TRUE(dir.temporary_names().empty());
  });
}

TEST(TempFile, RelativeFolderAndKeep) {
  in_both_forms([](bool) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    CurrentFolder cd(dir.path());
    fs::path kept;
    {
      auto t = create_temp_file_beside("sub");
      ASSERT_TRUE(t);
      // Closing names an unnamed file, so that what was written stays reachable by its path.
      ASSERT_TRUE(write_all(t->fd(), as_bytes("kept")));
      ASSERT_TRUE(t->close());
      EXPECT_TRUE(t->path().is_absolute());
      kept = t->keep();
    }
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_EQ(kept.parent_path(), fs::absolute("sub"));
  });
}

TEST(TempFileNames, PrefixAndSuffixSurroundSixRandomCharacters) {
  in_both_forms([](bool) {
    TempDir dir;
    auto t = create_temp_file_beside(dir.path(), "scan.mhd.quellvista-", ".raw");
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(t->give_name());
    const std::string name = t->path().filename().string();
    ASSERT_EQ(name.size(), std::string("scan.mhd.quellvista-").size() + 6 + 4);
    EXPECT_TRUE(name.starts_with("scan.mhd.quellvista-"));
    EXPECT_TRUE(name.ends_with(".raw"));
    for (char ch : name.substr(20, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
  });
}

TEST(TempStoreTest, NamedFolderRemovedWithContentsWhenDropped) {
  TempDir dir;
  fs::path path;
  {
    TempStore store = written_store(dir.path());
    path = store.path();
    const std::string name = path.filename().string();
    ASSERT_EQ(name.size(), std::string(".quellvista-zarr-").size() + 6);
    EXPECT_TRUE(name.starts_with(".quellvista-zarr-"));
    EXPECT_TRUE(fs::is_directory(path));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(store_temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace ij::io
