// Public functions that take a borrowed list also take a braced list, with the same result.

#include <array>
#include <string>
#include <vector>

#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/relocation.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using orvel_support::AddressRange;
namespace blocked_data = orvel_runtime::blocked_data;

// The array behind a braced list lives only until the end of the full expression that holds it, so
// a function must be done with its elements by then and may not keep a view of them.
TEST_CASE("F143 scales, blocks and codes from braced lists") {
  // The largest magnitude 2 needs 2 x 2^6 = 128 <= 240: scale -6.
  CHECK(blocked_data::f143_scale({0.5f, 1.0f, 2.0f}) == -6);
  CHECK(blocked_data::f143_scale({}) == 0);
  // The example block of the file format: scale -1, codes 48 50 d4 7c.
  CHECK(blocked_data::f143_quantize_block({1.0f, 2.0f, -3.0f, 100.0f}) ==
        blocked_data::F143Block{-1, {0x48, 0x50, 0xD4, 0x7C}});
  std::array<std::uint8_t, 2> codes{};
  REQUIRE(blocked_data::f143_encode_block({1.0f, -3.0f}, -1, codes).has_value());
  CHECK(codes == std::array<std::uint8_t, 2>{0x48, 0xD4});
  std::array<float, 2> values{};
  // 1 and -3 have exact codes at this scale, so they come back unchanged; 100 would come back as
  // 96.
  REQUIRE(blocked_data::f143_decode_block({0x48, 0xD4}, -1, values).has_value());
  CHECK(values == std::array<float, 2>{1.0f, -3.0f});
  // One code for two values is refused, and the braced list must lead to the same message as a
  // vector does.
  CHECK(blocked_data::f143_decode_block({0x48}, -1, values).error().message() ==
        blocked_data::f143_decode_block(std::vector<std::uint8_t>{0x48}, -1, values)
            .error()
            .message());
}

TEST_CASE("relocation of a one-tile topology with one braced reservation") {
  const orvel_exchange::Topology topology{{5}};
  const orvel_runtime::ExecutableReservation reservation{AddressRange{0x60000, 0x64000}, {}};
  orvel_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {orvel_test::home(1, 0, 0x60000, 0x40, 1, 2)};
  // Relocation rewrites the graph it is given, so the variant with records needs its own unmoved
  // copy.
  orvel_runtime::ExecutableGraph copy = graph;
  CHECK(orvel_runtime::relocate_transient_allocations_for_executables(graph, topology,
                                                                      {reservation}) == 1U);
  CHECK(graph.schedule.allocations[0].address == 0x88000);
  const auto records =
      orvel_runtime::relocate_transient_allocations_with_records(copy, topology, {reservation});
  REQUIRE(records.has_value());
  // The record holds the tensor, the tile, the old range [0x60000, 0x60040) and the new start.
  CHECK(*records == std::vector<orvel_runtime::RelocationRecord>{
                        {orvel_compiler::TensorId{1}, 0, 0x60000, 0x60040, 0x88000}});
  std::uint32_t address = 0x60010;
  // An address inside a moved range keeps its offset: 0x60010 is 0x10 past the old start, so it
  // becomes 0x88000 + 0x10.
  orvel_runtime::relocate_literal_address(0, address, {records->front()});
  CHECK(address == 0x88010);
}

TEST_CASE("gaps, sizes and arenas as braced lists") {
  const auto totals = orvel_runtime::gap_totals({AddressRange{0, 16}, AddressRange{32, 40}});
  CHECK(totals.free_bytes == 24);
  CHECK(totals.largest_gap == 16);
  const auto placed = orvel_runtime::pack_sized_objects_in_gaps(
      0, {8, 16}, {AddressRange{0x100, 0x120}}, 8, "static data");
  // Results follow the order of the sizes, not of the addresses: the 16-byte object takes the
  // start of the gap, and the 8-byte one, listed first, comes after it.
  CHECK(placed == std::vector<AddressRange>{{0x110, 0x118}, {0x100, 0x110}});
  const std::vector<orvel_compiler::Allocation> allocations{
      orvel_test::home(1, 0, 0x88000, 0x40, 0, 4)};
  // The existing allocation is live from phase 0 to 4, which covers the wanted phases 1 to 2, so
  // the first free address is its end, 0x88000 + 0x40.
  CHECK(orvel_compiler::find_free_region_in_arenas(
            allocations, 0, 64, 1, 2, {orvel_compiler::MemoryArena::low(0x88000, 0xE8000)}, 32) ==
        0x88040U);
  std::vector<AddressRange> occupied;
  CHECK(orvel_compiler::allocate_from_occupied_arenas(
            occupied, 64, {orvel_compiler::MemoryArena::low(0x1000, 0x2000)}, 32) == 0x1000U);
}

TEST_CASE("a region name from a braced list of binding names") {
  // The graph is left empty, so the expected name can only come from the two binding names.
  const orvel_runtime::ExecutableGraph graph;
  CHECK(orvel_runtime::allocation_profile_name(graph, orvel_test::home(3, 0, 0x60000, 0x40, 0, 1),
                                               {"left", "right"}, {}) == "left, right");
}

TEST_CASE("physical tiles in either width find their logical tile") {
  const auto kx4 = orvel_exchange::Topology::kx4();
  CHECK(kx4.logical(1409) == std::optional<std::uint16_t>{46});
  CHECK(kx4.logical(std::uint16_t{1409}) == std::optional<std::uint16_t>{46});
  CHECK_FALSE(kx4.logical(1472).has_value());
  // Cut to 16 bits this number would be 1409 again and wrongly find tile 46, so the wide value has
  // to be tested before it is narrowed.
  CHECK_FALSE(kx4.logical(65536 + 1409).has_value());
  for (std::uint16_t logical = 0; logical < kx4.tile_count(); ++logical) {
    const std::uint32_t physical = *kx4.physical(logical);  // the profile records' width
    REQUIRE(kx4.logical(physical) == std::optional<std::uint16_t>{logical});
  }
  // 65535 is the largest 16-bit number; 65536 would turn into tile 0 if it were simply cut.
  CHECK(orvel_exchange::narrow_physical_tile(65535) == std::optional<std::uint16_t>{65535});
  CHECK_FALSE(orvel_exchange::narrow_physical_tile(65536).has_value());
}
