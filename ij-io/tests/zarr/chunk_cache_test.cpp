// The chunk cache with counting decoders: one decode per chunk however many threads ask, eviction order
// and the byte budget, purging, the decode permits, failures handed to every waiter, and the budget from
// the environment's text.

#include "ij-io/zarr/chunk_cache.hpp"

#include <gtest/gtest.h>
#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace ij::io {
namespace {

using namespace std::chrono_literals;

zarr::SharedChunk chunk_of(std::size_t bytes, std::uint8_t value = 0) {
  auto chunk = std::make_shared<zarr::DecodedChunk>();
  chunk->bytes.assign(bytes, value);
  return chunk;
}

ChunkKey key(std::uint64_t id, std::uint64_t index) { return {id, {index, 0}}; }

TEST(ZarrChunkCache, BudgetFromTheEnvironmentText) {
  constexpr std::uint64_t mib = 1 << 20, fallback = 512 * mib;
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, fallback},
      {"+64", 64 * mib},
      {"64", 64 * mib},
      {" 64", fallback},
      {"64MB", fallback},
      {"-1", fallback},
      {"+", fallback},
      {"-", fallback},
      {"", fallback},
      {"0", 0},
      {"17592186044416", fallback},
      {"17592186044415", 17592186044415ull * mib},
      {"99999999999999999999", fallback}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(zarr_cache_budget(text), expected) << text.value_or("(unset)");
}

TEST(ZarrChunkCache, SixteenReadersOfOneChunkCostOneDecode) {
  ZarrChunkCache cache(1 << 20);
  std::atomic<int> decodes{0};
  std::latch start(16);
  std::vector<zarr::SharedChunk> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = cache.fetch(key(1, 0), [&]() -> zarr::Result<zarr::SharedChunk> {
        ++decodes;
        std::this_thread::sleep_for(50ms);
        return chunk_of(100, 9);
      });
      ASSERT_TRUE(r);
      got[static_cast<std::size_t>(i)] = *r;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(decodes.load(), 1);
  for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());  // one shared chunk, never copied
  // A later request is a hit.
  auto again = cache.fetch(key(1, 0), [&]() -> zarr::Result<zarr::SharedChunk> {
    ++decodes;
    return chunk_of(100);
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), got[0].get());
  EXPECT_EQ(decodes.load(), 1);
}

// Decodes that hold their permits until released, counting how many run at once.
struct HeldDecodes {
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> release{false};

  zarr::Result<zarr::SharedChunk> operator()() {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    while (!release) std::this_thread::sleep_for(1ms);
    --running;
    return chunk_of(10);
  }
};

TEST(ZarrChunkCache, AFifthDecodeWaitsForAPermit) {
  ZarrChunkCache cache(1 << 20);
  std::atomic<int> fifth_started{0};
  HeldDecodes held;
  const auto decode = [&] { return held(); };
  auto& [running, most, release] = held;
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(cache.fetch(key(1, i), decode)); });
  while (running < 4) std::this_thread::sleep_for(1ms);
  threads.emplace_back([&] {
    EXPECT_TRUE(cache.fetch(key(1, 4), [&]() -> zarr::Result<zarr::SharedChunk> {
      ++fifth_started;
      return chunk_of(10);
    }));
  });
  // More requests for other chunks pile up behind the permits too.
  for (std::uint64_t i = 5; i < 12; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(cache.fetch(key(1, i), decode)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fifth_started.load(), 0);
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(fifth_started.load(), 1);
  EXPECT_EQ(most.load(), ZarrChunkCache::decode_permits);
  EXPECT_EQ(cache.entry_count(), 12u);
}

// A cache's permit count bounds the decodes running at once, whatever it is: one more decode waits until
// one of them finishes. The process-wide cache has a permit for every thread of the pool, and never fewer
// than four.
TEST(ZarrChunkCache, PermitsBoundTheDecodesRunningAtOnce) {
  for (const int permits : {1, 2, 8}) {
    ZarrChunkCache cache(1 << 20, permits);
    EXPECT_EQ(cache.permits(), permits);
    std::atomic<int> extra_started{0};
    HeldDecodes held;
    const auto decode = [&] { return held(); };
    auto& [running, most, release] = held;
    std::vector<std::thread> threads;
    for (int i = 0; i < permits; ++i)
      threads.emplace_back(
          [&, i] { EXPECT_TRUE(cache.fetch(key(1, static_cast<std::uint64_t>(i)), decode)); });
    while (running < permits) std::this_thread::sleep_for(1ms);
    threads.emplace_back([&] {
      EXPECT_TRUE(cache.fetch(key(2, 0), [&]() -> zarr::Result<zarr::SharedChunk> {
        ++extra_started;
        return chunk_of(10);
      }));
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(extra_started.load(), 0) << permits << " permits";
    release = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(extra_started.load(), 1);
    EXPECT_EQ(most.load(), permits);
  }
  EXPECT_EQ(ZarrChunkCache(1, 0).permits(), 1);  // at least one, or nothing would ever decode
  EXPECT_EQ(zarr_chunk_cache()->permits(),
            std::max(ZarrChunkCache::decode_permits, tbb::info::default_concurrency()));
}

// The fetch that does not wait: none at once while another thread decodes the chunk, the cached chunk
// afterwards, and its own decode when nobody else is decoding it.
TEST(ZarrChunkCache, AFetchUnlessBusyPassesOverAChunkBeingDecoded) {
  ZarrChunkCache cache(1 << 20);
  std::atomic<int> decodes{0};
  std::atomic<bool> started{false}, release{false};
  std::thread decoder([&] {
    EXPECT_TRUE(cache.fetch(key(1, 0), [&]() -> zarr::Result<zarr::SharedChunk> {
      ++decodes;
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return chunk_of(10, 3);
    }));
  });
  while (!started) std::this_thread::sleep_for(1ms);
  const auto counted = [&]() -> zarr::Result<zarr::SharedChunk> {
    ++decodes;
    return chunk_of(10, 4);
  };
  EXPECT_FALSE(cache.fetch_unless_busy(key(1, 0), counted).has_value());
  // Another chunk is decoded here at once.
  auto other = cache.fetch_unless_busy(key(1, 1), counted);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((**other)->bytes[0], 4);
  release = true;
  decoder.join();
  auto later = cache.fetch_unless_busy(key(1, 0), counted);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((**later)->bytes[0], 3);
  EXPECT_EQ(decodes.load(), 2);
}

TEST(ZarrChunkCache, FailuresReachEveryWaiterAndAreTriedAgain) {
  ZarrChunkCache cache(1 << 20);
  std::atomic<int> decodes{0};
  std::latch start(4);
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = cache.fetch(key(1, 0), [&]() -> zarr::Result<zarr::SharedChunk> {
        ++decodes;
        std::this_thread::sleep_for(50ms);
        return std::unexpected(zarr::Error(zarr::Error::Kind::Corrupt, "damaged chunk"));
      });
      ASSERT_FALSE(r);
      texts[static_cast<std::size_t>(i)] = r.error().text();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(decodes.load(), 1);
  for (const auto& t : texts) EXPECT_EQ(t, "damaged chunk");
  EXPECT_FALSE(cache.contains(key(1, 0)));
  auto r = cache.fetch(key(1, 0), [&]() -> zarr::Result<zarr::SharedChunk> {
    ++decodes;
    return chunk_of(1);
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(decodes.load(), 2);
}

TEST(ZarrChunkCache, EvictsLeastRecentlyUsedWithinTheBudget) {
  ZarrChunkCache cache(300);
  const auto put = [&](ChunkKey k, std::size_t bytes) {
    return cache.fetch(k, [&]() -> zarr::Result<zarr::SharedChunk> { return chunk_of(bytes); });
  };
  ASSERT_TRUE(put(key(1, 0), 100));
  ASSERT_TRUE(put(key(1, 1), 100));
  ASSERT_TRUE(put(key(1, 2), 100));
  ASSERT_TRUE(put(key(1, 0), 100));  // a hit: 0 becomes the most recently used
  ASSERT_TRUE(put(key(1, 3), 100));  // evicts 1, the least recently used
  EXPECT_TRUE(cache.contains(key(1, 0)));
  EXPECT_FALSE(cache.contains(key(1, 1)));
  EXPECT_TRUE(cache.contains(key(1, 2)));
  EXPECT_TRUE(cache.contains(key(1, 3)));
  EXPECT_EQ(cache.bytes_used(), 300u);

  // A chunk larger than the whole budget is returned and not cached.
  auto big = put(key(1, 9), 301);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->bytes.size(), 301u);
  EXPECT_FALSE(cache.contains(key(1, 9)));
  EXPECT_EQ(cache.entry_count(), 3u);

  // Lowering the budget evicts from the old end at once.
  cache.set_budget(150);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(cache.contains(key(1, 3)));
  EXPECT_EQ(cache.bytes_used(), 100u);
  cache.set_budget(0);
  EXPECT_EQ(cache.entry_count(), 0u);
  ASSERT_TRUE(put(key(1, 4), 1));
  EXPECT_EQ(cache.entry_count(), 0u);  // a budget of 0 caches nothing
}

TEST(ZarrChunkCache, PurgeRemovesOnlyOneLevelsChunks) {
  ZarrChunkCache cache(1 << 20);
  for (std::uint64_t id : {1, 2})
    for (std::uint64_t i = 0; i < 3; ++i)
      ASSERT_TRUE(cache.fetch(key(id, i), [&]() -> zarr::Result<zarr::SharedChunk> { return chunk_of(10); }));
  cache.purge(1);
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.bytes_used(), 30u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(cache.contains(key(1, i)));
    EXPECT_TRUE(cache.contains(key(2, i)));
  }
}

}  // namespace
}  // namespace ij::io
