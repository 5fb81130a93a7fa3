/*
 * Checks how free SRAM regions are picked, in two ways. The find_free_region_in_arenas cases pass
 * allocations and a phase range and only ask for an address. The allocate_from_occupied cases pass
 * ordered address ranges, which a success also extends, so calls within one test build on each
 * other. Failures are compared as whole errors, text included.
 */
#include "orvel_compiler/arena_allocation.hpp"

#include <limits>
#include <vector>

#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;
using orvel_support::AddressRange;
using orvel_test::home;

namespace {

// The limit is exclusive: low(0x88000, 0x88100) holds 0x100 bytes.
constexpr MemoryArena low(std::uint32_t base, std::uint32_t limit) {
  return MemoryArena{base, limit, MemoryPlacement::Low};
}
constexpr MemoryArena high(std::uint32_t base, std::uint32_t limit) {
  return MemoryArena{base, limit, MemoryPlacement::High};
}

// P, Q and R on tile 0, and a distraction on tile 1 that must never count.
const std::vector<Allocation> EXISTING{
    home(10, 0, 0x88000, 0x100, 0, 5),
    home(11, 0, 0x88100, 0x40, 3, 9),
    home(12, 0, 0x88200, 0x100, 6, 8),
    home(13, 1, 0x88000, 0x80000, 0, 100),
};

}  // namespace

// Two allocations compete when each starts before the other ends. For phases 2..7 that takes in P
// (0..5), Q (3..9) and R (6..8), so the gap 0x88140..0x88200 of 0xC0 bytes is the first to hold
// 0x80.
TEST_CASE("arena search: first fit against the allocations live at the same time") {
  struct Case {
    std::uint32_t size;
    std::size_t live_from;
    std::size_t live_until;
    std::vector<MemoryArena> arenas;
    std::uint32_t expected;
  };
  // From the top, the size is subtracted before aligning: 0x88400 - 0x30 is 0x883D0, which goes
  // down to 0x883C0. In the row with two arenas P fills the first, so the search moves on to the
  // second.
  const std::vector<Case> cases{
      {0x80, 0, 3, {low(0x88000, 0xE8000)}, 0x88100},    // only P overlaps in time
      {0x80, 2, 4, {low(0x88000, 0xE8000)}, 0x88140},    // P and Q merge
      {0x80, 2, 7, {low(0x88000, 0xE8000)}, 0x88140},    // the gap between P+Q and R
      {0x80, 2, 7, {high(0x88000, 0xE8000)}, 0xE7F80},   // from the top
      {0x30, 0, 10, {high(0x88000, 0x88400)}, 0x883C0},  // first gap from the top, aligned down
      {0x10, 0, 3, {low(0x88000, 0x88100), low(0x90000, 0x90100)}, 0x90000},
      {0x80, 9, 20, {low(0x88000, 0xE8000)}, 0x88000},  // nothing live any more
  };
  for (const Case& c : cases) {
    CAPTURE(c.expected);
    CHECK(find_free_region_in_arenas(EXISTING, 0, c.size, c.live_from, c.live_until, c.arenas,
                                     32) == c.expected);
  }
}

TEST_CASE("arena search: failures carry their exact texts") {
  // P covers this whole arena in phases 0..3, so even a valid small request would not fit. The bad
  // arguments below must still be reported as such, not as a lack of room.
  const std::vector<MemoryArena> arena{low(0x88000, 0x88100)};
  CHECK(find_free_region_in_arenas(EXISTING, 0, 0x200, 0, 3, arena, 32) ==
        std::unexpected(memory_error("no arena can hold a 512-byte SRAM allocation")));
  CHECK(find_free_region_in_arenas(EXISTING, 0, 0x10, 0, 3, {}, 32) ==
        std::unexpected(memory_error("allocation requires an SRAM arena")));
  const auto invalid = memory_error("invalid SRAM arena allocation");
  CHECK(find_free_region_in_arenas(EXISTING, 0, 0x10, 0, 3, arena, 24) == std::unexpected(invalid));
  CHECK(find_free_region_in_arenas(EXISTING, 0, 0x10, 0, 3, arena, 0) == std::unexpected(invalid));
  CHECK(find_free_region_in_arenas(EXISTING, 0, 0, 0, 3, arena, 32) == std::unexpected(invalid));
  // The second arena is empty, as its base equals its limit. The first has room from 0x88100, so
  // the error shows that one bad arena rejects the whole list.
  const std::vector<MemoryArena> inverted{low(0x88000, 0x90000), low(0x90000, 0x90000)};
  CHECK(find_free_region_in_arenas(EXISTING, 0, 0x10, 0, 3, inverted, 32) ==
        std::unexpected(invalid));
}

TEST_CASE("arena search: which allocations count as occupied") {
  const std::vector<MemoryArena> arena{low(0x88000, 0xE8000)};
  // An empty phase range still counts when both comparisons pass; a zero size never does.
  const std::vector<Allocation> empty_range{home(1, 0, 0x88000, 0x40, 5, 3)};
  // The range 5..3 starts before 7 and ends after 2, so the search has to begin behind it, at
  // 0x88040.
  CHECK(find_free_region_in_arenas(empty_range, 0, 0x10, 2, 7, arena, 32) == 0x88040);
  const std::vector<Allocation> zero_size{home(1, 0, 0x88000, 0, 0, 9)};
  CHECK(find_free_region_in_arenas(zero_size, 0, 0x10, 2, 7, arena, 32) == 0x88000);
  // Touching phase ranges do not overlap.
  const std::vector<Allocation> before{home(1, 0, 0x88000, 0x40, 0, 2)};
  CHECK(find_free_region_in_arenas(before, 0, 0x10, 2, 7, arena, 32) == 0x88000);
  const std::vector<Allocation> after{home(1, 0, 0x88000, 0x40, 7, 9)};
  CHECK(find_free_region_in_arenas(after, 0, 0x10, 2, 7, arena, 32) == 0x88000);
}

TEST_CASE("arena search: an allocation that runs past 2^32 is clipped, not wrapped") {
  const std::vector<MemoryArena> top{low(0xFFFFFE00, 0xFFFFFFFF)};
  // The end would be 0x100000100. Clipped, the allocation leaves 0xFFFFFE00..0xFFFFFF00, exactly
  // 0x100 bytes, so 0x101 fails. Had the end wrapped to 0x100, the range would look empty and
  // 0x101 would fit.
  const std::vector<Allocation> overflowing{home(1, 0, 0xFFFFFF00, 0x200, 0, 9)};
  CHECK(find_free_region_in_arenas(overflowing, 0, 0x100, 0, 9, top, 32) == 0xFFFFFE00);
  CHECK(find_free_region_in_arenas(overflowing, 0, 0x101, 0, 9, top, 32) ==
        std::unexpected(memory_error("no arena can hold a 257-byte SRAM allocation")));
}

// Unlike the arena search, which refuses an alignment of 24, this accepts 12. Rounding 0xFFFFFFE1
// up would give 2^32, which 32 bits cannot hold, so there is no result.
TEST_CASE("align_u32 rounds up to any non-zero alignment and never wraps") {
  CHECK(align_u32(0x88101, 32) == 0x88120);
  CHECK(align_u32(0x88100, 32) == 0x88100);
  CHECK(align_u32(10, 12) == 12);
  CHECK(align_u32(0, 32) == 0);
  CHECK(align_u32(0xFFFFFFE0, 32) == 0xFFFFFFE0);
  CHECK(align_u32(0xFFFFFFE1, 32) == std::nullopt);
  CHECK(align_u32(5, 0) == std::nullopt);
}

TEST_CASE("allocate_from_occupied keeps the occupied list ordered and intact on failure") {
  std::vector<AddressRange> occupied{{0x100, 0x140}, {0x200, 0x300}};
  const MemoryConstraint low_window{0x100, 0x400, 32, MemoryPlacement::Low};
  CHECK(allocate_from_occupied(occupied, 0x40, low_window) == 0x140);
  CHECK(occupied == std::vector<AddressRange>{{0x100, 0x140}, {0x140, 0x180}, {0x200, 0x300}});
  // The gap 0x180..0x200 is too small for 0x100 bytes, but 0x300..0x400 fits exactly. After this
  // call 0x80 bytes are the largest gap left, so the same request must fail.
  CHECK(allocate_from_occupied(occupied, 0x100, low_window) == 0x300);
  const auto before = occupied;
  CHECK(allocate_from_occupied(occupied, 0x100, low_window) ==
        std::unexpected(memory_error("no 256-byte region in SRAM arena")));
  CHECK(occupied == before);

  std::vector<AddressRange> top{{0x3F0, 0x400}};
  const MemoryConstraint high_window{0x100, 0x400, 32, MemoryPlacement::High};
  CHECK(allocate_from_occupied(top, 0x20, high_window) == 0x3C0);  // aligned down below 0x3F0
  CHECK(top == std::vector<AddressRange>{{0x3C0, 0x3E0}, {0x3F0, 0x400}});
  // Below the lowest interval the base bounds the search; a size above the cursor never fits.
  std::vector<AddressRange> low_full{{0x100, 0x3C0}};  // the gap above holds exactly 0x40
  CHECK(allocate_from_occupied(low_full, 0x40, high_window) == 0x3C0);
  // The list is reset because the success above added a range to it.
  low_full = {{0x100, 0x3C0}};
  CHECK(allocate_from_occupied(low_full, 0x50, high_window) ==
        std::unexpected(memory_error("no 80-byte region in SRAM arena")));
  // The size exceeds even the limit 0x400, so subtracting it from the top would go below zero;
  // that must fail instead of wrapping to a huge address.
  std::vector<AddressRange> none;
  CHECK(allocate_from_occupied(none, 0x500, high_window) ==
        std::unexpected(memory_error("no 1280-byte region in SRAM arena")));
}

TEST_CASE("allocate_from_occupied treats a cursor rounded past 2^32 as no room") {
  std::vector<AddressRange> none;
  // Rounding 0xFFFFFFF0 up to a multiple of 32 gives 2^32, so not even one byte can be placed.
  const MemoryConstraint top{0xFFFFFFF0, 0xFFFFFFFF, 32, MemoryPlacement::Low};
  CHECK(allocate_from_occupied(none, 1, top) ==
        std::unexpected(memory_error("no 1-byte region in SRAM arena")));
  CHECK(none.empty());
}

TEST_CASE("allocate_from_occupied_arenas records the answer in the caller's unclipped list") {
  std::vector<AddressRange> occupied{{0x80, 0x180}, {0x1000, 0x2000}};
  const std::vector<MemoryArena> arenas{low(0x100, 0x180), low(0x100, 0x800)};
  // The range 0x80..0x180 begins below both arenas and covers the first one. The second has room
  // from 0x180, and the caller's range must keep its start at 0x80 afterwards.
  CHECK(allocate_from_occupied_arenas(occupied, 0x40, arenas, 64) == 0x180);
  CHECK(occupied == std::vector<AddressRange>{{0x80, 0x180}, {0x180, 0x1C0}, {0x1000, 0x2000}});
  const auto before = occupied;
  CHECK(allocate_from_occupied_arenas(occupied, 0x1000, arenas, 64) ==
        std::unexpected(memory_error("no arena can hold a 4096-byte SRAM allocation")));
  CHECK(occupied == before);
}
