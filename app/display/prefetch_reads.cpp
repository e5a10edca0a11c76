/*
 * Holds one marked stack and position under a mutex, and blocks waiters whose pair equals it until
 * the mark changes.
 */
#include "app/display/prefetch_reads.hpp"

namespace app {

void PrefetchReads::start(const ij::core::Hyperstack* stack, PlanePosition3 position) {
  std::scoped_lock lock(mutex_);
  stack_ = stack;
  position_ = position;
}

void PrefetchReads::finish() {
  {
    std::scoped_lock lock(mutex_);
    // The old position_ can stay, since null already differs from a waiter's non-null stack.
    stack_ = nullptr;
  }
  finished_.notify_all();
}

void PrefetchReads::wait_for(const ij::core::Hyperstack* stack, PlanePosition3 position) const {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return stack_ != stack || position_ != position; });
}

}  // namespace app
