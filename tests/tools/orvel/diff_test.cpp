// `orvel diff`, run for real on two samples: its table, its document, its gate and its refusals.
// Peaks are recomputed here phase by phase, apart from the library's sweep.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"
#include "tests/orvel_runtime/run_diff_printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::TileMemory;

/// The largest sum of the sizes of non-alias regions live at one phase, by trying every phase at
/// which a region starts.
std::uint64_t brute_peak(const TileMemory& tile) {
  // The live total can rise only where a region starts, so trying those phases finds the maximum.
  // With 10 bytes live in 0..2 and 5 bytes in 1..3, phase 0 gives 10 and phase 1 gives 15. A tile
  // without regions gives 0.
  std::uint64_t most = 0;
  for (const auto& start : tile.regions) {
    std::uint64_t live = 0;
    for (const auto& region : tile.regions) {
      // Lifetimes are half open: a region whose live_until equals the phase tried is already gone,
      // so one that ends where another starts does not add to it.
      if (region.category != "home_alias" && region.live_from <= start.live_from &&
          start.live_from < region.live_until) {
        live += region.size;
      }
    }
    most = std::max(most, live);
  }
  return most;
}

template <typename T>
T read_document(const fs::path& path) {
  // Not const, so that the document can be moved out below. The REQUIRE in between ends the test
  // on a failed read, so the value is never taken from an error.
  auto value = orvel_io::read_json_file<T>(path);
  REQUIRE_MESSAGE(value.has_value(), path << ": " << value.error().message());
  return std::move(*value);
}

/// Two 6-tile samples of different seeds and a 4-tile one, each with its memory profile and
/// profile report.
struct Samples {
  fs::path folder;
  /// In a folder of its own for each test case, which ctest runs in parallel.
  explicit Samples(std::string_view name) : folder(scratch_folder(name)) {
    for (const auto& [name, tiles, seed] :
         {std::tuple{"a", "6", "1"}, std::tuple{"b", "6", "2"}, std::tuple{"small", "4", "1"}}) {
      // The order matters: the sample leaves graph.json, layout.json and result.bin in its folder,
      // and the next two commands read them there. "a" and "small" share a seed and differ in tile
      // count.
      REQUIRE(orvel(folder, {"sample", name, "--tiles", tiles, "--seed", seed}).status == 0);
      REQUIRE(orvel(folder / name, {"memory-profile", "graph.json", "-o", "profile.json"}).status == 0);
      REQUIRE(orvel(folder / name, {"decode", "layout.json", "result.bin", "--clock-hz", "1000",
                                    "-o", "report.json"})
                  .status == 0);
    }
  }
  Run run(const std::vector<std::string>& args) const { return orvel(folder, args); }
};

}  // namespace

TEST_CASE("orvel diff: two graphs through their memory profiles, tile by tile") {
  const Samples samples("diff-graphs");
  const Run run = samples.run({"diff", "a/graph.json", "b/graph.json", "-o", "diff.json"});
  // Must hold before diff.json is read below.
  REQUIRE(run.status == 0);
  CHECK(run.err.empty());
  CHECK(run.out.starts_with("Peak bytes of 6 tiles: "));
  const auto base = read_document<MemoryProfile>(samples.folder / "a/profile.json");
  const auto next = read_document<MemoryProfile>(samples.folder / "b/profile.json");
  const auto diff = read_document<orvel_runtime::RunDiff>(samples.folder / "diff.json");
  REQUIRE(diff.tiles.size() == 6);
  // The largest value, so the first tile passes the ordering check whatever its change.
  std::uint64_t previous = UINT64_MAX;
  for (const auto& tile : diff.tiles) {
    CAPTURE(tile.logical_tile);
    // The tiles come ordered by change, so the profiles are indexed by logical number, not by
    // position in the diff.
    CHECK(tile.base_bytes == brute_peak(base.tiles.at(tile.logical_tile)));
    CHECK(tile.new_bytes == brute_peak(next.tiles.at(tile.logical_tile)));
    CHECK(tile.physical_tile == next.tiles.at(tile.logical_tile).physical_tile);
    // The sizes are unsigned, so the smaller is subtracted from the larger; a plain difference
    // would wrap for a tile that shrank. Equal changes may follow one another.
    const std::uint64_t change = tile.new_bytes > tile.base_bytes ? tile.new_bytes - tile.base_bytes
                                                                  : tile.base_bytes - tile.new_bytes;
    CHECK(change <= previous);
    previous = change;
  }
  // One row per changed tile, under the heading and its rule.
  const auto changed = static_cast<std::size_t>(std::count_if(
      diff.tiles.begin(), diff.tiles.end(), [](const auto& t) { return t.base_bytes != t.new_bytes; }));
  // Without a changed tile there would be no rows to count below.
  REQUIRE(changed > 0);
  const std::size_t table = run.out.find("----  --------");
  const std::size_t end = run.out.find("\n\n", table);
  // The count starts at the rule and stops before the blank line, so it includes the rule's line
  // break and leaves out the last row's. Three rows give 1 + 2 = 3.
  CHECK(static_cast<std::size_t>(std::count(run.out.begin() + static_cast<std::ptrdiff_t>(table),
                                            run.out.begin() + static_cast<std::ptrdiff_t>(end), '\n')) ==
        changed);
  // The same comparison from the memory profiles themselves.
  const Run profiles = samples.run({"diff", "a/profile.json", "b/profile.json", "-o", "again.json"});
  CHECK(profiles.status == 0);
  CHECK(profiles.out == run.out);
  CHECK(read_file(samples.folder / "again.json") == read_file(samples.folder / "diff.json"));
  // A run against itself changes nothing.
  const Run same = samples.run({"diff", "a/graph.json", "a/profile.json", "--fail-above", "0"});
  // This compares a graph with the profile made from it, so the two kinds of input can be mixed. A
  // limit of 0 passes because no peak grew.
  CHECK(same == Run{0,
                    "Peak bytes of 6 tiles: 0 changed, 6 unchanged\n\nRegions: 0 grew, 0 shrank, 0 "
                    "appeared, 0 vanished; 0 of one size moved to another address\n",
                    ""});
}

TEST_CASE("orvel diff: --fail-above exits 1 when a peak grew by more, after writing its output") {
  const Samples samples("diff-gate");
  const auto base = read_document<MemoryProfile>(samples.folder / "a/profile.json");
  const auto next = read_document<MemoryProfile>(samples.folder / "b/profile.json");
  // The tiles that grew by more than 5% and by more than 1000%, counted here.
  std::size_t above_5 = 0;
  std::size_t above_1000 = 0;
  for (std::size_t i = 0; i < base.tiles.size(); ++i) {
    const std::uint64_t before = brute_peak(base.tiles[i]);
    const std::uint64_t after = brute_peak(next.tiles[i]);
    // Cross-multiplied to stay in integers and strict at the limit: from 200 to 210 gives 21000 >
    // 21000, which is not counted, while 211 is. Any growth from 0 counts.
    above_5 += after * 100 > before * 105 ? 1 : 0;
    // Growing by 1000% means reaching eleven times the old size, hence 1100 and not 1000.
    above_1000 += after * 100 > before * 1100 ? 1 : 0;
  }
  REQUIRE(above_5 > 0);
  const Run gated = samples.run({"diff", "a/graph.json", "b/graph.json", "--fail-above", "5", "-o", "gate.json"});
  // Status 1 means the gate tripped; bad usage gives 2 in the test below.
  CHECK(gated.status == 1);
  CHECK(gated.err.starts_with("  tile "));
  CHECK(gated.err.ends_with("\norvel diff: " + std::to_string(above_5) +
                            " grew by more than 5%, listed above\n"));
  // One line for each tile over the limit, plus the closing line.
  CHECK(static_cast<std::size_t>(std::count(gated.err.begin(), gated.err.end(), '\n')) ==
        above_5 + 1);
  CHECK(fs::exists(samples.folder / "gate.json"));
  const Run loose = samples.run({"diff", "a/graph.json", "b/graph.json", "--fail-above", "1000"});
  // The expected status follows from the count above, so the test does not depend on how far these
  // samples happen to differ.
  CHECK(loose.status == (above_1000 == 0 ? 0 : 1));

  // The elapsed time of two profile reports gates too: the report against itself passes.
  const Run reports = samples.run({"diff", "a/report.json", "a/report.json", "--fail-above", "0"});
  CHECK(reports.status == 0);
  CHECK(reports.out.starts_with("Elapsed cycles: "));
  const Run other = samples.run({"diff", "a/report.json", "b/report.json", "-o", "ops.json"});
  // No limit is given here, so a slower second run would not change the status.
  CHECK(other.status == 0);
  const auto ops = read_document<orvel_runtime::RunDiff>(samples.folder / "ops.json");
  CHECK_FALSE(ops.operations.empty());
  // Profile reports fill the operations and the elapsed cycles, while memory profiles fill the
  // tiles.
  CHECK(ops.tiles.empty());
  CHECK(ops.base_elapsed_cycles.has_value());
}

TEST_CASE("orvel diff: boards of other sizes, documents of other kinds and bad limits are refused") {
  const Samples samples("diff-refused");
  // An empty `err` in `expected` means that the message is not compared; status and standard
  // output are checked in all cases.
  struct Case {
    std::vector<std::string> args;
    Run expected;
  };
  // Boards of different size exit with 1, the other refusals with 2. The last case names an input
  // as the output and fixes just the status.
  const Case cases[] = {
      {{"diff", "a/graph.json", "small/graph.json", "-o", "never.json"},
       {1, "", "the boards differ in size: 6 tiles in the base run, 4 in the new one\n"}},
      {{"diff", "a/report.json", "small/report.json"},
       {1, "", "the boards differ in size: 6 tiles in the base run, 4 in the new one\n"}},
      {{"diff", "a/graph.json", "b/report.json"},
       {2, "", "a/graph.json gives a memory profile and b/report.json a profile report: compare two "
               "runs of one kind\n"}},
      {{"diff", "a/regions.json", "b/graph.json"},
       {2, "", "a/regions.json: a document of kind \"static-profile-regions\"; expected an "
               "executable graph, a memory profile or a profile report\n"}},
      {{"diff", "a/graph.json", "b/graph.json", "--fail-above", "-1"},
       {2, "", "--fail-above: the percentage must be a number of at least 0\n"}},
      {{"diff", "a/graph.json", "b/graph.json", "-o", "a/graph.json"}, {2, "", ""}},
  };
  for (const Case& c : cases) {
    CAPTURE(joined(c.args));
    const Run run = samples.run(c.args);
    CHECK(run.status == c.expected.status);
    CHECK(run.out == c.expected.out);
    if (!c.expected.err.empty()) {
      CHECK(run.err == c.expected.err);
    }
  }
  CHECK_FALSE(fs::exists(samples.folder / "never.json"));
}
