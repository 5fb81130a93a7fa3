// The `orvel` executable, run for real on the files `orvel sample` writes. Every output is read
// back and compared with what the library and view functions give for the same board.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_sample/weights.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/memory_svg.hpp"
#include "orvel_views/summary.hpp"
#include "orvel_views/text.hpp"
#include "orvel_views/trace.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;
using orvel_runtime::ProfileGranularity;
using orvel_test::home;

namespace {

// Used both on the command line and for the board generated in the test, which must agree.
// Literals further down also depend on them, such as 2,100 allocations and a phase count of 69, so
// a change here means working those out again.
constexpr std::uint16_t SAMPLE_TILES = 3;
constexpr std::uint64_t SAMPLE_SEED = 5;

/// `orvel sample` in a scratch folder, and the same board generated here.
struct Sample {
  fs::path folder;
  orvel_sample::Board board;

  // Makes the same board twice, once through the executable and once through the library, so that
  // tests can compare files with values. `folder` is set in the initializer list because the
  // command runs in it; a failure of either half stops the test.
  explicit Sample(std::string_view name) : folder(scratch_folder(name)) {
    const Run run = orvel(folder, {"sample", ".", "--tiles", std::to_string(SAMPLE_TILES), "--seed",
                                   std::to_string(SAMPLE_SEED)});
    REQUIRE(run == Run{0, "sample of 3 tiles written to .; see ./README.txt\n", ""});
    orvel_sample::BoardOptions options;
    options.tiles = SAMPLE_TILES;
    options.seed = SAMPLE_SEED;
    auto generated = orvel_sample::generate_board(options);
    REQUIRE(generated.has_value());
    board = std::move(*generated);
  }

  // Relative paths in `args` and in the expected messages are relative to the sample's folder.
  Run run(const std::vector<std::string>& args) const { return orvel(folder, args); }

  fs::path operator/(std::string_view name) const { return folder / name; }

  // T says which kind of document the file must hold. A file that cannot be read as one stops the
  // test with the reader's own message. The explicit move is needed because `*value` is not a
  // plain local variable, and returning it would copy.
  template <typename T>
  T read(std::string_view name) const {
    auto value = orvel_io::read_json_file<T>(folder / name);
    REQUIRE_MESSAGE(value.has_value(), name << ": " << value.error().message());
    return std::move(*value);
  }

  // Goes through the library's writer, so the file carries the same wrapper of kind and version
  // that the commands look for in their inputs.
  template <typename T>
  void write(std::string_view name, const T& value) const {
    write_file(folder / name, orvel_io::to_json(value));
  }
};

// Pointer and length together keep zero bytes inside the data, which a conversion from a C string
// would stop at.
std::string bytes_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Float files are written and read here in the host's order, which the tool's little-endian
// files match only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

// Copies with memcpy because a string's bytes need not be aligned for floats. Up to three trailing
// bytes are dropped by the division (4,099 bytes give 1,024 values), so a caller to whom the exact
// length matters must check it separately.
std::vector<float> floats_of(const std::string& bytes) {
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

/// A run that must end as `run` says, having written nothing.
struct FailingRun {
  std::vector<std::string> args;
  Run run;
};

/// Runs each of `cases` in the sample's folder, with a kept.json in it, and checks that each ends
/// as given and leaves every file of the folder as it was.
void check_failed_runs_write_nothing(const Sample& sample, std::span<const FailingRun> cases) {
  // Written before the list of names is taken, so that it is part of it. Names show files added or
  // removed, and the text of kept.json shows a file written over, so a case that tries an existing
  // output should name kept.json.
  write_file(sample / "kept.json", "kept");
  const auto before = entries(sample.folder);
  for (const FailingRun& c : cases) {
    CAPTURE(joined(c.args));
    CHECK(sample.run(c.args) == c.run);
    CHECK(read_file(sample / "kept.json") == "kept");
    CHECK(entries(sample.folder) == before);
  }
}

}  // namespace

TEST_CASE("orvel: version, an example in every subcommand's help, and bad usage") {
  const fs::path folder = scratch_folder("usage");
  // ORVEL_VERSION has to be a string literal: it is joined to its neighbours when the test is
  // compiled, so the test and the executable must be built with the same value.
  CHECK(orvel(folder, {"--version"}) == Run{0, "orvel " ORVEL_VERSION "\n", ""});
  // The list holds C strings; naming std::string as the loop's type converts each one, which the
  // `+` in the help check below needs.
  for (const std::string command :
       {"validate", "memory-profile", "relocate", "profile-steps", "decode", "f143", "sample"}) {
    CAPTURE(command);
    const Run help = orvel(folder, {command, "--help"});
    CHECK(help.status == 0);
    // The trailing space asks for an example that goes on with arguments, not one that only names
    // the command.
    CHECK(help.out.find("\nExample:\n  orvel " + command + " ") != std::string::npos);
    CHECK(help.err.empty());
  }
  const Run top = orvel(folder, {"--help"});
  CHECK(top.status == 0);
  CHECK(top.out.find("Exit status: 0 on success, 1 when") != std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The scratch folder is empty, so graph.json and in.f32 do not exist. That the messages speak of
  // usage shows that the command line is checked before any input is opened. 0 and 1473 lie just
  // outside their ranges.
  const Case cases[] = {
      {{"frobnicate"},
       "The following argument was not expected: frobnicate\n"
       "Run with --help for more information.\n"},
      {{"relocate", "graph.json", "reservations.json"},
       "--output is required\nRun with --help for more information.\n"},
      {{"f143", "encode", "in.f32", "out.f143", "--block", "0"},
       "--block: Value 0 not in range 1 to 16777216\nRun with --help for more information.\n"},
      {{"sample", ".", "--seed", "-1"},
       "--seed: -1 is negative\nRun with --help for more information.\n"},
      {{"sample", ".", "--tiles", "1473"},
       "--tiles: Value 1473 not in range 1 to 1472\nRun with --help for more information.\n"},
      {{"memory-profile", "graph.json", "--tile", "0"},
       "--tile requires --svg\nRun with --help for more information.\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(joined(c.args));
    CHECK(orvel(folder, c.args) == Run{2, "", c.err});
  }
  // With no arguments the full help goes to standard error after the complaint, and standard
  // output stays empty; `top.out` supplies the text so that it is not spelled out here.
  CHECK(orvel(folder, {}) == Run{2, "", "A subcommand is required.\n\n" + top.out});
  CHECK(entries(folder).empty());
}

TEST_CASE("orvel sample: every file reads back as the board it was made from") {
  const Sample sample("sample");
  // An exact list in sorted order, capitals first: a file added to the sample has to be added here
  // as well.
  CHECK(entries(sample.folder) ==
        std::vector<std::string>{"README.txt", "graph.json", "layout.json", "program.json",
                                 "programs.json", "regions.json", "reservations.json", "result.bin",
                                 "schedule.json", "weights.f32"});
  const orvel_sample::Board& board = sample.board;
  CHECK(sample.read<orvel_runtime::ExecutableGraph>("graph.json") == board.graph);
  CHECK(sample.read<orvel_compiler::Schedule>("schedule.json") == board.graph.schedule);
  // Without --program-tile, program.json holds the program of tile 0; the copy made below asks for
  // tile 2.
  CHECK(sample.read<orvel_compiler::LoweredTileProgram>("program.json") == board.programs[0]);
  CHECK(sample.read<std::vector<orvel_compiler::LoweredTileProgram>>("programs.json") ==
        board.programs);
  CHECK(sample.read<std::vector<orvel_runtime::ExecutableReservation>>("reservations.json") ==
        board.reservations);
  CHECK(sample.read<std::vector<orvel_runtime::StaticProfileRegion>>("regions.json") ==
        board.regions);
  CHECK(sample.read<orvel_runtime::ProfileLayout>("layout.json") == board.layout);
  CHECK(read_file(sample / "result.bin") == bytes_of(board.host_result));
  // The sample's weights are 65,536 floats, or 262,144 bytes, drawn from the same seed as the
  // board.
  CHECK(floats_of(read_file(sample / "weights.f32")) ==
        orvel_sample::sample_weights(65536, SAMPLE_SEED));

  // The same options give the same files; another program tile changes program.json and the
  // README that describes it.
  const fs::path again = scratch_folder("sample-again");
  // The command creates the folder "copy" itself; only its parent exists before the run.
  REQUIRE(orvel(again, {"sample", "copy", "--tiles", "3", "--seed", "5", "--program-tile", "2"})
              .status == 0);
  for (const std::string& name : entries(sample.folder)) {
    CAPTURE(name);
    // Compares two truth values, so it fails both when a file that should match differs and when
    // program.json or README.txt fails to change.
    CHECK((read_file(sample / name) == read_file(again / "copy" / name)) ==
          (name != "program.json" && name != "README.txt"));
  }
  // Reaches the second scratch folder through "..", which relies on scratch_folder putting both
  // under one parent.
  CHECK(sample.read<orvel_compiler::LoweredTileProgram>("../sample-again/copy/program.json") ==
        board.programs[2]);

  // Tiles count from 0, so 3 is the first number past a sample of three tiles. The refusal has to
  // come before the sample's graph.json is written.
  CHECK(orvel(again, {"sample", "other", "--tiles", "3", "--program-tile", "3"}) ==
        Run{2, "", "--program-tile: tile 3 is outside the 3-tile sample\n"});
  CHECK(!fs::exists(again / "other" / "graph.json"));
}

TEST_CASE("orvel sample: every command its README lists runs as it says") {
  // Takes the commands out of the README's text and runs them in the order listed, in one folder,
  // so that a later command can use what an earlier one wrote.
  const Sample sample("readme");
  const std::string readme = read_file(sample / "README.txt");
  std::istringstream lines(readme);
  std::size_t commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  orvel ")) {
      continue;
    }
    CAPTURE(line);
    const std::size_t comment = line.find("  # status ");
    // "  # status " is 11 characters long, so the character after it is the expected exit status,
    // a single digit. A line without the note must succeed.
    const int expected = comment == std::string::npos ? 0 : line[comment + 11] - '0';
    // When there is no note, `comment` is npos and substr takes the whole line. The first word,
    // `orvel`, is then dropped because the runner supplies the program itself.
    std::vector<std::string> args = words(line.substr(0, comment));
    args.erase(args.begin());
    CHECK(sample.run(args).status == expected);
    ++commands;
  }
  // Without this count, a README whose commands were indented differently would match nothing in
  // the loop and still pass. It has to follow the number of commands the README lists.
  CHECK(commands == 12);
}

TEST_CASE("orvel validate: the verdict on a schedule") {
  const Sample sample("validate");
  CHECK(sample.run({"validate", "schedule.json"}) ==
        Run{0, "ok: 2,100 allocations on 3 tiles\n", ""});
  // Ties the literal in the message above to the generated board, which shows whether the board or
  // the command's counting changed.
  CHECK(sample.board.graph.schedule.allocations.size() == 2100);

  orvel_compiler::Schedule overlapping;
  overlapping.tile_count = 1;
  // The two homes share addresses 0x60080 to 0x60100 and are both live from phase 2 until phase 4.
  // Either kind of overlap alone would be allowed; together they are the conflict the message
  // reports.
  overlapping.allocations = {home(1, 0, 0x60000, 0x100, 0, 4), home(2, 0, 0x60080, 0x100, 2, 6)};
  sample.write("overlapping.json", overlapping);
  CHECK(sample.run({"validate", "overlapping.json"}) ==
        Run{1, "",
            "SRAM allocation failed: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: "
            "0x60080..0x60180 at phases 2..6 and 0x60000..0x60100 at phases 0..4\n"});
}

TEST_CASE("orvel: unreadable inputs name the file and the place in it") {
  const Sample sample("inputs");
  // The text is 41 bytes long and stops inside an open object, so the error is placed at byte 41,
  // just past its end.
  write_file(sample / "truncated.json", R"({"orvel":"schedule","version":1,"value":{)");
  write_file(sample / "empty.json", "");
  std::string negative = read_file(sample / "schedule.json");
  // The search gives the start of `"size":`, which is 7 characters long, so the sum is where the
  // number begins. The first match belongs to allocation 0, as the path in the expected message
  // says.
  const std::size_t size = negative.find("\"size\":") + 7;
  // A failed search gives npos, and adding 7 wraps around; comparing with the same wrapped sum
  // still recognises it, since unsigned arithmetic is defined to wrap.
  REQUIRE(size != std::string::npos + 7);
  // Replaces just the run of digits, so the file stays well-formed JSON and only the value's range
  // is at fault.
  negative.replace(size, negative.find_first_not_of("0123456789", size) - size, "-1");
  write_file(sample / "negative.json", negative);
  fs::create_directory(sample / "folder.json");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Where a command takes two inputs, the message names the one at fault: relocate reads a good
  // graph.json and complains of regions.json. A file of the wrong kind is recognised by its
  // "orvel" field.
  const Case cases[] = {
      {{"validate", "missing.json"}, "missing.json: cannot read: No such file or directory\n"},
      {{"validate", "folder.json"}, "folder.json: cannot read: Is a directory\n"},
      {{"validate", "truncated.json"}, "truncated.json: byte 41: unexpected end of input\n"},
      {{"validate", "empty.json"}, "empty.json: byte 0: unexpected end of input\n"},
      {{"validate", "regions.json"},
       "regions.json: /orvel: expected \"schedule\", found \"static-profile-regions\"\n"},
      {{"validate", "negative.json"},
       "negative.json: /value/allocations/0/size: expected an integer from 0 to 4294967295, "
       "found -1\n"},
      {{"relocate", "graph.json", "regions.json", "-o", "out.json"},
       "regions.json: /orvel: expected \"executable-reservations\", found "
       "\"static-profile-regions\"\n"},
      {{"profile-steps", "schedule.json", "schedule.json", "--granularity", "step", "-o",
        "out.json"},
       "schedule.json: /orvel: expected \"lowered-tile-program\", found \"schedule\"\n"},
      {{"decode", "layout.json", "missing.bin", "--clock-hz", "1", "-o", "out.json"},
       "missing.bin: cannot read: No such file or directory\n"},
  };
  // Taken once the broken inputs are in place, so any further name would be an output left by a
  // failed run.
  const auto before = entries(sample.folder);
  for (const Case& c : cases) {
    CAPTURE(joined(c.args));
    const Run run = sample.run(c.args);
    CHECK(run == Run{2, "", c.err});
  }
  CHECK(entries(sample.folder) == before);
}

TEST_CASE("orvel relocate: the moved graph, its records, and each move") {
  const Sample sample("relocate");
  // A copy, because the library call below relocates the graph it is given in place; afterwards
  // `expected` is the moved graph that the command has to write.
  auto expected = sample.board.graph;
  const auto records = orvel_runtime::relocate_transient_allocations_with_records(
      expected, orvel_exchange::Topology::kx4(), sample.board.reservations);
  REQUIRE(records.has_value());
  // At least two moves are needed for the verbose listing further down to show their order.
  REQUIRE(records->size() > 1);

  const std::string count = std::to_string(records->size()) + " allocations moved\n";
  CHECK(sample.run({"relocate", "graph.json", "reservations.json", "-o", "moved.json"}) ==
        Run{0, count, ""});
  CHECK(sample.read<orvel_runtime::ExecutableGraph>("moved.json") == expected);

  const Run verbose = sample.run({"relocate", "graph.json", "reservations.json", "-o",
                                  "moved-again.json", "--records", "moves.json", "-v"});
  CHECK(sample.read<std::vector<orvel_runtime::RelocationRecord>>("moves.json") == *records);
  std::string listed;
  for (const auto& move : *records) {
    // Rebuilds one line for each move in the order of the records. `hex` gives digits only, so the
    // 0x is added here, and the old range is printed with both ends but the new one with its start
    // alone.
    listed += orvel_support::str_cat("tensor ", move.tensor.index, " on tile ", move.tile,
                                     " (physical ", orvel_exchange::kx4_logical_to_physical(move.tile),
                                     "): 0x",
                                     orvel_support::hex(move.old_start), "..0x",
                                     orvel_support::hex(move.old_end), " -> 0x",
                                     orvel_support::hex(move.new_start), "\n");
  }
  CHECK(verbose == Run{0, listed + count, ""});

  // The topology can be given; one that lacks a physical tile of the bindings fails.
  orvel_exchange::Topology small{{0, 2, 64}};
  sample.write("topology.json", small);
  const orvel_exchange::Topology board = orvel_exchange::Topology::kx4();
  // The sample uses logical tiles 0 to 2, so the first three entries of the full board are enough,
  // and the result must equal the one made without --topology.
  small.logical_to_physical = {board.logical_to_physical.begin(),
                               board.logical_to_physical.begin() + 3};
  sample.write("board-topology.json", small);
  CHECK(sample.run({"relocate", "graph.json", "reservations.json", "-o", "small.json", "--topology",
                    "board-topology.json"}) == Run{0, count, ""});
  CHECK(sample.read<orvel_runtime::ExecutableGraph>("small.json") == expected);

  // A relocation that finds no room: a transient allocation in the reservation, and the whole
  // relocation arena taken while it lives.
  orvel_runtime::ExecutableGraph crowded;
  crowded.schedule.tile_count = 1;
  // Tensor 1 takes 0x40 = 64 bytes at the start of the reservation 0x60000..0x64000 and has to
  // move. Tensor 9 fills 0x88000 to 0xE8000 over the same phases 0..2, so nowhere is left for it.
  crowded.schedule.allocations = {home(1, 0, 0x60000, 0x40, 0, 2),
                                  home(9, 0, 0x88000, 0x60000, 0, 2)};
  sample.write("crowded.json", crowded);
  sample.write("crowded-reservations.json",
               std::vector<orvel_runtime::ExecutableReservation>{
                   {orvel_support::AddressRange{0x60000, 0x64000}, {}}});
  CHECK(sample.run({"relocate", "crowded.json", "crowded-reservations.json", "-o",
                    "crowded-out.json", "--records", "crowded-moves.json"}) ==
        Run{1, "",
            "cannot relocate transient tensor 1 on tile 0 for measured executable placement: "
            "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation\n"});
  // Neither the graph nor the records may appear, since a partly relocated result would look like
  // a finished one.
  CHECK(!fs::exists(sample / "crowded-out.json"));
  CHECK(!fs::exists(sample / "crowded-moves.json"));
}

TEST_CASE("orvel profile-steps: every granularity, with and without regions") {
  const Sample sample("profile-steps");
  const auto& board = sample.board;
  struct Case {
    std::string name;
    ProfileGranularity granularity;
  };
  for (const Case& c :
       {Case{"graph", ProfileGranularity::Graph}, Case{"phase", ProfileGranularity::Phase},
        Case{"step", ProfileGranularity::Step}}) {
    CAPTURE(c.name);
    // Not const: the plain file is compared first, and then the regions are added to this same
    // value in place for the second comparison. Swapping the two halves would make the plain check
    // fail.
    auto expected =
        orvel_runtime::profile_steps(board.graph.schedule, board.programs[0], c.granularity);
    // The first count depends on the granularity while the second is the length of the program,
    // the same in each turn of the loop. Adding regions labels steps without changing the line.
    const std::string printed = orvel_support::str_cat(
        orvel_views::grouped(expected.steps.size()), " profile steps over ",
        orvel_views::grouped(board.programs[0].steps.size()),
        " lowered steps of tile 0 (physical 0)\n");
    CHECK(sample.run({"profile-steps", "program.json", "schedule.json", "--granularity", c.name,
                      "-o", "plain.json"}) == Run{0, printed, ""});
    CHECK(sample.read<orvel_runtime::ProfileSteps>("plain.json") == expected);

    REQUIRE(orvel_runtime::annotate_semantic_regions(expected.steps, board.regions));
    CHECK(sample.run({"profile-steps", "program.json", "schedule.json", "--granularity", c.name,
                      "--regions", "regions.json", "-o", "labelled.json"}) == Run{0, printed, ""});
    CHECK(sample.read<orvel_runtime::ProfileSteps>("labelled.json") == expected);
  }

  // Another tile, taken from the programs of every tile.
  const auto last = orvel_runtime::profile_steps(board.graph.schedule, board.programs[2],
                                                 ProfileGranularity::Phase);
  // "PHASE" in capitals is taken as `phase`, unlike the near miss "steps", which is refused
  // further down.
  CHECK(sample
            .run({"profile-steps", "programs.json", "schedule.json", "--tile", "2", "--granularity",
                  "PHASE", "-o", "tile2.json"})
            .status == 0);
  CHECK(sample.read<orvel_runtime::ProfileSteps>("tile2.json") == last);
  // The same tile by its physical number (logical tile 2 is physical tile 64).
  CHECK(sample
            .run({"profile-steps", "programs.json", "schedule.json", "--tile", "p64",
                  "--granularity", "phase", "-o", "tile-p64.json"})
            .status == 0);
  CHECK(sample.read<orvel_runtime::ProfileSteps>("tile-p64.json") == last);
  // Physical tiles run from 0 to 1471, so p1472 is the first one off the board; it is refused as a
  // bad option, with status 2.
  CHECK(sample.run({"profile-steps", "programs.json", "schedule.json", "--tile", "p1472",
                    "--granularity", "phase", "-o", "none.json"}) ==
        Run{2, "", "--tile: there is no physical tile 1472 on the board of 1,472 tiles\n"});

  struct Failing {
    std::vector<std::string> args;
    Run run;
  };
  // Covers phases 0 and 1 only, so annotation has to fail at the first step of a later phase.
  sample.write("few-regions.json", std::vector<orvel_runtime::StaticProfileRegion>{
                                       {"embedding", orvel_support::IndexRange{0, 2}}});
  const auto steps = orvel_runtime::profile_steps(board.graph.schedule, board.programs[0],
                                                  ProfileGranularity::Step);
  // The message names the phase of the first step outside the regions. It is looked up in the
  // library's steps at the granularity the failing command uses, so the expected text follows the
  // sample instead of fixing a number.
  std::size_t outside = 0;
  for (const auto& step : steps.steps) {
    if (step.phase >= 2) {
      outside = step.phase;
      break;
    }
  }
  REQUIRE(outside >= 2);
  // A program that names a phase the schedule does not have is refused before any work.
  auto wrong = board.programs[0];
  // The sample's first step must be a Compute for this edit to work. The pointer refers into
  // `wrong`, so setting its phase changes the program that is written next.
  auto* compute = std::get_if<orvel_compiler::LoweredTileStep::Compute>(&wrong.steps.at(0).value);
  REQUIRE(compute != nullptr);
  compute->command.phase = 9999;
  sample.write("wrong-phase.json", wrong);
  // Status 1 goes with inputs that read well but do not fit together; status 2 goes with a wrong
  // choice of options. Each case names the same out.json, so the one check after the loop covers
  // them together.
  const Failing failing[] = {
      {{"profile-steps", "wrong-phase.json", "schedule.json", "--granularity", "phase", "-o",
        "out.json"},
       Run{1, "",
           "lowered step 0 of tile 0 is in phase 9999, beyond the schedule's phase count 69\n"}},
      {{"profile-steps", "program.json", "schedule.json", "--granularity", "step", "--regions",
        "few-regions.json", "-o", "out.json"},
       Run{1, "",
           orvel_support::str_cat("profile phase ", outside,
                                  " is outside the semantic regions\n")}},
      {{"profile-steps", "programs.json", "schedule.json", "--granularity", "step", "-o",
        "out.json"},
       Run{2, "", "programs.json: holds the program of every tile; choose one with --tile\n"}},
      {{"profile-steps", "programs.json", "schedule.json", "--tile", "3", "--granularity", "step",
        "-o", "out.json"},
       Run{2, "", "--tile: programs.json has no program of tile 3\n"}},
      {{"profile-steps", "program.json", "schedule.json", "--tile", "1", "--granularity", "step",
        "-o", "out.json"},
       Run{2, "", "--tile: program.json holds the program of tile 0 alone\n"}},
      {{"profile-steps", "program.json", "schedule.json", "--granularity", "steps", "-o",
        "out.json"},
       Run{2, "",
           "--granularity: steps not in {graph,phase,step}\nRun with --help for more "
           "information.\n"}},
  };
  for (const Failing& f : failing) {
    CAPTURE(joined(f.args));
    CHECK(sample.run(f.args) == f.run);
  }
  CHECK(!fs::exists(sample / "out.json"));
}

TEST_CASE("orvel f143: blocks of the library's encoding, and back") {
  const Sample sample("f143");
  namespace blocked_data = orvel_runtime::blocked_data;
  // Several times the command's 1 MiB chunks, both ways, so that blocks of 7 straddle them; and
  // one block longer than a chunk.
  const auto weights = orvel_sample::sample_weights(1000000, SAMPLE_SEED);
  // One million floats are 4,000,000 bytes, close to four chunks of input. Encoded blocks of 32
  // take 33 bytes, which do not divide 1 MiB evenly either, so decoding also meets a block cut by
  // a chunk's end.
  std::string raw(weights.size() * 4, '\0');
  std::memcpy(raw.data(), weights.data(), raw.size());
  write_file(sample / "many.f32", raw);
  for (const std::size_t block : {std::size_t{32}, std::size_t{7}, std::size_t{300000}}) {
    CAPTURE(block);
    std::string expected;
    std::vector<float> decoded;
    bool decodes = true;
    for (std::size_t start = 0; start < weights.size(); start += block) {
      // The last block may be short: 1,000,000 values in blocks of 7 leave a final block of one
      // value, and blocks of 300,000 leave one of 100,000.
      const auto values =
          std::span(weights).subspan(start, std::min(block, weights.size() - start));
      const blocked_data::F143Block encoded = blocked_data::f143_quantize_block(values);
      // Each block in the file is its scale byte followed by its codes, with no header and no
      // block size. This is why decoding has to be told the same --block as encoding.
      expected.push_back(static_cast<char>(encoded.scale));
      expected.append(bytes_of(encoded.codes));
      std::vector<float> back(values.size());
      // Failures are gathered into one flag and required once after the loop, rather than with a
      // check for each of some 143,000 blocks when the size is 7.
      decodes = decodes && blocked_data::f143_decode_block(encoded.codes, encoded.scale, back);
      decoded.insert(decoded.end(), back.begin(), back.end());
    }
    REQUIRE(decodes);
    const std::string size = std::to_string(block);
    CHECK(sample.run({"f143", "encode", "many.f32", "many.f143", "--block", size}) ==
          Run{0, "", ""});
    CHECK(read_file(sample / "many.f143") == expected);
    CHECK(sample.run({"f143", "decode", "many.f143", "back.f32", "--block", size}) ==
          Run{0, "", ""});
    const auto back = read_file(sample / "back.f32");
    // Checked apart from the values because floats_of would drop stray bytes at the end. The
    // values are compared with the library's decoding, not with `weights`, since quantizing to
    // 8-bit codes loses precision.
    CHECK(back.size() == weights.size() * 4);
    CHECK(floats_of(back) == decoded);
  }
  // The default block is 32, and an empty file is a file of no blocks.
  CHECK(sample.run({"f143", "encode", "weights.f32", "default.f143"}).status == 0);
  CHECK(sample.run({"f143", "encode", "weights.f32", "thirty-two.f143", "--block", "32"}).status ==
        0);
  CHECK(read_file(sample / "default.f143") == read_file(sample / "thirty-two.f143"));
  write_file(sample / "empty.f32", "");
  CHECK(sample.run({"f143", "encode", "empty.f32", "empty.f143"}) == Run{0, "", ""});
  CHECK(read_file(sample / "empty.f143").empty());

  // 4,099 bytes are 1,024 floats and 3 bytes over. The 34 bytes of the next file are one full
  // block of 33 and a lone scale byte at offset 33.
  write_file(sample / "odd.f32", std::string(4099, '\0'));
  write_file(sample / "dangling.f143", std::string(34, '\0'));
  write_file(sample / "kept.f143", "kept");
  CHECK(sample.run({"f143", "encode", "odd.f32", "kept.f143"}) ==
        Run{2, "", "odd.f32: 4099 bytes is not a whole number of 4-byte float32 values\n"});
  CHECK(sample.run({"f143", "decode", "dangling.f143", "kept.f143"}) ==
        Run{2, "", "dangling.f143: the last block, at byte 33, has its scale byte but no codes\n"});
  // Both refused runs were pointed at this file, so the faulty length has to be noticed before the
  // output is replaced, even when, as in the decoding case, a good block comes first.
  CHECK(read_file(sample / "kept.f143") == "kept");
}

TEST_CASE("orvel: a failed run leaves its output paths as they were") {
  const Sample sample("untouched");
  // No folder `sub` exists, so opening ./sub/../graph.json would not reveal the input; the path
  // has to be normalised before it is compared. Two outputs with one name are refused too, as the
  // second would replace the first.
  const FailingRun cases[] = {
      {{"relocate", "graph.json", "reservations.json", "-o", "graph.json"},
       Run{2, "", "graph.json: is an input of this command; it is never written over\n"}},
      {{"relocate", "graph.json", "reservations.json", "-o", "./sub/../graph.json"},
       Run{2, "", "./sub/../graph.json: is an input of this command; it is never written over\n"}},
      {{"relocate", "graph.json", "reservations.json", "-o", "kept.json", "--records", "kept.json"},
       Run{2, "", "kept.json: is given for two outputs\n"}},
      {{"relocate", "graph.json", "reservations.json", "-o", "missing/out.json"},
       Run{2, "", "missing/out.json: cannot write: No such file or directory\n"}},
      {{"relocate", "graph.json", "reservations.json", "-o", ""},
       Run{2, "", "an output path is empty\n"}},
      {{"relocate", "graph.json", "reservations.json", "-o", "."},
       Run{2, "", ".: cannot write: Is a directory\n"}},
      {{"relocate", "graph.json", "missing.json", "-o", "kept.json"},
       Run{2, "", "missing.json: cannot read: No such file or directory\n"}},
      {{"f143", "decode", "weights.f32", "weights.f32"},
       Run{2, "", "weights.f32: is an input of this command; it is never written over\n"}},
  };
  check_failed_runs_write_nothing(sample, cases);
  // A hard link to an input is the input.
  fs::create_hard_link(sample / "graph.json", sample / "linked.json");
  // The two names differ as text even when normalised, so the command has to compare the files
  // themselves.
  CHECK(sample.run({"relocate", "graph.json", "reservations.json", "-o", "linked.json"}) ==
        Run{2, "", "linked.json: is an input of this command; it is never written over\n"});
  // Had the link been replaced by a new file holding the moved graph, the two names would now give
  // different text.
  CHECK(read_file(sample / "linked.json") == read_file(sample / "graph.json"));
}

TEST_CASE("orvel memory-profile: the profile and its pictures") {
  const Sample sample("memory-profile");
  // The library's profile is the reference for the printed summary, the JSON and both pictures, so
  // the test fixes no numbers of its own.
  const auto profile = orvel_runtime::allocator_memory_profile(sample.board.graph);
  REQUIRE(profile.has_value());
  const std::string printed = orvel_views::memory_profile_summary(*profile);
  // Asks for all three outputs in one run, which also shows that they do not disturb each other or
  // the printed summary.
  CHECK(sample.run({"memory-profile", "graph.json", "-o", "profile.json", "--board", "board.svg",
                    "--tile", "1", "--svg", "tile.svg"}) == Run{0, printed, ""});
  CHECK(sample.read<orvel_package::memory_profile::MemoryProfile>("profile.json") == *profile);
  CHECK(read_file(sample / "board.svg") == orvel_views::board_memory_svg(*profile));
  const auto tile = orvel_views::tile_memory_svg(*profile, 1);
  REQUIRE(tile.has_value());
  CHECK(read_file(sample / "tile.svg") == *tile);
  // With no output, the command only reports.
  CHECK(sample.run({"memory-profile", "graph.json"}) == Run{0, printed, ""});

  // A tile outside the board writes nothing, not even the outputs it could have written.
  write_file(sample / "kept.json", "kept");
  const auto before = entries(sample.folder);
  // Tile 3 is on the board but not in this three-tile profile, so only the library can refuse it,
  // with status 1. The profile and the board picture could be made without it, yet they must wait
  // until the tile's picture is known to succeed.
  CHECK(sample.run({"memory-profile", "graph.json", "-o", "kept.json", "--board", "new.svg",
                    "--tile", "3", "--svg", "tile3.svg"}) ==
        Run{1, "", "logical tile 3 is not in the memory profile (3 tiles)\n"});
  CHECK(read_file(sample / "kept.json") == "kept");
  CHECK(entries(sample.folder) == before);
  // 65536 is 2^16 and would turn into tile 0 if it were cut to 16 bits, so the bound has to be
  // checked on the full number.
  CHECK(sample.run({"memory-profile", "graph.json", "--tile", "65536", "--svg", "x.svg"}) ==
        Run{2, "", "--tile: there is no tile 65536 on the board of 1,472 tiles\n"});

  // A graph whose schedule has more tiles than the board fails in the library.
  orvel_runtime::ExecutableGraph wide;
  // One tile more than the board's 1,472, with no allocations, so that the tile count is the only
  // thing to refuse.
  wide.schedule.tile_count = 1473;
  sample.write("wide.json", wide);
  const auto failed = orvel_runtime::allocator_memory_profile(wide);
  REQUIRE(!failed.has_value());
  // Takes the wording from the library's own error, so this checks that the command passes it on
  // unchanged, whatever it says.
  CHECK(sample.run({"memory-profile", "wide.json", "-o", "wide-profile.json"}) ==
        Run{1, "", failed.error().message() + "\n"});
  CHECK(!fs::exists(sample / "wide-profile.json"));
}

TEST_CASE("orvel decode: the report, the timeline and the summary") {
  const Sample sample("decode");
  const auto& board = sample.board;
  const auto report = board.layout.decode(board.host_result, board.clock_hz);
  REQUIRE(report.has_value());
  // Summed over the tiles for the line that decode prints when --summary is not given; with
  // --summary, the first run below prints the summary in its place.
  std::size_t samples = 0;
  for (const auto& tile : report->tiles) {
    samples += tile.samples.size();
  }
  const std::string hz = std::to_string(board.clock_hz);
  CHECK(sample.run({"decode", "layout.json", "result.bin", "--clock-hz", hz, "-o", "report.json",
                    "--trace", "trace.json", "--summary"}) ==
        Run{0, orvel_views::profile_summary(*report), ""});
  CHECK(sample.read<orvel_package::ProfileReport>("report.json") == *report);
  std::ostringstream trace;
  // Empty options leave the timeline uncut, as the command does when neither --trace-tiles nor
  // --trace-phases is given.
  REQUIRE(orvel_views::write_trace(trace, *report, {}));
  CHECK(read_file(sample / "trace.json") == trace.str());

  // Another clock changes the report's frequency only; a cut of the timeline.
  auto slow = *report;
  // Start from the first report and change one field: the comparison then fails if the clock
  // affects anything else, such as the recorded samples.
  slow.clock_hz = 1;
  CHECK(sample.run({"decode", "layout.json", "result.bin", "--clock-hz", "1", "-o", "slow.json",
                    "--trace", "cut.json", "--trace-tiles", "p64,p0", "--trace-phases", "3", "10"}) ==
        Run{0, orvel_support::str_cat("decoded ", samples, " samples on 3 tiles\n"), ""});
  CHECK(sample.read<orvel_package::ProfileReport>("slow.json") == slow);
  orvel_views::TraceOptions cut;
  // The tiles are given as physical numbers in the order of the command line, 64 before 0. The
  // trace is made from `slow`, because the run it is compared with used a clock of 1 Hz.
  cut.physical_tiles = {64, 0};
  cut.phases = orvel_support::IndexRange{3, 10};
  std::ostringstream cut_trace;
  REQUIRE(orvel_views::write_trace(cut_trace, slow, cut));
  CHECK(read_file(sample / "cut.json") == cut_trace.str());

  // A clock of 0 is a well-formed number refused for its meaning, so no usage hint follows, while
  // -5 fails as an option value and gets one. In "0,-64" the message quotes only the faulty entry.
  // Tile 5 is on the board, as physical 130, but not in the report.
  const FailingRun cases[] = {
      {{"decode", "layout.json", "result.bin", "--clock-hz", "0", "-o", "kept.json"},
       Run{2, "", "--clock-hz: the clock frequency must be at least 1 Hz\n"}},
      {{"decode", "layout.json", "result.bin", "--clock-hz", "-5"},
       Run{2, "", "--clock-hz: -5 is negative\nRun with --help for more information.\n"}},
      {{"decode", "layout.json", "result.bin", "--clock-hz", hz, "--trace", "kept.json",
        "--trace-tiles", "0,-64"},
       Run{2, "",
           "--trace-tiles: -64 is not a tile: give a logical tile number, or p and a physical "
           "one (p1274)\n"}},
      {{"decode", "layout.json", "result.bin", "--clock-hz", hz, "--trace", "kept.json",
        "--trace-tiles", "5"},
       Run{2, "", "--trace: tile 5 (physical 130) is not in the profile report\n"}},
      {{"decode", "layout.json", "result.bin", "--clock-hz", hz, "--trace", "kept.json",
        "--trace-phases", "10", "3"},
       Run{2, "", "--trace-phases: phase range 10..3 ends before it starts\n"}},
      {{"decode", "layout.json", "result.bin", "--clock-hz", hz, "--trace-tiles", "5"},
       Run{2, "", "--trace-tiles requires --trace\nRun with --help for more information.\n"}},
  };
  check_failed_runs_write_nothing(sample, cases);
}
