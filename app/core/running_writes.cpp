/*
 * Keeps a locked list of writes in progress. `begin` adds an entry and returns a handle, whose
 * destruction calls `end` to remove that entry and then run the installed handler.
 */
#include "app/core/running_writes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace app {

RunningWrites::Handle::~Handle() {
  // A moved-from handle has no owner, so moving a handle does not end its write twice.
  if (owner_) owner_->end(id_);
}

RunningWrites::Handle RunningWrites::begin(std::string destination) {
  std::lock_guard lock(mutex_);
  // The id tells apart two writes to the same destination.
  const std::uint64_t id = next_id_++;
  running_.emplace_back(id, std::move(destination));
  return Handle(this, id);
}

std::vector<std::string> RunningWrites::destinations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(running_.size());
  for (const auto& [id, destination] : running_) out.push_back(destination);
  return out;
}

void RunningWrites::set_on_ended(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_ended_ = std::move(handler);
}

void RunningWrites::end(std::uint64_t id) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [id](const auto& entry) { return entry.first == id; });
    // Copied under the lock, so `set_on_ended` on another thread cannot replace the handler while
    // it runs.
    handler = on_ended_;
  }
  // Outside the lock: the handler may ask what is still running.
  if (handler) handler();
}

RunningWrites& running_writes() {
  static RunningWrites writes;
  return writes;
}

std::string running_writes_text(const std::vector<std::string>& destinations) {
  if (destinations.empty()) return {};
  if (destinations.size() == 1) return destinations.front();
  if (destinations.size() == 2) return fmt::format("{} and {}", destinations[0], destinations[1]);
  // Three destinations starting with "a" give "3 files (a, …)".
  return fmt::format("{} files ({}, …)", destinations.size(), destinations.front());
}

}  // namespace app
