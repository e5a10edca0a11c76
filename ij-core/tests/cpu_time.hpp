#pragma once
// Test helper shared by the test files of every component: the CPU time of the whole process (all its
// threads, the pool's included), for tests that show a call does little work. Wall time would grow with
// every other build and test sharing the cores; CPU time stays near the work done, so such a bound holds on
// a busy two-core machine and in the sanitizer tree when it is set with a wide margin.

#include <time.h>

namespace ij::core::testing {

/// How many times the CPU-time bounds of the tests are widened in this tree. The race detector checks every
/// memory access of the instrumented code against its shadow state, which makes the same work 5 to 15 times
/// dearer; in the other trees the bounds are as written. The costs such bounds refuse (a quadratic walk, a
/// read repeated per pixel) are more than that many times over them.
#if defined(__SANITIZE_THREAD__)
inline constexpr double cpu_time_factor = 10.0;
#else
inline constexpr double cpu_time_factor = 1.0;
#endif

/// Seconds of CPU time the process has used so far.
inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Seconds of CPU time the process uses while `call` runs.
template <class F>
double cpu_seconds_of(F&& call) {
  const double start = process_cpu_seconds();
  call();
  return process_cpu_seconds() - start;
}

}  // namespace ij::core::testing
