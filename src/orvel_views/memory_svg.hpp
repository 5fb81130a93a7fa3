#pragma once

/// Memory profiles as pictures: self-contained SVG (no scripts, no external references) with a
/// tooltip on every mark and hexadecimal address ticks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvel_package/memory_profile.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_views {

/// The most bytes a tile has live at once, aliases not counted (they lie inside a home that is),
/// and the first phase at which it has them; 0 bytes at phase 0 for a tile with nothing live.
struct PeakUse {
  std::uint64_t bytes = 0;
  std::size_t phase = 0;
  bool operator==(const PeakUse&) const = default;
};

/// The peak of `tile`: the largest sum of the sizes of its non-alias regions live during one
/// phase, a region being live during [live_from, live_until).
PeakUse peak_use(const orvel_package::memory_profile::TileMemory& tile);

/// The memory timeline of one tile: phases along x, addresses along y from `memory_base` (bottom)
/// to `memory_base + memory_size` (top). Each region is a rectangle over its live range, coloured
/// by category; aliases are outlined over the home they live in; a region that lives to the end
/// runs to the right edge and ends in a mark saying so. A legend explains the colours. Fails when
/// no tile of the profile has `logical_tile`.
[[nodiscard]] orvel_runtime::Result<std::string> tile_memory_svg(
    const orvel_package::memory_profile::MemoryProfile& profile, std::uint16_t logical_tile);

/// The whole board as the grid of physical tiles, 23 rows of 64 (more rows when a physical tile
/// lies beyond them): each cell coloured by its tile's peak as a share of `memory_size` on a
/// scale from empty to full, with the ten fullest tiles outlined and listed beside the grid.
/// Cells of physical tiles the profile does not hold stay grey.
std::string board_memory_svg(const orvel_package::memory_profile::MemoryProfile& profile);

}  // namespace orvel_views
