/*
 * Sizes and runs a store of shared planes that evicts the least recently used first. The map owns
 * the entries and the ring only orders them, so adding or dropping one updates map, ring and
 * `used_` together under the mutex. Dropped planes are handed back to the caller, which releases
 * them after unlocking.
 */
#include "ij-core/cache.hpp"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "ij-core/ascii.hpp"
#include "ij-core/numeric.hpp"

namespace ij::core {

std::optional<std::uint64_t> parse_cache_mb(std::string_view text) noexcept { return parse_decimal(text); }

std::uint64_t plane_cache_budget(std::optional<std::string_view> env_value, long phys_pages,
                                 long page_size) noexcept {
  constexpr std::uint64_t mib = 1ull << 20;
  if (env_value) {
    // The bound keeps the product within 64 bits, as 2^44 times 2^20 would wrap to 0. A rejected
    // value such as "12 MB" falls through to the memory rule.
    if (auto n = parse_cache_mb(*env_value); n && *n < (1ull << 44)) return *n * mib;
  }
  if (phys_pages <= 0 || page_size <= 0) return 1ull << 30;
  const std::uint64_t total =
      checked_mul(static_cast<std::uint64_t>(phys_pages), static_cast<std::uint64_t>(page_size))
          .value_or(UINT64_MAX);
  // 16 GiB of memory gives 4 GiB; 1 GiB gives 256 MiB, raised to 512 MiB; an overflowed product
  // ends at 8 GiB.
  std::uint64_t budget = total / 4;
  if (budget < 512 * mib) budget = 512 * mib;
  if (budget > 8192 * mib) budget = 8192 * mib;
  return budget;
}

PlaneCache& PlaneCache::instance() {
  // Never destroyed: stacks held by other statics may still end, and evict, during process exit.
  alignas(PlaneCache) static unsigned char storage[sizeof(PlaneCache)];
  static PlaneCache* const cache = ::new (storage) PlaneCache([] {
    const char* env = std::getenv("QUELLVISTA_CACHE_MB");
    return plane_cache_budget(env ? std::optional<std::string_view>(env) : std::nullopt,
                              sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE));
  }());
  return *cache;
}

// The sentinel closes the ring, so a linked entry has two non-null neighbours even when it is
// alone.
void PlaneCache::unlink(Entry& e) noexcept {
  e.prev->next = e.next;
  e.next->prev = e.prev;
}

void PlaneCache::push_front(Entry& e) noexcept {
  e.prev = &recent_;
  e.next = recent_.next;
  recent_.next->prev = &e;
  recent_.next = &e;
}

SharedPlane PlaneCache::get(std::uint64_t stack_id, std::uint64_t index) {
  const Key key{stack_id, index};
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  if (recent_.next != &e) {
    unlink(e);
    push_front(e);
  }
  return e.plane;
}

SharedPlane PlaneCache::remove_locked(const Key& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  SharedPlane plane = std::move(it->second.plane);
  unlink(it->second);
  used_ -= it->second.bytes;
  entries_.erase(it);
  return plane;
}

void PlaneCache::insert(std::uint64_t stack_id, std::uint64_t index, SharedPlane plane) {
  if (!plane) return;
  const std::uint64_t bytes = plane->byte_size();
  const Key key{stack_id, index};
  std::vector<SharedPlane> dropped;  // released after the lock, so freeing memory does not block readers
  {
    std::scoped_lock lock(mutex_);
    if (bytes > budget_) return;
    dropped.push_back(remove_locked(key));
    // `bytes` is at most the budget here, so the subtraction cannot wrap. With budget 100, 90 used
    // and a plane of 30, entries go until `used_` is at most 70.
    while (used_ > budget_ - bytes && recent_.prev != &recent_) {
      // Copied, because the removal erases the entry that holds the key.
      const Key victim = static_cast<Entry*>(recent_.prev)->key;
      dropped.push_back(remove_locked(victim));
    }
    Entry& e = entries_.try_emplace(key).first->second;
    e.key = key;
    e.plane = std::move(plane);
    e.bytes = bytes;
    push_front(e);
    used_ += bytes;
  }
}

void PlaneCache::remove(std::uint64_t stack_id, std::uint64_t index) {
  // Declared before the lock, so it is destroyed after the unlock.
  SharedPlane dropped;
  std::scoped_lock lock(mutex_);
  dropped = remove_locked({stack_id, index});
}

void PlaneCache::evict_source(std::uint64_t stack_id) {
  std::vector<SharedPlane> dropped;
  std::scoped_lock lock(mutex_);
  // Keys are gathered first, since erasing inside the loop would invalidate its iterator.
  std::vector<Key> keys;
  for (const auto& [key, entry] : entries_)
    if (key.stack_id == stack_id) keys.push_back(key);
  for (const Key& key : keys) dropped.push_back(remove_locked(key));
}

PlaneCache::Stats PlaneCache::stats() const {
  std::scoped_lock lock(mutex_);
  return {used_, budget_, entries_.size()};
}

}  // namespace ij::core
