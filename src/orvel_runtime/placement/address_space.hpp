#pragma once

/// Free regions of a bounded address range under reservations, at a power-of-two granularity.

#include <cstdint>
#include <ranges>
#include <vector>

#include "orvel_support/range.hpp"

namespace orvel_runtime::placement {

/// `value` rounded up to a multiple of `alignment` (a non-zero power of two), saturating: a value
/// within alignment - 1 of the top of the u32 range rounds to the largest multiple, never to 0.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

/// A bounded part of one tile's memory and the ranges reserved in it. Reservations may lie partly
/// or wholly outside the bounds, overlap and be unaligned; `free_regions` cuts around them.
struct AddressSpace {
  /// The managed range; its start at or above its end yields no free regions.
  orvel_support::AddressRange bounds;
  /// Non-empty reservations in the order they were made.
  std::vector<orvel_support::AddressRange> reserved;

  /// A space with `bounds` and no reservations.
  explicit AddressSpace(orvel_support::AddressRange bounds) : bounds(bounds) {}

  /// Adds `range` unless it is empty or inverted, which is ignored.
  void reserve(orvel_support::AddressRange range);

  /// Reserves every range of every argument, in order: one array, list or span, or several
  /// lists that together stand for their concatenation.
  template <typename... Ranges>
  requires(std::ranges::input_range<const Ranges&>&&...) void reserve_all(const Ranges&... ranges) {
    (reserve_each(ranges), ...);
  }

  /// The free regions in ascending order, with every reservation widened to whole granules first.
  /// Every region starts on a multiple of `granularity`, and ends on one unless it ends at the end
  /// of the bounds. Consumes the space. Throws `InternalError` when `granularity` is not a power
  /// of two.
  std::vector<orvel_support::AddressRange> free_regions(std::uint32_t granularity) &&;

 private:
  template <typename Range>
  void reserve_each(const Range& ranges) {
    for (const orvel_support::AddressRange range : ranges) {
      reserve(range);
    }
  }
};

}  // namespace orvel_runtime::placement
