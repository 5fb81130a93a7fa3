/*
 * Runs the relocation of transient allocations over small hand-built schedules and compares
 * addresses, records and error messages with worked-out values. A transient home whose memory
 * elements meet its tile's reservation is moved to free space from 0x88000 up, and aliases,
 * initial buffers and host slices that point into the old bytes are shifted with it. The graph is
 * edited in place, so a second call on one fixture starts from what the first one left. Failure
 * tests also compare the graph, because some failures come before any edit and others keep the
 * edits already made.
 */
#include "orvel_runtime/relocation.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "orvel_compiler/arena_allocation.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime;
using orvel_compiler::LIVE_FOREVER;
using orvel_compiler::TensorId;
using orvel_support::AddressRange;
using orvel_test::home;
using orvel_test::home_alias;
using orvel_test::staging;

namespace {

constexpr ExecutableReservation NOTHING{};
// The range is half-open and covers one 16 KiB memory element, 0x60000 up to but not including
// 0x64000. The second range stays empty and so reserves nothing.
constexpr ExecutableReservation ELEMENT_AT_0x60000{AddressRange{0x60000, 0x64000}, {}};

// Four logical tiles with the physical numbers of the board's first four.
struct Fixture {
  // The position is the logical tile and the value its physical number, so logical tile 1 is
  // physical tile 2. Physical tiles 1 and 3 do not exist here, which the failure tests rely on.
  orvel_exchange::Topology topology{{0, 2, 64, 66}};
  // Indexed by logical tile: tiles 0 and 1 reserve the element, tiles 2 and 3 reserve nothing
  // until a test overwrites their entry.
  std::vector<ExecutableReservation> reservations{ELEMENT_AT_0x60000, ELEMENT_AT_0x60000, NOTHING,
                                                  NOTHING};
  ExecutableGraph graph;

  Fixture() { graph.schedule.tile_count = 4; }

  // Gives the number of allocations moved or an error. The graph may have changed even when an
  // error comes back.
  Result<std::size_t> relocate() {
    return relocate_transient_allocations_for_executables(graph, topology, reservations);
  }

  // The index is a position in the allocation list, not a tensor number: address(0) is often that
  // of tensor 1.
  std::uint32_t address(std::size_t index) const {
    return graph.schedule.allocations.at(index).address;
  }
};

// Makes a binding with a single slice. Its tile is a physical number, while the allocations in
// these tests name logical tiles, so binding(2, ...) refers to logical tile 1.
orvel_package::Binding binding(std::uint32_t physical_tile, std::uint32_t address) {
  return orvel_package::Binding{"x", "u32", {1}, {{physical_tile, address, 0, 4}}};
}

}  // namespace

TEST_CASE("relocation: only transient homes whose elements meet a reservation move") {
  Fixture f;
  // Both ranges are half-open, so touching is not meeting: the first home begins at 0x64000, where
  // the reservation ends, and the second ends at 0x5C000 + 0x4000 = 0x60000, where it begins.
  f.graph.schedule.allocations = {
      home(1, 0, 0x64000, 0x40, 0, 2),             // its elements only touch the range
      home(2, 0, 0x5C000, 0x4000, 0, 2),           // likewise, from below
      home(3, 1, 0x60000, 0x40, 0, LIVE_FOREVER),  // lives to the end
      staging(4, 1, 1, 0x60100, 0x40, 0, 2),       // a staging buffer
      home_alias(5, 3, 1, 0x60000, 0x40, 0, 2),    // an alias
      home(6, 2, 0x60000, 0x40, 0, 2),             // its tile reserves nothing
  };
  const auto before = f.graph;
  CHECK(f.relocate() == 0U);
  CHECK(f.graph == before);
}

TEST_CASE("relocation: a footprint is whole memory elements, a reservation exactly as given") {
  struct Case {
    std::uint32_t address;
    std::uint32_t size;
    ExecutableReservation reserved;
    std::size_t moves;
  };
  // In the first case the bytes start at 0x60100, past the reserved end 0x60080, but their element
  // starts at 0x60000 and so meets it. In the second the last byte is 0x640FF, just below the
  // reservation at 0x64100, yet its element runs on to 0x68000. In the last, 0xFFFFFFDF + 0x20
  // gives 0xFFFFFFFF, the highest end that 32 bits can hold.
  for (const Case c : {
           // The element under the first byte starts before the allocation.
           Case{0x60100, 0x40, {AddressRange{0x60000, 0x60080}, {}}, 1},
           // The element under the last byte ends after it.
           Case{0x63F00, 0x200, {AddressRange{0x64100, 0x64200}, {}}, 1},
           // The second range counts as much as the first.
           Case{0x60100, 0x40, {AddressRange{}, {0x63FF0, 0x64000}}, 1},
           // An allocation ending at the last address moves.
           Case{0xFFFFFFDF, 0x20, {AddressRange{0xFFFFC000, 0xFFFFFFFF}, {}}, 1},
       }) {
    CAPTURE(c.address);
    CAPTURE(c.reserved);
    Fixture f;
    f.reservations[0] = c.reserved;
    f.graph.schedule.allocations = {home(1, 0, c.address, c.size, 0, 2)};
    CHECK(f.relocate() == c.moves);
  }
}

TEST_CASE("relocation: largest first, each search seeing only its own tile as it stands") {
  Fixture f;
  // One reserved byte is enough to make tensor 6 a candidate, since its footprint is the whole
  // element at 0x88000.
  f.reservations[2] = {AddressRange{0x88000, 0x88001}, {}};
  f.graph.schedule.allocations = {
      home(1, 0, 0x60000, 0x40, 0, 3),
      home(2, 0, 0x60100, 0x100, 2, 5),
      home(3, 1, 0x60000, 0x40, 0, 3),
      home(4, 0, 0x88000, 0x1000, 3, 4),           // tile 0, live with tensor 2 only
      home(5, 1, 0x88000, 0x20, 0, LIVE_FOREVER),  // tile 1 keeps its first 32 bytes
      home(6, 2, 0x88000, 0x40, 0, 3),             // blocks its own new place at its old one
  };
  // Tensors 1, 2, 3 and 6 move. Tensor 4 is transient too, but its tile reserves a different
  // element, and tensor 5 lives to the end.
  CHECK(f.relocate() == 4U);
  CHECK(f.address(1) == 0x89000);  // the 0x100-byte one first, above tensor 4
  // Live ranges are half-open as well: tensor 1 lives in phases 0 to 2 and tensor 4 in phase 3, so
  // they may share 0x88000.
  CHECK(f.address(0) == 0x88000);  // tensor 4 is not live with it; tensor 2 is not at its place
  // Tensor 5 holds 0x88000 to 0x88020 on this tile, and the next free address already lies on a
  // 32-byte step. Residents of tile 0 play no part.
  CHECK(f.address(2) == 0x88020);
  // The search still sees tensor 6 at its old place, 0x88000 to 0x88040, so the new place starts
  // right after it.
  CHECK(f.address(5) == 0x88040);
}

TEST_CASE("relocation: two overlapping transients land one after the other") {
  Fixture f;
  f.graph.schedule.allocations = {home(1, 0, 0x60000, 0x40, 0, 3),
                                  home(2, 0, 0x60100, 0x100, 1, 4)};
  // Phases 0..3 and 1..4 overlap, so the two need separate bytes. The 0x100-byte tensor 2 is
  // placed first at 0x88000, and tensor 1 follows at 0x88000 + 0x100.
  CHECK(f.relocate() == 2U);
  CHECK(f.address(1) == 0x88000);
  CHECK(f.address(0) == 0x88100);
}

TEST_CASE("relocation: aliases, initial buffers and slices follow the moved bytes") {
  Fixture f;
  f.graph.schedule.allocations = {
      home(1, 0, 0x60000, 0x100, 0, 4),
      home_alias(5, 1, 0, 0x60040, 0x40, 1, 3),
      home(1, 1, 0x70000, 0x100, 0, LIVE_FOREVER),
      home_alias(6, 1, 1, 0x70040, 0x40, 1, 3),  // same source, other tile: stays
      home(7, 0, 0x70000, 0x100, 0, LIVE_FOREVER),
      home_alias(8, 7, 0, 0x70000, 0x40, 1, 3),  // same tile, other source: stays
      home(9, 1, 0x61000, 0x40, 0, 4),           // logical tile 1 is physical tile 2
  };
  // Tensor 1 moves from 0x60000..0x60100 to 0x88000, a shift of 0x28000. The second buffer sits on
  // the last byte of the old range and the third on its exclusive end, so they show where
  // following stops.
  f.graph.initial_buffers = {
      {0, 0x60000, {1}}, {0, 0x600FF, {2}}, {0, 0x60100, {3}}, {1, 0x60000, {4}}};
  f.graph.outputs = {binding(0, 0x60010)};
  // Both slices are on logical tile 1, where only 0x61000..0x61040 moved. The first address would
  // match the move on tile 0, so it would change if the tile were ignored.
  f.graph.host_weights = {binding(2, 0x60010), binding(2, 0x61010)};
  f.graph.host_inputs = {binding(0, 0x60100)};
  CHECK(f.relocate() == 2U);
  CHECK(f.address(0) == 0x88000);
  CHECK(f.address(1) == 0x88040);
  CHECK(f.address(3) == 0x70040);
  CHECK(f.address(5) == 0x70000);
  // The same new address as tensor 1 has, without conflict, because tiles have separate memories.
  CHECK(f.address(6) == 0x88000);
  CHECK(f.graph.initial_buffers[0].address == 0x88000);
  CHECK(f.graph.initial_buffers[1].address == 0x880FF);
  CHECK(f.graph.initial_buffers[2].address == 0x60100);  // the old end is outside
  CHECK(f.graph.initial_buffers[3].address == 0x60000);  // another tile
  CHECK(f.graph.outputs[0].slices[0].tile_address == 0x88010);
  CHECK(f.graph.host_weights[0].slices[0].tile_address == 0x60010);
  // A slice names a physical tile; the move it follows is that of its logical tile.
  CHECK(f.graph.host_weights[1].slices[0].tile_address == 0x88010);
  CHECK(f.graph.host_inputs[0].slices[0].tile_address == 0x60100);
}

TEST_CASE("relocation: an alias follows its own source, up to both ends of it") {
  // Tensors 1 and 7 both move out of the same bytes; the aliases of tensor 7 follow it alone.
  Fixture f;
  // Both homes start at 0x60000 and are live together from phase 5, so an address alone cannot
  // tell which one an alias belongs to. Tensor 1 is larger and goes first to 0x88000, tensor 7
  // then goes to 0x88100.
  f.graph.schedule.allocations = {
      home(1, 0, 0x60000, 0x100, 0, 8),
      home(7, 0, 0x60000, 0x80, 5, 8),
      home_alias(8, 7, 0, 0x60040, 0x40, 6, 7),
      home_alias(9, 7, 0, 0x60000, 0x80, 6, 7),
  };
  CHECK(f.relocate() == 2U);
  CHECK(f.address(0) == 0x88000);
  CHECK(f.address(1) == 0x88100);
  // The offset 0x40 is kept from tensor 7's new start. Looking up the address alone could have
  // found tensor 1's move and given 0x88040.
  CHECK(f.address(2) == 0x88140);
  // This alias covers exactly the 0x80 bytes of its source, so equality at both ends still counts
  // as inside.
  CHECK(f.address(3) == 0x88100);
}

TEST_CASE("relocation: a literal follows the first record of its tile that holds it") {
  // A record holds the tensor, the logical tile, the old start, the exclusive old end and the new
  // start. The first two overlap on tile 0 to make their order matter.
  const std::vector<RelocationRecord> records{
      {TensorId{1}, 0, 0x60000, 0x60040, 0x88000},
      {TensorId{9}, 0, 0x60000, 0x60100, 0x90000},
      {TensorId{2}, 1, 0x60000, 0x60100, 0xA0000},
      {TensorId{3}, 2, 0x60000, 0x60100, 0xFFFFFF80},
  };
  struct Case {
    std::uint16_t tile;
    std::uint32_t address;
    std::uint32_t expected;
  };
  // On tile 0, 0x6003F is the last byte of the first record, while 0x60040 falls through to the
  // second and becomes 0x90040. On tile 2, 0x6007F reaches 0xFFFFFFFF, and 0x60080 would need
  // 0x100000000, so it keeps its value. Tile 3 has no record.
  for (const Case c :
       {Case{0, 0x60000, 0x88000}, Case{0, 0x6003F, 0x8803F}, Case{0, 0x60040, 0x90040},
        Case{0, 0x60100, 0x60100}, Case{1, 0x60010, 0xA0010}, Case{3, 0x60010, 0x60010},
        Case{2, 0x60010, 0xFFFFFF90}, Case{2, 0x6007F, 0xFFFFFFFF}, Case{2, 0x60080, 0x60080}}) {
    CAPTURE(c.address);
    std::uint32_t address = c.address;
    relocate_literal_address(c.tile, address, records);
    CHECK(address == c.expected);
  }
}

TEST_CASE("relocation: failures before any edit") {
  Fixture f;
  // Tensor 1 could move, so an unchanged graph shows that the missing entry is found before the
  // first move. Tensors 2 and 3 overlap in phase 5, and the error shows that this check on the
  // reservations also precedes the check of the schedule.
  f.graph.schedule.allocations = {home(1, 0, 0x60000, 0x40, 0, 2),
                                  home(2, 3, 0x90000, 0x40, 0, LIVE_FOREVER),
                                  home(3, 3, 0x90000, 0x40, 5, 6)};
  f.reservations.resize(3);
  const auto before = f.graph;
  CHECK(f.relocate() == fail("measured executable reservations have no entry for tile 3"));
  CHECK(f.graph == before);

  // 65,536 is one more than a 16-bit value can hold. The reservations are still too short for tile
  // 3, so this error is raised ahead of that one.
  f.topology.logical_to_physical.assign(65536, 0);
  CHECK(f.relocate() == fail("out of range integral type conversion attempted"));
  CHECK(f.graph == before);
}

TEST_CASE("relocation: a failed search or range keeps the moves made before it") {
  Fixture f;
  // Tensor 9 spans 0x88000 to 0xE8000, the whole arena, but only in phase 5. Tensor 1 is larger
  // than tensor 7 and has ended by then, so it moves before the search for tensor 7 fails.
  f.graph.schedule.allocations = {
      home(1, 0, 0x60000, 0x100, 0, 2), home(7, 0, 0x60200, 0x40, 5, 6),
      home(9, 0, 0x88000, 0x60000, 5, 6),  // fills the arena while tensor 7 lives
  };
  CHECK(f.relocate() ==
        fail("cannot relocate transient tensor 7 on tile 0 for measured executable placement: "
             "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation"));
  CHECK(f.address(0) == 0x88000);
  CHECK(f.address(1) == 0x60200);

  Fixture top;
  top.reservations[0] = {AddressRange{0xFFFFC000, 0xFFFFFFFF}, {}};
  // 0xFFFFFFF0 + 0x20 passes the end of the 32-bit address space, so no old range can be recorded
  // and the address stays.
  top.graph.schedule.allocations = {home(1, 0, 0xFFFFFFF0, 0x20, 0, 2)};
  CHECK(top.relocate() == fail("allocation relocation range overflow"));
  CHECK(top.address(0) == 0xFFFFFFF0);
}

TEST_CASE("relocation: slices and the edited schedule are checked, with the edits kept") {
  Fixture f;
  f.graph.schedule.allocations = {home(1, 0, 0x70000, 0x100, 0, 2),
                                  home(2, 0, 0x70080, 0x100, 1, 3)};
  // Physical tile 3 is not in the topology. The two homes also overlap in phase 1, and getting the
  // binding error first shows that slices are handled before the schedule is validated.
  f.graph.host_outputs = {binding(3, 0x60000)};
  CHECK(f.relocate() == fail("host binding references a physical tile outside the topology"));
  f.graph.host_outputs.clear();
  // Nothing moves, but the schedule is still validated.
  CHECK(f.relocate() ==
        fail("SRAM allocation failed: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: "
             "0x70080..0x70180 at phases 1..3 and 0x70000..0x70100 at phases 0..2"));

  Fixture partial;
  partial.graph.schedule.allocations = {home(1, 0, 0x60000, 0x100, 0, 4),
                                        home_alias(5, 1, 0, 0x600C0, 0x80, 1, 3)};
  partial.graph.initial_buffers = {{0, 0x60000, {1}}};
  partial.graph.outputs = {binding(0, 0x60004)};
  // The first slice is valid but lies on logical tile 1, where nothing moved. The second names no
  // known tile and stops the pass after the outputs have been edited.
  partial.graph.host_inputs = {binding(2, 0x60008), binding(1, 0x60000)};
  CHECK(partial.relocate() == fail("host binding references a physical tile outside the topology"));
  CHECK(partial.address(0) == 0x88000);
  CHECK(partial.address(1) == 0x600C0);  // only partly inside: stays
  CHECK(partial.graph.initial_buffers[0].address == 0x88000);
  CHECK(partial.graph.outputs[0].slices[0].tile_address == 0x88004);
  CHECK(partial.graph.host_inputs[0].slices[0].tile_address == 0x60008);
  CHECK(partial.graph.host_inputs[1].slices[0].tile_address == 0x60000);

  partial.graph.host_inputs.pop_back();
  // Puts tensor 1 back so that it moves again. With the bad slice gone the pass reaches
  // validation, where the alias, still at 0x600C0, no longer lies inside its source.
  partial.graph.schedule.allocations[0].address = 0x60000;
  CHECK(partial.relocate() ==
        fail("SRAM allocation failed: tensor 5 alias 0x600c0..0x60140@1..3 on tile 0 is not "
             "backed by source tensor 1 (local: 0x88000..0x88100@0..4 Home; global: "
             "tile0:0x88000..0x88100@0..4 Home)"));
  CHECK(partial.address(0) == 0x88000);
}

TEST_CASE("relocation: the per-tile index gives the moves of a pass over the whole schedule") {
  // Many tiles, crowded reservations and long lives, so that searches depend on earlier moves.
  Fixture f;
  f.reservations = {ELEMENT_AT_0x60000, ELEMENT_AT_0x60000, ELEMENT_AT_0x60000, NOTHING};
  std::uint32_t seed = 12345;
  // A fixed seed with unsigned wrap-around gives the same sizes on every run. The low bits of such
  // a generator repeat quickly, so the value is taken from above the lowest eight.
  const auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 8) % bound;
  };
  auto& allocations = f.graph.schedule.allocations;
  for (std::size_t tensor = 0; tensor < 120; ++tensor) {
    const auto tile = static_cast<std::uint16_t>(tensor % 4);
    const std::size_t from = tensor / 8;  // neighbours share phases
    // Starts are 0x80 apart and sizes at most 0x5F, so nothing overlaps at first. The last start
    // is 0x60000 + 119 * 0x80 = 0x63B80, still inside the reserved element.
    allocations.push_back(home(tensor, tile, 0x60000 + static_cast<std::uint32_t>(tensor) * 0x80,
                               0x20 + next(0x40), from, from + 3));
  }
  for (std::size_t tensor = 120; tensor < 160; ++tensor) {
    // Residents above the interleaved limit on every tile, with holes between them.
    const auto tile = static_cast<std::uint16_t>(tensor % 4);
    const auto slot = static_cast<std::uint32_t>(tensor - 120) / 4;
    // Sizes run from 0x40 to 0xFF within steps of 0x100, which leaves holes that some of the moved
    // tensors fit into. The end phase 200 is finite, so these stay because of their address and
    // not their lifetime.
    allocations.push_back(home(tensor, tile, 0x88000 + slot * 0x100, 0x40 + next(0xC0), 0, 200));
  }

  // The defined pass: candidates largest first, each search over the whole list as it stands.
  auto expected = allocations;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].live_until != 200 && expected[i].tile != 3 && expected[i].address < 0x64000) {
      order.push_back(i);
    }
  }
  // Equal sizes fall back to list position. Without that, std::sort could order them either way
  // and the expected addresses would not be fixed.
  std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
    return expected[l].size > expected[r].size || (expected[l].size == expected[r].size && l < r);
  });
  const std::array arena{orvel_compiler::MemoryArena::low(0x88000, 0xE8000)};
  for (const std::size_t i : order) {
    const auto address = orvel_compiler::find_free_region_in_arenas(
        expected, expected[i].tile, expected[i].size, expected[i].live_from, expected[i].live_until,
        arena, 32);
    REQUIRE(address.has_value());
    // Written back at once, so that the next search sees this move along with candidates that
    // still wait at their old addresses.
    expected[i].address = *address;
  }

  const auto moved = f.relocate();
  REQUIRE(moved.has_value());
  CHECK(*moved == order.size());
  CHECK(allocations == expected);
}

TEST_CASE("relocation: the recording form gives the moves in the order they were made") {
  Fixture counted;
  counted.reservations[1] = {AddressRange{0x70000, 0x70001}, {}};
  // Tensor 4 lies outside its tile's reservation and stays.
  counted.graph.schedule.allocations = {
      home(1, 0, 0x60000, 0x40, 0, 3), home(2, 1, 0x70010, 0x100, 0, 3),
      home(3, 0, 0x60100, 0x100, 1, 4), home(4, 1, 0x90000, 0x40, 0, 3)};
  // Copied before either call, so both forms start from the same graph and their results can be
  // compared whole.
  Fixture recorded = counted;
  CHECK(counted.relocate() == 3U);
  const auto records = relocate_transient_allocations_with_records(
      recorded.graph, recorded.topology, recorded.reservations);
  // Tensors 2 and 3 are equally large and keep their list order although they are on different
  // tiles. Tensor 1 comes last and lands above tensor 3, at 0x88100.
  CHECK(records == std::vector<RelocationRecord>{{TensorId{2}, 1, 0x70010, 0x70110, 0x88000},
                                                 {TensorId{3}, 0, 0x60100, 0x60200, 0x88000},
                                                 {TensorId{1}, 0, 0x60000, 0x60040, 0x88100}});
  CHECK(recorded.graph == counted.graph);

  // Failures carry the same message as the counting form and leave the same edits.
  recorded.graph.host_inputs = {binding(3, 0x60000)};
  // Gives the failing call a move to make again: tensor 3 is still at 0x88000, so tensor 1 returns
  // to 0x88100 before the bad slice is met.
  recorded.graph.schedule.allocations[0].address = 0x60000;
  CHECK(relocate_transient_allocations_with_records(recorded.graph, recorded.topology,
                                                    recorded.reservations) ==
        fail("host binding references a physical tile outside the topology"));
  CHECK(recorded.address(0) == 0x88100);
}
