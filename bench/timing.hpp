#pragma once

// Timing shared by the benchmarks that measure an operation and its baseline in the same run.

#include <benchmark/benchmark.h>

#include "bench/stopwatch.hpp"

namespace orvel_bench {

/// Seconds that `work` takes, with its writes kept.
template <typename Work>
double seconds(const Work& work) {
  const auto start = Clock::now();
  work();
  benchmark::ClobberMemory();
  return seconds_since(start);
}

}  // namespace orvel_bench
