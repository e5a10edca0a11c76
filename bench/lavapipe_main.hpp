#pragma once
// The main of a benchmark program whose frames may be cast by lavapipe (no GPU): lavapipe's threads follow
// the cores the run is pinned to, as the host caster's pool does.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <string>

namespace bench {

inline int lavapipe_benchmark_main(int argc, char** argv) {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0)
    ::setenv("LP_NUM_THREADS", std::to_string(CPU_COUNT(&cores)).c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
