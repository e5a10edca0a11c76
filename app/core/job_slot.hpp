#pragma once
// A mailbox of capacity one between producers and one long-lived worker. Producers replace the job that
// waits, so the worker always takes the newest request and never works through a backlog. Producers hold
// `JobSlot<Job>::Sender` copies; when the last copy is dropped the slot closes, a waiting job is dropped
// unrun and the worker's `take` answers "closed".
//
// Lock order: a slot's mutex is innermost; it may be taken while the application state is locked, and
// nothing else is locked while it is held.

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

  mutable std::mutex mutex_;  // guards job_ and closed_
  std::condition_variable cv_;
  std::optional<Job> job_;
  bool closed_ = false;
};

}  // namespace app
