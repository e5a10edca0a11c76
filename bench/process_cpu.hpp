#pragma once
// CPU time of the whole process for benchmarks whose work runs on the pool: Google Benchmark's own CPU
// column counts only the thread that runs the timing loop.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace bench {

/// User and system CPU seconds of every thread of the process so far.
inline double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

/// Sets the counter "all_cpu_ms": the process's CPU milliseconds per iteration since `start` (a value of
/// `process_cpu_seconds` taken before the timing loop), paused parts included.
inline void report_process_cpu(benchmark::State& state, double start) {
  state.counters["all_cpu_ms"] =
      benchmark::Counter((process_cpu_seconds() - start) * 1000.0 / static_cast<double>(state.iterations()));
}

}  // namespace bench
