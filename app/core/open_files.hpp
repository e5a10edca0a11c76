#pragma once
// How files reach the running program: the file named on the command line, and files the desktop asks a
// running program to open. Open requests are queued in `PendingOpenFiles` and delivered in one call to the
// handler in `OpenFileHandlerSlot` by `drain_open_file_queue`, so a burst of requests arrives as one list
// in arrival order, and requests that arrive before the handler exists wait for it.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app {

/// The paths waiting to be opened, in arrival order. Any thread; locked briefly.
class PendingOpenFiles {
 public:
  void push(std::filesystem::path path);
  /// Every waiting path, leaving the queue empty.
  [[nodiscard]] std::vector<std::filesystem::path> take_all();

 private:
  std::mutex mutex_;  // guards paths_
  std::vector<std::filesystem::path> paths_;
};

using OpenFileHandler = std::function<void(std::vector<std::filesystem::path>)>;

/// The installed open-file handler, if any.
class OpenFileHandlerSlot {
 public:
  /// Installs `handler`, dropping any earlier one.
  void install(OpenFileHandler handler);
  /// Calls the handler with `paths` while the slot is locked (the handler must not touch the slot); without
  /// a handler the paths are dropped. Returns whether a handler ran.
  bool deliver(std::vector<std::filesystem::path> paths);

 private:
  std::mutex mutex_;  // guards handler_
  OpenFileHandler handler_;
};

/// Takes every queued path and, when there are any, hands them to the installed handler in one list.
void drain_open_file_queue(PendingOpenFiles& pending, OpenFileHandlerSlot& handler);

/// The command-line argument to open at start: the first argument after the program's name, unless it is
/// empty, begins with "-psn_" (at least 5 bytes) or names no path component other than "." (".", "./").
/// Later arguments are never looked at.
[[nodiscard]] std::optional<std::filesystem::path> startup_path(std::span<const std::string> arguments);

}  // namespace app
