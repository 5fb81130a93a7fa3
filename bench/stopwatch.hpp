#pragma once

// Wall-clock timing shared by every benchmark, with or without the benchmark library.

#include <algorithm>
#include <chrono>
#include <limits>

namespace orvel_bench {

using Clock = std::chrono::steady_clock;

/// Seconds from `start` until now.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The shortest of several timings: the one least disturbed by the machine and by the state the
/// memory allocator was left in. Ratios are taken between best timings.
struct BestTime {
  double seconds = std::numeric_limits<double>::infinity();
  void add(double sample) { seconds = std::min(seconds, sample); }
};

}  // namespace orvel_bench
