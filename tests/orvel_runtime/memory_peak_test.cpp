// The regions live at a phase, largest first, and the phases a tile spans.

#include "orvel_runtime/memory_peak.hpp"

#include <cstddef>
#include <limits>
#include <vector>

#include "tests/support/printers.hpp"

namespace orvel_runtime {
// The runner prints a peak as its two fields (the same printer as in the pictures' tests).
inline std::ostream& operator<<(std::ostream& out, const PeakUse& peak) {
  return out << "PeakUse { bytes: " << peak.bytes << ", phase: " << peak.phase << " }";
}
}  // namespace orvel_runtime

namespace {

using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;

constexpr std::size_t FOREVER = std::numeric_limits<std::size_t>::max();

MemoryRegion region(std::uint32_t size, const char* category, std::size_t from,
                    std::size_t until) {
  return {0x60000, size, category, "r", std::nullopt, from, until};
}

}  // namespace

TEST_CASE("the regions live at a phase, largest first, ties in the profile's order") {
  const TileMemory tile{0,
                        0,
                        {region(0x100, "home", 0, 4), region(0x40, "home_alias", 1, 3),
                         region(0x800, "exchange_staging", 2, 3), region(0x100, "home", 3, FOREVER),
                         region(0x4000, "home", 0, FOREVER), region(0x200, "home", 3, 3)}};
  struct Case {
    std::size_t phase;
    std::vector<std::size_t> live;
  };
  const Case cases[] = {
      {0, {4, 0}},
      {1, {4, 0, 1}},
      {2, {4, 2, 0, 1}},
      // Regions 0 and 3 are equally large: the earlier one first. Region 5 is never live.
      {3, {4, 0, 3}},
      {4, {4, 3}},
      {FOREVER - 1, {4, 3}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.phase);
    CHECK(orvel_runtime::regions_live_at(tile, c.phase) == c.live);
  }
  CHECK(orvel_runtime::peak_use(tile) == orvel_runtime::PeakUse{0x4900, 2});
}

TEST_CASE("a tile spans the phases its regions start and end at") {
  struct Case {
    const char* name;
    std::vector<MemoryRegion> regions;
    std::size_t phases;
  };
  const Case cases[] = {
      {"no regions", {}, 1},
      {"an end beyond every start", {region(1, "home", 0, 7)}, 7},
      {"a start after every end", {region(1, "home", 0, 2), region(1, "home", 9, FOREVER)}, 10},
      {"a start at the largest phase", {region(1, "home", FOREVER, FOREVER)}, FOREVER},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CHECK(orvel_runtime::phase_count(TileMemory{0, 0, c.regions}) == c.phases);
  }
}
