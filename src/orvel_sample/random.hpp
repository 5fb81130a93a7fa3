#pragma once

/// The sample generators' source of variety: a small seeded generator whose draws are fixed by
/// its own arithmetic, so that a seed gives the same board with every compiler and standard
/// library (the standard distributions leave their algorithms to the implementation).

#include <cstdint>

namespace orvel_sample {

/// The 64-bit finaliser of SplitMix64: a bijection that spreads every input bit over the output.
constexpr std::uint64_t mix64(std::uint64_t value) {
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ULL;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBULL;
  value ^= value >> 31;
  return value;
}

/// A stream of draws, seeded from any number of words: `Random(seed, tile, purpose)` gives each
/// tile and purpose a stream of its own, independent of the order in which streams are used.
class Random {
 public:
  template <typename... Words>
  explicit Random(std::uint64_t seed, Words... words)
      : state_(mix64(seed + 0x9E3779B97F4A7C15ULL)) {
    ((state_ = mix64(state_ ^ static_cast<std::uint64_t>(words))), ...);
  }

  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    return mix64(state_);
  }

  /// A draw from [0, bound); 0 when `bound` is 0. The bias of the modulo is below 2^-32 for the
  /// bounds the generators use.
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

  /// A draw from [low, high]; `low` when `high` < `low`.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return high < low ? low : low + below(high - low + 1);
  }

  /// True with probability `numerator` / `denominator`.
  bool chance(std::uint64_t numerator, std::uint64_t denominator) {
    return below(denominator) < numerator;
  }

 private:
  std::uint64_t state_;
};

}  // namespace orvel_sample
