/*
 * Tests how exports replace files and stores without ever exposing half-written content. An export
 * resolves and checks its destination, writes to a temporary file, flushes it, renames it into
 * place and flushes the folder. The tests break that path at different points and look at what is
 * left in the folder. Two registries take part: roots of open Zarr stores, which block
 * destinations inside them, and source files still in use, whose old content is saved before they
 * are replaced. Finished stores are published by a similar rename, but never over something that
 * exists.
 */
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
#include "ij-io/tests/file/temp_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;
using ij::core::PixelType;

// Keeps the set-ID and sticky bits as well as the permissions, so that a set-ID bit surviving an
// export would show. stat follows links, so a link reports its target's mode.
std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts every name in the folder, whatever it looks like, and so finds leftovers that a search by
// name pattern could miss.
std::size_t entry_count(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ExportDestination, BareNameResolvesInCanonicalCurrentFolder) {
  TempDir dir;
  CurrentFolder cd(dir.path());
  auto r = resolve_export_destination("out.tif");
  ASSERT_TRUE(r) << r.error().text();
  // The file need not exist, only its folder. The expected path is canonical because the scratch
  // folder may itself be reached through a link.
  EXPECT_EQ(*r, fs::canonical(dir.path()) / "out.tif");
}

TEST(ExportDestination, RefusesPathsWithoutPlainFileName) {
  TempDir dir;
  // None of these ends in a usable name: the last component is empty, "." or "..". "a/" counts as
  // empty because of its trailing slash.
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
  // Here a component of the folder path is a regular file, which the system reports as ENOTDIR and
  // not as ENOENT.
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
  // Only the folder part is resolved through links. Following the last component too would make
  // the export overwrite target.tif.
  EXPECT_EQ(resolved->filename(), "link.tif");

  ASSERT_TRUE(write_bytes_atomically(dir / "link.tif", as_bytes("new")));
  EXPECT_FALSE(fs::is_symlink(dir / "link.tif"));
  EXPECT_EQ(read_file(dir / "link.tif"), "new");
  EXPECT_EQ(read_file(dir / "target.tif"), "old target");
}

TEST(ExportDestination, OpenZarrStoreRefusesDestinationsInsideIt) {
  TempDir dir;
  fs::create_directories(dir / "s.zarr");
  // This sibling's name begins with the store's full name, so a check that compared plain string
  // prefixes would wrongly refuse it.
  fs::create_directories(dir / "s.zarr2");
  // The root is registered in canonical form, the same form that destinations are resolved to.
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
  // Neither neighbour lies below the store, although both paths start with the same characters.
  EXPECT_TRUE(check_export_destination(dir / "s.zarr.tif"));
  EXPECT_TRUE(check_export_destination(dir / "s.zarr2/p.tif"));
  EXPECT_EQ(write_bytes_atomically(dir / "s.zarr/p.tif", as_bytes("x")).error().text(), refused);
  EXPECT_FALSE(fs::exists(dir / "s.zarr/p.tif"));

  // The registry does not keep the root alive: once the last owner is gone, the same destination
  // is accepted again.
  store.reset();  // the document that read the store is closed
  EXPECT_TRUE(check_export_destination(dir / "s.zarr/p.tif"));
}

TEST(ExportDestination, StoreOpenedDuringTheWriteIsCaughtBeforeTheRename) {
  TempDir dir;
  fs::create_directories(dir / "s.zarr");
  write_file(dir / "s.zarr/p.tif", "old");
  // No store is registered yet, so the export may begin. Publication has to repeat the check,
  // because the store is opened between the two calls.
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

// A replaced file keeps its permission bits (not its set-ID bits); a new file gets 0666 minus the mask.
TEST(AtomicWrite, PublishedFileKeepsTheReplacedModeOrTakesTheNewFileMode) {
  struct Case {
    std::optional<mode_t> old_mode;  // none: the destination does not exist
    mode_t mask;
    std::uint32_t expected;
  };
  // The mask applies to new files only: 0666 without 022 is 0644, and without 077 it is 0600. A
  // replaced 0755 stays 0755 even under mask 077, while 04755 loses its set-ID bit and becomes
  // 0755.
  const Case cases[] = {
      {std::nullopt, 022, 0644}, {std::nullopt, 077, 0600}, {std::nullopt, 002, 0664}, {0640, 022, 0640},
      {0755, 077, 0755},         {0604, 0, 0604},           {04755, 022, 0755},
  };
  in_both_forms([&](bool) {
    for (const Case& c : cases) {
      // The modes are printed in decimal, so 0640 shows up as 416; -1 stands for no old file.
      SCOPED_TRACE(::testing::Message()
                   << "old " << (c.old_mode ? int(*c.old_mode) : -1) << " mask " << c.mask);
      TempDir dir;
      if (c.old_mode) {
        write_file(dir / "out.raw", "old");
        ASSERT_EQ(::chmod((dir / "out.raw").c_str(), *c.old_mode), 0);
        // Confirms that the mode really took, since a system may silently drop special bits in
        // chmod.
        ASSERT_EQ(mode_of(dir / "out.raw"), *c.old_mode);
      }
      // Set only after the old file is in place, so that the mask influences the export and not
      // the preparation.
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
  // Listing the folder opens a descriptor of its own. It is counted in every call, so it cancels
  // out in the comparison.
  const auto open_descriptors = [] {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  };
  TempDir dir;
  const std::size_t before = open_descriptors();
  // The first size leaves the three bytes of "old" as they are; the second stretches the file to
  // 96 MiB without writing data.
  for (const off_t old_size : {off_t{3}, off_t{96} << 20}) {
    SCOPED_TRACE(old_size);
    write_file(dir / "out.raw", "old");
    ASSERT_EQ(::truncate((dir / "out.raw").c_str(), old_size), 0);
    ASSERT_TRUE(write_bytes_atomically(dir / "out.raw", as_bytes("new content")));
    EXPECT_EQ(read_file(dir / "out.raw"), "new content");
  }
  // The release may still be running on another thread, so this waits for up to 200 * 10 ms = 2
  // seconds before the count is judged.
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
  // With this mask a new file would get 0644, so 0640 on the result can only come from the link's
  // target.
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
  const auto [child, ready] = start_writer_child([&](auto signal_ready) {
    auto temp = begin_export(dir / "out.raw");
    // The child leaves with _exit so that it runs none of the exit handlers or test code it
    // inherited from the parent.
    if (!temp) ::_exit(2);
    const std::vector<std::byte> block(1 << 20, std::byte{7});
    for (std::uint64_t i = 0;; ++i) {
      // Four MiB, then the same four again and again, so the child writes until it is killed.
      if (::pwrite(temp->fd(), block.data(), block.size(), static_cast<off_t>((i % 4) << 20)) < 0) ::_exit(3);
      // At i == 3 the fourth block is written, so the parent is told after exactly 4 MiB. Later
      // rounds reuse offsets 0 to 3 MiB and the file stops growing.
      if (i == 3) signal_ready();
    }
  });
  ASSERT_GT(child, 0);
  // Counted while the child is still alive: only out.raw may be listed, which shows that the
  // temporary file has no name even during the write.
  const std::size_t while_writing = entry_count(dir.path());
  // The child is killed before any further assertion, since a failed one would return and leave it
  // writing forever.
  const int status = kill_child(child);
  ASSERT_TRUE(ready) << "the writer ended early, status " << status;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(while_writing, 1u);
  EXPECT_EQ(entry_count(dir.path()), 1u);
  EXPECT_EQ(read_file(dir / "out.raw"), "old");
}

// Every failing step, simulated by the test seam, leaves the old file and no temporary file behind.
TEST(AtomicWrite, FailureAtAnyStepKeepsOldFileAndRemovesTemporary) {
  in_both_forms([](bool) {
    // The folder flush is left out because it comes after the rename, when the old file is already
    // gone; the next test covers it.
    for (ExportStep step : {ExportStep::Write, ExportStep::FileFlush, ExportStep::Rename}) {
      TempDir dir;
      write_file(dir / "out.raw", "old");
      std::expected<void, IoError> r;
      {
        // The fault lasts for this block only, so the checks below run without it.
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
  // An error does not always mean that the old file survived: here the new content is in place and
  // only the flush of the folder entry failed.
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
    // Mode 0300 allows creating and renaming entries but not opening the folder for reading, which
    // flushing it would need.
    ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    status = run();
  } else {
    // The superuser reads every folder: the export runs as an unprivileged user in a child process.
    const uid_t nobody = 65534;
    // Lets the unprivileged user pass through the scratch folder to reach drop.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(drop.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown((drop / "out.raw").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(drop.c_str(), 0300), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group must change first, because after setuid the process no longer has the right to
      // do it. Exit code 2 separates this failure from a failed export, which gives 1.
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
  // The destination is a folder with content, and a rename cannot put a file over a folder, so the
  // export fails at its last step and must still clean up.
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
  // The file is registered as a source, so its old bytes have to be copied aside before the rename
  // replaces them.
  ASSERT_TRUE(write_bytes_atomically(dir / "seq_001.tif", as_bytes("new pixels")));
  EXPECT_EQ(read_file(dir / "seq_001.tif"), "new pixels");
  const auto copy = (*entry)->private_copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(read_file(*copy), "old pixels");
  // Reads through the entry now come from the private copy, as the path itself already holds the
  // new pixels.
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
  // The copy belongs to the entry and is deleted with it.
  entry->reset();
  EXPECT_FALSE(fs::exists(copy_path));
}

TEST(AtomicWrite, ChangedSequenceFileIsNotCopiedAndNotReplaced) {
  TempDir dir;
  write_file(dir / "seq.tif", "old pixels");
  auto entry = register_source_file(dir / "seq.tif");
  ASSERT_TRUE(entry);
  // The new text has a different length, so the change is visible from the size even if both
  // writes fall within one timestamp step.
  write_file(dir / "seq.tif", "changed behind our back, longer");
  // A private copy made now would preserve the wrong pixels for the open document, so the export
  // is refused and the changed file stays.
  auto r = write_bytes_atomically(dir / "seq.tif", as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("Source image changed while open; import the folder again: "));
  EXPECT_EQ(read_file(dir / "seq.tif"), "changed behind our back, longer");
  EXPECT_TRUE(dir.temporary_names().empty());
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
    // The store is complete before anything exists at the destination, so the conflict can only be
    // noticed at publication.
    TempStore store = written_store(dir.path());
    const fs::path destination = dir / "cells.zarr";
    // A plain rename would replace an empty folder without an error, so this case needs a rename
    // that refuses existing targets.
    if (kind == 0) fs::create_directory(destination);
    if (kind == 1) write_file(destination, "someone's file");
    // The link points nowhere, and a check that follows links would report that nothing is there.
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
  // Written inside open.zarr before that folder is registered, so publication is the first step
  // that can refuse it.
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
  // Refusal also removes the unpublished store, so the open store's folder is left without foreign
  // entries.
  EXPECT_TRUE(store_temporaries(dir / "open.zarr").empty());

  std::expected<void, IoError> failed;
  {
    ScopedExportFault fault(ExportStep::Rename, EIO);
    // This destination is free and outside any open store, so only the simulated rename error can
    // stop it.
    failed = publish_temp_store(written_store(dir.path()), dir / "new.zarr");
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_error(), EIO);
  EXPECT_FALSE(fs::exists(dir / "new.zarr"));
  EXPECT_TRUE(store_temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace ij::io
