// What the analysis benchmarks share: one analysis of a kind for all their
// runs (made on first use), run on the team size of the benchmark's argument.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include "mem/memdata.h"

template <class Analysis>
Analysis& SharedAnalysis() {
  static Analysis a;
  return a;
}

// The team of state.range(0) threads (0: the runtime's), shown as a counter.
inline void SetTeam(benchmark::State& state, MEMData& a) {
  a.threadCount = state.range(0) == 0 ? omp_get_max_threads() : static_cast<int>(state.range(0));
  state.counters["threads"] = a.threadCount;
}
