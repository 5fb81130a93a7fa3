/*
 * Finds room in a tile's memory for executable code and static data. The functions reserve the
 * fixed windows, the runtime image and the caller's ranges in an `AddressSpace`, take the gaps
 * that remain, and either return the first one that fits or pass them to `pack_objects_in_gaps`.
 * Regions computed for code are whole elements below `EXECUTABLE_MEMORY_END`, while data may use
 * byte-exact gaps up to the end of tile memory. Nothing is remembered between calls, so a caller
 * must pass earlier placements back in as reserved ranges.
 */
#include "orvel_runtime/tile_regions.hpp"

#include <array>
#include <bit>
#include <limits>

#include "orvel_runtime/placement/address_space.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_support/range_merge.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

using orvel_support::AddressRange;
using orvel_support::str_cat;

namespace {

constexpr AddressRange TILE_HEADER{TILE_MEMORY_BASE, TILE_MEMORY_BASE + TILE_HEADER_SIZE};
// Ends exactly where the runtime image begins, so the two form one unbroken reserved block from
// 0x50000 to `runtime_end`.
constexpr AddressRange FIXED_RESERVED_WINDOW{FIXED_RESERVED_START, RUNTIME_BASE};
constexpr AddressRange INTERLEAVED_WINDOW{EXECUTABLE_MEMORY_END,
                                          orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT};

constexpr AddressRange runtime_image(std::uint32_t runtime_end) {
  return AddressRange{RUNTIME_BASE, runtime_end};
}

/// One past the last byte of tile memory.
Result<std::uint32_t> tile_memory_end() {
  // Adding in 64 bits lets the check see an overflow that a 32-bit sum would wrap away. The
  // present constants give 0xE8000.
  if (std::uint64_t{TILE_MEMORY_BASE} + orvel_package::TILE_MEMORY_SIZE >
      std::numeric_limits<std::uint32_t>::max()) {
    return fail("tile memory range overflow");
  }
  return TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE;
}

}  // namespace

std::vector<AddressRange> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
    std::span<const AddressRange> additional_reserved) {
  // The header takes the first bytes of the element at 0x4C000, so that element can never be a
  // whole free one. Since the fixed window follows it, the lowest possible region starts at
  // `runtime_end` rounded up to an element: 0x5A000 gives 0x5C000.
  placement::AddressSpace space(AddressRange{TILE_HEADER.end, EXECUTABLE_MEMORY_END});
  space.reserve_all(std::array{TILE_HEADER, FIXED_RESERVED_WINDOW, INTERLEAVED_WINDOW,
                               runtime_image(runtime_end)},
                    allocation_ranges, additional_reserved);
  return std::move(space).free_regions(MEMORY_ELEMENT_SIZE);
}

Result<std::uint32_t> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::optional<std::uint16_t> tile,
    std::uint32_t runtime_end, std::uint32_t required_size,
    std::span<const AddressRange> additional_reserved) {
  const auto regions =
      executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // Whole elements; computed wide so that a size near 2^32 asks for more than any region.
  const std::uint64_t required = (std::uint64_t{required_size} + MEMORY_ELEMENT_SIZE - 1) &
                                 ~std::uint64_t{MEMORY_ELEMENT_SIZE - 1};
  // The first fit wins, and its start is already element-aligned. A size of 0x4001 rounds up to
  // 0x8000, so a lone free element is passed over. Size 0 accepts the first region but still fails
  // when there is none.
  for (const AddressRange& region : regions) {
    if (region.end - region.start >= required) {
      return region.start;
    }
  }
  // Both totals are reported because the free bytes together can exceed the request while no
  // single gap holds it.
  const GapTotals totals = gap_totals(regions);
  const std::string label = tile ? str_cat("tile ", *tile, " ") : std::string("common ");
  return fail(str_cat("no ", label, "tile-memory interval can hold ", required,
                      " bytes of executable code: ", totals.free_bytes, " executable bytes free, ",
                      totals.largest_gap, "-byte largest gap"));
}

// A gap must be free on all tiles at once. With `runtime_end` at 0x5C000, one tile using [0x5C000,
// 0x60000) and another using [0x60000, 0x64000), the search starts at 0x64000 for both. The first
// allocation without a valid range ends the call with its error.
Result<std::uint32_t> executable_region_base(const ExecutableGraph& graph,
                                             std::uint32_t runtime_end,
                                             std::uint32_t required_size) {
  std::vector<AddressRange> ranges;
  ranges.reserve(graph.schedule.allocations.size());
  for (const orvel_compiler::Allocation& allocation : graph.schedule.allocations) {
    const auto range = allocation_range(allocation);
    if (!range) {
      return std::unexpected(range.error());
    }
    ranges.push_back(*range);
  }
  return executable_region_base_for_tile(ranges, std::nullopt, runtime_end, required_size, {});
}

Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                std::uint16_t tile, std::uint32_t runtime_end,
                                                std::uint32_t required_size,
                                                std::uint32_t alignment,
                                                std::span<const AddressRange> additional_reserved) {
  // `has_single_bit` is false for 0, so a zero alignment is rejected here too.
  if (required_size == 0 || !std::has_single_bit(alignment)) {
    return fail("data region size must be nonzero and alignment must be a power of two");
  }
  const auto memory_end = tile_memory_end();
  if (!memory_end) {
    return std::unexpected(memory_end.error());
  }
  placement::AddressSpace space(AddressRange{TILE_MEMORY_BASE, *memory_end});
  space.reserve_all(std::array{TILE_HEADER, FIXED_RESERVED_WINDOW, runtime_image(runtime_end)},
                    allocation_ranges, additional_reserved);
  // Granularity 1 keeps the gaps byte-exact; the requested alignment is applied to each gap below.
  const auto gaps = std::move(space).free_regions(1);
  for (const AddressRange& gap : gaps) {
    const auto address = checked_align_up(gap.start, alignment);
    // Aligning can move the address past the end of the gap, and the 64-bit sum keeps the
    // comparison right near 2^32. In a gap [0x4C018, 0x50000) with alignment 0x40 the address
    // becomes 0x4C040, leaving room for 0x3FC0 bytes. A gap whose start cannot be aligned is
    // skipped, not treated as a failure.
    if (address && std::uint64_t{*address} + required_size <= gap.end) {
      return *address;
    }
  }
  // These totals ignore alignment, so the largest gap reported may be no smaller than the size
  // that failed to fit.
  const GapTotals totals = gap_totals(gaps);
  return fail(str_cat("no tile-memory interval can hold ", required_size,
                      " bytes of static data on tile ", tile, ": ", totals.free_bytes,
                      " free bytes, ", totals.largest_gap, "-byte largest gap"));
}

Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
  const auto memory_end = tile_memory_end();
  if (!memory_end) {
    return std::unexpected(memory_end.error());
  }
  placement::AddressSpace space(AddressRange{TILE_MEMORY_BASE, *memory_end});
  space.reserve_all(std::array{TILE_HEADER, FIXED_RESERVED_WINDOW, runtime_image(runtime_end)});
  // `data_region_base_for_tile` leaves this window open unconditionally; here the caller decides.
  if (!allow_interleaved) {
    space.reserve(INTERLEAVED_WINDOW);
  }
  space.reserve_all(allocation_ranges, additional_reserved);
  return pack_objects_in_gaps(tile, objects, std::move(space).free_regions(1), "static data");
}

Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available) {
  auto gaps = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // Appended as given, neither merged with the computed regions nor compared with the
  // reservations, so the caller must make sure these ranges really are free. They may also lie
  // outside the usual code window.
  gaps.insert(gaps.end(), additional_available.begin(), additional_available.end());
  auto packed = pack_objects_in_gaps(tile, objects, std::move(gaps), "static executable");
  if (!packed) {
    return std::unexpected(packed.error());
  }
  std::vector<AddressRange> elements;
  elements.reserve(packed->placed.size());
  for (const AddressRange& range : packed->placed) {
    // Only a caller-supplied gap at the very top of the address range can end in an element
    // that does not fit in 32 bits.
    const auto end = checked_align_up(range.end, MEMORY_ELEMENT_SIZE);
    if (!end) {
      return fail("static executable placement overflow");
    }
    // Widens both ends to element borders: [0x5C010, 0x60004) becomes [0x5C000, 0x64000).
    elements.push_back(AddressRange{align_down(range.start, MEMORY_ELEMENT_SIZE), *end});
  }
  // Objects that share an element each add it to the list; merging leaves it there once.
  orvel_support::sort_and_merge(elements);
  // `placed` is moved out only now because the loop above still had to read it.
  return PackedExecutableObjects{std::move(packed->relocations), std::move(packed->placed),
                                 std::move(elements)};
}

}  // namespace orvel_runtime
