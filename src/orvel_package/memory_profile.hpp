#pragma once

/// Memory-profile records: every occupied region of every tile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel_package::memory_profile {

/// One occupied byte range of one tile.
struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  /// "home", "home_alias" or "exchange_staging".
  std::string category;
  std::string name;
  std::optional<std::size_t> tensor;
  std::size_t live_from = 0;
  /// Half-open, as in an allocation.
  std::size_t live_until = 0;

  bool operator==(const MemoryRegion&) const = default;
};

/// The regions of one tile.
struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;

  bool operator==(const TileMemory&) const = default;
};

/// The memory profile of every tile.
struct MemoryProfile {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;

  bool operator==(const MemoryProfile&) const = default;
};

}  // namespace orvel_package::memory_profile
