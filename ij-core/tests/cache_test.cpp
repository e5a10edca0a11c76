/*
 * Checks how the plane cache gets its byte budget and how it keeps to it. The budget tests pass
 * the setting's text, page count and page size straight to `plane_cache_budget`. The cache tests
 * insert planes of known size under a pair of keys and read back `stats()` and `get`. Only the
 * last test uses the process-wide instance.
 */
#include "ij-core/cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ij::core {
namespace {

// One row of 8-bit samples, so the plane's `byte_size()` equals `bytes` and the budgets below can
// be counted by hand.
SharedPlane plane_of(std::uint64_t bytes) {
  return std::move(*PlaneBuffer::zeros(PixelType::U8, bytes, 1)).share();
}

TEST(PlaneCacheBudget, EnvironmentValues) {
  constexpr std::uint64_t mib = 1ull << 20;
  const long pages_8g = (8ll << 30) / 4096;
  const std::uint64_t fallback = 2048 * mib;  // a quarter of 8 GiB
  // 17592186044415 is 2^44 - 1, the largest count of MiB whose bytes fit in 64 bits; one more
  // falls back to the memory rule. One leading plus is accepted, but spaces, units and a minus are
  // not.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+256", 256 * mib},
      {"256", 256 * mib},
      {"0", 0},
      {"17592186044415", 17592186044415ull * mib},
      {"17592186044416", fallback},
      {" 256", fallback},
      {"256MB", fallback},
      {"-1", fallback},
      {"", fallback},
      {"+", fallback},
      {"-", fallback},
      {"++1", fallback},
      {"99999999999999999999", fallback},
      {"25 6", fallback},
  };
  for (auto [text, budget] : cases)
    EXPECT_EQ(plane_cache_budget(std::string_view(text), pages_8g, 4096), budget) << text;
  EXPECT_EQ(plane_cache_budget(std::nullopt, pages_8g, 4096), fallback);
}

TEST(PlaneCacheBudget, PhysicalMemoryRules) {
  constexpr std::uint64_t mib = 1ull << 20;
  // A quarter of the memory, held between 512 MiB and 8 GiB: 1 GiB would give 256 MiB and is
  // raised, 64 GiB would give 16 GiB and is cut.
  auto for_gib = [](long gib) { return plane_cache_budget(std::nullopt, gib * (1l << 30) / 4096, 4096); };
  EXPECT_EQ(for_gib(1), 512 * mib);
  EXPECT_EQ(for_gib(2), 512 * mib);
  EXPECT_EQ(for_gib(8), 2048 * mib);
  EXPECT_EQ(for_gib(64), 8192 * mib);
  // An unknown page count or page size gives a fixed 1 GiB.
  EXPECT_EQ(plane_cache_budget(std::nullopt, -1, 4096), 1ull << 30);
  EXPECT_EQ(plane_cache_budget(std::nullopt, 1000, 0), 1ull << 30);
}

TEST(PlaneCache, EvictsLeastRecentlyUsed) {
  PlaneCache cache(200);
  cache.insert(1, 0, plane_of(100));  // A
  cache.insert(1, 1, plane_of(100));  // B
  // This read makes A newer than B, which decides who is evicted next.
  ASSERT_NE(cache.get(1, 0), nullptr);
  cache.insert(1, 2, plane_of(100));  // C evicts B, the least recently used
  EXPECT_NE(cache.get(1, 0), nullptr);
  EXPECT_EQ(cache.get(1, 1), nullptr);
  EXPECT_NE(cache.get(1, 2), nullptr);
  EXPECT_EQ(cache.stats().used_bytes, 200u);
  EXPECT_EQ(cache.stats().entries, 2u);
}

TEST(PlaneCache, ReplacingAKeyCountsItsBytesOnce) {
  PlaneCache cache(1000);
  cache.insert(3, 4, plane_of(100));
  cache.insert(3, 4, plane_of(150));
  EXPECT_EQ(cache.stats().used_bytes, 150u);
  EXPECT_EQ(cache.stats().entries, 1u);
  EXPECT_EQ(cache.get(3, 4)->byte_size(), 150u);
}

TEST(PlaneCache, BudgetEdges) {
  PlaneCache cache(100);
  cache.insert(1, 0, plane_of(101));
  EXPECT_EQ(cache.stats().entries, 0u);
  cache.insert(1, 0, plane_of(100));  // exactly the budget is cached
  EXPECT_EQ(cache.stats().entries, 1u);
  PlaneCache none(0);
  none.insert(1, 0, plane_of(1));
  EXPECT_EQ(none.get(1, 0), nullptr);
}

TEST(PlaneCache, RemoveAndEvictSourceTouchOnlyTheirKeys) {
  PlaneCache cache(1000);
  for (std::uint64_t i = 0; i < 3; ++i) {
    cache.insert(7, i, plane_of(10));
    cache.insert(8, i, plane_of(10));
  }
  SharedPlane held = cache.get(7, 1);
  cache.remove(8, 0);
  // Removing a key that was never inserted changes nothing.
  cache.remove(8, 9);
  cache.evict_source(7);
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_EQ(cache.stats().used_bytes, 20u);
  EXPECT_EQ(cache.get(7, 1), nullptr);
  EXPECT_NE(cache.get(8, 1), nullptr);
  EXPECT_EQ(held->byte_size(), 10u);  // evicting drops only the cache's reference
}

// The process cache is made by its first user, and other tests of this program may have used it already:
// the check runs in a fresh process (this program started again for this test alone), the cache's first user.
TEST(PlaneCache, ProcessCacheReadsTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable must be set before the first `instance()` call. The second value, 5, must leave
  // the 3 MiB budget as it is, and the exit code carries both results to the parent.
  EXPECT_EXIT(
      {
        setenv("QUELLVISTA_CACHE_MB", "+3", 1);
        const bool read = PlaneCache::instance().stats().budget_bytes == 3u << 20;
        setenv("QUELLVISTA_CACHE_MB", "5", 1);
        const bool kept = PlaneCache::instance().stats().budget_bytes == 3u << 20;
        std::_Exit(read && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ij::core
