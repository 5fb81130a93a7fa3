// Registered checks of gap packing, tile regions and transient relocation.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_runtime/tile_regions.hpp"
#include "tests/support/printers.hpp"

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::TensorId;
using orvel_support::AddressRange;
using namespace orvel_runtime;

namespace {

// Lays out small hand-made memory maps and checks where the placement functions put objects around
// the ranges already taken. Each check tests general rules first, such as alignment or the absence
// of overlap, and then the exact addresses, so a failure shows whether a rule broke or just the
// chosen place moved. Ranges are half-open. Executable objects reserve whole elements of ELEMENT
// bytes, 0x4000 here, while data objects take no more than their own bytes.
constexpr std::uint32_t ELEMENT = MEMORY_ELEMENT_SIZE;

bool inside_some(std::uint32_t address, std::uint32_t size,
                 const std::vector<AddressRange>& ranges) {
  for (const AddressRange& range : ranges) {
    // The sum is formed in 64 bits so that an address near the top of the 32-bit space cannot wrap
    // to a small number and pass. The object must fit in a single range; two ranges that touch are
    // not joined.
    if (range.start <= address && std::uint64_t{address} + size <= range.end) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST_CASE("tests::executable_objects_are_packed_without_order_induced_fragmentation") {
  const std::vector<AddressRange> gaps{{0x10000, 0x10000 + 2 * ELEMENT},
                                       {0x20000, 0x20000 + ELEMENT}};
  // The small object comes first on purpose. Placed greedily in the first gap, it would leave one
  // free element in each gap and no room for the object of two elements.
  const std::array<std::uint32_t, 2> sizes{ELEMENT, 2 * ELEMENT};
  const auto placed = pack_sized_objects_in_gaps(0, sizes, gaps, ELEMENT, "test executable");
  REQUIRE(placed.has_value());
  REQUIRE(placed->size() == 2);
  const AddressRange small = (*placed)[0];
  const AddressRange large = (*placed)[1];
  CHECK(small.end - small.start == ELEMENT);
  CHECK(large.end - large.start == 2 * ELEMENT);
  CHECK_FALSE(ranges_overlap(small.start, small.end, large.start, large.end));
  // Results keep the order of the sizes, not of the addresses: the small object is entry 0
  // although it lies in the higher gap.
  CHECK(*placed == std::vector<AddressRange>{{0x20000, 0x24000}, {0x10000, 0x18000}});
}

TEST_CASE("tests::executable_objects_reserve_complete_memory_elements") {
  const std::vector<AddressRange> allocations{{0x60080, 0x60100}};
  const std::vector<AddressRange> objects{{0x1000, 0x1080}, {0x2000, 0x2080}};
  const auto packed = pack_executable_objects_for_tile(allocations, 0, 0x58000, objects, {}, {});
  REQUIRE(packed.has_value());
  CHECK(packed->relocations.size() == 2);
  for (const AddressRange& element : packed->elements) {
    CHECK(element.start % ELEMENT == 0);
    CHECK(element.end % ELEMENT == 0);
    CHECK_FALSE(ranges_overlap(element.start, element.end, 0x60080, 0x60100));
  }
  for (const auto& [start, address] : packed->relocations) {
    CHECK(inside_some(address, 1, packed->placed));
  }
  // The objects are 0x80 bytes each and are packed back to back from 0x58000, so their placed
  // ranges merge into one of 0x100 bytes. The element list still covers all of 0x58000 to 0x5C000.
  CHECK(packed->relocations ==
        std::map<std::uint32_t, std::uint32_t>{{0x1000, 0x58000}, {0x2000, 0x58080}});
  CHECK(packed->placed == std::vector<AddressRange>{{0x58000, 0x58100}});
  CHECK(packed->elements == std::vector<AddressRange>{{0x58000, 0x5C000}});
}

TEST_CASE("tests::executable_placement_reserves_complete_memory_elements") {
  const std::uint32_t runtime_end = 0x5A000;
  const std::uint32_t address = align_up(runtime_end, ELEMENT) + ELEMENT;
  REQUIRE(address == 0x60000);
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // Four bytes are enough to block the whole element from 0x60000 to 0x64000. The aligned runtime
  // end is 0x5C000, so just one element is free below it.
  graph.schedule.allocations.push_back(
      Allocation{TensorId{1}, 0, address, 4, 0, 1, AllocationKind{AllocationKind::Home{}}});

  // One byte more than an element rounds up to two, 0x8000 bytes. The single free element at
  // 0x5C000 is too small, which moves the base past the allocation to 0x64000.
  const auto base = executable_region_base(graph, runtime_end, ELEMENT + 1);
  REQUIRE(base.has_value());
  CHECK(*base % ELEMENT == 0);
  CHECK(*base >= align_up(runtime_end, ELEMENT));
  const std::uint32_t required = align_up(ELEMENT + 1, ELEMENT);
  CHECK(required == 0x8000);
  CHECK_FALSE(ranges_overlap(*base, *base + required, align_down(address, ELEMENT),
                             align_up(address + 4, ELEMENT)));
  CHECK(*base == 0x64000);
}

TEST_CASE("tests::static_data_placement_uses_multiple_available_intervals") {
  const std::uint32_t memory_base = TILE_MEMORY_BASE;
  const std::uint32_t memory_end = memory_base + orvel_package::TILE_MEMORY_SIZE;
  const std::vector<AddressRange> allocations{{0x4C008, 0x50000}, {0x59014, 0x5A014}};
  const std::uint32_t runtime_end = 0x59000;

  const auto first = data_region_base_for_tile(allocations, 0, runtime_end, 16, 4, {});
  REQUIRE(first.has_value());
  // The first result has to be passed back as reserved, since the allocations do not contain it
  // and the second search would otherwise start from the same free space.
  const std::vector<AddressRange> reserved{{*first, *first + 16}};
  const auto second = data_region_base_for_tile(allocations, 0, runtime_end, 16, 4, reserved);
  REQUIRE(second.has_value());

  CHECK_FALSE(ranges_overlap(*first, *first + 16, *second, *second + 16));
  // From 0x59000 to the allocation at 0x59014 there are 20 bytes. The first object takes 16, the
  // remaining 4 are too few, and the second object goes to the end of that allocation, 0x5A014.
  CHECK(*second >= 0x59014 + 0x1000);
  for (const std::uint32_t address : {*first, *second}) {
    CHECK(address % 4 == 0);
    CHECK(address >= memory_base);
    CHECK(address + 16 <= memory_end);
    for (const AddressRange& allocation : allocations) {
      CHECK_FALSE(ranges_overlap(address, address + 16, allocation.start, allocation.end));
    }
  }
  CHECK(*first == 0x59000);
  CHECK(*second == 0x5A014);
}

TEST_CASE("tests::static_objects_use_multiple_gaps_when_no_single_gap_is_large_enough") {
  // The two gaps, at 0x90000 and 0x90200, hold 0xA0 bytes each. One object of 0x80 bytes fits in
  // either, but the 0x100 bytes of both together fit in neither, so the objects must be placed
  // separately.
  const std::vector<AddressRange> allocations{
      {0x4C000, 0x90000}, {0x900A0, 0x90200}, {0x902A0, 0xE8000}};
  const std::vector<AddressRange> objects{{0x1000, 0x1080}, {0x2000, 0x2080}};
  const auto packed = pack_data_objects_for_tile(allocations, 0, 0x58000, objects, false, {});
  REQUIRE(packed.has_value());
  CHECK(packed->placed.size() == 2);
  for (const AddressRange& object : objects) {
    REQUIRE(packed->relocations.contains(object.start));
    CHECK(inside_some(packed->relocations.at(object.start), 0x80, packed->placed));
  }
  CHECK(packed->relocations ==
        std::map<std::uint32_t, std::uint32_t>{{0x1000, 0x90000}, {0x2000, 0x90200}});
  CHECK(packed->placed == std::vector<AddressRange>{{0x90000, 0x90080}, {0x90200, 0x90280}});
}

TEST_CASE("tests::measured_executable_relocation_updates_aliases_and_literal_addresses") {
  const auto topology = orvel_exchange::Topology::kx4();
  std::vector<ExecutableReservation> reservations(topology.tile_count());
  // The first reserved range covers 0x60000, where the allocation below lives, and this conflict
  // is what forces the move.
  reservations[0] = {AddressRange{0x5C000, 0x64000}, AddressRange{0x64000, 0x68000}};

  ExecutableGraph graph;
  graph.schedule.tile_count = static_cast<std::uint16_t>(topology.tile_count());
  graph.schedule.allocations = {
      Allocation{TensorId{1}, 0, 0x60000, 0x40, 1, 2, AllocationKind{AllocationKind::Home{}}},
      Allocation{TensorId{2}, 0, 0x60010, 0x10, 1, 2,
                 AllocationKind{AllocationKind::HomeAlias{TensorId{1}}}},
  };
  graph.initial_buffers.push_back(InitialBuffer{0, 0x60004, {1}});
  // Host input slices name physical tiles while allocations and initial buffers use logical ones,
  // so logical tile 0 is translated before the slice is built.
  const std::uint32_t physical_tile = *topology.physical(0);
  graph.host_inputs.push_back(orvel_package::Binding{
      "input", "u32", {1}, {orvel_package::RegionSlice{physical_tile, 0x60008, 0, 4}}});

  const auto moved = relocate_transient_allocations_for_executables(graph, topology, reservations);
  REQUIRE(moved.has_value());
  // The alias moves along with its home allocation and is not counted as a second move.
  CHECK(*moved == 1);
  const std::uint32_t relocated = graph.schedule.allocations[0].address;
  // The graph is edited in place. Everything that pointed into the old range keeps its offset from
  // the new base: 0x10 for the alias, 4 for the initial buffer and 8 for the host slice.
  CHECK(relocated >= orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT);
  CHECK(graph.schedule.allocations[1].address == relocated + 0x10);
  CHECK(graph.initial_buffers[0].address == relocated + 4);
  CHECK(graph.host_inputs[0].slices[0].tile_address == relocated + 8);
  CHECK(relocated == 0x88000);
}
