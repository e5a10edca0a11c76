#pragma once
// The process-wide least-recently-used cache of planes produced on demand, keyed by (stack identity,
// plane index) under one lock, with a byte budget fixed at its creation. `Hyperstack::plane_at` consults it
// before asking a provider and fills it after a load; a stack with lazy slots removes its planes when it
// ends. The lock is never held while a plane is loaded or computed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ij-core/buffer.hpp"

namespace ij::core {

/// Parses a `QUELLVISTA_CACHE_MB` value: an optional single leading "+", then ASCII digits only, fitting in
/// 64 bits. Anything else (empty, a lone sign, spaces, a unit) is nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_cache_mb(std::string_view text) noexcept;

/// The cache budget in bytes from the environment value (absent when unset) and the physical memory
/// (page count and page size as `sysconf` reports them; ≤ 0 when unknown): n MiB for a valid n below
/// 2^44, else a quarter of physical memory within [512 MiB, 8 GiB], else 1 GiB.
[[nodiscard]] std::uint64_t plane_cache_budget(std::optional<std::string_view> env_value, long phys_pages,
                                               long page_size) noexcept;

class PlaneCache {
 public:
  struct Stats {
    std::uint64_t used_bytes;
    std::uint64_t budget_bytes;
    std::uint64_t entries;
  };

  /// The process-wide cache, created at the first call with the budget read from `QUELLVISTA_CACHE_MB`
  /// and the physical memory. Thread-safe.
  [[nodiscard]] static PlaneCache& instance();

  /// A private cache with a fixed budget (for tests and tools); the process uses `instance()`.
  explicit PlaneCache(std::uint64_t budget_bytes) : budget_(budget_bytes) {}
  PlaneCache(const PlaneCache&) = delete;
  PlaneCache& operator=(const PlaneCache&) = delete;

  /// The cached plane, or null. A hit counts as a use of the entry.
  [[nodiscard]] SharedPlane get(std::uint64_t stack_id, std::uint64_t index);
  /// Stores the plane, evicting least recently used entries until it fits. A plane larger than the budget
  /// is not stored; a key already present is replaced.
  void insert(std::uint64_t stack_id, std::uint64_t index, SharedPlane plane);
  /// Drops one entry if present.
  void remove(std::uint64_t stack_id, std::uint64_t index);
  /// Drops every entry of the stack.
  void evict_source(std::uint64_t stack_id);
  [[nodiscard]] Stats stats() const;

 private:
  struct Key {
    std::uint64_t stack_id;
    std::uint64_t index;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.stack_id * 0x9E3779B97F4A7C15ull ^ k.index);
    }
  };
  // An entry is also a link of the recency list, so a hit moves it to the front in place: the hit path
  // allocates and frees nothing and touches only the entry and its neighbours.
  struct Link {
    Link* prev;
    Link* next;
  };
  struct Entry : Link {
    Key key;
    SharedPlane plane;
    std::uint64_t bytes;
  };

  // All take the lock as held. `remove_locked` returns the dropped plane so it is released after unlocking.
  SharedPlane remove_locked(const Key& key);
  void unlink(Entry& e) noexcept;
  void push_front(Entry& e) noexcept;

  const std::uint64_t budget_;
  // Guards everything below. A leaf lock: nothing is called while it is held.
  mutable std::mutex mutex_;
  // The recency list: a ring through this sentinel, most recently used first, so `recent_.prev` is the
  // least recently used entry. The map's nodes keep their addresses, which the links point at.
  Link recent_{&recent_, &recent_};
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::uint64_t used_ = 0;
};

}  // namespace ij::core
