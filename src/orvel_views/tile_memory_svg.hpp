#pragma once

/// One tile's memory as a picture: self-contained SVG (no scripts, no external references) with
/// a tooltip on every region and hexadecimal address ticks.

#include <cstdint>
#include <ostream>
#include <string>

#include "orvel_package/memory_profile.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_views {

/// Writes the memory timeline of one tile to `out`: phases along x, addresses along y from
/// `memory_base` (bottom) to `memory_base + memory_size` (top). Each region is a rectangle over
/// its live range, coloured by category; aliases are outlined over the home they live in; a
/// region that lives to the end runs to the right edge and ends in a mark saying so. A legend
/// explains the colours. Fails, writing nothing, when no tile of the profile has `logical_tile`.
///
/// Example: `std::ofstream file("tile.svg"); write_tile_memory_svg(file, profile, 451);`
[[nodiscard]] orvel_runtime::Result<void> write_tile_memory_svg(
    std::ostream& out, const orvel_package::memory_profile::MemoryProfile& profile,
    std::uint16_t logical_tile);

/// The same picture as one string.
[[nodiscard]] orvel_runtime::Result<std::string> tile_memory_svg(
    const orvel_package::memory_profile::MemoryProfile& profile, std::uint16_t logical_tile);

}  // namespace orvel_views
