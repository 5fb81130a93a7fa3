#pragma once

/// Packing of objects into the free gaps of one tile's memory (largest first, best fit), and the
/// address arithmetic that placement and relocation share.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_support/braced_list.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime {

/// Where `pack_objects_in_gaps` put each object.
struct PackedObjects {
  /// Object start to the address it was placed at; objects sharing a start share an entry, the
  /// one placed later winning.
  std::map<std::uint32_t, std::uint32_t> relocations;
  /// The placed bytes, ascending, with overlapping or touching ranges merged.
  std::vector<orvel_support::AddressRange> placed;

  bool operator==(const PackedObjects&) const = default;
};

/// Free bytes of a gap list and its largest gap, as the packing failures report them.
struct GapTotals {
  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
};

/// Sum and maximum of the gap lengths; an inverted gap counts as empty.
GapTotals gap_totals(std::span<const orvel_support::AddressRange> gaps);

/// `gap_totals` of a braced list of gaps.
inline GapTotals gap_totals(std::initializer_list<orvel_support::AddressRange> gaps) {
  return gap_totals(orvel_support::as_span(gaps));
}

/// Moves each object (known by its current range) to the gap it fills most tightly, the largest
/// object first; every object is aligned to 8 bytes. `description` names the objects in the
/// failure message.
[[nodiscard]] Result<PackedObjects> pack_objects_in_gaps(
    std::uint16_t tile, std::span<const orvel_support::AddressRange> objects,
    std::vector<orvel_support::AddressRange> gaps, std::string_view description);

/// `pack_objects_in_gaps` with a braced list of objects.
[[nodiscard]] inline Result<PackedObjects> pack_objects_in_gaps(
    std::uint16_t tile, std::initializer_list<orvel_support::AddressRange> objects,
    std::vector<orvel_support::AddressRange> gaps, std::string_view description) {
  return pack_objects_in_gaps(tile, orvel_support::as_span(objects), std::move(gaps), description);
}

/// Places objects of the given sizes (each rounded up to `alignment`, a power of two) at
/// `alignment`, largest first and best fit; returns each object's range in the order of `sizes`.
[[nodiscard]] Result<std::vector<orvel_support::AddressRange>> pack_sized_objects_in_gaps(
    std::uint16_t tile, std::span<const std::uint32_t> sizes,
    std::vector<orvel_support::AddressRange> gaps, std::uint32_t alignment,
    std::string_view description);

/// `pack_sized_objects_in_gaps` with a braced list of sizes.
[[nodiscard]] inline Result<std::vector<orvel_support::AddressRange>> pack_sized_objects_in_gaps(
    std::uint16_t tile, std::initializer_list<std::uint32_t> sizes,
    std::vector<orvel_support::AddressRange> gaps, std::uint32_t alignment,
    std::string_view description) {
  return pack_sized_objects_in_gaps(tile, orvel_support::as_span(sizes), std::move(gaps), alignment,
                                    description);
}

/// `value` rounded up to a multiple of `alignment` (a non-zero power of two), or empty when the
/// multiple does not fit in 32 bits.
std::optional<std::uint32_t> checked_align_up(std::uint32_t value, std::uint32_t alignment);

/// `value` rounded up to a multiple of `alignment` (a non-zero power of two). Callers keep
/// value + alignment - 1 within u32; beyond that the result stops at the largest multiple rather
/// than wrapping to 0.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

/// `value` with the bits below `alignment` (a power of two) cleared.
constexpr std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  return value & ~(alignment - 1U);
}

/// Whether two half-open ranges share a byte; ranges that only touch do not.
constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end,
                              std::uint32_t right_start, std::uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

/// [address, address + size) of `allocation`, or "allocation address overflow".
[[nodiscard]] Result<orvel_support::AddressRange> allocation_range(
    const orvel_compiler::Allocation& allocation);

}  // namespace orvel_runtime
