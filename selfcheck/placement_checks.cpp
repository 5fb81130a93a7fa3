// Registered checks of the address-space reservations.
#include <array>
#include <vector>

#include "orvel_runtime/placement/address_space.hpp"
#include "tests/support/printers.hpp"

using orvel_runtime::placement::AddressSpace;
using orvel_support::AddressRange;

// Reserves ranges that overlap each other or stick out of the space, and checks which whole
// 256-byte blocks stay free.
TEST_CASE("placement::tests::reservations_are_clipped_merged_and_granularity_aligned") {
  AddressSpace space(AddressRange{0x1000, 0x2000});
  space.reserve_all(std::array{AddressRange{0x800, 0x1101}, AddressRange{0x11F0, 0x1300},
                               AddressRange{0x1200, 0x1401}, AddressRange{0x1F80, 0x2800}});
  const auto regions = std::move(space).free_regions(256);
  // The gap from 0x1101 to 0x11F0 contains no aligned block and vanishes; 0x1401 to 0x1F80 shrinks
  // to 0x1500 to 0x1F00.
  CHECK(regions == std::vector{AddressRange{0x1500, 0x1F00}});
}
