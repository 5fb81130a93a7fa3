// Two runs compared, as a terminal table, and the gate on growth.

#include "orvel_views/diff.hpp"

#include <string>
#include <vector>

#include "tests/orvel_runtime/run_diff_printers.hpp"

namespace {

using orvel_package::ProfileStepKind;
using orvel_runtime::RegionChangeKind;
using orvel_runtime::RunDiff;

// The first tile doubles its peak and the second loses 250 bytes, while the third stays at 64
// bytes, so it is counted as unchanged but gets no row.
RunDiff memory_diff() {
  RunDiff diff;
  diff.memory_size = 0x9C000;
  diff.tiles = {{451, 275, 4096, 8192, 3, 4}, {7, 8, 1000, 750, 0, 0}, {3, 3, 64, 64, 1, 1}};
  // The vanished region has no tensor, which the table prints as a dash. Its new size of 0 gives a
  // change of -250 bytes.
  diff.regions = {{451, 175, "input <1>", RegionChangeKind::Grew, 4096, 8192},
                  {7, std::nullopt, "stage", RegionChangeKind::Vanished, 250, 0}};
  diff.moved_regions = 2;
  return diff;
}

}  // namespace

TEST_CASE("the memory comparison as a table, changed rows only") {
  // No operations or elapsed cycles are set here, and the expected text has no cycle section.
  // Percentages are relative to the base peak: (750 - 1,000) / 1,000 is -25.0%.
  CHECK(orvel_views::diff_table(memory_diff()) ==
        "Peak bytes of 3 tiles: 2 changed, 1 unchanged\n"
        "\n"
        "tile  physical  base peak  new peak  change  change %\n"
        "----  --------  ---------  --------  ------  --------\n"
        " 451       275      4,096     8,192  +4,096   +100.0%\n"
        "   7         8      1,000       750    -250    -25.0%\n"
        "\n"
        "Regions: 1 grew, 0 shrank, 0 appeared, 1 vanished; 2 of one size moved to another "
        "address\n"
        "\n"
        "change    region     tile  tensor  base size  new size   bytes\n"
        "--------  ---------  ----  ------  ---------  --------  ------\n"
        "grew      input <1>   451     175      4,096     8,192  +4,096\n"
        "vanished  stage         7       -        250         0    -250\n");
  // One row a table: the rest counted.
  const std::string cut = orvel_views::diff_table(memory_diff(), 1);
  // The limit drops the row of tile 7 and replaces it with a count, directly below the last row
  // kept.
  CHECK(cut.find(" 451       275      4,096     8,192  +4,096   +100.0%\n... and 1 more\n") !=
        std::string::npos);
  CHECK(cut.find("   7         8") == std::string::npos);
}

TEST_CASE("the profile comparison as a table") {
  RunDiff diff;
  // Operation b takes 20 cycles in both runs, so it appears in the counts alone. Operation c
  // starts from 0, where a percentage would divide by zero, so its last column reads "new".
  diff.operations = {{ProfileStepKind::Compute, "a", 120, 220},
                     {ProfileStepKind::Exchange, "b", 20, 20},
                     {ProfileStepKind::Compute, "c", 0, 5}};
  diff.base_elapsed_cycles = 1000;
  diff.new_elapsed_cycles = 900;
  // With no tiles or regions set, the text starts at the elapsed cycles. The change of a is 100 /
  // 120, or +83.3%.
  CHECK(orvel_views::diff_table(diff) ==
        "Elapsed cycles: 1,000 in the base run, 900 in the new one (-100, -10.0%)\n"
        "\n"
        "Cycles of 3 operations: 2 changed, 1 unchanged\n"
        "\n"
        "kind     operation  base cycles  new cycles  change  change %\n"
        "-------  ---------  -----------  ----------  ------  --------\n"
        "Compute  a                  120         220    +100    +83.3%\n"
        "Compute  c                    0           5      +5       new\n");
}

TEST_CASE("growth above a percentage: strictly above, from 0 always") {
  RunDiff diff;
  // +50% exactly, +50.1%, from 0, and a shrinking tile.
  diff.tiles = {{0, 0, 1000, 1500, 0, 0}, {1, 64, 1000, 1501, 0, 0}, {2, 2, 0, 64, 0, 0},
                {3, 3, 1000, 10, 0, 0}};
  // 200 to 300 is also exactly +50%, so the elapsed cycles meet the same boundary as tile 0.
  diff.base_elapsed_cycles = 200;
  diff.new_elapsed_cycles = 300;
  // At a limit of 50, tile 0 and the elapsed cycles sit on the limit and are left out. Growth from
  // 0 has no percentage, so its message gives the sizes alone.
  CHECK(orvel_views::growth_above(diff, 50) ==
        std::vector<std::string>{"tile 1 (physical 64): peak grew by 50.1%, from 1,000 to 1,501 bytes",
                                 "tile 2 (physical 2): peak grew from 0 to 64 bytes"});
  // Just below the boundary both exact 50% cases are reported too, with the tiles in their order
  // in the diff and the elapsed cycles last.
  CHECK(orvel_views::growth_above(diff, 49.9) ==
        std::vector<std::string>{"tile 0 (physical 0): peak grew by 50.0%, from 1,000 to 1,500 bytes",
                                 "tile 1 (physical 64): peak grew by 50.1%, from 1,000 to 1,501 bytes",
                                 "tile 2 (physical 2): peak grew from 0 to 64 bytes",
                                 "elapsed cycles grew by 50.0%, from 200 to 300"});
  // Tile 2, which grew from 0, is the one left at so high a limit.
  CHECK(orvel_views::growth_above(diff, 1000).size() == 1);
  CHECK(orvel_views::growth_above(RunDiff{}, 0).empty());
}
