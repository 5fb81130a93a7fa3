/*
 * Places byte ranges in SRAM arenas by first fit around a sorted list of occupied ranges. The
 * search over allocations builds that list from those that share the tile and overlap in time,
 * then hands it to the multi-arena search, which clips it to one arena after another and looks for
 * a gap from the bottom or the top. A range that is found goes into the caller's list, so a
 * further request on the same list cannot overlap it. Failures come back as memory errors.
 */
#include "orvel_compiler/arena_allocation.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <ranges>

#include "orvel_support/range_merge.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_compiler {

using orvel_support::AddressRange;
using orvel_support::str_cat;

namespace {

// Held in 64 bits so that sums can be compared with it before they are narrowed.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// True when [address, address + size) ends at or below `bound` without passing 2^32 - 1.
bool fits_below(std::uint32_t address, std::uint32_t size, std::uint32_t bound) {
  // The sum is widened first: in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and seem to fit.
  return std::uint64_t{address} + size <= bound;
}

// Works only for powers of two, where alignment - 1 masks the low bits: 0x1B0 with alignment 0x20
// gives 0x1A0.
std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  return value & ~(alignment - 1U);
}

// Keeps the list ascending by start, which both searches rely on; touching neighbours are not
// merged.
void insert_ordered(std::vector<AddressRange>& occupied, AddressRange range) {
  const auto position = std::lower_bound(
      occupied.begin(), occupied.end(), range.start,
      [](const AddressRange& interval, std::uint32_t start) { return interval.start < start; });
  occupied.insert(position, range);
}

// The cursor is the lowest address not yet ruled out. With base 0x100, alignment 0x20 and [0x100,
// 0x130) occupied, it moves to 0x130 and the answer is 0x140, provided the size still ends within
// the limit.
std::optional<std::uint32_t> first_fit_low(const std::vector<AddressRange>& occupied,
                                           std::uint32_t size, const MemoryConstraint& constraint) {
  std::uint32_t cursor = constraint.base;
  for (const AddressRange& interval : occupied) {
    if (cursor < interval.start) {
      const auto candidate = align_u32(cursor, constraint.alignment);
      if (candidate && fits_below(*candidate, size, interval.start)) {
        return candidate;
      }
    }
    cursor = std::max(cursor, interval.end);
  }
  const auto candidate = align_u32(cursor, constraint.alignment);
  if (candidate && fits_below(*candidate, size, constraint.limit)) {
    return candidate;
  }
  return std::nullopt;
}

// The cursor is the exclusive top of the space still open. With limit 0x200, [0x1E0, 0x200)
// occupied, size 0x30 and alignment 0x20, it drops to 0x1E0, and 0x1B0 rounds down to 0x1A0.
std::optional<std::uint32_t> first_fit_high(const std::vector<AddressRange>& occupied,
                                            std::uint32_t size,
                                            const MemoryConstraint& constraint) {
  std::uint32_t cursor = constraint.limit;
  for (const AddressRange& interval : std::ranges::reverse_view(occupied)) {
    // Without the size test the unsigned subtraction below could wrap to a huge address.
    if (interval.end < cursor && cursor >= size) {
      const std::uint32_t candidate = align_down(cursor - size, constraint.alignment);
      if (candidate >= interval.end) {
        return candidate;
      }
    }
    cursor = std::min(cursor, interval.start);
  }
  if (cursor >= size) {
    const std::uint32_t candidate = align_down(cursor - size, constraint.alignment);
    if (candidate >= constraint.base) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) {
    return std::nullopt;
  }
  // Adding alignment - 1 leaves exact multiples in place: with 12, 36 becomes 47 and rounds back
  // to 36, while 25 becomes 36.
  const std::uint64_t bumped = std::uint64_t{value} + alignment - 1;
  // The allocators pass powers of two, which round with a mask instead of a division.
  const std::uint64_t rounded = (alignment & (alignment - 1)) == 0
                                    ? bumped & ~(std::uint64_t{alignment} - 1)
                                    : bumped / alignment * alignment;
  if (rounded > U32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(rounded);
}

std::expected<std::uint32_t, CompileError> allocate_from_occupied(
    std::vector<AddressRange>& occupied, std::uint32_t size, const MemoryConstraint& constraint) {
  const auto answer = constraint.placement == MemoryPlacement::Low
                          ? first_fit_low(occupied, size, constraint)
                          : first_fit_high(occupied, size, constraint);
  if (!answer) {
    return std::unexpected(memory_error(str_cat("no ", size, "-byte region in SRAM arena")));
  }
  // Both searches only answer with ranges that end at or below a u32 bound.
  insert_ordered(occupied, AddressRange{*answer, *answer + size});
  return *answer;
}

std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(
    std::vector<AddressRange>& occupied, std::uint32_t size, std::span<const MemoryArena> arenas,
    std::uint32_t alignment) {
  const bool inverted_arena = std::any_of(
      arenas.begin(), arenas.end(), [](const auto& arena) { return arena.base >= arena.limit; });
  // One inverted arena rejects the whole request, even if others could serve it. The alignment
  // must be a power of two because the search from the top rounds with a mask.
  if (size == 0 || arenas.empty() || !std::has_single_bit(alignment) || inverted_arena) {
    return std::unexpected(memory_error("invalid SRAM arena allocation"));
  }
  std::vector<AddressRange> clipped;
  for (const MemoryArena& arena : arenas) {
    clipped.clear();
    for (const AddressRange& interval : occupied) {
      // An interval outside the arena ends up with start >= end and is dropped; the others keep
      // their order.
      const AddressRange inside{std::max(interval.start, arena.base),
                                std::min(interval.end, arena.limit)};
      if (inside.start < inside.end) {
        clipped.push_back(inside);
      }
    }
    const auto address = allocate_from_occupied(
        clipped, size, MemoryConstraint{arena.base, arena.limit, alignment, arena.placement});
    // A full arena is not an error yet; the next one in the caller's order is tried.
    if (!address) {
      continue;
    }
    if (!fits_below(*address, size, std::numeric_limits<std::uint32_t>::max())) {
      return std::unexpected(memory_error("SRAM arena allocation overflow"));
    }
    // The inner call recorded the range only in the clipped scratch list, so it has to be added to
    // the caller's list too.
    insert_ordered(occupied, AddressRange{*address, *address + size});
    return *address;
  }
  return std::unexpected(
      memory_error(str_cat("no arena can hold a ", size, "-byte SRAM allocation")));
}

std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::size_t live_from, std::size_t live_until, std::span<const MemoryArena> arenas,
    std::uint32_t alignment) {
  if (arenas.empty()) {
    return std::unexpected(memory_error("allocation requires an SRAM arena"));
  }
  std::uint32_t base = arenas.front().base;
  std::uint32_t limit = arenas.front().limit;
  for (const MemoryArena& arena : arenas) {
    base = std::min(base, arena.base);
    limit = std::max(limit, arena.limit);
  }
  std::vector<AddressRange> occupied;
  for (const Allocation& allocation : allocations) {
    // Lifetimes are half-open: an allocation live during [2, 5) does not block a request for [5,
    // 8), so the two may share bytes.
    if (allocation.tile != tile || !(live_from < allocation.live_until) ||
        !(allocation.live_from < live_until)) {
      continue;
    }
    const auto end = static_cast<std::uint32_t>(
        std::min(std::uint64_t{allocation.address} + allocation.size, U32_MAX));
    const AddressRange inside{std::max(allocation.address, base), std::min(end, limit)};
    if (inside.start < inside.end) {
      occupied.push_back(inside);
    }
  }
  // Allocations come in any order, and two that never live at the same time may share addresses
  // while both overlap this request. Merging restores the ascending, non-overlapping list the
  // search needs. The list is local, so the caller must record the returned address itself.
  orvel_support::sort_and_merge(occupied);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment);
}

}  // namespace orvel_compiler
