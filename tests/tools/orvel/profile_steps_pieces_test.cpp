// `orvel profile-steps --all-tiles` formats its document in pieces on several threads and writes
// them in order: the bytes are the library's document of the same tiles, to a file, a FIFO,
// standard output and with no thread to spare, and a write that fails part-way fails the run
// and leaves nothing behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_io/json.hpp"
#include "orvel_io/json_file.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_sample/board.hpp"
#include "tests/support/printers.hpp"
#include "tests/tools/orvel/child_process.hpp"

using namespace orvel_test;

namespace {

/// More tiles than the threads' buffers hold pieces of (8 threads, 4 pieces of 16 tiles each),
/// so that every buffer is used again, and the last piece shorter than the others.
constexpr std::uint16_t TILES = 601;

const std::vector<std::string> ALL_TILES = {"profile-steps",
                                            "programs.json",
                                            "schedule.json",
                                            "--all-tiles",
                                            "--granularity",
                                            "step",
                                            "-o"};

std::vector<std::string> all_tiles_to(const std::string& output) {
  std::vector<std::string> args = ALL_TILES;
  args.push_back(output);
  return args;
}

/// A small board of many tiles written where the command reads it, and its document of every
/// tile's steps as the library writes it whole.
struct Board {
  fs::path folder;
  std::string document;
  /// The document of the same steps labelled with the board's regions.
  std::string labelled;
  std::string printed;

  explicit Board(std::string_view name) : folder(scratch_folder(name)) {
    auto board = orvel_sample::generate_board(
        {.tiles = TILES, .allocations_per_tile = 20, .phases = 18, .seed = 7});
    REQUIRE(board.has_value());
    REQUIRE(orvel_io::write_json_file(folder / "programs.json", board->programs));
    REQUIRE(orvel_io::write_json_file(folder / "schedule.json", board->graph.schedule));
    auto tiles = orvel_runtime::profile_steps_of_tiles(board->graph.schedule, board->programs,
                                                       orvel_runtime::ProfileGranularity::Step);
    REQUIRE(tiles.has_value());
    document = orvel_io::to_json(*tiles);
    REQUIRE(orvel_io::write_json_file(folder / "regions.json", board->regions));
    auto labelled_tiles = *tiles;
    for (auto& tile : labelled_tiles) {
      REQUIRE(orvel_runtime::annotate_semantic_regions(tile.steps, board->regions));
    }
    labelled = orvel_io::to_json(labelled_tiles);
    std::size_t steps = 0;
    std::size_t lowered = 0;
    for (const auto& tile : *tiles) {
      steps += tile.steps.size();
      lowered += tile.boundaries.size();
    }
    // Counted here as a check on the literal line below, which the command must print.
    CHECK(steps == 18652);
    CHECK(lowered == 13844);
    printed = "18,652 profile steps over 13,844 lowered steps of 601 tiles\n";
  }
};

}  // namespace

TEST_CASE("orvel profile-steps --all-tiles: the pieces written in order are the library's bytes") {
  const Board board("profile-steps-pieces");
  const fs::path& folder = board.folder;
  REQUIRE(board.document.size() > std::size_t{4} << 20);

  CHECK(orvel(folder, all_tiles_to("steps.json")) == Run{0, board.printed, ""});
  CHECK(read_file(folder / "steps.json") == board.document);
  CHECK(entries(folder) ==
        std::vector<std::string>{"programs.json", "regions.json", "schedule.json", "steps.json"});
  // Labelled: every tile's steps are made before any is written.
  std::vector<std::string> labelled = all_tiles_to("labelled.json");
  labelled.insert(labelled.end(), {"--regions", "regions.json"});
  CHECK(orvel(folder, labelled) == Run{0, board.printed, ""});
  CHECK(read_file(folder / "labelled.json") == board.labelled);
  REQUIRE(fs::remove(folder / "labelled.json"));

  // Replacing the file written before.
  write_file(folder / "steps.json", "old");
  CHECK(orvel(folder, all_tiles_to("steps.json")) == Run{0, board.printed, ""});
  CHECK(read_file(folder / "steps.json") == board.document);

  // Standard output: the document there, the line on standard error.
  CHECK(run_child(folder, all_tiles_to("-")) == Ending{0, 0, board.document, board.printed});

  // A FIFO is written through, in order, while its reader reads.
  REQUIRE(::mkfifo((folder / "steps.fifo").c_str(), 0600) == 0);
  {
    Child child(folder, all_tiles_to("steps.fifo"));
    const int reader = ::open((folder / "steps.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    REQUIRE(reader >= 0);
    const std::string read = read_all(reader);
    ::close(reader);
    CHECK(child.wait() == Ending{0, 0, board.printed, ""});
    CHECK(read == board.document);
  }
  REQUIRE(fs::remove(folder / "steps.fifo"));

  // With no thread to spare, every piece is formatted by the thread that writes.
  fs::permissions(folder, fs::perms(0777));
  Conditions alone;
  alone.no_threads = true;
  CHECK(run_child(folder, all_tiles_to("alone.json"), alone) == Ending{0, 0, board.printed, ""});
  CHECK(read_file(folder / "alone.json") == board.document);
  labelled.back() = "regions.json";
  labelled[labelled.size() - 3] = "alone-labelled.json";
  CHECK(run_child(folder, labelled, alone) == Ending{0, 0, board.printed, ""});
  CHECK(read_file(folder / "alone-labelled.json") == board.labelled);
}

TEST_CASE("orvel profile-steps --all-tiles: a write that fails part-way fails the run whole") {
  const Board board("profile-steps-pieces-full");
  const fs::path& folder = board.folder;
  write_file(folder / "steps.json", "old");
  const auto before = snapshot(folder);

  // The limit falls inside the first piece, after some pieces, and one byte short of the end
  // (standard error, which takes the message, is held to it too).
  for (const rlim_t limit :
       {rlim_t{200}, rlim_t{board.document.size() / 2}, rlim_t{board.document.size() - 1}}) {
    CAPTURE(limit);
    Conditions limited;
    limited.file_size_limit = limit;
    CHECK(run_child(folder, all_tiles_to("steps.json"), limited) ==
          Ending{2, 0, "", "steps.json: cannot write: File too large\n"});
    CHECK(snapshot(folder) == before);
    CHECK(run_child(folder, all_tiles_to("new.json"), limited) ==
          Ending{2, 0, "", "new.json: cannot write: File too large\n"});
    CHECK(snapshot(folder) == before);
    std::vector<std::string> labelled = all_tiles_to("steps.json");
    labelled.insert(labelled.end(), {"--regions", "regions.json"});
    CHECK(run_child(folder, labelled, limited) ==
          Ending{2, 0, "", "steps.json: cannot write: File too large\n"});
    CHECK(snapshot(folder) == before);
  }
  // A limit of the document's size exactly is not reached.
  Conditions roomy;
  roomy.file_size_limit = board.document.size();
  CHECK(run_child(folder, all_tiles_to("steps.json"), roomy) == Ending{0, 0, board.printed, ""});
  CHECK(read_file(folder / "steps.json") == board.document);
  write_file(folder / "steps.json", "old");

  // A device written through that takes nothing, by name and as standard output.
  CHECK(run_child(folder, all_tiles_to("/dev/full")) ==
        Ending{2, 0, "", "/dev/full: cannot write: No space left on device\n"});
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  REQUIRE(full >= 0);
  Conditions onto_full;
  onto_full.out = full;
  CHECK(run_child(folder, all_tiles_to("-"), onto_full) ==
        Ending{2, 0, "", "standard output: No space left on device\n"});
  ::close(full);
  CHECK(snapshot(folder) == before);
}

TEST_CASE("orvel profile-steps: a tile of over a thousand steps has its counts grouped") {
  const fs::path folder = scratch_folder("profile-steps-grouped");
  auto board = orvel_sample::generate_board(
      {.tiles = 2, .allocations_per_tile = 20, .phases = 613, .seed = 7});
  REQUIRE(board.has_value());
  REQUIRE(orvel_io::write_json_file(folder / "program.json", board->programs[1]));
  REQUIRE(orvel_io::write_json_file(folder / "programs.json", board->programs));
  REQUIRE(orvel_io::write_json_file(folder / "schedule.json", board->graph.schedule));
  const auto steps = orvel_runtime::profile_steps(board->graph.schedule, board->programs[1],
                                                  orvel_runtime::ProfileGranularity::Step);
  // Counted here as a check on the literal lines below.
  CHECK(steps.steps.size() == 1104);
  CHECK(steps.boundaries.size() == 802);
  CHECK(orvel(folder, {"profile-steps", "program.json", "schedule.json", "--granularity", "step",
                       "-o", "one.json"}) ==
        Run{0, "1,104 profile steps over 802 lowered steps of tile 1 (physical 2)\n", ""});
  CHECK(orvel(folder, {"profile-steps", "programs.json", "schedule.json", "--all-tiles",
                       "--granularity", "step", "-o", "all.json"}) ==
        Run{0, "2,203 profile steps over 1,599 lowered steps of 2 tiles\n", ""});
}
