#pragma once
// The saves and exports the user started that are still writing their files, by destination: quitting and
// closing the window wait for them (or the user keeps the program open), so that no file asked for is
// dropped half-written. Process-wide, as the writers run on threads of their own.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace app {

class RunningWrites {
 public:
  /// Held by the writer while its file is written; the write counts as ended when the handle goes.
  class Handle {
   public:
    Handle(Handle&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Handle& operator=(Handle&&) = delete;
    ~Handle();

   private:
    friend class RunningWrites;
    Handle(RunningWrites* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    RunningWrites* owner_;
    std::uint64_t id_;
  };

  /// Counts a write to `destination` (in display form) as running until the handle goes. Any thread.
  [[nodiscard]] Handle begin(std::string destination);
  /// The destinations still being written, in the order they began. Any thread.
  [[nodiscard]] std::vector<std::string> destinations() const;
  /// `handler` runs after each write has ended, on the thread that ended it; an empty one runs nothing.
  void set_on_ended(std::function<void()> handler);

 private:
  void end(std::uint64_t id);

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::string>> running_;
  std::function<void()> on_ended_;
};

/// The program's one record of running writes.
[[nodiscard]] RunningWrites& running_writes();

/// "{path}", "{path} and {path}", or "{n} files ({path}, …)" for the question and the status line.
[[nodiscard]] std::string running_writes_text(const std::vector<std::string>& destinations);

}  // namespace app
