#pragma once

/// The tile-memory map that placement, relocation and the memory profile share.

#include <cstdint>

#include "orvel_package/tile_memory.hpp"

namespace orvel_runtime {

/// First byte of tile memory that placement manages and the memory profile covers.
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;
/// Exclusive upper bound of executable code placement.
inline constexpr std::uint32_t EXECUTABLE_MEMORY_END = 0x80000;
/// One memory element; executable code is reserved in whole, element-aligned elements.
inline constexpr std::uint32_t MEMORY_ELEMENT_SIZE = 0x4000;
/// Bytes at `TILE_MEMORY_BASE` that are always reserved.
inline constexpr std::uint32_t TILE_HEADER_SIZE = 0x18;
/// Start of the fixed reserved window [0x50000, 0x58000).
inline constexpr std::uint32_t FIXED_RESERVED_START = 0x50000;
/// Start of the runtime image, reserved from here to an end the caller gives.
inline constexpr std::uint32_t RUNTIME_BASE = 0x58000;

static_assert(TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE == 0xE8000);

}  // namespace orvel_runtime
