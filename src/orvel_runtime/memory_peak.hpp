#pragma once

/// The peak of a tile's memory profile: how many bytes it has live at once, when, and which
/// regions they are. Shared by the pictures, the report and the comparison of two runs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel_package/memory_profile.hpp"

namespace orvel_runtime {

/// The most bytes a tile has live at once, aliases not counted (they lie inside a home that is),
/// and the first phase at which it has them; 0 bytes at phase 0 for a tile with nothing live.
struct PeakUse {
  std::uint64_t bytes = 0;
  std::size_t phase = 0;
  bool operator==(const PeakUse&) const = default;
};

/// Whether `region` is an alias, which lies inside a home and so takes no bytes of its own.
bool is_alias(const orvel_package::memory_profile::MemoryRegion& region);

/// Whether `region` is live during `phase`, its live range being [live_from, live_until).
bool is_live_at(const orvel_package::memory_profile::MemoryRegion& region, std::size_t phase);

/// The peak of `tile`: the largest sum of the sizes of its non-alias regions live during one
/// phase.
///
/// Example: `peak_use(profile.tiles[0]).bytes * 100 / profile.memory_size` is the tile's fill in
/// percent.
PeakUse peak_use(const orvel_package::memory_profile::TileMemory& tile);

/// The indices into `tile.regions` of the regions live during `phase`, aliases included, largest
/// first, then in the profile's order (by address).
std::vector<std::size_t> regions_live_at(const orvel_package::memory_profile::TileMemory& tile,
                                         std::size_t phase);

/// The phases a tile's regions span: one past the last phase any of them starts or ends at,
/// at least 1. A region that lives to the end (`live_until` at its maximum) adds its start only.
std::size_t phase_count(const orvel_package::memory_profile::TileMemory& tile);

}  // namespace orvel_runtime
