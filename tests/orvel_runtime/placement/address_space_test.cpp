/*
 * Checks the computation of free memory from bounds and a list of reservations. Reserving only
 * collects ranges; the query then widens them to the granularity, merges and clips them, and
 * returns what lies between. The query is made on a temporary or a moved space, so each space
 * answers once and must not be used afterwards.
 */
#include "orvel_runtime/placement/address_space.hpp"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "tests/support/printers.hpp"

using orvel_runtime::placement::AddressSpace;
using orvel_support::AddressRange;
using Regions = std::vector<AddressRange>;

TEST_CASE("address space: free regions without reservations follow the bounds") {
  // The start is rounded up to the granularity, from 0x1010 to 0x1100, so that a region begins on
  // a granule.
  CHECK(AddressSpace({0x1010, 0x3000}).free_regions(0x100) == Regions{{0x1100, 0x3000}});
  // The end of the bounds is never rounded.
  CHECK(AddressSpace({0x0, 0x1010}).free_regions(0x100) == Regions{{0x0, 0x1010}});
  CHECK(AddressSpace({0x1010, 0x1080}).free_regions(0x100).empty());
  AddressSpace inverted({0x2000, 0x1000});
  inverted.reserve({0x1800, 0x1900});
  CHECK(std::move(inverted).free_regions(1).empty());
  CHECK(AddressSpace({0x2000, 0x2000}).free_regions(1).empty());
}

TEST_CASE("address space: reservations are widened, merged and clipped") {
  AddressSpace unwidened({0x4C000, 0xE8000});
  // Granularity 1 widens nothing, so the free region starts right at the odd-looking end 0x4C018.
  unwidened.reserve({0x4C000, 0x4C018});
  CHECK(std::move(unwidened).free_regions(1) == Regions{{0x4C018, 0xE8000}});

  AddressSpace space({0x1000, 0x4000});
  space.reserve({0x3000, 0x3001});  // widened to [0x3000, 0x3100)
  space.reserve({0x1000, 0x1000});  // empty: ignored
  space.reserve({0x2800, 0x2000});  // inverted: ignored
  space.reserve({0x3100, 0x3200});  // touches the first: merged
  space.reserve({0x4000, 0x9000});  // beyond the bounds: no effect
  space.reserve({0x0, 0x1080});     // before the bounds: pushes the cursor to 0x1100
  // Empty and inverted ranges are dropped when reserved, but the one beyond the bounds is stored
  // and only loses its effect in the query.
  CHECK(space.reserved.size() == 4);
  CHECK(std::move(space).free_regions(0x100) == Regions{{0x1100, 0x3000}, {0x3200, 0x4000}});
}

TEST_CASE("address space: reserve_all takes arrays, lists, spans and their concatenation") {
  const std::vector<AddressRange> list{{0x1000, 0x1100}};
  const std::array<AddressRange, 1> array{AddressRange{0x1200, 0x1300}};
  const std::vector<AddressRange> borrowed{{0x1400, 0x1500}, {0x1500, 0x1400}};
  AddressSpace space({0x1000, 0x1800});
  space.reserve_all(std::array{AddressRange{0x1700, 0x1800}});
  // Entries are appended in argument order without sorting, and the inverted one in the last list
  // is dropped.
  space.reserve_all(list, std::span<const AddressRange>(array), borrowed);
  CHECK(space.reserved ==
        Regions{{0x1700, 0x1800}, {0x1000, 0x1100}, {0x1200, 0x1300}, {0x1400, 0x1500}});
  CHECK(std::move(space).free_regions(0x100) ==
        Regions{{0x1100, 0x1200}, {0x1300, 0x1400}, {0x1500, 0x1700}});
}

TEST_CASE("address space: a granularity that is not a power of two breaks the contract") {
  for (const std::uint32_t granularity : {0U, 3U, 0x300U}) {
    CAPTURE(granularity);
    AddressSpace space({0x1000, 0x2000});
    // Stays empty if nothing is thrown, so a missing assertion fails the check too.
    std::string what;
    try {
      (void)std::move(space).free_regions(granularity);
    } catch (const orvel_runtime::InternalError& error) {
      what = error.what();
    }
    CHECK(what == "assertion failed: granularity.is_power_of_two()");
  }
}

TEST_CASE("placement::align_up saturates instead of wrapping") {
  using orvel_runtime::placement::align_up;
  // The next multiple would be 2^32, so the result is the highest multiple that fits, which here
  // is below the input.
  CHECK(align_up(0xFFFFFFF0, 0x100) == 0xFFFFFF00);
  CHECK(align_up(0xFFFFFFFF, 1) == 0xFFFFFFFF);
  CHECK(align_up(0x1101, 0x100) == 0x1200);
  CHECK(align_up(0x1200, 0x100) == 0x1200);
  // A reservation at the very top of the range still blocks up to the end of the bounds.
  AddressSpace top({0xFFFF0000, 0xFFFFFFFF});
  // Rounding this end up saturates at 0xFFFFF000, the reservation's own start. Taken literally it
  // would be empty and the top granule would be offered as free.
  top.reserve({0xFFFFF000, 0xFFFFFFFF});
  CHECK(std::move(top).free_regions(0x1000) == Regions{{0xFFFF0000, 0xFFFFF000}});
  // Bounds starting in the last granule hold no whole granule start.
  CHECK(AddressSpace({0xFFFFFFF1, 0xFFFFFFFF}).free_regions(0x100).empty());
}
