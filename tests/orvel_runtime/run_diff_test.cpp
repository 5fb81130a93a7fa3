// Two runs compared: peaks per logical tile, regions that changed, cycles per operation.

#include "orvel_runtime/run_diff.hpp"

#include <limits>
#include <string>
#include <vector>

#include "tests/orvel_runtime/run_diff_printers.hpp"

namespace {

using orvel_package::CycleSample;
using orvel_package::ProfileReport;
using orvel_package::ProfileStepKind;
using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::MemoryRegion;
using orvel_runtime::OperationChange;
using orvel_runtime::RegionChange;
using orvel_runtime::RegionChangeKind;
using orvel_runtime::TilePeakChange;

MemoryRegion region(std::uint32_t address, std::uint32_t size, const char* category,
                    const char* name, std::optional<std::size_t> tensor, std::size_t from,
                    std::size_t until) {
  // Filled by position, so the arguments must keep the field order of MemoryRegion; address and
  // size have the same type here, and swapping them would still compile.
  return {address, size, category, name, tensor, from, until};
}

/// Tile 0 holds A (tensor 1), B (tensor 2) and a staging buffer without a tensor; tile 1 holds D
/// (tensor 3).
MemoryProfile base_profile() {
  // The second number is the memory size that the diff reports. Each tile then gives its logical
  // number, its physical number and its regions. At phase 2 all three regions of tile 0 are live,
  // which makes its peak 0x100 + 0x200 + 0x80 = 0x380.
  return {0x4C000,
          0x9C000,
          {{0,
            0,
            {region(0x60000, 0x100, "home", "A", 1, 0, 4), region(0x61000, 0x200, "home", "B", 2, 1, 3),
             region(0x62000, 0x80, "exchange_staging", "stage", std::nullopt, 2, 3)}},
           {1, 5, {region(0x60000, 0x100, "home", "D", 3, 0, 2)}}}};
}

/// The new run lists tile 1 first: D grew and E appeared there; on tile 0, A moved (and was
/// renamed, as a region that comes to overlap a binding is), B shrank and the staging buffer
/// vanished.
MemoryProfile new_profile() {
  // The reversed tile order means that pairing tiles by list position would compare the wrong
  // ones; they must be matched by logical number. A keeps tensor 1 under its new name, so it still
  // pairs with the old A. On tile 1, D and E are both live at phase 0: 0x180 + 0x40 = 0x1C0.
  return {0x4C000,
          0x9C000,
          {{1,
            5,
            {region(0x60000, 0x180, "home", "D", 3, 0, 2),
             region(0x61000, 0x40, "home", "E", 4, 0, 1)}},
           {0,
            0,
            {region(0x70000, 0x100, "home", "A, input_ids", 1, 0, 4),
             region(0x61000, 0x100, "home", "B", 2, 1, 3)}}}};
}

CycleSample sample(const char* operation, ProfileStepKind kind, std::uint32_t start,
                   std::uint32_t end) {
  // Start and end are raw 32-bit counter values, so an end below its start stands for a counter
  // that wrapped. Step fields not set here keep their defaults.
  CycleSample s;
  s.step.operation = operation;
  s.step.kind = kind;
  s.start_cycle = start;
  s.end_cycle = end;
  return s;
}

}  // namespace

TEST_CASE("two memory profiles compared tile by tile, largest changes first") {
  // Order goes by the size of the change, whatever its direction: tile 0 falls by 0x180 and so
  // comes before tile 1, which rises by 0xC0.
  const auto diff = orvel_runtime::diff_memory_profiles(base_profile(), new_profile());
  REQUIRE(diff.has_value());
  CHECK(diff->memory_size == 0x9C000);
  // Tile 0: 0x380 at phase 2 before, 0x200 at phase 1 after; tile 1: 0x100, then 0x1C0.
  CHECK(diff->tiles == std::vector<TilePeakChange>{{0, 0, 0x380, 0x200, 2, 1},
                                                   {1, 5, 0x100, 0x1C0, 0, 0}});
  // B by 0x100; then the staging buffer and D by 0x80 each, tile 0 first; then E.
  CHECK(diff->regions ==
        std::vector<RegionChange>{{0, 2, "B", RegionChangeKind::Shrank, 0x200, 0x100},
                                  {0, std::nullopt, "stage", RegionChangeKind::Vanished, 0x80, 0},
                                  {1, 3, "D", RegionChangeKind::Grew, 0x100, 0x180},
                                  {1, 4, "E", RegionChangeKind::Appeared, 0, 0x40}});
  // Only A counts: it went from 0x60000 to 0x70000 at the same size. Neither the move nor the new
  // name puts it among the changed regions.
  CHECK(diff->moved_regions == 1);
  // A memory comparison leaves the operation list and the elapsed cycles empty.
  CHECK(diff->operations.empty());
  CHECK(diff->base_elapsed_cycles == std::nullopt);
}

TEST_CASE("a tensor's regions are matched in the order of their live ranges") {
  // Paired by live range, 0x10 meets 0x10 and 0x20 meets 0x30, which is one change. Paired by
  // address, 0x10 would meet 0x30 and 0x20 would meet 0x10, which would be two.
  MemoryProfile base{0, 0x1000, {{0, 0, {region(0x100, 0x10, "home", "T", 7, 0, 2),
                                          region(0x200, 0x20, "home", "T", 7, 4, 6)}}}};
  // The later region now lies below the earlier one: it comes first by address.
  MemoryProfile next{0, 0x1000, {{0, 0, {region(0x50, 0x30, "home", "T", 7, 4, 6),
                                          region(0x300, 0x10, "home", "T", 7, 0, 2)}}}};
  const auto diff = orvel_runtime::diff_memory_profiles(base, next);
  REQUIRE(diff.has_value());
  CHECK(diff->regions == std::vector<RegionChange>{{0, 7, "T", RegionChangeKind::Grew, 0x20, 0x30}});
  // Both regions have new addresses, but the one that grew is listed as a change and not counted
  // as moved. Only the region that went from 0x100 to 0x300 at size 0x10 counts.
  CHECK(diff->moved_regions == 1);
  // Three regions of a name without a tensor against one: two vanished.
  MemoryProfile three{0, 0x1000, {{0, 0, {region(0x100, 0x10, "x", "s", std::nullopt, 0, 1),
                                           region(0x200, 0x10, "x", "s", std::nullopt, 1, 2),
                                           region(0x300, 0x10, "x", "s", std::nullopt, 2, 3)}}}};
  MemoryProfile one{0, 0x1000, {{0, 0, {region(0x100, 0x10, "x", "s", std::nullopt, 0, 1)}}}};
  const auto fewer = orvel_runtime::diff_memory_profiles(three, one);
  REQUIRE(fewer.has_value());
  CHECK(fewer->regions.size() == 2);
  CHECK(fewer->regions[0].change == RegionChangeKind::Vanished);
  // With the runs swapped, the two unpaired regions appear instead of vanishing.
  const auto more = orvel_runtime::diff_memory_profiles(one, three);
  REQUIRE(more.has_value());
  CHECK(more->regions.size() == 2);
  CHECK(more->regions[1].change == RegionChangeKind::Appeared);
}

TEST_CASE("boards that differ are refused") {
  MemoryProfile smaller = base_profile();
  smaller.tiles.pop_back();
  const auto sizes = orvel_runtime::diff_memory_profiles(base_profile(), smaller);
  REQUIRE_FALSE(sizes.has_value());
  CHECK(sizes.error().message() ==
        "the boards differ in size: 2 tiles in the base run, 1 in the new one");
  MemoryProfile renumbered = new_profile();
  // The new run lists logical tile 1 first, so this renames tile 1 to 2. Both runs still have two
  // tiles, so the size check passes and the missing tile is what gets reported.
  renumbered.tiles[0].logical_tile = 2;
  const auto missing = orvel_runtime::diff_memory_profiles(base_profile(), renumbered);
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error().message() == "logical tile 1 is in the base run but not in the new one");
  // Swapping the runs changes the tile named: the message speaks of a tile of the base run, now 2.
  const auto extra = orvel_runtime::diff_memory_profiles(renumbered, base_profile());
  REQUIRE_FALSE(extra.has_value());
  CHECK(extra.error().message() == "logical tile 2 is in the base run but not in the new one");
  // The tiles have no samples; their number alone is enough for the refusal.
  ProfileReport two{1, {{0, {}}, {1, {}}}};
  ProfileReport one{1, {{0, {}}}};
  const auto reports = orvel_runtime::diff_profile_reports(two, one);
  REQUIRE_FALSE(reports.has_value());
  CHECK(reports.error().message() ==
        "the boards differ in size: 2 tiles in the base run, 1 in the new one");
}

TEST_CASE("two profile reports compared by operation and elapsed time") {
  const ProfileReport base{
      1000,
      {{0,
        {sample("a", ProfileStepKind::Compute, 100, 110), sample("b", ProfileStepKind::Exchange, 110, 130)}},
       {1, {sample("a", ProfileStepKind::Compute, 90, 200)}}}};
  const ProfileReport next{
      1000,
      {{0,
        {sample("a", ProfileStepKind::Compute, 100, 115), sample("c", ProfileStepKind::Compute, 115, 120)}},
       {1, {sample("a", ProfileStepKind::Compute, 95, 300), sample("b", ProfileStepKind::Exchange, 300, 320)}}}};
  // Cycles are summed per operation over all tiles, so b counts as unchanged although it ran on
  // tile 0 before and on tile 1 after. It is still listed, last, after the changes of 100 and 5.
  const auto diff = orvel_runtime::diff_profile_reports(base, next);
  REQUIRE(diff.has_value());
  // a: 10 + 110 = 120 before, 15 + 205 = 220 after; b: 20 both; c: 0, then 5.
  CHECK(diff->operations ==
        std::vector<OperationChange>{{ProfileStepKind::Compute, "a", 120, 220},
                                     {ProfileStepKind::Compute, "c", 0, 5},
                                     {ProfileStepKind::Exchange, "b", 20, 20}});
  // Elapsed time runs from the earliest start to the latest end on any tile and is not a sum of
  // samples. Here tile 1 gives both ends, 90 and 200.
  CHECK(diff->base_elapsed_cycles == 200 - 90);
  CHECK(diff->new_elapsed_cycles == 320 - 95);
  CHECK(diff->tiles.empty());
}

TEST_CASE("elapsed cycles unwrap each tile's counter") {
  struct Case {
    const char* name;
    ProfileReport report;
    std::uint64_t elapsed;
  };
  // The last value before the counter wraps to 0. A sample from top - 15 to 16 takes 16 cycles to
  // reach 0 and 16 more after it, 32 in all. From top - 1 to 9 in the next round it is 2 + 9 = 11,
  // where the end comes from an idle sample, so idle time counts too.
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {"no samples", {1, {{0, {}}}}, 0},
      {"one sample across the wrap", {1, {{0, {sample("a", ProfileStepKind::Compute, top - 15, 16)}}}}, 32},
      {"a wrap between samples",
       {1, {{0, {sample("a", ProfileStepKind::Compute, top - 1, top), sample("b", ProfileStepKind::Idle, 4, 9)}}}},
       11},
      {"the earliest start and the latest end of different tiles",
       {1, {{0, {sample("a", ProfileStepKind::Compute, 50, 60)}}, {1, {sample("a", ProfileStepKind::Compute, 40, 55)}}}},
       20},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CHECK(orvel_runtime::elapsed_cycles(c.report) == c.elapsed);
  }
}
