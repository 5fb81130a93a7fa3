#pragma once

/// The whole board's memory as a picture: self-contained SVG with a tooltip on every tile.

#include <ostream>
#include <string>

#include "orvel_package/memory_profile.hpp"

namespace orvel_views {

/// Writes the whole board to `out` as the grid of physical tiles, `Topology::COLUMNS` to a row
/// and 23 rows (more when a physical tile lies beyond them): each cell coloured by its tile's peak
/// as a share of `memory_size` on a scale from empty to full, with the ten fullest tiles outlined
/// and listed beside the grid. Cells of physical tiles the profile does not hold stay grey.
void write_board_memory_svg(std::ostream& out,
                            const orvel_package::memory_profile::MemoryProfile& profile);

/// The same picture as one string.
std::string board_memory_svg(const orvel_package::memory_profile::MemoryProfile& profile);

}  // namespace orvel_views
