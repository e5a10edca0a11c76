#pragma once
// A mailbox of capacity one between producers and one long-lived worker. Producers replace the job that
// waits, so the worker always takes the newest request and never works through a backlog. Producers hold
// `JobSlot<Job>::Sender` copies; when the last copy is dropped the slot closes, a waiting job is dropped
// unrun and the worker's `take` answers "closed".
//
// Lock order: a slot's mutex is innermost; it may be taken while the application state is locked, and
// nothing else is locked while it is held.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace app {

template <class Job>
class JobSlot {
  struct Key {
    explicit Key() = default;
  };

 public:
  /// A producer's handle. Copies share one closing token: the slot closes when the last copy is gone.
  class Sender {
   public:
    /// Replaces the waiting job by `job` and wakes the worker. Does not look at `closed`: a job posted to
    /// a closed slot stays there unrun and is dropped with the slot. Any thread.
    void post(Job job) const { token_->slot->store(std::move(job), false); }
    /// As `post`, but a closed slot drops the job at once. Any thread.
    void post_if_open(Job job) const { token_->slot->store(std::move(job), true); }
    /// Drops the waiting job, if any, and signals the slot. Any thread.
    void clear() const { token_->slot->drop_waiting(); }

   private:
    friend class JobSlot;
    // Closes the slot when the last sender goes.
    struct Token {
      explicit Token(std::shared_ptr<JobSlot> s) : slot(std::move(s)) {}
      Token(const Token&) = delete;
      Token& operator=(const Token&) = delete;
      ~Token() { slot->close(); }
      std::shared_ptr<JobSlot> slot;
    };
    explicit Sender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
  };

  /// An open, empty slot (held by the worker) and its first sender.
  [[nodiscard]] static std::pair<std::shared_ptr<JobSlot>, Sender> create() {
    auto slot = std::make_shared<JobSlot>(Key{});
    Sender sender(std::make_shared<typename Sender::Token>(slot));
    return {std::move(slot), std::move(sender)};
  }

  explicit JobSlot(Key) {}

  /// Blocks until a job waits (returned, leaving the slot empty) or the slot is closed (none). The worker's
  /// only entry; one consumer per slot.
  [[nodiscard]] std::optional<Job> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || job_.has_value(); });
    if (closed_) return std::nullopt;
    std::optional<Job> job = std::move(job_);
    job_.reset();
    return job;
  }

  /// As `take`, but a job is handed out no sooner than `spacing` after the one this call handed out before
  /// (the slot's time of its last dispatch, on the monotonic clock): the worker waits out the rest of the
  /// spacing, and a job posted meanwhile replaces the waiting one. The first job after a pause goes at once.
  /// The throttle's only entry; one consumer per slot.
  [[nodiscard]] std::optional<Job> take_spaced(std::chrono::nanoseconds spacing) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return std::nullopt;
      if (!job_) {
        cv_.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (last_dispatch_ && now - *last_dispatch_ < spacing) {
        cv_.wait_until(lock, *last_dispatch_ + spacing);
        continue;
      }
      last_dispatch_ = now;
      std::optional<Job> job = std::move(job_);
      job_.reset();
      return job;
    }
  }

  /// Whether the last sender is gone.
  [[nodiscard]] bool is_closed() const {
    std::scoped_lock lock(mutex_);
    return closed_;
  }

 private:
  void store(Job job, bool only_if_open) {
    std::optional<Job> replaced;  // destroyed after the lock is released
    {
      std::scoped_lock lock(mutex_);
      if (only_if_open && closed_) {
        replaced.emplace(std::move(job));
      } else {
        replaced = std::move(job_);
        job_.emplace(std::move(job));
      }
    }
    cv_.notify_one();
  }

  void drop_waiting() {
    std::optional<Job> dropped;  // destroyed after the lock is released
    {
      std::scoped_lock lock(mutex_);
      dropped = std::move(job_);
      job_.reset();
    }
    cv_.notify_one();
  }

  void close() {
    std::optional<Job> dropped;
    {
      std::scoped_lock lock(mutex_);
      closed_ = true;
      dropped = std::move(job_);
      job_.reset();
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;  // guards job_, last_dispatch_ and closed_
  std::condition_variable cv_;
  std::optional<Job> job_;
  std::optional<std::chrono::steady_clock::time_point> last_dispatch_;  // of `take_spaced`
  bool closed_ = false;
};

}  // namespace app
