#pragma once

/// Where executable code and static data may go in a tile's memory, around the compiler's
/// allocations and the runtime's own windows, and the packing of code and data objects per tile.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime {

/// Where `pack_executable_objects_for_tile` put each code object.
struct PackedExecutableObjects {
  /// Object start to its new address.
  std::map<std::uint32_t, std::uint32_t> relocations;
  /// The placed bytes, ascending and merged.
  std::vector<orvel_support::AddressRange> placed;
  /// The placed bytes widened to whole memory elements, ascending and merged: what the caller
  /// must reserve for the code.
  std::vector<orvel_support::AddressRange> elements;

  bool operator==(const PackedExecutableObjects&) const = default;
};

/// The free, element-aligned regions below `EXECUTABLE_MEMORY_END` that hold no reserved byte:
/// the tile header, the fixed window, the runtime image [RUNTIME_BASE, runtime_end), the
/// interleaved window, `allocation_ranges` and `additional_reserved` all count as reserved.
std::vector<orvel_support::AddressRange> executable_regions_for_tile(
    std::span<const orvel_support::AddressRange> allocation_ranges, std::uint32_t runtime_end,
    std::span<const orvel_support::AddressRange> additional_reserved);

/// The start of the lowest executable region that holds `required_size` rounded up to whole
/// elements. `tile` only names the tile in the failure message; absent, the message speaks of a
/// common interval.
[[nodiscard]] Result<std::uint32_t> executable_region_base_for_tile(
    std::span<const orvel_support::AddressRange> allocation_ranges,
    std::optional<std::uint16_t> tile, std::uint32_t runtime_end, std::uint32_t required_size,
    std::span<const orvel_support::AddressRange> additional_reserved);

/// An executable base usable on every tile: the allocations of all tiles are reserved together.
[[nodiscard]] Result<std::uint32_t> executable_region_base(const ExecutableGraph& graph,
                                                           std::uint32_t runtime_end,
                                                           std::uint32_t required_size);

/// The lowest address, aligned to `alignment` (a power of two), at which `required_size` bytes of
/// static data fit outside every reservation; the interleaved window is open to it.
[[nodiscard]] Result<std::uint32_t> data_region_base_for_tile(
    std::span<const orvel_support::AddressRange> allocation_ranges, std::uint16_t tile,
    std::uint32_t runtime_end, std::uint32_t required_size, std::uint32_t alignment,
    std::span<const orvel_support::AddressRange> additional_reserved);

/// Packs static data objects into the free gaps of the tile, each in a gap of its own choosing;
/// the interleaved window is used only when `allow_interleaved` is true.
[[nodiscard]] Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const orvel_support::AddressRange> allocation_ranges, std::uint16_t tile,
    std::uint32_t runtime_end, std::span<const orvel_support::AddressRange> objects,
    bool allow_interleaved, std::span<const orvel_support::AddressRange> additional_reserved);

/// Packs code objects into the executable regions, followed by `additional_available` (taken as
/// free, unchecked), and reports the whole elements the code occupies.
[[nodiscard]] Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const orvel_support::AddressRange> allocation_ranges, std::uint16_t tile,
    std::uint32_t runtime_end, std::span<const orvel_support::AddressRange> objects,
    std::span<const orvel_support::AddressRange> additional_reserved,
    std::span<const orvel_support::AddressRange> additional_available);

}  // namespace orvel_runtime
