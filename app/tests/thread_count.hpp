#pragma once
// Test helper: the number of threads the process runs, for tests that show workers start and are joined.

#include <dirent.h>

#include <set>
#include <string>
#include <thread>

namespace app::testing {

/// The ids of the process's threads now.
inline std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    ::closedir(dir);
  }
  return ids;
}

/// The threads of the race detector's runtime: it starts one of its own with the first thread the process
/// creates and never ends it. Found once, by starting and joining a thread: what is new after the join is
/// the runtime's. Empty where there is no race detector, or where its thread was already running.
inline const std::set<std::string>& race_detector_threads() {
  static const std::set<std::string> found = [] {
    std::set<std::string> runtime;
#if defined(__SANITIZE_THREAD__)
    const std::set<std::string> before = thread_ids();
    std::thread([] {}).join();
    for (const std::string& id : thread_ids())
      if (!before.contains(id)) runtime.insert(id);
#endif
    return runtime;
  }();
  return found;
}

/// The number of the process's threads, the race detector's own left out.
inline std::size_t thread_count() {
  const std::set<std::string>& runtime = race_detector_threads();
  std::size_t count = 0;
  for (const std::string& id : thread_ids()) count += runtime.contains(id) ? 0 : 1;
  return count;
}

}  // namespace app::testing
