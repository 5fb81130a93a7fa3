#pragma once

/// The arithmetic of cycle-counter readings. A tile's readings (each sample's start, then its
/// end, in step order) are raw u32 counters that wrap around: each reading lies (reading -
/// previous reading) mod 2^32 cycles after the previous one, and a step lasts (end - start) mod
/// 2^32 cycles. This assumes that no two consecutive readings of a tile are 2^32 cycles or more
/// apart (about 2.3 s at 1.85 GHz): a longer gap is indistinguishable from a shorter one and is
/// shortened by a multiple of 2^32.

#include <cstdint>
#include <optional>
#include <ostream>

#include "orvel_package/profile.hpp"

namespace orvel_package {

/// Cycles from the reading `earlier` to the reading `later` of one counter: (later - earlier)
/// mod 2^32.
constexpr std::uint32_t counter_distance(std::uint32_t earlier, std::uint32_t later) {
  return static_cast<std::uint32_t>(later - earlier);
}

/// Cycles that `sample` lasts: (end - start) mod 2^32.
constexpr std::uint32_t sample_cycles(const CycleSample& sample) {
  return counter_distance(sample.start_cycle, sample.end_cycle);
}

/// A sample's start and end on its tile's unwrapped 64-bit timeline.
struct SampleTimes {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SampleTimes&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SampleTimes& times) {
  return out << "SampleTimes { start: " << times.start << ", end: " << times.end << " }";
}

/// One tile's readings on one 64-bit timeline. The timeline starts at the value of the tile's
/// first reading, so that the first readings of several tiles (which the device starts together)
/// compare as plain u32 values and every tile shares one clock.
class CounterTimeline {
 public:
  /// A timeline whose first reading is `first_reading`.
  explicit constexpr CounterTimeline(std::uint32_t first_reading)
      : time_(first_reading), previous_(first_reading) {}
  /// A timeline for the samples of `tile`, starting at its first sample's start.
  explicit constexpr CounterTimeline(const TileProfile& tile)
      : CounterTimeline(tile.samples.empty() ? 0U : tile.samples.front().start_cycle) {}

  /// The time of `reading`, the next reading of the tile.
  constexpr std::uint64_t advance(std::uint32_t reading) {
    time_ += counter_distance(previous_, reading);
    previous_ = reading;
    return time_;
  }

  /// The times of `sample`, the tile's next sample.
  constexpr SampleTimes advance(const CycleSample& sample) {
    const std::uint64_t start = advance(sample.start_cycle);
    return {start, advance(sample.end_cycle)};
  }

 private:
  std::uint64_t time_;
  std::uint32_t previous_;
};

/// The first start and the last end of a tile's samples on its timeline; none for a tile
/// without samples.
constexpr std::optional<SampleTimes> tile_extent(const TileProfile& tile) {
  if (tile.samples.empty()) {
    return std::nullopt;
  }
  CounterTimeline timeline(tile);
  SampleTimes extent{timeline.advance(tile.samples.front().start_cycle), 0};
  for (const CycleSample& sample : tile.samples) {
    extent.end = timeline.advance(sample).end;
  }
  return extent;
}

}  // namespace orvel_package
