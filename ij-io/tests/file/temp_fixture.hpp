#pragma once
// Test helpers of the temporary-file and publication tests: both forms of temporary files, the process's
// file-creation mask and current folder for one test, and small finished temporary stores.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ij-io/file/detail.hpp"
#include "ij-io/file/temporary_file.hpp"
#include "ij-io/tests/export_fixture.hpp"

namespace ij::io::testing {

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

inline std::vector<std::string> store_temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quellvista-zarr-")) names.push_back(e.path().filename());
  return names;
}

// A small finished store: a metadata file and one chunk below a subfolder.
inline TempStore written_store(const fs::path& folder) {
  auto store = create_temp_store_beside(folder);
  EXPECT_TRUE(store) << store.error().text();
  fs::create_directories(store->path() / "0/c/0");
  write_file(store->path() / "zarr.json", "{}\n");
  write_file(store->path() / "0/c/0/0", "chunk");
  return std::move(*store);
}

/// A writer in a child process, to be killed while it works: the child runs `body` with a function that
/// tells the parent it is ready (`body` must not return before it is killed); the parent waits until then
/// or until the child ended. Returns the child's id and whether it became ready.
template <class F>
std::pair<pid_t, bool> start_writer_child(F body) {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, false};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    body([fd = ready[1]] {
      const char byte = 1;
      if (::write(fd, &byte, 1) != 1) ::_exit(4);
    });
    ::_exit(5);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool is_ready = child > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return {child, is_ready};
}

/// Kills `child` with SIGKILL and reaps it; its wait status, or -1 when it could not be reaped.
inline int kill_child(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

}  // namespace ij::io::testing
