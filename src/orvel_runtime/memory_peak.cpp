/*
 * Measures when a tile's memory is fullest and what occupies it. The peak comes from a sweep over
 * sorted size changes rather than a test of every phase, so its cost follows the number of
 * regions. Passing the phase it finds to the live-region listing shows what makes up that peak,
 * though aliases and empty regions appear there without having been counted.
 */
#include "orvel_runtime/memory_peak.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace orvel_runtime {

using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;

namespace {
constexpr std::size_t FOREVER = std::numeric_limits<std::size_t>::max();
}  // namespace

bool is_alias(const MemoryRegion& region) { return region.category == "home_alias"; }

bool is_live_at(const MemoryRegion& region, std::size_t phase) {
  return region.live_from <= phase && phase < region.live_until;
}

PeakUse peak_use(const TileMemory& tile) {
  // (phase, change of live bytes); at one phase, ends sort before starts.
  std::vector<std::pair<std::size_t, std::int64_t>> changes;
  changes.reserve(2 * tile.regions.size());
  for (const MemoryRegion& region : tile.regions) {
    // An inverted range would sort its subtraction ahead of its addition and distort the running
    // sum.
    if (is_alias(region) || region.size == 0 || region.live_from >= region.live_until) {
      continue;
    }
    changes.emplace_back(region.live_from, region.size);
    if (region.live_until != FOREVER) {
      // Widened before negation, since negating an unsigned size would wrap.
      changes.emplace_back(region.live_until, -std::int64_t{region.size});
    }
  }
  std::sort(changes.begin(), changes.end());
  PeakUse peak;
  std::int64_t live = 0;
  for (const auto& [phase, change] : changes) {
    live += change;
    // Strictly greater, so a later phase that equals the peak does not replace the first.
    if (live > static_cast<std::int64_t>(peak.bytes)) {
      peak = {static_cast<std::uint64_t>(live), phase};
    }
  }
  return peak;
}

std::vector<std::size_t> regions_live_at(const TileMemory& tile, std::size_t phase) {
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < tile.regions.size(); ++i) {
    if (is_live_at(tile.regions[i], phase)) {
      live.push_back(i);
    }
  }
  std::stable_sort(live.begin(), live.end(), [&](std::size_t a, std::size_t b) {
    return tile.regions[a].size > tile.regions[b].size;
  });
  return live;
}

std::size_t phase_count(const TileMemory& tile) {
  std::size_t phases = 1;
  for (const MemoryRegion& region : tile.regions) {
    // FOREVER + 1 would wrap to 0.
    phases = std::max(phases, region.live_from == FOREVER ? FOREVER : region.live_from + 1);
    if (region.live_until != FOREVER) {
      // The end is exclusive, so it is already a count: [2, 5) gives 5.
      phases = std::max(phases, region.live_until);
    }
  }
  return phases;
}

}  // namespace orvel_runtime
