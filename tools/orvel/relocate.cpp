// `orvel relocate`: transient allocations moved out of a measured executable's ranges.

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"

namespace orvel_tool {

using orvel_support::hex;
using orvel_support::str_cat;

namespace {

struct RelocateOptions {
  std::filesystem::path graph;
  std::filesystem::path reservations;
  std::filesystem::path output;
  // Stays empty unless the option is given; the moves are then not written to a file.
  std::optional<std::filesystem::path> records;
  // When empty, run() falls back to the built-in board.
  std::optional<std::filesystem::path> topology;
  bool verbose = false;
};

// Carries out the command in a fixed order: open the outputs, read the inputs, relocate, write,
// commit, and only then print. A failure in an earlier step therefore leaves the commit and the
// printed summary undone.
void run(const RelocateOptions& options, Progress& progress) {
  // The output set is told of every input path before it opens anything, so a new input option has
  // to be added to this list too.
  std::vector<std::filesystem::path> inputs{options.graph, options.reservations};
  if (options.topology) {
    inputs.push_back(*options.topology);
  }
  OutputFiles outputs(inputs);
  const Output graph_file = outputs.open(options.output);
  const std::optional<Output> records_file = outputs.open(options.records);

  // Not const, unlike the other inputs: the relocation changes this graph in place, and the same
  // object is written out below.
  auto graph = read_document<orvel_runtime::ExecutableGraph>(options.graph, progress);
  const auto reservations = read_document<std::vector<orvel_runtime::ExecutableReservation>>(
      options.reservations, progress);
  const auto topology = options.topology
                            ? read_document<orvel_exchange::Topology>(*options.topology, progress)
                            : orvel_exchange::Topology::kx4();
  std::vector<orvel_runtime::RelocationRecord> moves;
  {
    // The inner block ends this stage before the writing starts, so the progress line is cleared
    // and free for the next step.
    const Stage stage(progress, "relocating transient allocations");
    moves = checked(
        orvel_runtime::relocate_transient_allocations_with_records(graph, topology, reservations));
  }
  write_document(graph_file, graph, progress);
  // The records keep the order in which the relocation returned them, the same order the verbose
  // list uses.
  if (records_file) {
    write_document(*records_file, moves, progress);
  }
  outputs.commit();

  if (options.verbose) {
    for (const auto& move : moves) {
      // The relocation succeeded, so every moved tile is on the topology.
      const auto physical = topology.physical(move.tile);
      // The label needs the physical position; without one the text falls back to the bare number,
      // such as "tile 12".
      const std::string tile =
          physical ? orvel_views::tile_label(move.tile, *physical) : str_cat("tile ", move.tile);
      std::cout << str_cat("tensor ", move.tensor.index, " on ", tile, ": 0x", hex(move.old_start),
                           "..0x", hex(move.old_end), " -> 0x", hex(move.new_start), "\n");
    }
  }
  // Only a count of exactly 1 takes the singular: "1 allocation moved", but "0 allocations moved".
  std::cout << str_cat(moves.size(), moves.size() == 1 ? " allocation" : " allocations",
                       " moved\n");
}

}  // namespace

void add_relocate(CLI::App& app, Progress& progress) {
  // Shared ownership keeps the options alive after this function returns: the parser fills them
  // through references later, and the callback holds the pointer. `progress` is captured by
  // reference, so it must outlive the parsing of `app`.
  auto options = std::make_shared<RelocateOptions>();
  CLI::App* command = app.add_subcommand(
      "relocate",
      "Move transient allocations out of the ranges a measured executable reserves on each tile");
  command->add_option("GRAPH", options->graph, "An executable graph document (JSON)")->required();
  command
      ->add_option("RESERVATIONS", options->reservations,
                   "The executable's two reserved ranges per logical tile (JSON)")
      ->required();
  command
      ->add_option("-o,--output", options->output,
                   "Write the relocated graph (JSON; - for standard output)")
      ->required();
  command->add_option("--records", options->records,
                      "Write the moves, in the order they were made (JSON; - for standard output)");
  command->add_option("--topology", options->topology,
                      "The tiles' topology (JSON); the 1,472-tile board by default");
  command->add_flag("-v,--verbose", options->verbose, "List each move");
  command->footer(
      "Prints the number of allocations moved; with -v, each move first. The graph is written\n"
      "only when the relocation succeeds.\n\n"
      "Example:\n"
      "  orvel relocate demo/graph.json demo/reservations.json -o relocated.json "
      "--records moves.json -v");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
