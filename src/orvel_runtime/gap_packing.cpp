/*
 * Places objects into the free address ranges of one tile, going from the largest to the smallest
 * and giving each the gap that leaves the fewest bytes behind it. Both packers share one loop:
 * order the sizes, ask for the best gap, then move that gap's start past the new object so that
 * later objects see only what is left. The gap list is taken by value and used up along the way.
 * The alignment helpers compute in 64 bits to detect results that 32 bits can't hold.
 */
#include "orvel_runtime/gap_packing.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "orvel_support/range_merge.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

using orvel_support::AddressRange;
using orvel_support::str_cat;

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// The gap `size` bytes at `alignment` fill most tightly: the smallest leftover, the earlier gap
/// on a tie. A gap whose aligned start or end would pass 2^32 - 1 is no candidate.
struct BestFit {
  // Index into the caller's gap list; it stays valid because the packers move gap starts but don't
  // add, remove or reorder gaps.
  std::size_t gap = 0;
  std::uint32_t address = 0;
};

std::optional<BestFit> best_fit(const std::vector<AddressRange>& gaps, std::uint64_t size,
                                std::uint32_t alignment) {
  std::optional<BestFit> best;
  std::uint64_t best_leftover = 0;
  for (std::size_t index = 0; index < gaps.size(); ++index) {
    const auto address = checked_align_up(gaps[index].start, alignment);
    // `size` is 64-bit, so the object's end can't wrap before it is compared with the gap's end.
    // An empty or inverted gap fails this test for a size above zero.
    if (!address || *address + size > gaps[index].end) {
      continue;
    }
    // Only the bytes behind the object count, not those skipped to reach the alignment. A 16-byte
    // object at alignment 8 in the gap [4, 40) starts at 8, ends at 24 and leaves 16.
    const std::uint64_t leftover = gaps[index].end - (*address + size);
    if (!best || leftover < best_leftover) {
      best = BestFit{index, *address};
      best_leftover = leftover;
    }
  }
  return best;
}

/// Indices of `count` items sorted by decreasing size; equal sizes keep their order (the index
/// breaks ties, which keeps the sort stable without a temporary buffer).
template <typename SizeOf>
std::vector<std::size_t> largest_first(std::size_t count, SizeOf size_of) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    const auto left_size = size_of(left);
    const auto right_size = size_of(right);
    return left_size > right_size || (left_size == right_size && left < right);
  });
  return order;
}

std::unexpected<Error> no_gap(std::uint64_t size, std::string_view description, std::uint16_t tile,
                              const std::vector<AddressRange>& gaps) {
  // The totals describe the gaps as earlier placements left them, so free_bytes can exceed the
  // requested size while no single gap is long enough.
  const GapTotals totals = gap_totals(gaps);
  return fail(str_cat("no tile-memory gap can hold a ", size, "-byte ", description,
                      " object on tile ", tile, ": ", totals.free_bytes, " free bytes, ",
                      totals.largest_gap, "-byte largest gap"));
}

}  // namespace

GapTotals gap_totals(std::span<const AddressRange> gaps) {
  GapTotals totals;
  for (const AddressRange& gap : gaps) {
    // Without the test an inverted gap's unsigned difference would wrap to a huge length.
    const std::uint32_t length = gap.end > gap.start ? gap.end - gap.start : 0;
    totals.free_bytes += length;
    totals.largest_gap = std::max(totals.largest_gap, length);
  }
  return totals;
}

Result<PackedObjects> pack_objects_in_gaps(std::uint16_t tile,
                                           std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps,
                                           std::string_view description) {
  const auto size_of = [&](std::size_t index) {
    return objects[index].end > objects[index].start ? objects[index].end - objects[index].start
                                                     : std::uint32_t{0};
  };
  PackedObjects packed;
  packed.placed.reserve(objects.size());
  for (const std::size_t index : largest_first(objects.size(), size_of)) {
    const std::uint32_t size = size_of(index);
    const auto fit = best_fit(gaps, size, 8);
    if (!fit) {
      return no_gap(size, description, tile, gaps);
    }
    // The fit ends at or below its gap's end, so the sum stays within u32.
    const std::uint32_t end = fit->address + size;
    // Padding before the object is given up with it. The new start may be unaligned; best_fit
    // aligns it again for the next object.
    gaps[fit->gap].start = end;
    packed.relocations.insert_or_assign(objects[index].start, fit->address);
    packed.placed.push_back(AddressRange{fit->address, end});
  }
  orvel_support::sort_and_merge(packed.placed);
  return packed;
}

Result<std::vector<AddressRange>> pack_sized_objects_in_gaps(std::uint16_t tile,
                                                             std::span<const std::uint32_t> sizes,
                                                             std::vector<AddressRange> gaps,
                                                             std::uint32_t alignment,
                                                             std::string_view description) {
  // The mask in checked_align_up works only for a power of two; zero has no set bit and is refused
  // here too.
  if (!std::has_single_bit(alignment) ||
      std::find(sizes.begin(), sizes.end(), std::uint32_t{0}) != sizes.end()) {
    return fail(str_cat("invalid ", description, " placement request"));
  }
  std::vector<AddressRange> result(sizes.size());
  for (const std::size_t index :
       largest_first(sizes.size(), [&](std::size_t i) { return sizes[i]; })) {
    const auto size = checked_align_up(sizes[index], alignment);
    if (!size) {
      return fail(str_cat(description, " placement overflow"));
    }
    const auto fit = best_fit(gaps, *size, alignment);
    if (!fit) {
      return no_gap(*size, description, tile, gaps);
    }
    if (std::uint64_t{fit->address} + *size > U32_MAX) {
      return fail(str_cat(description, " placement overflow"));
    }
    const std::uint32_t end = fit->address + *size;
    gaps[fit->gap].start = end;
    result[index] = AddressRange{fit->address, end};
  }
  return result;
}

std::optional<std::uint32_t> checked_align_up(std::uint32_t value, std::uint32_t alignment) {
  // Both the sum and the mask are 64-bit so that a carry into bit 32 survives for the test below.
  // With alignment 8, 13 becomes 20 and then 16, while 0xFFFFFFF9 becomes 0x100000000 and gives no
  // value.
  const std::uint64_t rounded =
      (std::uint64_t{value} + alignment - 1) & ~(std::uint64_t{alignment} - 1);
  if (rounded > U32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  // For 0xFFFFFFF9 at alignment 8 the fallback is 0xFFFFFFF8, which lies below `value`.
  return checked_align_up(value, alignment)
      .value_or(align_down(static_cast<std::uint32_t>(U32_MAX), alignment));
}

Result<AddressRange> allocation_range(const orvel_compiler::Allocation& allocation) {
  // The exclusive end must itself fit in 32 bits: address 0xFFFFFFF0 takes size 15 but not 16,
  // whose end would be 2^32.
  if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
    return fail("allocation address overflow");
  }
  return AddressRange{allocation.address, allocation.address + allocation.size};
}

}  // namespace orvel_runtime
