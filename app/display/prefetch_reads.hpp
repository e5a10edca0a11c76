#pragma once
// The plane the prefetch worker is reading now: the prefetch worker marks it, the plane-render worker waits
// for it. Below both workers, so that neither includes the other.

#include <condition_variable>
#include <mutex>

#include "app/display/render.hpp"

namespace app {

/// The plane the prefetch worker is reading now. While a key is held the plane of the next step is often
/// half read ahead when its render job starts; the render worker waits for that read to end (the plane is
/// then in the cache) rather than read the same plane a second time beside it, into fresh memory, on the
/// same cores. Any thread; the mutex is taken alone.
class PrefetchReads {
 public:
  /// Marks the plane at `position` of `stack` as being read, until `finish`. The prefetch worker only.
  void start(const ij::core::Hyperstack* stack, PlanePosition3 position);
  void finish();
  /// Returns once the plane at `position` of `stack` is not being read (at once when it is not). Never
  /// called by the prefetch worker itself, nor on the data-parallel pool: the read it waits for may run
  /// work there.
  void wait_for(const ij::core::Hyperstack* stack, PlanePosition3 position) const;

 private:
  mutable std::mutex mutex_;  // guards the two fields below
  mutable std::condition_variable finished_;
  const ij::core::Hyperstack* stack_ = nullptr;  // identity only, never dereferenced; null when idle
  PlanePosition3 position_{};
};

}  // namespace app
