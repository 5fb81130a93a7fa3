// `orvel memory-profile` on a hand-made graph whose peaks are known: the five fullest tiles it
// prints, a tile picture chosen by logical or physical number, and the tiles it refuses.

#include <string>

#include "orvel_io/json.hpp"
#include "orvel_runtime/graph.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

/// 47 tiles of the kx4 board. Logical tile 1 (physical 2) peaks at 32,768 bytes in phase 0;
/// tiles 45 (physical 1410) and 46 (physical 1409) at 16,384, in phases 2 and 3, the alias
/// inside tile 46's home not counted; tile 0 (physical 0) at 4,096 + 8,192 in phase 1, where its
/// two homes overlap in time; tile 2 (physical 64) at 2,048; tile 3 (physical 66) at 256, the
/// sixth. Of the 638,976 bytes of tile memory those are 5.1%, 2.6%, 1.9% and 0.3%.
fs::path graph_folder(std::string_view name) {
  const fs::path folder = scratch_folder(name);
  orvel_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 47;
  graph.schedule.allocations = {
      home(1, 0, 0x60000, 0x1000, 0, 2),  home(2, 0, 0x61000, 0x2000, 1, 3),
      home(3, 1, 0x60000, 0x8000, 0, 1),  home(4, 45, 0x60000, 0x4000, 2, 4),
      home(5, 46, 0x60000, 0x4000, 3, 4), home_alias(6, 5, 46, 0x60000, 0x100, 3, 4),
      home(7, 2, 0x60000, 0x800, 0, 1),   home(8, 3, 0x60000, 0x100, 0, 1),
  };
  write_file(folder / "graph.json", orvel_io::to_json(graph));
  return folder;
}

}  // namespace

TEST_CASE("orvel memory-profile: the five fullest tiles, by both numbers, ties by physical tile") {
  const fs::path folder = graph_folder("memory-fullest");
  const std::string printed =
      "memory profile: 8 regions on 47 tiles\n"
      "fullest tiles by peak live bytes:\n"
      "  1. tile 1 (physical 2): 32,768 bytes (5.1% of 638,976) at phase 0\n"
      "  2. tile 46 (physical 1409): 16,384 bytes (2.6% of 638,976) at phase 3\n"
      "  3. tile 45 (physical 1410): 16,384 bytes (2.6% of 638,976) at phase 2\n"
      "  4. tile 0 (physical 0): 12,288 bytes (1.9% of 638,976) at phase 1\n"
      "  5. tile 2 (physical 64): 2,048 bytes (0.3% of 638,976) at phase 0\n";
  CHECK(orvel(folder, {"memory-profile", "graph.json"}) == Run{0, printed, ""});

  // One tile's picture, chosen either way, headed by both numbers and the tile's place.
  CHECK(orvel(folder, {"memory-profile", "graph.json", "--tile", "46", "--svg", "logical.svg"}) ==
        Run{0, printed, ""});
  CHECK(orvel(folder, {"memory-profile", "graph.json", "--tile", "p1409", "--svg",
                       "physical.svg"}) == Run{0, printed, ""});
  const std::string svg = read_file(folder / "physical.svg");
  CHECK(svg == read_file(folder / "logical.svg"));
  CHECK(svg.find(">Tile 46 (physical 1409, row 22, column 1): ") != std::string::npos);

  write_file(folder / "kept.svg", "kept");
  const std::string forms = "give a logical tile number, or p and a physical one (p1274)\n";
  const std::pair<std::string, Run> refused[] = {
      {"1472", Run{2, "", "--tile: there is no tile 1472 on the board of 1,472 tiles\n"}},
      {"p1472", Run{2, "", "--tile: there is no physical tile 1472 on the board of 1,472 tiles\n"}},
      {"p-1", Run{2, "", "--tile: p-1 is not a tile: " + forms}},
      {"", Run{2, "", "--tile:  is not a tile: " + forms}},
      {"0x10", Run{2, "", "--tile: 0x10 is not a tile: " + forms}},
      // On the board, not in the profile: the library's verdict.
      {"47", Run{1, "", "logical tile 47 is not in the memory profile (47 tiles)\n"}},
      {"p1471", Run{1, "", "logical tile 1427 is not in the memory profile (47 tiles)\n"}},
  };
  for (const auto& [tile, run] : refused) {
    CAPTURE(tile);
    CHECK(orvel(folder, {"memory-profile", "graph.json", "--tile", tile, "--svg", "kept.svg"}) ==
          run);
    CHECK(read_file(folder / "kept.svg") == "kept");
  }
}

TEST_CASE("orvel memory-profile: a profile of fewer than five tiles lists them all") {
  const fs::path folder = scratch_folder("memory-few");
  orvel_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.schedule.allocations = {home(1, 1, 0x60000, 0x9C000, 0, 1)};
  write_file(folder / "graph.json", orvel_io::to_json(graph));
  // 638,976 bytes of 638,976: the whole tile.
  CHECK(orvel(folder, {"memory-profile", "graph.json"}) ==
        Run{0,
            "memory profile: 1 regions on 2 tiles\n"
            "fullest tiles by peak live bytes:\n"
            "  1. tile 1 (physical 2): 638,976 bytes (100.0% of 638,976) at phase 0\n"
            "  2. tile 0 (physical 0): 0 bytes (0.0% of 638,976) at phase 0\n",
            ""});
}
