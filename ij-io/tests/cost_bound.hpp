#pragma once
// Test helper: the CPU time and the growth of the process's peak resident memory while one call runs, for
// tests that show a hostile input is refused within a bound. CTest runs each test in its own process, so
// the peak starts at what the test itself has touched; run together, earlier tests can only hide growth.
// The time is the CPU time of all the process's threads (the decoders may work on the pool), not wall
// time, which grows with every other build and test sharing the cores.

#include <sys/resource.h>

#include <cstdint>

#include "ij-core/buffer.hpp"
#include "ij-core/tests/cpu_time.hpp"

namespace ij::io::testing {

/// How many times the peak-memory bounds of the tests are widened in this tree. The race detector keeps
/// four bytes of shadow state for each byte the instrumented code (or a libc call it intercepts) touches,
/// resident beside it, so a byte touched counts five times (measured: 4.4 to 4.8 times on the bounds' own
/// tests); in the other trees the bounds are as written.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::uint64_t peak_memory_factor = 5;
#else
inline constexpr std::uint64_t peak_memory_factor = 1;
#endif

struct Cost {
  double cpu_seconds = 0;
  std::uint64_t peak_growth_mib = 0;
};

inline std::uint64_t peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

template <class F>
Cost measure_cost(F&& call) {
  // Storage kept from earlier arrays is resident: it could serve the call unseen, or add to its peak.
  ij::core::forget_kept_samples();
  const std::uint64_t before = peak_rss_kib();
  const double cpu_seconds = ij::core::testing::cpu_seconds_of(call);
  return {cpu_seconds, (peak_rss_kib() - before) >> 10};
}

}  // namespace ij::io::testing
