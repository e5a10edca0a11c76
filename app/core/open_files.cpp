/*
 * Collects paths to open until they are drained, and hands them as one batch to whichever handler
 * is installed. The queue and the handler slot have separate locks, and the queue's is released
 * before the handler runs.
 */
#include "app/core/open_files.hpp"

#include <algorithm>
#include <utility>

namespace app {

void PendingOpenFiles::push(std::filesystem::path path) {
  std::scoped_lock lock(mutex_);
  paths_.push_back(std::move(path));
}

std::vector<std::filesystem::path> PendingOpenFiles::take_all() {
  std::scoped_lock lock(mutex_);
  return std::exchange(paths_, {});
}

void OpenFileHandlerSlot::install(OpenFileHandler handler) {
  OpenFileHandler dropped;  // released outside the lock
  std::scoped_lock lock(mutex_);
  dropped = std::exchange(handler_, std::move(handler));
}

bool OpenFileHandlerSlot::deliver(std::vector<std::filesystem::path> paths) {
  // The handler runs under this lock, so an install from another thread waits until the call is
  // over.
  std::scoped_lock lock(mutex_);
  if (!handler_) return false;
  handler_(std::move(paths));
  return true;
}

void drain_open_file_queue(PendingOpenFiles& pending, OpenFileHandlerSlot& handler) {
  auto paths = pending.take_all();
  if (!paths.empty()) (void)handler.deliver(std::move(paths));
}

std::optional<std::filesystem::path> startup_path(std::span<const std::string> arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& first = arguments.front();
  if (first.empty() || first.starts_with("-psn_")) return std::nullopt;
  const std::filesystem::path path(first);
  // Rejects paths such as "." and "./", whose trailing slash yields an empty part; "./a.tif"
  // passes.
  const bool only_dots = std::ranges::all_of(
      path, [](const std::filesystem::path& part) { return part.empty() || part == "."; });
  if (only_dots) return std::nullopt;
  return path;
}

}  // namespace app
