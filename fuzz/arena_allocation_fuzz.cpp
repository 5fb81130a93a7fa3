// First-fit arena allocation against a brute-force search: the arenas lie in a small window (at
// 0, just below 2^32 or anywhere), so every aligned address of every arena can be tried. The
// answer must be the lowest (Low) or highest (High) free aligned address of the first arena that
// has one; a failure must come only when no arena has any, and must leave `occupied` unchanged.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/placement_oracle.hpp"
#include "orvel_compiler/arena_allocation.hpp"

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::CompileError;
using orvel_compiler::LIVE_FOREVER;
using orvel_compiler::MemoryArena;
using orvel_compiler::MemoryPlacement;
using orvel_fuzz::AddressRange;
using orvel_fuzz::at;
using orvel_fuzz::U32_TOP;

namespace {

/// Every arena lies in [anchor, anchor + SPAN).
constexpr std::uint64_t SPAN = 0x3000;
// At most a third of the window, so arenas can lie apart, touch or overlap within one input, and
// brute_force tries no more than 4096 addresses per arena.
constexpr std::int64_t MAX_ARENA = 0x1000;

/// Occupied bytes of the window, counted so that any range is tested in constant time.
class Occupancy {
 public:
  // The order of calls matters: occupy() for the ranges, then finish(), then free(). Until
  // finish() has run, prefix_ is empty and free() would read past it.
  explicit Occupancy(std::uint64_t anchor) : anchor_(anchor), taken_(SPAN, 0) {}

  // Clips the range to the window, so bytes outside it have no effect. With the anchor at 0x1000,
  // [0xF00, 0x1010) marks offsets 0 to 15. Overlapping ranges are harmless, since a byte is set to
  // 1 and not counted up.
  ORVEL_FUZZ_ORACLE void occupy(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t a = std::max(start, anchor_); a < std::min(end, anchor_ + SPAN); ++a) {
      taken_[a - anchor_] = 1;
    }
  }

  ORVEL_FUZZ_ORACLE void finish() {
    // One entry more than the window has bytes, so that a range ending exactly at anchor_ + SPAN
    // can be looked up.
    prefix_.assign(SPAN + 1, 0);
    for (std::size_t i = 0; i < SPAN; ++i) {
      // prefix_[i] is the number of taken bytes before offset i. Taken bytes 1, 0, 0, 1 give 0, 1,
      // 1, 1, 2: offsets [1, 3) are free because both ends read 1, while [1, 4) reads 1 and 2 and
      // is not.
      prefix_[i + 1] = prefix_[i] + taken_[i];
    }
  }

  /// Whether [start, end), inside the window, is wholly free.
  ORVEL_FUZZ_ORACLE bool free(std::uint64_t start, std::uint64_t end) const {
    return prefix_[end - anchor_] == prefix_[start - anchor_];
  }

 private:
  std::uint64_t anchor_;
  std::vector<std::uint32_t> taken_;
  std::vector<std::uint32_t> prefix_;
};

/// The first-fit answer of one arena, by trying every aligned address from its fill side.
ORVEL_FUZZ_ORACLE std::optional<std::uint32_t> brute_force(const Occupancy& occupancy,
                                                           const MemoryArena& arena,
                                                           std::uint64_t size,
                                                           std::uint64_t alignment) {
  // expected_answer has already refused arenas with base >= limit, so this difference cannot wrap.
  // The test in turn keeps limit - size at or above base for the High search below.
  if (size > arena.limit - arena.base) {
    return std::nullopt;
  }
  if (arena.placement == MemoryPlacement::Low) {
    // The addresses are 64-bit, so a + size cannot wrap for an arena that ends near 2^32.
    for (std::uint64_t a = orvel_fuzz::round_up(arena.base, alignment); a + size <= arena.limit;
         a += alignment) {
      if (occupancy.free(a, a + size)) {
        return static_cast<std::uint32_t>(a);
      }
    }
    return std::nullopt;
  }
  // Starts at the highest aligned address whose block still fits. With limit 0x1200, size 0x50 and
  // alignment 0x40, limit - size is 0x11B0 and the first try is 0x1180.
  for (std::uint64_t a = orvel_fuzz::round_down(arena.limit - size, alignment); a >= arena.base;
       a -= alignment) {
    if (occupancy.free(a, a + size)) {
      return static_cast<std::uint32_t>(a);
    }
    // An arena may start at 0, where the unsigned subtraction would wrap to a huge address that
    // still passes a >= arena.base. The loop has to end here instead.
    if (a < alignment) {
      break;
    }
  }
  return std::nullopt;
}

std::vector<MemoryArena> take_arenas(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  // About one input in sixteen allows an empty list; otherwise there are one to four arenas. They
  // are neither sorted nor kept apart, since their order in the list decides which one is tried
  // first.
  std::vector<MemoryArena> arenas(
      input.take_in_range<std::size_t>(input.take_in_range<int>(0, 15) == 0 ? 0 : 1, 4));
  for (MemoryArena& arena : arenas) {
    const auto offset = input.take_in_range<std::int64_t>(0, static_cast<std::int64_t>(SPAN) - 1);
    arena.base = at(anchor, offset);
    // Now and then an empty or inverted arena, which invalidates the request.
    const auto length = input.take_in_range<int>(0, 15) == 0
                            ? input.take_in_range<std::int64_t>(-64, 0)
                            : input.take_in_range<std::int64_t>(1, MAX_ARENA);
    // Only the upper end is clipped. Offset 0x2F00 with length 0x400 ends at 0x3000, leaving 0x100
    // bytes. As the offset is below SPAN, a positive length keeps at least one byte.
    arena.limit = at(anchor, std::min(offset + length, static_cast<std::int64_t>(SPAN)));
    arena.placement = input.take_bool() ? MemoryPlacement::High : MemoryPlacement::Low;
  }
  return arenas;
}

std::uint32_t take_size(orvel_fuzz::FuzzInput& input) {
  // Mostly sizes that can fit. The rare cases give the invalid size 0, an arbitrary 32-bit size,
  // and sizes up to the whole window, which is three times the largest arena.
  switch (input.take_in_range<int>(0, 15)) {
    case 0:
      return 0;
    case 1:
      return input.take<std::uint32_t>();
    case 2:
      return input.take_in_range<std::uint32_t>(1, 0x3000);
    default:
      return input.take_in_range<std::uint32_t>(1, 0x400);
  }
}

std::uint32_t take_alignment(orvel_fuzz::FuzzInput& input) {
  if (input.take_in_range<int>(0, 15) == 0) {
    return input.take_in_range<std::uint32_t>(0, 48);  // mostly not a power of two
  }
  return orvel_fuzz::take_power_of_two(input, input.take_in_range<int>(0, 31) == 0 ? 31 : 12);
}

/// An occupied list as the allocators keep it: ascending, disjoint, neighbours may touch; it may
/// reach outside the arenas.
std::vector<AddressRange> take_occupied(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  std::vector<AddressRange> occupied;
  // Starts up to 0x100 bytes below the anchor, so that the first range can straddle the start of
  // the window.
  std::uint64_t cursor = at(anchor, -input.take_in_range<std::int64_t>(0, 0x100));
  const auto count = input.take_in_range<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t start =
        std::min(cursor + input.take_in_range<std::uint64_t>(0, 0x600), U32_TOP);
    const std::uint64_t end =
        std::min(start + input.take_in_range<std::uint64_t>(1, 0x600), U32_TOP);
    // A drawn length is at least 1, so the range is empty only when start has reached U32_TOP. No
    // later range could hold a byte either.
    if (start >= end) {
      break;
    }
    occupied.push_back(
        AddressRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    // The next range starts here or later, which keeps the list ascending and disjoint; a drawn
    // gap of 0 makes two neighbours touch.
    cursor = end;
  }
  return occupied;
}

// Start and end are drawn independently, so a lifetime may be empty or inverted.
std::size_t take_phase(orvel_fuzz::FuzzInput& input, bool end) {
  if (end && input.take_in_range<int>(0, 7) == 0) {
    return LIVE_FOREVER;
  }
  return input.take_in_range<std::size_t>(0, end ? 10 : 8);
}

// Unlike the ranges of take_occupied, these come in no order and may overlap, have size 0 or start
// outside the window.
std::vector<Allocation> take_allocations(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  std::vector<Allocation> allocations(input.take_in_range<std::size_t>(0, 12));
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    Allocation& a = allocations[i];
    a.tensor.index = i;
    a.tile = input.take_in_range<std::uint16_t>(0, 2);
    if (input.take_in_range<int>(0, 15) == 0) {
      // Runs past 2^32: occupies up to the top of the u32 range.
      a.address = at(U32_TOP, -input.take_in_range<std::int64_t>(0, 0x800));
      a.size = input.take<std::uint32_t>();
    } else {
      a.address =
          at(anchor, input.take_in_range<std::int64_t>(-0x200, static_cast<std::int64_t>(SPAN)));
      a.size = input.take_in_range<std::uint32_t>(0, 0x800);
    }
    a.live_from = take_phase(input, false);
    a.live_until = take_phase(input, true);
    // The expected answer looks at tile, phases and bytes but not at the kind, so an allocator
    // that treated one kind differently would give a mismatch.
    switch (input.take_in_range<int>(0, 2)) {
      case 0:
        a.kind = AllocationKind{AllocationKind::Home{}};
        break;
      case 1:
        a.kind = AllocationKind{AllocationKind::HomeAlias{orvel_compiler::TensorId{0}}};
        break;
      default:
        a.kind = AllocationKind{AllocationKind::ExchangeStaging{0}};
        break;
    }
  }
  return allocations;
}

const std::string& text_of(const CompileError& error) {
  // std::get throws when the error holds another alternative, and nothing here catches it, so a
  // wrong kind of error also stops the fuzzer.
  return std::get<CompileError::Memory>(error.value).text;
}

/// What `allocate_from_occupied_arenas` must answer for these arenas and occupied bytes: the
/// address, or the message of its failure.
struct Expected {
  std::optional<std::uint32_t> address;
  std::string error;
};

Expected expected_answer(const Occupancy& occupancy, const std::vector<MemoryArena>& arenas,
                         std::uint32_t size, std::uint32_t alignment) {
  const bool inverted = std::any_of(arenas.begin(), arenas.end(), [](const MemoryArena& arena) {
    return arena.base >= arena.limit;
  });
  // Must come before the search: brute_force would never advance with alignment 0 and relies on
  // base < limit. One bad arena spoils the whole request, even if an earlier arena has room.
  if (size == 0 || arenas.empty() || !orvel_fuzz::is_power_of_two(alignment) || inverted) {
    return {std::nullopt, "invalid SRAM arena allocation"};
  }
  for (const MemoryArena& arena : arenas) {
    if (const auto address = brute_force(occupancy, arena, size, alignment)) {
      return {address, ""};
    }
  }
  return {std::nullopt, "no arena can hold a " + std::to_string(size) + "-byte SRAM allocation"};
}

/// A success is aligned and lies inside one arena.
void check_placed(std::uint32_t address, std::uint32_t size, std::uint32_t alignment,
                  const std::vector<MemoryArena>& arenas) {
  ORVEL_FUZZ_CHECK(address % alignment == 0);
  ORVEL_FUZZ_CHECK(std::any_of(arenas.begin(), arenas.end(), [&](const MemoryArena& arena) {
    // The sum is taken in 64 bits, so a block that runs past 2^32 cannot wrap round and seem to
    // fit.
    return arena.base <= address && std::uint64_t{address} + size <= arena.limit;
  }));
}

void fuzz_occupied_arenas(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  const auto arenas = take_arenas(input, anchor);
  const auto size = take_size(input);
  const auto alignment = take_alignment(input);
  const auto before = take_occupied(input, anchor);

  Occupancy occupancy(anchor);
  for (const AddressRange& range : before) {
    occupancy.occupy(range.start, range.end);
  }
  occupancy.finish();
  const Expected expected = expected_answer(occupancy, arenas, size, alignment);

  // The allocator changes its list in place, so it gets a copy and `before` stays as the reference
  // for both outcomes.
  auto occupied = before;
  const auto result =
      orvel_compiler::allocate_from_occupied_arenas(occupied, size, arenas, alignment);
  if (!expected.address) {
    ORVEL_FUZZ_CHECK(!result.has_value());
    ORVEL_FUZZ_CHECK(text_of(result.error()) == expected.error);
    ORVEL_FUZZ_CHECK(occupied == before);
    return;
  }
  ORVEL_FUZZ_CHECK(result.has_value() && *result == *expected.address);
  check_placed(*result, size, alignment, arenas);
  for (const AddressRange& range : before) {
    ORVEL_FUZZ_CHECK(
        !orvel_fuzz::meet(*result, std::uint64_t{*result} + size, range.start, range.end));
  }
  // Inserted before the first interval whose start is not below the new start.
  auto inserted = before;
  // Touching ranges are not merged. With [0x1000, 0x1100) and [0x1200, 0x1300) occupied, a
  // 0x100-byte block at 0x1100 goes between them as a third entry.
  const auto position =
      std::find_if(inserted.begin(), inserted.end(),
                   [&](const AddressRange& range) { return range.start >= *result; });
  inserted.insert(position, AddressRange{*result, *result + size});
  ORVEL_FUZZ_CHECK(occupied == inserted);
}

void fuzz_find_free_region(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  const auto arenas = take_arenas(input, anchor);
  const auto size = take_size(input);
  const auto alignment = take_alignment(input);
  const auto allocations = take_allocations(input, anchor);
  const auto tile = input.take_in_range<std::uint16_t>(0, 2);
  const auto live_from = take_phase(input, false);
  const auto live_until = take_phase(input, true);

  // Lifetimes are half-open: a request for [2, 5) does not meet an allocation live in [5, 7),
  // because 5 < 5 fails. An empty lifetime strictly inside the request, such as [3, 3), still
  // counts as live.
  const auto live_then = [&](const Allocation& a) {
    return a.tile == tile && live_from < a.live_until && a.live_from < live_until;
  };
  const auto end_of = [](const Allocation& a) {
    return std::min(std::uint64_t{a.address} + a.size, U32_TOP);
  };
  Occupancy occupancy(anchor);
  for (const Allocation& a : allocations) {
    if (live_then(a)) {
      occupancy.occupy(a.address, end_of(a));
    }
  }
  occupancy.finish();
  // This entry point reports an empty arena list with its own message, so the case is split off
  // before expected_answer would give the general one.
  const Expected expected = arenas.empty()
                                ? Expected{std::nullopt, "allocation requires an SRAM arena"}
                                : expected_answer(occupancy, arenas, size, alignment);

  const auto result = orvel_compiler::find_free_region_in_arenas(allocations, tile, size, live_from,
                                                                 live_until, arenas, alignment);
  if (!expected.address) {
    ORVEL_FUZZ_CHECK(!result.has_value());
    ORVEL_FUZZ_CHECK(text_of(result.error()) == expected.error);
    return;
  }
  ORVEL_FUZZ_CHECK(result.has_value() && *result == *expected.address);
  check_placed(*result, size, alignment, arenas);
  for (const Allocation& a : allocations) {
    ORVEL_FUZZ_CHECK(
        !live_then(a) || end_of(a) <= a.address ||
        !orvel_fuzz::meet(*result, std::uint64_t{*result} + size, a.address, end_of(a)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  // Once the input is used up this reads false, so an empty input runs the occupied-list target.
  const bool from_allocations = input.take_bool();
  const std::uint64_t anchor = orvel_fuzz::take_anchor(input, SPAN);
  if (from_allocations) {
    fuzz_find_free_region(input, anchor);
  } else {
    fuzz_occupied_arenas(input, anchor);
  }
  return 0;
}
