#include "app/core/job_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

// A lost wake-up in the slot leaves a worker asleep and a join waiting forever. Each test runs under a
// watchdog: past its bound the test is reported as failed and the run stops, instead of hanging until an
// outside timeout kills it without a word.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = std::string(info->test_suite_name()) + "." + info->name();
    thread_ = std::thread([this, bound] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) {
        std::fprintf(stderr, "%s: no progress after %lld s (a worker or a join never woke); failing\n",
                     name_.c_str(), static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::abort();
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::scoped_lock lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Generous for a loaded machine: each test finishes in milliseconds when the slot is sound.
constexpr std::chrono::seconds test_bound{60};

TEST(JobSlot, TheNewestJobWinsWhileTheWorkerIsBusy) {
  const Watchdog watchdog(test_bound);
  auto [slot, sender] = JobSlot<int>::create();
  std::latch busy(1), release(1);
  std::vector<int> ran;
  std::atomic<int> last{-1};
  std::thread worker([&, slot = slot] {
    while (auto job = slot->take()) {
      ran.push_back(*job);
      last = *job;
      if (*job == 0) {
        busy.count_down();
        release.wait();
      }
    }
  });
  sender.post(0);
  busy.wait();
  for (int job = 1; job <= 10; ++job) sender.post(job);
  release.count_down();
  // Close once the tenth job was taken: dropping the last sender while a job waits would drop it.
  while (last != 10) std::this_thread::sleep_for(1ms);
  { auto last = std::move(sender); }
  worker.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 10}));
}

TEST(JobSlot, DroppingTheLastSenderWakesTheWorkerAndDropsTheWaitingJob) {
  const Watchdog watchdog(test_bound);
  auto [slot, sender] = JobSlot<std::shared_ptr<int>>::create();
  std::atomic<bool> ended{false};
  std::thread worker([&, slot = slot] {
    while (slot->take()) {
    }
    ended = true;
  });
  std::this_thread::sleep_for(5ms);  // the worker is waiting
  auto copy = sender;
  { auto first = std::move(sender); }
  EXPECT_FALSE(slot->is_closed()) << "a copy is still alive";
  // A slot without a worker: its waiting job must be dropped by the close, unrun.
  auto [quiet, quiet_sender] = JobSlot<std::shared_ptr<int>>::create();
  auto job = std::make_shared<int>(1);
  std::weak_ptr<int> watch = job;
  quiet_sender.post(std::move(job));
  { auto last = std::move(quiet_sender); }
  EXPECT_TRUE(quiet->is_closed());
  EXPECT_TRUE(watch.expired()) << "the waiting job was dropped with the close";
  EXPECT_FALSE(quiet->take().has_value());

  { auto last = std::move(copy); }
  worker.join();
  EXPECT_TRUE(ended);
}

TEST(JobSlot, ClosesOnlyWhenTheLastCopyGoes) {
  const Watchdog watchdog(test_bound);
  auto [slot, sender] = JobSlot<int>::create();
  auto kept = sender;
  { auto last = std::move(sender); }
  EXPECT_FALSE(slot->is_closed());
  { auto last = std::move(kept); }
  ASSERT_TRUE(slot->is_closed());
  EXPECT_FALSE(slot->take().has_value());
}

TEST(JobSlot, PostIfOpenDeliversToAnOpenSlot) {
  const Watchdog watchdog(test_bound);
  auto [slot, sender] = JobSlot<int>::create();
  sender.post_if_open(7);
  sender.post_if_open(8);
  EXPECT_EQ(slot->take(), 8);
}

// The throttle's take: the first job after a pause at once, the next no sooner than the spacing after it,
// and then the newest of those posted meanwhile. Only lower bounds on time are tested: a busy machine
// makes waits longer, never shorter.
TEST(JobSlot, SpacedTakeHandsOutTheNewestJobOncePerSpacing) {
  const Watchdog watchdog(test_bound);
  auto [slot, sender] = JobSlot<int>::create();
  sender.post(1);
  EXPECT_EQ(slot->take_spaced(300ms), 1) << "the first job goes at once";
  const auto first = std::chrono::steady_clock::now();
  sender.post(2);
  std::thread late([&sender] {
    std::this_thread::sleep_for(10ms);
    sender.post(3);
  });
  EXPECT_EQ(slot->take_spaced(300ms), 3) << "the job posted while the spacing ran replaced the waiting one";
  EXPECT_GE(std::chrono::steady_clock::now() - first, 300ms);
  late.join();
  sender.post(4);
  std::thread closer([moved = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto last = std::move(moved);
  });
  EXPECT_FALSE(slot->take_spaced(1h).has_value()) << "closing ends the wait and drops the waiting job";
  closer.join();
}

// Many producers, one consumer that is slow now and then: the consumer sees a subsequence of each
// producer's jobs in order, always ends with every producer's last job seen or superseded, and is never
// left waiting while a job waits (no lost wake-up: the final job is always taken).
TEST(JobSlot, StressNoLostWakeUp) {
  const Watchdog watchdog(test_bound);
  constexpr int producers = 4;
  constexpr int jobs_each = 2000;
  struct Job {
    int producer;
    int sequence;
  };
  for (int round = 0; round < 5; ++round) {
    auto [slot, sender] = JobSlot<Job>::create();
    std::vector<int> last_seen(producers, -1);
    std::atomic<int> taken{0};
    std::atomic<bool> marker_taken{false};
    bool ordered = true;
    std::thread worker([&, slot = slot] {
      while (auto job = slot->take()) {
        if (job->sequence <= last_seen[job->producer]) ordered = false;
        last_seen[job->producer] = job->sequence;
        if (job->sequence == jobs_each) marker_taken = true;
        if (++taken % 97 == 0) std::this_thread::yield();
      }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&, p, sender = sender] {
        for (int s = 0; s < jobs_each; ++s) sender.post(Job{p, s});
      });
    for (auto& t : threads) t.join();
    // A final marker: it must be taken, since nothing replaces it.
    sender.post(Job{0, jobs_each});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!marker_taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    EXPECT_TRUE(marker_taken) << "the worker slept through a waiting job";
    { auto last = std::move(sender); }
    worker.join();
    EXPECT_TRUE(ordered);
    EXPECT_GE(taken.load(), 1);
  }
}

}  // namespace
}  // namespace app
