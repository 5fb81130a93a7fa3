// `orvel profile-steps --all-tiles` on the files `orvel sample` writes: every tile's steps in one
// document, compared with the one-tile function on the whole schedule, and the programs that
// disagree with their schedule refused before anything is written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;
using orvel_runtime::ProfileGranularity;

namespace {

// The expected messages below spell this count out ("lowered steps of 4 tiles", "tile count 4"),
// and the refusal test picks tiles 2 and 3 by index, so a change here must be carried into them.
constexpr std::uint16_t TILES = 4;
constexpr std::uint64_t SEED = 11;

/// `orvel sample` of 4 tiles in a scratch folder, and the same board generated here.
struct Sample {
  fs::path folder;
  orvel_sample::Board board;

  // Makes the board twice from the same tile count and seed, once by the command into files and
  // once in this process. The tests can then compare what the command does with those files
  // against results computed from `board`. Options not set here keep their defaults, so the match
  // also rests on the command using the same ones.
  explicit Sample(std::string_view name) : folder(scratch_folder(name)) {
    const Run run = orvel(
        folder, {"sample", ".", "--tiles", std::to_string(TILES), "--seed", std::to_string(SEED)});
    REQUIRE(run.status == 0);
    orvel_sample::BoardOptions options;
    options.tiles = TILES;
    options.seed = SEED;
    auto generated = orvel_sample::generate_board(options);
    REQUIRE(generated.has_value());
    board = std::move(*generated);
  }

  // Runs in the sample's folder, so the arguments can name its files without a path.
  Run run(const std::vector<std::string>& args) const { return orvel(folder, args); }

  // Puts a changed value beside the sampled files in the library's JSON form, so that a case can
  // pass it to the command by name.
  template <typename T>
  void write(std::string_view name, const T& value) const {
    write_file(folder / name, orvel_io::to_json(value));
  }
};

/// The steps of one tile as the per-tile function on the whole schedule gives them.
struct Expected {
  // Kept beside the steps so that a document with the right steps under the wrong tile number
  // fails too.
  std::uint16_t tile;
  orvel_runtime::ProfileSteps steps;
};

/// Reads a tile-profile-steps document back as (tile, steps) pairs.
std::vector<Expected> read_tiles(const fs::path& path) {
  auto tiles = orvel_io::read_json_file<std::vector<orvel_runtime::TileProfileSteps>>(path);
  REQUIRE_MESSAGE(tiles.has_value(), tiles.error().message());
  std::vector<Expected> result;
  for (auto& tile : *tiles) {
    // The inner braces fill a ProfileSteps by position, steps first and boundaries second. Both
    // are moved out of `tiles`, which is not read again.
    result.push_back({tile.tile, {std::move(tile.steps), std::move(tile.boundaries)}});
  }
  return result;
}

// Compares position by position, so the tiles must also come in the expected order.
void check_same(const std::vector<Expected>& got, const std::vector<Expected>& expected) {
  // Stops the test on a difference in length, since the loop indexes both vectors with one
  // counter.
  REQUIRE(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    CAPTURE(i);
    CHECK(got[i].tile == expected[i].tile);
    CHECK(got[i].steps == expected[i].steps);
  }
}

}  // namespace

TEST_CASE("orvel profile-steps --all-tiles: every tile's steps in one document") {
  const Sample sample("profile-steps-all-tiles");
  const auto& board = sample.board;
  struct Case {
    std::string name;
    ProfileGranularity granularity;
  };
  for (const Case& c :
       {Case{"graph", ProfileGranularity::Graph}, Case{"phase", ProfileGranularity::Phase},
        Case{"Step", ProfileGranularity::Step}}) {
    CAPTURE(c.name);
    std::vector<Expected> plain;
    std::vector<Expected> labelled;
    std::size_t steps = 0;
    std::size_t lowered = 0;
    // Expected entries follow the order of the board's programs, which is the order the document
    // must have.
    for (const auto& program : board.programs) {
      auto expected = orvel_runtime::profile_steps(board.graph.schedule, program, c.granularity);
      steps += expected.steps.size();
      // Counted from the program itself and not from the profile's boundaries, so the printed
      // total is checked against the input.
      lowered += program.steps.size();
      // Copied before the next line labels `expected` in place; taken after it, the plain list
      // would carry region labels as well.
      plain.push_back({program.tile, expected});
      REQUIRE(orvel_runtime::annotate_semantic_regions(expected.steps, board.regions));
      labelled.push_back({program.tile, std::move(expected)});
    }
    // One line serves both runs below, because labelling changes neither the number of profile
    // steps nor that of lowered steps.
    const std::string printed =
        orvel_support::str_cat(orvel_views::grouped(steps), " profile steps over ",
                               orvel_views::grouped(lowered), " lowered steps of 4 tiles\n");
    CHECK(sample.run({"profile-steps", "programs.json", "schedule.json", "--all-tiles",
                      "--granularity", c.name, "-o", "plain.json"}) == Run{0, printed, ""});
    check_same(read_tiles(sample.folder / "plain.json"), plain);
    // Parsing alone would not show where the kind stands; it must be the first member of the
    // document.
    CHECK(read_file(sample.folder / "plain.json").starts_with(R"({"orvel":"tile-profile-steps",)"));

    CHECK(sample.run({"profile-steps", "programs.json", "schedule.json", "--all-tiles",
                      "--granularity", c.name, "--regions", "regions.json", "-o",
                      "labelled.json"}) == Run{0, printed, ""});
    check_same(read_tiles(sample.folder / "labelled.json"), labelled);
  }

  // A document of one program gives a document of one tile.
  const auto one = orvel_runtime::profile_steps(board.graph.schedule, board.programs[0],
                                                ProfileGranularity::Step);
  // Here the input is a single program and not a list, and the printed line must say "1 tile" in
  // the singular.
  CHECK(sample.run({"profile-steps", "program.json", "schedule.json", "--all-tiles",
                    "--granularity", "step", "-o", "one.json"}) ==
        Run{0,
            orvel_support::str_cat(orvel_views::grouped(one.steps.size()), " profile steps over ",
                                   orvel_views::grouped(board.programs[0].steps.size()),
                                   " lowered steps of 1 tile\n"),
            ""});
  check_same(read_tiles(sample.folder / "one.json"), {{0, one}});
}

TEST_CASE(
    "orvel profile-steps: programs that disagree with the schedule are refused before any "
    "work") {
  const Sample sample("profile-steps-refused");
  const auto& board = sample.board;
  // The last tile's first lowered step moved to a phase the schedule lacks.
  auto far_phase = board.programs;
  const std::size_t phases = board.graph.schedule.phases.size();
  // The pointer leads into the copy `far_phase`, so writing through it changes that copy and
  // leaves the sample's board as it was. It is null if the step is of another kind, which the next
  // check rules out.
  auto* compute =
      std::get_if<orvel_compiler::LoweredTileStep::Compute>(&far_phase[3].steps.at(0).value);
  REQUIRE(compute != nullptr);
  compute->command.phase = 1000000;
  sample.write("far-phase.json", far_phase);
  // The same program on its own, for the form of the command that takes one tile.
  sample.write("far-phase-program.json", far_phase[3]);
  // A program of tile 9 against the 4-tile schedule.
  auto extra_tile = board.programs;
  // A copy of a program that fits the schedule, so that once renumbered its tile number is the
  // only thing wrong with it.
  extra_tile.push_back(board.programs[1]);
  extra_tile.back().tile = 9;
  sample.write("extra-tile.json", extra_tile);
  sample.write("tile-9.json", extra_tile.back());
  // The first exchange step, of phase 1, lowered into the embedding's compute phase 0.
  auto wrong_kind = board.programs;
  auto* exchange =
      std::get_if<orvel_compiler::LoweredTileStep::Exchange>(&wrong_kind[2].steps.at(1).value);
  REQUIRE(exchange != nullptr);
  // The step stays an exchange step and phase 0 exists, so only the kind of the phase disagrees.
  exchange->phase = 0;
  sample.write("wrong-kind.json", wrong_kind);
  // The one region covers phase 0 and ends before phase 1, so phase 1 is the first without a label
  // and the one the message names.
  sample.write("few-regions.json", std::vector<orvel_runtime::StaticProfileRegion>{
                                       {"embedding", orvel_support::IndexRange{0, 1}}});

  // The phase count comes from the generated schedule, so this text follows the sample if its
  // number of phases changes.
  const std::string far = orvel_support::str_cat(
      "lowered step 0 of tile 3 is in phase 1000000, beyond the schedule's phase count ", phases,
      "\n");
  const std::string tile_9 =
      "tile 9 of the lowered program is beyond the schedule's tile count 4\n";
  struct Failing {
    std::vector<std::string> args;
    Run run;
  };
  // Programs or regions that disagree with the schedule end with status 1; options that exclude
  // each other and a document of the wrong kind end with status 2.
  const Failing failing[] = {
      {{"profile-steps", "far-phase.json", "schedule.json", "--all-tiles", "--granularity", "phase",
        "-o", "out.json"},
       Run{1, "", far}},
      {{"profile-steps", "far-phase.json", "schedule.json", "--all-tiles", "--granularity", "graph",
        "-o", "out.json"},
       Run{1, "", far}},
      {{"profile-steps", "far-phase-program.json", "schedule.json", "--granularity", "step", "-o",
        "out.json"},
       Run{1, "", far}},
      {{"profile-steps", "far-phase.json", "schedule.json", "--tile", "3", "--granularity", "step",
        "-o", "out.json"},
       Run{1, "", far}},
      {{"profile-steps", "extra-tile.json", "schedule.json", "--all-tiles", "--granularity", "step",
        "-o", "out.json"},
       Run{1, "", tile_9}},
      {{"profile-steps", "tile-9.json", "schedule.json", "--granularity", "step", "-o", "out.json"},
       Run{1, "", tile_9}},
      {{"profile-steps", "wrong-kind.json", "schedule.json", "--all-tiles", "--granularity",
        "phase", "-o", "out.json"},
       Run{1, "",
           "lowered step 1 of tile 2 is an exchange step, but phase 0 of the schedule is a "
           "compute phase\n"}},
      {{"profile-steps", "programs.json", "schedule.json", "--all-tiles", "--granularity", "step",
        "--regions", "few-regions.json", "-o", "out.json"},
       Run{1, "", "profile phase 1 is outside the semantic regions\n"}},
      {{"profile-steps", "programs.json", "schedule.json", "--all-tiles", "--tile", "1",
        "--granularity", "step", "-o", "out.json"},
       Run{2, "", "--tile excludes --all-tiles\nRun with --help for more information.\n"}},
      {{"profile-steps", "schedule.json", "schedule.json", "--all-tiles", "--granularity", "step",
        "-o", "out.json"},
       Run{2, "",
           "schedule.json: /orvel: expected \"lowered-tile-programs\", found \"schedule\"\n"}},
  };
  for (const Failing& f : failing) {
    CAPTURE(joined(f.args));
    CHECK(sample.run(f.args) == f.run);
    // All cases name the same output, so a file left by one would also fail those after it.
    CHECK(!fs::exists(sample.folder / "out.json"));
  }
}

// 37 is prime, so no number of threads from 2 to 36 can share the tiles out evenly.
TEST_CASE("orvel profile-steps --all-tiles: tiles shared among threads give the one pass's bytes") {
  // More tiles than threads, in runs of unequal length, so that every run boundary is crossed.
  constexpr std::uint16_t MANY = 37;
  const fs::path folder = scratch_folder("profile-steps-threads");
  REQUIRE(orvel(folder, {"sample", ".", "--tiles", std::to_string(MANY), "--seed", "5"}).status ==
          0);
  orvel_sample::BoardOptions options;
  options.tiles = MANY;
  options.seed = 5;
  auto board = orvel_sample::generate_board(options);
  REQUIRE(board.has_value());
  REQUIRE(board->programs.size() == MANY);
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    const bool phase = granularity == ProfileGranularity::Phase;
    CAPTURE(phase);
    auto tiles =
        orvel_runtime::profile_steps_of_tiles(board->graph.schedule, board->programs, granularity);
    REQUIRE(tiles.has_value());
    // Must be formatted before the loop below, which labels these same tiles in place.
    const std::string plain = orvel_io::to_json(*tiles);
    for (auto& tile : *tiles) {
      REQUIRE(orvel_runtime::annotate_semantic_regions(tile.steps, board->regions));
    }
    const std::string labelled = orvel_io::to_json(*tiles);
    const std::string name = phase ? "phase" : "step";
    REQUIRE(orvel(folder, {"profile-steps", "programs.json", "schedule.json", "--all-tiles",
                           "--granularity", name, "-o", "plain.json"})
                .status == 0);
    // Compares raw bytes, not parsed steps, so a difference in layout or separators where two
    // threads' tiles meet also fails.
    CHECK(read_file(folder / "plain.json") == plain);
    REQUIRE(orvel(folder, {"profile-steps", "programs.json", "schedule.json", "--all-tiles",
                           "--granularity", name, "--regions", "regions.json", "-o",
                           "labelled.json"})
                .status == 0);
    CHECK(read_file(folder / "labelled.json") == labelled);
  }
}
