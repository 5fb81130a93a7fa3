// `orvel memory-profile`: the allocator memory profile of a graph and its pictures.

#include "orvel_runtime/memory_profile.hpp"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_runtime/graph.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/memory_svg.hpp"
#include "orvel_views/summary.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/tiles.hpp"

namespace orvel_tool {

namespace {

// Filled in by the parser and read by `run`; an empty optional means that the picture or document
// was not asked for.
struct MemoryProfileOptions {
  std::filesystem::path graph;
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> board;
  /// --tile and --svg, which come together.
  std::optional<std::string> tile;
  std::optional<std::filesystem::path> tile_svg;
};

void run(const MemoryProfileOptions& options, Progress& progress) {
  // Declared first because each Output below refers to a file it owns. If anything later throws,
  // its destructor removes the temporaries.
  OutputFiles outputs({options.graph});
  const std::optional<Output> profile_file = outputs.open(options.profile);
  const std::optional<Output> board_file = outputs.open(options.board);
  std::optional<std::pair<std::uint16_t, Output>> tile_file;
  if (options.tile && options.tile_svg) {
    // Parsed before the graph is read, so a tile outside the board fails early with status 2.
    // Whether the profile has the tile is only known when it is drawn.
    const auto tile = parse_tile("--tile", *options.tile, orvel_exchange::Topology::kx4());
    if (!tile) {
      usage_failed(tile.error());
    }
    tile_file.emplace(*tile, outputs.open(*options.tile_svg));
  }

  // Declared outside the block so that it outlives the graph, which is released before any drawing
  // starts.
  orvel_package::memory_profile::MemoryProfile profile;
  {
    const auto graph = read_document<orvel_runtime::ExecutableGraph>(options.graph, progress);
    const Stage stage(progress, "computing the memory profile");
    profile = checked(orvel_runtime::allocator_memory_profile(graph));
  }
  if (tile_file) {
    // The picture is complete, or has failed with status 1, before its first byte is written.
    write_text(tile_file->second, checked(orvel_views::tile_memory_svg(profile, tile_file->first)),
               progress);
  }
  if (profile_file) {
    write_document(*profile_file, profile, progress);
  }
  if (board_file) {
    std::string svg;
    {
      // This stage ends with the block, before `write_text` starts its own.
      const Stage stage(progress, "drawing the board");
      svg = orvel_views::board_memory_svg(profile);
    }
    write_text(*board_file, svg, progress);
  }
  // The summary comes after the commit, so it is printed only once the outputs are in place. With
  // `-o -` it goes to standard error and stays out of the document.
  outputs.commit();

  std::cout << orvel_views::memory_profile_summary(profile);
}

}  // namespace

void add_memory_profile(CLI::App& app, Progress& progress) {
  // The callback runs during parsing, after this function has returned; its copy of the pointer
  // keeps the options alive. `progress` is held by reference and must outlive the parse.
  auto options = std::make_shared<MemoryProfileOptions>();
  CLI::App* command = app.add_subcommand(
      "memory-profile", "Name every region of every tile's memory, and draw the tiles' memory");
  command->add_option("GRAPH", options->graph, "An executable graph document (JSON)")->required();
  command->add_option("-o,--output", options->profile, "Write the memory profile (JSON)");
  command->add_option("--board", options->board, "Draw the memory of every tile (SVG)");
  CLI::Option* tile =
      command
          ->add_option("--tile", options->tile,
                       orvel_support::str_cat("Tile to draw on its own with --svg: ", TILE_FORMS))
          ->type_name("TILE");
  CLI::Option* svg =
      command->add_option("--svg", options->tile_svg, "Draw the memory of the --tile (SVG)");
  // Each option requires the other, so `run` sees both or neither and needs no error for a lone
  // one.
  tile->needs(svg);
  svg->needs(tile);
  command->footer(
      "Prints the number of regions and tiles, and the five fullest tiles with their peaks. A "
      "--tile outside the board is bad usage (status 2); one on the board but not in the profile "
      "is an error (status 1).\n\n"
      "Example:\n"
      "  orvel memory-profile demo/graph.json -o profile.json --board board.svg\n"
      "  orvel memory-profile demo/graph.json --tile 0 --svg tile0.svg\n"
      "  orvel memory-profile demo/graph.json --tile p64 --svg tile2.svg");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
