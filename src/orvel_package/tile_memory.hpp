#pragma once

/// Tile-memory map constants of a packaged executable.

#include <cstdint>

namespace orvel_package {

/// Bytes of tile memory from the managed base 0x4C000; tile memory ends at 0xE8000, exclusive.
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9C000;

/// End of the interleaved memory; [0x88000, 0xE8000) takes transient allocations moved out of the
/// way of measured executables.
inline constexpr std::uint32_t ORVEL21_INTERLEAVED_MEMORY_LIMIT = 0x88000;

}  // namespace orvel_package
