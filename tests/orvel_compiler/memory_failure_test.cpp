// The kinds and numbers that allocation failures carry beside their texts.

#include <sstream>
#include <string>
#include <vector>

#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_compiler/schedule.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;
using orvel_test::home;
using orvel_test::home_alias;

// Each case feeds one bad allocation list to validate_allocations and checks the failure twice,
// once as kind and numbers and once as text, so that neither can drift from the other.
TEST_CASE("validation failures carry their kind and the allocations their texts name") {
  struct Case {
    std::vector<Allocation> allocations;
    MemoryFailure failure;
    std::string text;
  };
  using K = MemoryFailureKind;
  // After the kind, the numbers are the position of the failing allocation in the list, the
  // position of the other one, their two tensors, the tile and the tile count. In the first
  // overlap, 2, 1, 2, 1, 0, 2 is entry 2 against entry 1, tensor 2 against tensor 1, on tile 0 of
  // 2.
  const std::vector<Case> cases{
      {{home(1, 0, 0x60000, 0x10, 0, 1), home(4, 2, 0x60000, 0x10, 0, 1)},
       {K::TileOutOfRange, 1, 0, 4, 0, 2, 2},
       "tensor 4 is allocated on tile 2, outside the 2-tile schedule"},
      // The last tile of the schedule is inside it; the overflow comes first by index.
      {{home(3, 1, 0xFFFFFF00, 0x101, 0, 1), home(4, 2, 0x60000, 0x10, 0, 1)},
       {K::AddressOverflow, 0, 0, 3, 0, 1, 2},
       "tensor 3 allocation address overflows on tile 1"},
      {{home(1, 0, 0x60000, 0x100, 1, 4), home_alias(5, 1, 0, 0x60040, 0x40, 0, 3)},
       {K::UnbackedAlias, 1, 0, 5, 1, 0, 2},
       "tensor 5 alias 0x60040..0x60080@0..3 on tile 0 is not backed by source tensor 1 (local: "
       "0x60000..0x60100@1..4 Home; global: tile0:0x60000..0x60100@1..4 Home)"},
      {{home(7, 1, 0x60000, 0x100, 0, 4), home(1, 0, 0x60000, 0x100, 0, 4),
        home(2, 0, 0x60080, 0x100, 2, 6)},
       {K::Overlap, 2, 1, 2, 1, 0, 2},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x60080..0x60180 at phases "
       "2..6 and 0x60000..0x60100 at phases 0..4"},
      // A conflict above the starting allocation, on tile 1.
      {{home(9, 1, 0x60100, 0x100, 0, 5), home(3, 1, 0x60000, 0x101, 1, 2)},
       {K::Overlap, 1, 0, 3, 9, 1, 2},
       "live tensors 3 (Home; ) and 9 (Home; ) overlap on tile 1: 0x60000..0x60101 at phases "
       "1..2 and 0x60100..0x60200 at phases 0..5"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    Schedule schedule;
    // Two tiles make tile 1 the last valid one and tile 2 the first outside; the same 2 ends each
    // expected failure.
    schedule.tile_count = 2;
    // The schedule has no phases, so no kernel uses any tensor and the texts show an empty use
    // list, "(Home; )".
    schedule.allocations = c.allocations;
    const auto valid = schedule.validate_allocations();
    REQUIRE_FALSE(valid.has_value());
    CHECK(valid.error().memory_failure() == c.failure);
    // The case texts leave out the prefix that message() puts before them.
    CHECK(valid.error().message() == "SRAM allocation failed: " + c.text);
  }
}

TEST_CASE("an allocator failure is a memory failure of no particular kind") {
  std::vector<orvel_support::AddressRange> occupied;
  // Nothing is occupied, yet 64 bytes cannot fit below the limit of 32, so the arena's size alone
  // causes the failure.
  const std::vector<MemoryArena> arenas{MemoryArena::low(0, 32)};
  const auto address = allocate_from_occupied_arenas(occupied, 64, arenas, 4);
  REQUIRE_FALSE(address.has_value());
  // This needs a failure that is present with default contents; an error outside memory allocation
  // gives an empty optional instead, as the next test checks.
  CHECK(address.error().memory_failure() == MemoryFailure{});
  CHECK(address.error().message() ==
        "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation");
}

TEST_CASE("errors print their messages; their debug forms stay apart") {
  const orvel_exchange::ExchangeError tile{orvel_exchange::ExchangeError::Tile{1472}};
  const CompileError exchange{CompileError::Exchange{tile}};
  const CompileError graph{CompileError::Graph{"no \"phases\""}};
  std::ostringstream out;
  // Each wrapping level adds its own prefix to the inner text, so the exchange error repeats the
  // tile's message after "exchange lowering failed: ".
  out << tile << '|' << exchange << '|' << graph;
  CHECK(out.str() ==
        "logical tile 1472 is out of range|exchange lowering failed: logical tile 1472 is out of "
        "range|invalid graph: no \"phases\"");
  CHECK(tile.message() == "logical tile 1472 is out of range");
  CHECK(exchange.message() == to_string(exchange));
  CHECK_FALSE(exchange.memory_failure().has_value());
  CHECK(orvel_test::debug_form(exchange) == "Exchange(Tile(1472))");
  // The debug form quotes the text and escapes the quotes inside it, while the printed form above
  // leaves them bare.
  CHECK(orvel_test::debug_form(graph) == "Graph(\"no \\\"phases\\\"\")");
}
