// `orvel sample`: a consistent set of inputs for every other command.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ranges>
#include <string>
#include <system_error>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_sample/weights.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/float32.hpp"
#include "orvel_views/text.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

/// The physical tile that the board places logical tile `tile` on (every logical tile of a
/// sample is on the board).
std::uint32_t program_physical_tile(std::uint16_t tile) {
  // The 0 is a fallback for a number that the topology does not place. `run` keeps the program
  // tile below the sample's tile count, which the command line limits to `KX4_TILE_COUNT`.
  return orvel_exchange::Topology::kx4().physical(tile).value_or(0);
}

/// Values in weights.f32: 256 KiB, whatever the board.
constexpr std::size_t SAMPLE_WEIGHTS = 65536;

// The initial values are also the defaults shown in the help, because `capture_default_str` reads
// them from here when the options are registered.
struct SampleOptions {
  std::filesystem::path folder;
  std::uint16_t tiles = orvel_exchange::KX4_TILE_COUNT;
  std::uint64_t seed = 1;
  // A logical number that must be below `tiles`; `run` checks this once both values are known.
  std::uint16_t program_tile = 0;
  bool force = false;
};

/// Creates `folder` and its missing parents, recording each for removal should the run fail.
/// Refuses a folder that holds anything unless `force` is given.
void prepare_folder(const std::filesystem::path& folder, bool force, OutputFiles& outputs) {
  std::error_code error;
  // This follows symbolic links, so a link to a folder is accepted as a folder. A status that
  // cannot be determined counts as not existing, and the creation below then reports the reason.
  const auto status = std::filesystem::status(folder, error);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) {
      // No system call has failed at this point, so the error code is supplied by hand to get the
      // system's usual wording for a path that is not a folder.
      usage_failed(str_cat(folder.string(), ": cannot create: ", system_message(ENOTDIR)));
    }
    const bool empty = std::filesystem::is_empty(folder, error);
    // Tested before `empty` is used: on an error `is_empty` returns false, and an unreadable
    // folder would otherwise be refused as one that is not empty.
    if (error) {
      usage_failed(str_cat(folder.string(), ": cannot read: ", error.message()));
    }
    if (!empty && !force) {
      usage_failed(str_cat(folder.string(),
                           ": is not empty; give --force to replace the sample's files in it"));
    }
    // Returning here keeps a folder that already existed out of the record, so it is not among the
    // folders to remove after a failure.
    return;
  }
  std::vector<std::filesystem::path> missing;
  // Climbs from the wanted folder to the nearest ancestor that exists. For a/b/c where just a
  // exists, this collects a/b/c and then a/b; the reversed loop below creates a/b first, as each
  // folder needs its parent.
  for (std::filesystem::path part = folder; !part.empty() && !std::filesystem::exists(part, error);
       part = part.parent_path()) {
    missing.push_back(part);
    // Ends the climb for a relative name such as demo, which has no parent part, and for a root,
    // which is its own parent and would otherwise repeat forever.
    if (!part.has_parent_path() || part.parent_path() == part) {
      break;
    }
  }
  for (const std::filesystem::path& part : std::views::reverse(missing)) {
    // Recorded first, so that no signal can fall between its creation and its record.
    outputs.created_folder(part);
    // A false result without an error means that the folder is already there, which is accepted.
    // This happens with a trailing slash: demo/ yields both demo/ and demo, and once demo is
    // created the second call finds it in place.
    if (!std::filesystem::create_directory(part, error) && error) {
      usage_failed(str_cat(folder.string(), ": cannot create: ", error.message()));
    }
  }
}

/// The commands to try on the files of a sample, for its README.txt.
std::string readme(const SampleOptions& options, const orvel_sample::Board& board) {
  // The text takes its numbers from the same board and options that produced the files, so the
  // listed commands fit them. Both commands that read result.bin get the board's own clock rate.
  // The example for a single tile uses the last logical tile, so a tile count of 16 gives --tile
  // 15. File names are written out here and must be kept equal to those opened in `run`.
  const auto& schedule = board.graph.schedule;
  return str_cat(
      "A generated sample for the orvel command: ", orvel_views::grouped(schedule.tile_count),
      " tiles of the 1,472-tile\n", "board, ", orvel_views::grouped(schedule.allocations.size()),
      " allocations, ",
      schedule.phases.size(), " phases (seed ", options.seed, ").\n\n",
      "  graph.json         executable graph: schedule, initial buffers, host bindings\n",
      "  schedule.json      the graph's schedule alone\n",
      "  program.json       the lowered program of ",
      orvel_views::tile_label(options.program_tile, program_physical_tile(options.program_tile)),
      "\n",
      "  programs.json      the lowered programs of every tile\n",
      "  reservations.json  a measured executable's two ranges on every tile\n",
      "  regions.json       the semantic regions of the phases\n",
      "  layout.json        where every tile's profile readings lie in result.bin\n",
      "  result.bin         the host result of a profiled run at ", board.clock_hz, " Hz\n",
      "  weights.f32        ", SAMPLE_WEIGHTS,
      " raw little-endian float32 weights, for orvel f143\n\n",
      "Commands to try, from this folder:\n\n", "  orvel validate schedule.json\n",
      "  orvel memory-profile graph.json -o profile.json --board board.svg\n",
      "  orvel memory-profile graph.json --tile ", options.program_tile, " --svg tile.svg\n",
      "  orvel relocate graph.json reservations.json -o relocated.json --records moves.json -v\n",
      "  orvel validate relocated.json\n",
      "  orvel profile-steps program.json schedule.json --granularity step --regions "
      "regions.json -o steps.json\n",
      "  orvel profile-steps programs.json schedule.json --tile ", schedule.tile_count - 1,
      " --granularity phase -o phase-steps.json\n",
      "  orvel decode layout.json result.bin --clock-hz ", board.clock_hz,
      " -o report.json --trace trace.json --summary\n",
      "  orvel report graph.json --layout layout.json --result result.bin --clock-hz ",
      board.clock_hz, " --regions regions.json -o report.html\n",
      "  orvel diff graph.json relocated.json\n",
      "  orvel f143 encode weights.f32 weights.f143 --block 32\n",
      "  orvel f143 decode weights.f143 weights-back.f32 --block 32\n\n",
      "Open trace.json in https://ui.perfetto.dev or chrome://tracing, and the SVG files in a\n",
      "browser. Every command explains itself with --help.\n");
}

// The order matters: the options are checked before the disk is touched, the outputs are opened
// before the board is generated, and the commit comes after the last write.
void run(const SampleOptions& options, Progress& progress) {
  // Tiles count from 0, so a 16-tile sample accepts 0 to 15 and refuses 16.
  if (options.program_tile >= options.tiles) {
    usage_failed(str_cat("--program-tile: tile ", options.program_tile, " is outside the ",
                         options.tiles, "-tile sample"));
  }
  // Declared before anything is created, because `prepare_folder` and each `open` register their
  // work with it. It is also destroyed after the `Output` values declared below it.
  OutputFiles outputs({});
  prepare_folder(options.folder, options.force, outputs);
  const auto path = [&options](const char* name) { return options.folder / name; };
  // All ten outputs are opened up front, so a name that cannot be opened stops the run before the
  // work of generating a board.
  const Output graph_file = outputs.open(path("graph.json"));
  const Output schedule_file = outputs.open(path("schedule.json"));
  const Output program_file = outputs.open(path("program.json"));
  const Output programs_file = outputs.open(path("programs.json"));
  const Output reservations_file = outputs.open(path("reservations.json"));
  const Output regions_file = outputs.open(path("regions.json"));
  const Output layout_file = outputs.open(path("layout.json"));
  const Output result_file = outputs.open(path("result.bin"));
  const Output weights_file = outputs.open(path("weights.f32"));
  const Output readme_file = outputs.open(path("README.txt"));

  orvel_sample::Board board;
  {
    const Stage stage(progress, "generating the board");
    orvel_sample::BoardOptions board_options;
    // The tile count and the seed are what shape the board. The program tile merely selects which
    // program is also written on its own, so changing it leaves the board as it was.
    board_options.tiles = options.tiles;
    board_options.seed = options.seed;
    board = checked(orvel_sample::generate_board(board_options));
  }
  write_document(graph_file, board.graph, progress);
  write_document(schedule_file, board.graph.schedule, progress);
  write_document(program_file, board.programs.at(options.program_tile), progress);
  write_document(programs_file, board.programs, progress);
  write_document(reservations_file, board.reservations, progress);
  write_document(regions_file, board.regions, progress);
  write_document(layout_file, board.layout, progress);
  // The host result is raw binary. The view carries its own length, so zero bytes inside the data
  // do not cut it short.
  write_text(result_file,
             std::string_view(reinterpret_cast<const char*>(board.host_result.data()),
                              board.host_result.size()),
             progress);
  {
    // The same seed drives the weights and the board, while the number of weights is fixed. The
    // block releases both buffers once they are written.
    const std::vector<float> weights = orvel_sample::sample_weights(SAMPLE_WEIGHTS, options.seed);
    // Four bytes for each value: 65,536 weights make 262,144 bytes, and weight 3 starts at byte
    // 12.
    std::string bytes(weights.size() * 4, '\0');
    for (std::size_t i = 0; i < weights.size(); ++i) {
      // README.txt promises little-endian values, so the byte layout is left to `store_f32`
      // instead of copying the host's floats as they lie in memory.
      store_f32(weights[i], reinterpret_cast<std::uint8_t*>(bytes.data() + i * 4));
    }
    write_text(weights_file, bytes, progress);
  }
  write_text(readme_file, readme(options, board), progress);
  // Reached after all the writes have returned, so a failure in one of them leaves the outputs
  // uncommitted. The success message follows the commit for the same reason.
  outputs.commit();
  std::cout << str_cat("sample of ", orvel_views::grouped(board.graph.schedule.tile_count),
                       " tiles written to ",
                       options.folder.string(), "; see ", path("README.txt").string(), "\n");
}

}  // namespace

// This registers the command and does no work itself; `run` is called from the callback, after the
// arguments have been parsed.
void add_sample(CLI::App& app, Progress& progress) {
  // Shared, because the options are bound by reference and used after this function has returned.
  // The callback's copy of the pointer keeps them alive; `progress` is held by reference and must
  // outlive the parsing.
  auto options = std::make_shared<SampleOptions>();
  CLI::App* command = app.add_subcommand(
      "sample", "Write a generated, consistent set of inputs for every other command");
  command->add_option("DIR", options->folder, "The folder to write, created when missing")
      ->required();
  command->add_option("--tiles", options->tiles, "Logical tiles, 1 to 1472")
      ->capture_default_str()
      ->check(CLI::Range(std::uint16_t{1}, orvel_exchange::KX4_TILE_COUNT));
  command->add_option("--seed", options->seed, "Seed of the generator")
      ->capture_default_str()
      ->check(NOT_NEGATIVE);
  // No range is checked here because the limit is the value of --tiles, which may come later on
  // the command line.
  command
      ->add_option("--program-tile", options->program_tile,
                   "The tile whose lowered program is written as program.json")
      ->capture_default_str();
  command->add_flag("--force", options->force,
                    "Write into a folder that holds files, replacing only the sample's own");
  command->footer(
      "Writes graph.json, schedule.json, program.json, programs.json, reservations.json,\n"
      "regions.json, layout.json, result.bin, weights.f32 and README.txt, which lists commands\n"
      "to try. The same options always give the same files. A folder that holds files is refused\n"
      "unless --force is given; a failed run removes the folders it created.\n\n"
      "Example:\n"
      "  orvel sample demo --tiles 16 --seed 7\n"
      "  cat demo/README.txt");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
