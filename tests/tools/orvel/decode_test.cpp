// `orvel decode` on a hand-made layout and host result whose every number is known: the summary
// and its JSON document, the timeline with and without arguments, tiles by logical or physical
// number, the cuts it refuses, host results that are too short or far too long, and a trace that
// meets a full disk.

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvel_io/json.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

namespace {

using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;

/// Three tiles on the kx4 board: logical tile 1 on physical tile 2 reads its counter at shared
/// boundaries (4294967000, 4294967200, 704: 200 cycles, then 800 across the wrap); logical tile 2
/// on physical tile 64 reads a start and an end per step (4294966900..4294967100, then
/// 4294967200..1000: 1,096 cycles across the wrap); logical tile 0 on physical tile 0 has no
/// steps. The profile area starts after 4 bytes, so the result is 4 + 12 + 16 = 32 bytes.
///
/// Tile totals 1,000, 1,296 and 0: the median is 1,000. Time 0 is the earliest first reading,
/// 4294966900; the last reading, tile 64's 1000, lies 1,396 cycles after it. At 3 MHz a cycle
/// is a third of a microsecond.
struct Fixture {
  // Holds layout.json and result.bin, which run() passes by their bare names because the command
  // starts in this folder; relative output names land here too.
  fs::path folder;

  // The name must differ between test cases: scratch_folder() empties a folder that already
  // exists, so two cases with one name could delete each other's files.
  explicit Fixture(std::string_view name) : folder(scratch_folder(name)) {
    orvel_runtime::ProfileLayout layout;
    // Tile offsets count from here, past the first word of result(). Tile 64's offset 12 is
    // therefore byte 4 + 12 = 16 of the file, and its 16 bytes of readings end at byte 32.
    layout.output_offset = 4;
    // The first three numbers of a step come back in the trace as local_index, phase and epoch:
    // {1, 1, 2} is local index 1 in phase 1, epoch 2. The closing true stands for shared
    // boundaries, so two steps take three readings, or 12 bytes.
    layout.tiles.push_back(
        {2,
         0,
         {ProfileStep{0, 0, 0, "gemm", ProfileStepKind::Compute, "k", {{"role", "qkv"}}},
          ProfileStep{1, 1, 2, "exchange", ProfileStepKind::Exchange, "", {}}},
         true});
    // With false, two steps take four readings, so this block spans offsets 12 to 28. Its idle
    // step is the sole one in phase 2, which the phase range tests rely on.
    layout.tiles.push_back({64,
                            12,
                            {ProfileStep{0, 0, 0, "gemm", ProfileStepKind::Compute, "k", {}},
                             ProfileStep{1, 2, 0, "idle", ProfileStepKind::Idle, "", {}}},
                            false});
    // Added last although the expected metadata lists it first, so the trace has to order its
    // tiles itself. With no steps it needs no readings, and its offset 28 is simply where tile
    // 64's block ends.
    layout.tiles.push_back({0, 28, {}, false});
    write_file(folder / "layout.json", orvel_io::to_json(layout));
    write_file(folder / "result.bin", result());
  }

  // The 32 bytes the layout describes, followed by `trailing` filler bytes that belong to no tile.
  // It is static so that a test can cut or lengthen the bytes without writing another fixture.
  static std::string result(std::size_t trailing = 0) {
    // The first word lies before output_offset and must not show up in any figure. The counters
    // wrap at 2^32 = 4294967296: 4294967200 + 800 gives 704, and 4294967200 + 1096 gives 1000. A
    // decoder has to subtract modulo 2^32 to get these durations back.
    const std::uint32_t words[] = {0xDEADBEEF,  4294967000U, 4294967200U, 704,
                                   4294966900U, 4294967100U, 4294967200U, 1000};
    std::string bytes(sizeof words, '\0');
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes + std::string(trailing, '\x5A');
  }

  // The extra options go after the fixed ones. The expected times below hold for this clock alone,
  // so tests that need another clock or result file call orvel() directly.
  Run run(std::vector<std::string> args) const {
    std::vector<std::string> line{"decode", "layout.json", "result.bin", "--clock-hz", "3000000"};
    line.insert(line.end(), args.begin(), args.end());
    return orvel(folder, line);
  }
};

constexpr std::string_view SUMMARY =
    "Profile of 3 tiles: 4 samples, 2,296 cycles at 3,000,000 Hz\n"
    "Elapsed: 465.333 \u00B5s (1,396 cycles), from the earliest first reading to the latest last "
    "reading\n"
    "\n"
    "kind      operation  count  total cycles   mean    min    max  share\n"
    "--------  ---------  -----  ------------  -----  -----  -----  -----\n"
    "Idle      idle           1         1,096  1,096  1,096  1,096  47.7%\n"
    "Exchange  exchange       1           800    800    800    800  34.8%\n"
    "Compute   gemm           2           400    200    200    200  17.4%\n"
    "\n"
    "The 3 slowest tiles by total cycles, against the median tile's 1,000 cycles\n"
    "rank  tile                  row  column  samples  total cycles  above median\n"
    "----  --------------------  ---  ------  -------  ------------  ------------\n"
    "   1  tile 2 (physical 64)    1       0        2         1,296        +29.6%\n"
    "   2  tile 1 (physical 2)     0       2        2         1,000          0.0%\n"
    "   3  tile 0 (physical 0)     0       0        0             0       -100.0%\n";

// A thread's tid is its physical tile plus one (0, 2 and 64 become 1, 3 and 65), while sort_index
// is the physical number itself. Tile 0 has its thread although it has no samples. The text ends
// in a comma because events must follow.
constexpr std::string_view METADATA =
    R"j({"traceEvents":[{"name":"process_name","cat":"__metadata","ph":"M","pid":1,"tid":0,)j"
    R"j("args":{"name":"board"}},)j"
    R"j({"name":"thread_name","cat":"__metadata","ph":"M","pid":1,"tid":1,)j"
    R"j("args":{"name":"tile 0 (physical 0, row 0, column 0)"}},)j"
    R"j({"name":"thread_sort_index","cat":"__metadata","ph":"M","pid":1,"tid":1,)j"
    R"j("args":{"sort_index":0}},)j"
    R"j({"name":"thread_name","cat":"__metadata","ph":"M","pid":1,"tid":3,)j"
    R"j("args":{"name":"tile 1 (physical 2, row 0, column 2)"}},)j"
    R"j({"name":"thread_sort_index","cat":"__metadata","ph":"M","pid":1,"tid":3,)j"
    R"j("args":{"sort_index":2}},)j"
    R"j({"name":"thread_name","cat":"__metadata","ph":"M","pid":1,"tid":65,)j"
    R"j("args":{"name":"tile 2 (physical 64, row 1, column 0)"}},)j"
    R"j({"name":"thread_sort_index","cat":"__metadata","ph":"M","pid":1,"tid":65,)j"
    R"j("args":{"sort_index":64}},)j";

// Closes the event array and the outer object that METADATA opens.
constexpr std::string_view TRAILER =
    R"j(],"displayTimeUnit":"ns","otherData":{"clock_hz":3000000}})j";

/// The four samples: each ends where the next of its tile starts, in the written decimals.
const std::string_view EVENTS[] = {
    R"j({"name":"gemm","cat":"Compute","ph":"X","pid":1,"tid":3,"ts":33.333333,"dur":66.666667)j",
    R"j({"name":"exchange","cat":"Exchange","ph":"X","pid":1,"tid":3,"ts":100,"dur":266.666667)j",
    R"j({"name":"gemm","cat":"Compute","ph":"X","pid":1,"tid":65,"ts":0,"dur":66.666667)j",
    R"j({"name":"idle","cat":"Idle","ph":"X","pid":1,"tid":65,"ts":100,"dur":365.333333)j",
};
// Runs parallel to EVENTS: entry i completes event i, so the two arrays must change together. Each
// entry starts with the comma after "dur" and closes both the arguments and the event. The step's
// own pairs, such as "role", follow the four fixed keys.
const std::string_view ARGS[] = {
    R"j(,"args":{"kernel":"k","phase":0,"epoch":0,"local_index":0,"role":"qkv"}})j",
    R"j(,"args":{"kernel":"","phase":1,"epoch":2,"local_index":1}})j",
    R"j(,"args":{"kernel":"k","phase":0,"epoch":0,"local_index":0}})j",
    R"j(,"args":{"kernel":"","phase":2,"epoch":0,"local_index":1}})j",
};

/// The trace of the events `chosen` (indices into EVENTS), with or without their arguments, after
/// the metadata of `metadata`.
std::string trace_of(std::string_view metadata, const std::vector<std::size_t>& chosen, bool args) {
  // `chosen` must hold at least one index: the metadata ends in a comma, and with no event after
  // it the text would not be valid JSON.
  std::string text(metadata);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    text += i == 0 ? "" : ",";
    // Times are cycles from 4294966900 divided by 3. Tile 2's gemm starts 100 cycles in, at
    // 33.333333, and lasts 200, or 66.666667; its exchange starts at 300 / 3 = 100.
    text += EVENTS[chosen[i]];
    // An entry of EVENTS leaves its object open, so without arguments the brace has to be added
    // here.
    text += args ? ARGS[chosen[i]] : "}";
  }
  return text + std::string(TRAILER);
}

}  // namespace

TEST_CASE("orvel decode: the summary, its JSON document and the timeline of a known run") {
  const Fixture fixture("decode-known");
  // One run produces all three outputs. Comparing the whole Run also requires that nothing is
  // printed to standard error.
  CHECK(fixture.run({"--summary", "--summary-json", "summary.json", "--trace", "trace.json"}) ==
        Run{0, std::string(SUMMARY), ""});
  // The comparison is byte for byte, so key order and the absence of white space are part of what
  // is pinned. Cycle counts stand here as plain integers, without the separators of the printed
  // table.
  CHECK(
      read_file(fixture.folder / "summary.json") ==
      R"j({"orvel":"profile-summary","version":1,"value":{"clock_hz":3000000,"tiles":3,)j"
      R"j("samples":4,"total_cycles":2296,"elapsed_cycles":1396,"median_tile_cycles":1000,)j"
      R"j("operations":[{"kind":"Idle","operation":"idle","count":1,"total_cycles":1096,)j"
      R"j("mean_cycles":1096,"min_cycles":1096,"max_cycles":1096},{"kind":"Exchange",)j"
      R"j("operation":"exchange","count":1,"total_cycles":800,"mean_cycles":800,)j"
      R"j("min_cycles":800,"max_cycles":800},{"kind":"Compute","operation":"gemm","count":2,)j"
      R"j("total_cycles":400,"mean_cycles":200,"min_cycles":200,"max_cycles":200}],)j"
      R"j("slowest_tiles":[{"physical_tile":64,"logical_tile":2,"samples":2,"total_cycles":1296},)j"
      R"j({"physical_tile":2,"logical_tile":1,"samples":2,"total_cycles":1000},)j"
      R"j({"physical_tile":0,"logical_tile":0,"samples":0,"total_cycles":0}]}})j");
  // No --trace-args was given, so this fixes the default: arguments are written, as the explicit
  // "all" below confirms.
  CHECK(read_file(fixture.folder / "trace.json") == trace_of(METADATA, {0, 1, 2, 3}, true));

  // Without --summary, one line with separators as every line has them.
  CHECK(fixture.run({"--trace", "bare.json", "--trace-args", "none"}) ==
        Run{0, "decoded 4 samples on 3 tiles\n", ""});
  CHECK(read_file(fixture.folder / "bare.json") == trace_of(METADATA, {0, 1, 2, 3}, false));
  CHECK(fixture.run({"--trace", "all.json", "--trace-args", "all"}) ==
        Run{0, "decoded 4 samples on 3 tiles\n", ""});
  CHECK(read_file(fixture.folder / "all.json") == trace_of(METADATA, {0, 1, 2, 3}, true));
}

TEST_CASE("orvel decode: a tile by its logical number or by p and its physical one") {
  const Fixture fixture("decode-tiles");
  // Keeps the process_name entry, which ends where the first thread_name begins, and then names
  // just the thread of physical tile 64. A tile cut drops the other tiles' metadata too.
  const std::string one_tile =
      std::string(METADATA.substr(0, METADATA.find(R"j({"name":"thread_name")j"))) +
      R"j({"name":"thread_name","cat":"__metadata","ph":"M","pid":1,"tid":65,)j"
      R"j("args":{"name":"tile 2 (physical 64, row 1, column 0)"}},)j"
      R"j({"name":"thread_sort_index","cat":"__metadata","ph":"M","pid":1,"tid":65,)j"
      R"j("args":{"sort_index":64}},)j";
  // The last form names one tile twice, once in each numbering; its events must still appear once.
  for (const char* tiles : {"2", "p64", "p64,2"}) {
    CAPTURE(tiles);
    // The printed line counts the whole report, not the part of it that went into the trace.
    CHECK(fixture.run({"--trace", "cut.json", "--trace-tiles", tiles}) ==
          Run{0, "decoded 4 samples on 3 tiles\n", ""});
    CHECK(read_file(fixture.folder / "cut.json") == trace_of(one_tile, {2, 3}, true));
  }
  // Phases 1 and 2: the end of the range is not in it.
  CHECK(fixture.run({"--trace", "phases.json", "--trace-phases", "1", "2"}) ==
        Run{0, "decoded 4 samples on 3 tiles\n", ""});
  // Unlike a tile cut, a phase cut leaves all three threads named. The exchange keeps its start of
  // 100, so times are not moved to begin at the cut.
  CHECK(read_file(fixture.folder / "phases.json") == trace_of(METADATA, {1}, true));
  CHECK(fixture.run({"--trace", "phases.json", "--trace-phases", "0", "3", "--trace-tiles", "p2"})
            .status == 0);

  const std::string forms = "give a logical tile number, or p and a physical one (p1274)\n";
  // Tiles run from 0 to 1471, so 1472 is the first number off the board, and 65536 would turn into
  // tile 0 if it were narrowed to 16 bits. Text that is no tile is echoed with its control
  // character replaced by U+FFFD and cut after 40 characters. The last two entries pass the
  // option's own check and fail against the report, hence the other prefix.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"1472", "--trace-tiles: there is no tile 1472 on the board of 1,472 tiles\n"},
      {"p1472", "--trace-tiles: there is no physical tile 1472 on the board of 1,472 tiles\n"},
      {"65536", "--trace-tiles: there is no tile 65536 on the board of 1,472 tiles\n"},
      {"99999999999999999999999", "--trace-tiles: 99999999999999999999999 is not a tile: " + forms},
      {"p", "--trace-tiles: p is not a tile: " + forms},
      {"P2", "--trace-tiles: P2 is not a tile: " + forms},
      {"+2", "--trace-tiles: +2 is not a tile: " + forms},
      {"-2", "--trace-tiles: -2 is not a tile: " + forms},
      {"t\x1b[2J", "--trace-tiles: t\xEF\xBF\xBD[2J is not a tile: " + forms},
      {std::string(100, '7') + "x",
       "--trace-tiles: " + std::string(40, '7') + "... is not a tile: " + forms},
      // The last tile of each numbering, on the board but not in the report.
      {"1471", "--trace: tile 1471 (physical 63) is not in the profile report\n"},
      {"p1471", "--trace: tile 1427 (physical 1471) is not in the profile report\n"},
  };
  // Stands in the place of the trace output, so that a refusal which had already opened or
  // replaced the file would show.
  write_file(fixture.folder / "kept.json", "kept");
  for (const auto& [tiles, message] : refused) {
    CAPTURE(tiles);
    CHECK(fixture.run({"--trace", "kept.json", "--trace-tiles", tiles}) == Run{2, "", message});
    CHECK(read_file(fixture.folder / "kept.json") == "kept");
  }
}

TEST_CASE("orvel decode: phase ranges that select nothing are bad usage") {
  const Fixture fixture("decode-phases");
  write_file(fixture.folder / "kept.json", "kept");
  // Taken after kept.json is written, so later listings must match it exactly, hidden temporary
  // files included. The captured stdout and stderr lie beside the folder and do not disturb the
  // listing.
  const auto before = entries(fixture.folder);
  const std::string help = "Run with --help for more information.\n";
  // Ranges are half open: 2..2 is empty although phase 2 has a sample, and 3..9 starts just past
  // the last one. "-0" is refused for its sign, not its value. The negative bounds are reported
  // with the help hint, the other ranges without it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"10", "5"}, "--trace-phases: phase range 10..5 ends before it starts\n"},
      {{"3", "9"},
       "--trace: phase range 3..9 holds no sample of the profile report, whose samples lie in "
       "phases 0 to 2\n"},
      {{"2", "2"},
       "--trace: phase range 2..2 holds no sample of the profile report, whose samples lie in "
       "phases 0 to 2\n"},
      {{"-1", "2"}, "--trace-phases: -1 is negative\n" + help},
      {{"0", "-2"}, "--trace-phases: -2 is negative\n" + help},
      {{"-0", "2"}, "--trace-phases: -0 is negative\n" + help},
  };
  for (const auto& [bounds, message] : cases) {
    CAPTURE(joined(bounds));
    // Both outputs are requested, so the bad range must be found before either the report or the
    // trace is written.
    CHECK(fixture.run({"-o", "kept.json", "--trace", "new.json", "--trace-phases", bounds[0],
                       bounds[1]}) == Run{2, "", message});
    CHECK(read_file(fixture.folder / "kept.json") == "kept");
    CHECK(entries(fixture.folder) == before);
  }
  // Phase 2 does hold a sample, but on tile 64. The range becomes empty once the tiles are cut to
  // p2, and the message gives the phases of that selection instead of the report's.
  CHECK(fixture.run({"--trace", "new.json", "--trace-tiles", "p2", "--trace-phases", "2", "3"}) ==
        Run{2, "",
            "--trace: phase range 2..3 holds no sample of the selected tiles, whose samples lie "
            "in phases 0 to 1\n"});
  // Tile 0 has no steps, so there are no phases to quote and the message takes another ending.
  CHECK(fixture.run({"--trace", "new.json", "--trace-tiles", "p0", "--trace-phases", "0", "3"}) ==
        Run{2, "",
            "--trace: phase range 0..3 holds no sample of the selected tiles, which hold no "
            "samples\n"});
  CHECK(fixture.run({"--trace", "new.json", "--trace-args", "some"}) ==
        Run{2, "", "--trace-args: some not in {all,none}\n" + help});
  CHECK(fixture.run({"--trace-args", "none"}) ==
        Run{2, "", "--trace-args requires --trace\n" + help});
}

TEST_CASE("orvel decode: a short host result names the tile and both sizes; a long one warns") {
  const Fixture fixture("decode-sizes");
  const std::string full = Fixture::result();
  // One byte short of tile 64's block, which ends at byte 32; then short of tile 2's too.
  write_file(fixture.folder / "short.bin", full.substr(0, 31));
  // This cut leaves both blocks incomplete; the expected message names the one that comes first in
  // the layout, ending at byte 4 + 12 = 16.
  write_file(fixture.folder / "shorter.bin", full.substr(0, 15));
  write_file(fixture.folder / "kept.json", "kept");
  const auto before = entries(fixture.folder);
  // Goes round Fixture::run(), which always passes result.bin. The -o target already exists, so
  // the checks below can tell that a refused result leaves it alone.
  const auto decode = [&](std::string_view result) {
    return orvel(fixture.folder, {"decode", "layout.json", std::string(result), "--clock-hz", "3",
                                  "-o", "kept.json"});
  };
  CHECK(decode("short.bin") ==
        Run{2, "",
            "short.bin: the host result holds 31 bytes, but the readings of tile 2 (physical 64) "
            "end at byte 32 of the layout\n"});
  CHECK(decode("shorter.bin") ==
        Run{2, "",
            "shorter.bin: the host result holds 15 bytes, but the readings of tile 1 (physical 2) "
            "end at byte 16 of the layout\n"});
  CHECK(read_file(fixture.folder / "kept.json") == "kept");
  CHECK(entries(fixture.folder) == before);

  // Up to 4,095 trailing bytes are padding; from 4,096 on the result may be another file.
  write_file(fixture.folder / "padded.bin", Fixture::result(4095));
  write_file(fixture.folder / "long.bin", Fixture::result(4096));
  write_file(fixture.folder / "longer.bin", Fixture::result(1'234'567));
  CHECK(orvel(fixture.folder, {"decode", "layout.json", "padded.bin", "--clock-hz", "3"}) ==
        Run{0, "decoded 4 samples on 3 tiles\n", ""});
  // A warning goes to standard error and leaves the status at 0. The file size is 32 + 4,096 =
  // 4,128 bytes.
  CHECK(orvel(fixture.folder, {"decode", "layout.json", "long.bin", "--clock-hz", "3"}) ==
        Run{0, "decoded 4 samples on 3 tiles\n",
            "warning: long.bin: 4,096 trailing bytes were not read: the layout reads 32 of its "
            "4,128 bytes\n"});
  CHECK(orvel(fixture.folder, {"decode", "layout.json", "longer.bin", "--clock-hz", "3"}) ==
        Run{0, "decoded 4 samples on 3 tiles\n",
            "warning: longer.bin: 1,234,567 trailing bytes were not read: the layout reads 32 of "
            "its 1,234,599 bytes\n"});
}

namespace {

/// Runs `script` with sh in a private mount namespace, so that a file system mounted there is
/// seen by nothing else on the machine; none when the namespace cannot be made.
std::optional<Run> in_private_mounts(const fs::path& folder, const std::string& script) {
  const fs::path out_path = folder.parent_path() / (folder.filename().string() + ".stdout");
  const fs::path err_path = folder.parent_path() / (folder.filename().string() + ".stderr");
  // Mounting needs root, and even root may be denied a new namespace, so a trial run of unshare
  // comes first. Returning nullopt lets the caller skip; failures after this point fail the test.
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the capture files are opened before the
  // working folder changes.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // `argv` will point into these strings, so the vector must not grow or be destroyed before the
  // spawn. The script is a single word, which sh -c takes whole.
  std::vector<std::string> words{"unshare", "-m", "sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
  // Released before the REQUIRE, which leaves the function when it fails.
  posix_spawn_file_actions_destroy(&actions);
  REQUIRE(spawned == 0);
  int status = 0;
  // Waiting first ensures the shell has finished writing before the capture files are read. The
  // mount disappears with the namespace once its last process has ended, so there is nothing to
  // unmount.
  REQUIRE(waitpid(pid, &status, 0) == pid);
  REQUIRE(WIFEXITED(status));
  return Run{WEXITSTATUS(status), read_file(out_path), read_file(err_path)};
}

}  // namespace

TEST_CASE("orvel decode: a trace that meets a full disk names the file and the reason") {
  const Fixture fixture("decode-full");
  fs::create_directories(fixture.folder / "small");
  // A file system of one page, filled before the command starts: the temporary file is
  // created, and its first write fails.
  const std::string full = std::string("mount -t tmpfs -o size=4k tmpfs small && ") +
                           "dd if=/dev/zero of=small/fill bs=4k count=2 2>/dev/null; "
                           "\"" ORVEL_EXECUTABLE
                           "\" decode layout.json result.bin "
                           "--clock-hz 3000000 -o report.json --trace small/trace.json; "
                           "status=$?; ls -A small; exit $status";
  // In the script, dd is followed by a semicolon because its second block cannot fit and it exits
  // with an error. The command's status is saved before ls runs, so that ls does not replace it.
  const auto run = in_private_mounts(fixture.folder, full);
  if (!run) {
    MESSAGE("skipped: no private mount namespace here");
    return;
  }
  // The output is that of ls -A, which shows hidden names as well: "fill" alone means that no
  // temporary file stayed behind.
  CHECK(*run == Run{2, "fill\n", "small/trace.json: cannot write: No space left on device\n"});
  // The report's own folder had room, yet the failed trace must keep the report from appearing
  // too.
  CHECK(!fs::exists(fixture.folder / "report.json"));
}
