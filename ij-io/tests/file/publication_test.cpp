#include "ij-io/file/publication.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/detail.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/tests/export_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;
using ij::core::PixelType;

// Restores the current folder when a test changed it.
struct CurrentFolder {
  fs::path saved = fs::current_path();
  explicit CurrentFolder(const fs::path& p) { fs::current_path(p); }
  ~CurrentFolder() { fs::current_path(saved); }
};

// Runs `body` with temporary files in each of their forms: unnamed (where the file system allows it, as
// here) and named (file systems that refuse unnamed files).
template <class F>
void in_both_forms(F body) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary files" : "unnamed temporary files");
    std::optional<ScopedNamedTempFiles> form;
    if (named) form.emplace();
    body(named);
  }
}

// Sets the process's file-creation mask for one test.
struct ScopedUmask {
  mode_t saved;
  explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved); }
};

std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t entry_count(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ExportDestination, BareNameResolvesInCanonicalCurrentFolder) {
  TempDir dir;
  CurrentFolder cd(dir.path());
  auto r = resolve_export_destination("out.tif");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, fs::canonical(dir.path()) / "out.tif");
}

TEST(ExportDestination, RefusesPathsWithoutPlainFileName) {
  TempDir dir;
  for (const fs::path& p :
       {fs::path(""), fs::path("/"), dir.path() / "..", dir.path() / ".", fs::path("a/")}) {
    auto r = resolve_export_destination(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
    EXPECT_EQ(r.error().text(), "Choose an image destination");
    // Nothing is created either when the whole export is asked for.
    EXPECT_EQ(write_bytes_atomically(p, as_bytes("x")).error().text(), "Choose an image destination");
  }
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(ExportDestination, MissingFolderAndFileAsFolderAreIoErrors) {
  TempDir dir;
  auto missing = resolve_export_destination(dir / "nope/out.tif");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  write_file(dir / "plain", "file");
  auto under_file = write_bytes_atomically(dir / "plain/out.tif", as_bytes("x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_error(), ENOTDIR);
  EXPECT_EQ(read_file(dir / "plain"), "file");
}

TEST(ExportDestination, SymbolicLinkIsReplacedAndTargetKept) {
  TempDir dir;
  write_file(dir / "target.tif", "old target");
  fs::create_symlink(dir / "target.tif", dir / "link.tif");
  auto resolved = resolve_export_destination(dir / "link.tif");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->filename(), "link.tif");

  ASSERT_TRUE(write_bytes_atomically(dir / "link.tif", as_bytes("new")));
  EXPECT_FALSE(fs::is_symlink(dir / "link.tif"));
  EXPECT_EQ(read_file(dir / "link.tif"), "new");
  EXPECT_EQ(read_file(dir / "target.tif"), "old target");
}

TEST(ExportDestination, OpenZarrStoreRefusesDestinationsInsideIt) {
  TempDir dir;
  fs::create_directories(dir / "s.zarr");
  fs::create_directories(dir / "s.zarr2");
  const fs::path root = fs::canonical(dir / "s.zarr");
  auto store = std::make_shared<const fs::path>(root);
  {
    RegistryLock lock;
    register_zarr_root(lock, store);
  }
  const std::string refused =
      "The destination is inside a Zarr store used by an open document; save outside that store";
  auto inside = check_export_destination(dir / "s.zarr/p.tif");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind(), IoError::Kind::Message);
  EXPECT_EQ(inside.error().text(), refused);
  EXPECT_TRUE(check_export_destination(dir / "s.zarr.tif"));
  EXPECT_TRUE(check_export_destination(dir / "s.zarr2/p.tif"));
  EXPECT_EQ(write_bytes_atomically(dir / "s.zarr/p.tif", as_bytes("x")).error().text(), refused);
  EXPECT_FALSE(fs::exists(dir / "s.zarr/p.tif"));

  store.reset();  // the document that read the store is closed
  EXPECT_TRUE(check_export_destination(dir / "s.zarr/p.tif"));
}

TEST(ExportDestination, StoreOpenedDuringTheWriteIsCaughtBeforeTheRename) {
  TempDir dir;
  fs::create_directories(dir / "s.zarr");
  write_file(dir / "s.zarr/p.tif", "old");
  auto temp = begin_export(dir / "s.zarr/p.tif");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(write_all(temp->fd(), as_bytes("new")));
  auto store = std::make_shared<const fs::path>(fs::canonical(dir / "s.zarr"));
  {
    RegistryLock lock;
    register_zarr_root(lock, store);
  }
  auto r = publish_temp_file(std::move(*temp), dir / "s.zarr/p.tif");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
  EXPECT_EQ(read_file(dir / "s.zarr/p.tif"), "old");
  for (const auto& e : fs::directory_iterator(dir / "s.zarr"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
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

// A replaced file keeps its permission bits (not its set-ID bits); a new file gets 0666 minus the mask.
TEST(AtomicWrite, PublishedFileKeepsTheReplacedModeOrTakesTheNewFileMode) {
  struct Case {
    std::optional<mode_t> old_mode;  // none: the destination does not exist
    mode_t mask;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 022, 0644}, {std::nullopt, 077, 0600}, {std::nullopt, 002, 0664}, {0640, 022, 0640},
      {0755, 077, 0755},         {0604, 0, 0604},           {04755, 022, 0755},
  };
  in_both_forms([&](bool) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "old " << (c.old_mode ? int(*c.old_mode) : -1) << " mask " << c.mask);
      TempDir dir;
      if (c.old_mode) {
        write_file(dir / "out.raw", "old");
        ASSERT_EQ(::chmod((dir / "out.raw").c_str(), *c.old_mode), 0);
        ASSERT_EQ(mode_of(dir / "out.raw"), *c.old_mode);
      }
      ScopedUmask mask(c.mask);
      ASSERT_TRUE(write_bytes_atomically(dir / "out.raw", as_bytes("new content")));
      EXPECT_EQ(read_file(dir / "out.raw"), "new content");
      EXPECT_EQ(mode_of(dir / "out.raw"), c.expected);
      EXPECT_TRUE(dir.temporary_names().empty());
    }
  });
}

// The replaced file is released after the rename, a large one (here sparse) on a thread of its own: the
// new content is in place at once and no descriptor stays open.
TEST(AtomicWrite, ReplacedFilesAreReleased) {
  const auto open_descriptors = [] {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  };
  TempDir dir;
  const std::size_t before = open_descriptors();
  for (const off_t old_size : {off_t{3}, off_t{96} << 20}) {
    SCOPED_TRACE(old_size);
    write_file(dir / "out.raw", "old");
    ASSERT_EQ(::truncate((dir / "out.raw").c_str(), old_size), 0);
    ASSERT_TRUE(write_bytes_atomically(dir / "out.raw", as_bytes("new content")));
    EXPECT_EQ(read_file(dir / "out.raw"), "new content");
  }
  for (int i = 0; i < 200 && open_descriptors() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_descriptors(), before);
}

// Through a link the mode of the file the user saw is kept; the link itself is what gets replaced.
TEST(AtomicWrite, LinkedDestinationTakesItsTargetsMode) {
  TempDir dir;
  write_file(dir / "target.raw", "old");
  ASSERT_EQ(::chmod((dir / "target.raw").c_str(), 0640), 0);
  fs::create_symlink(dir / "target.raw", dir / "link.raw");
  ScopedUmask mask(022);
  ASSERT_TRUE(write_bytes_atomically(dir / "link.raw", as_bytes("new")));
  EXPECT_FALSE(fs::is_symlink(dir / "link.raw"));
  EXPECT_EQ(mode_of(dir / "link.raw"), 0640u);
  EXPECT_EQ(mode_of(dir / "target.raw"), 0640u);
}

// A writer killed while it writes (here: a child process, megabytes into its temporary file) leaves the
// old file alone and nothing else in the folder: the temporary file never had a name.
TEST(AtomicWrite, WriterKilledMidWriteLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "out.raw", "old");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto temp = begin_export(dir / "out.raw");
    if (!temp) ::_exit(2);
    const std::vector<std::byte> block(1 << 20, std::byte{7});
    for (std::uint64_t i = 0;; ++i) {
      // Four MiB, then the same four again and again, so the child writes until it is killed.
      if (::pwrite(temp->fd(), block.data(), block.size(), static_cast<off_t>((i % 4) << 20)) < 0) ::_exit(3);
      if (i == 3) {
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      }
    }
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  const std::size_t while_writing = entry_count(dir.path());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the writer ended early, status " << status;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(while_writing, 1u);
  EXPECT_EQ(entry_count(dir.path()), 1u);
  EXPECT_EQ(read_file(dir / "out.raw"), "old");
}

// Every failing step, simulated by the test seam, leaves the old file and no temporary file behind.
TEST(AtomicWrite, FailureAtAnyStepKeepsOldFileAndRemovesTemporary) {
  in_both_forms([](bool) {
    for (ExportStep step : {ExportStep::Write, ExportStep::FileFlush, ExportStep::Rename}) {
      TempDir dir;
      write_file(dir / "out.raw", "old");
      std::expected<void, IoError> r;
      {
        ScopedExportFault fault(step, ENOSPC);
        r = write_bytes_atomically(dir / "out.raw", as_bytes("new"));
      }
      ASSERT_FALSE(r) << static_cast<int>(step);
      EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
      EXPECT_EQ(r.error().os_error(), ENOSPC);
      EXPECT_EQ(read_file(dir / "out.raw"), "old");
      EXPECT_TRUE(dir.temporary_names().empty());
      EXPECT_EQ(entry_count(dir.path()), 1u);
    }
  });
}

TEST(AtomicWrite, FolderFlushFailureIsReportedAfterTheRename) {
  TempDir dir;
  write_file(dir / "out.raw", "old");
  ScopedExportFault fault(ExportStep::FolderFlush, EIO);
  auto r = write_bytes_atomically(dir / "out.raw", as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), EIO);
  EXPECT_EQ(read_file(dir / "out.raw"), "new");
  EXPECT_TRUE(dir.temporary_names().empty());
}

// A folder that may be written but not listed still takes exports: the final folder flush is skipped there.
TEST(AtomicWrite, FolderWithoutReadPermissionStillTakesTheExport) {
  TempDir dir;
  const fs::path drop = dir / "drop";
  fs::create_directory(drop);
  write_file(drop / "out.raw", "old");
  auto run = [&] {
    auto r = write_bytes_atomically(drop / "out.raw", as_bytes("new"));
    return r ? 0 : 1;
  };
  int status = 0;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    status = run();
  } else {
    // The superuser reads every folder: the export runs as an unprivileged user in a child process.
    const uid_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(drop.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown((drop / "out.raw").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
      ::_exit(run());
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    status = WEXITSTATUS(wait_status);
  }
  ::chmod(drop.c_str(), 0700);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(drop / "out.raw"), "new");
}

TEST(AtomicWrite, RenameOntoFolderFailsAndKeepsIt) {
  TempDir dir;
  fs::create_directories(dir / "out.raw");
  write_file(dir / "out.raw/inside", "x");
  auto r = write_bytes_atomically(dir / "out.raw", as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(read_file(dir / "out.raw/inside"), "x");
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(AtomicWrite, ExportOverOpenSequenceFileGivesItsEntryAPrivateCopy) {
  TempDir dir;
  write_file(dir / "seq_001.tif", "old pixels");
  auto entry = register_source_file(dir / "seq_001.tif");
  ASSERT_TRUE(entry) << entry.error().text();
  ASSERT_TRUE(write_bytes_atomically(dir / "seq_001.tif", as_bytes("new pixels")));
  EXPECT_EQ(read_file(dir / "seq_001.tif"), "new pixels");
  const auto copy = (*entry)->private_copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_file(*copy), "old pixels");
  auto reread = (*entry)->open_for_read();
  ASSERT_TRUE(reread);
  std::string back(10, '\0');
  ASSERT_TRUE(reread->read_exact_at(0, std::as_writable_bytes(std::span(back.data(), back.size()))));
  EXPECT_EQ(back, "old pixels");
  // A second export keeps the first copy, which still holds the oldest content.
  ASSERT_TRUE(write_bytes_atomically(dir / "seq_001.tif", as_bytes("newer")));
  EXPECT_EQ((*entry)->private_copy(), copy);
  EXPECT_EQ(read_file(*copy), "old pixels");
  const fs::path copy_path = *copy;
  entry->reset();
  EXPECT_FALSE(fs::exists(copy_path));
}

TEST(AtomicWrite, ChangedSequenceFileIsNotCopiedAndNotReplaced) {
  TempDir dir;
  write_file(dir / "seq.tif", "old pixels");
  auto entry = register_source_file(dir / "seq.tif");
  ASSERT_TRUE(entry);
  write_file(dir / "seq.tif", "changed behind our back, longer");
  auto r = write_bytes_atomically(dir / "seq.tif", as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("Source image changed while open; import the folder again: "));
  EXPECT_EQ(read_file(dir / "seq.tif"), "changed behind our back, longer");
  EXPECT_TRUE(dir.temporary_names().empty());
}

std::vector<std::string> store_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quellvista-zarr-")) names.push_back(e.path().filename());
  return names;
}

// A small finished store: a metadata file and one chunk below a subfolder.
TempStore written_store(const fs::path& folder) {
  auto store = create_temp_store_beside(folder);
  EXPECT_TRUE(store) << store.error().text();
  fs::create_directories(store->path() / "0/c/0");
  write_file(store->path() / "zarr.json", "{}\n");
  write_file(store->path() / "0/c/0/0", "chunk");
  return std::move(*store);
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

TEST(PublishStore, MovesTheFinishedStoreOntoTheDestination) {
  TempDir dir;
  auto r = publish_temp_store(written_store(dir.path()), dir / "cells.zarr");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(dir / "cells.zarr/zarr.json"), "{}\n");
  EXPECT_EQ(read_file(dir / "cells.zarr/0/c/0/0"), "chunk");
  EXPECT_TRUE(store_temporaries(dir.path()).empty());
}

// Whatever appears at the destination while the store is written is kept, even an empty folder, and the
// unpublished store goes.
TEST(PublishStore, DestinationThatAppearedMeanwhileIsNeverReplaced) {
  const std::string appeared = "Zarr destination appeared while saving; choose a new folder";
  for (int kind = 0; kind < 3; ++kind) {
    TempDir dir;
    TempStore store = written_store(dir.path());
    const fs::path destination = dir / "cells.zarr";
    if (kind == 0) fs::create_directory(destination);
    if (kind == 1) write_file(destination, "someone's file");
    if (kind == 2) fs::create_symlink(dir / "missing", destination);
    auto r = publish_temp_store(std::move(store), destination);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
    EXPECT_EQ(r.error().text(), appeared);
    if (kind == 0) {
      EXPECT_TRUE(fs::is_empty(destination));
    } else if (kind == 1) {
      EXPECT_EQ(read_file(destination), "someone's file");
    } else {
      EXPECT_TRUE(fs::is_symlink(destination));
    }
    EXPECT_TRUE(store_temporaries(dir.path()).empty());
  }
}

TEST(PublishStore, RefusedInsideAStoreOpenedMeanwhileAndOnRenameFailure) {
  TempDir dir;
  fs::create_directories(dir / "open.zarr");
  TempStore store = written_store(dir / "open.zarr");
  auto root = std::make_shared<const fs::path>(fs::canonical(dir / "open.zarr"));
  {
    RegistryLock lock;
    register_zarr_root(lock, root);
  }
  auto inside = publish_temp_store(std::move(store), dir / "open.zarr/new.zarr");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(),
            "The destination is inside a Zarr store used by an open document; save outside that store");
  EXPECT_FALSE(fs::exists(dir / "open.zarr/new.zarr"));
  EXPECT_TRUE(store_temporaries(dir / "open.zarr").empty());

  std::expected<void, IoError> failed;
  {
    ScopedExportFault fault(ExportStep::Rename, EIO);
    failed = publish_temp_store(written_store(dir.path()), dir / "new.zarr");
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_error(), EIO);
  EXPECT_FALSE(fs::exists(dir / "new.zarr"));
  EXPECT_TRUE(store_temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace ij::io
