// `orvel decode`: the cycle counters of a profiled run's host result, paired with their steps.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_package/profile.hpp"
#include "orvel_package/profile_summary.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/summary.hpp"
#include "orvel_views/text.hpp"
#include "orvel_views/trace.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/inputs.hpp"
#include "tools/orvel/tiles.hpp"

namespace orvel_tool {

using orvel_support::str_cat;
using orvel_views::grouped;

namespace {

/// Trailing bytes past the last block from which a host result is taken to be another file: far
/// more than the padding that aligns a block.
constexpr std::size_t UNREAD_WARNING = 4096;

// Filled in by the parser and read by `run`. An optional path that stays empty means that its
// output is not written.
struct DecodeOptions {
  std::filesystem::path layout;
  std::filesystem::path result;
  // Required on the command line, so the default is not seen by a run. A zero given by the user
  // passes the parser and is refused in `run`.
  std::uint64_t clock_hz = 0;
  std::optional<std::filesystem::path> report;
  std::optional<std::filesystem::path> trace;
  std::vector<std::string> trace_tiles;
  // Either empty or the two numbers FROM and TO, as `expected(2)` demands. `run` reads both by
  // index once the vector is not empty.
  std::vector<std::size_t> trace_phases;
  // The parser admits only "all" and "none", so `run` tests for "none" and takes the rest as
  // "all".
  std::string trace_args = "all";
  bool summary = false;
  std::optional<std::filesystem::path> summary_json;
};

/// Fails with status 2, naming the file, the tile and both sizes, when a tile's block of
/// readings ends beyond the host result; otherwise gives the number of bytes the layout reads
/// (the end of the block that ends last). Blocks whose size cannot be formed are left to the
/// decoder, which reports them.
std::size_t check_result_size(const orvel_runtime::ProfileLayout& layout, std::size_t size,
                              const std::filesystem::path& path,
                              const orvel_views::PhysicalTileNames& names) {
  constexpr std::size_t INDEX_MAX = std::numeric_limits<std::size_t>::max();
  std::size_t read = layout.output_offset;
  for (const auto& tile : layout.tiles) {
    const auto block =
        orvel_runtime::profile_sample_block_size(tile.steps.size(), tile.boundary_samples);
    if (!block) {
      return read;
    }
    // The limits are compared by subtraction, because the sum itself could wrap around to a small
    // number and pass. The second test runs only when the first holds, so its own subtraction
    // cannot go below zero. With an output offset of 100, a file offset of 50 and a block of 24
    // bytes the end is 174: a result of 174 bytes passes, one of 173 is refused.
    const bool fits = tile.file_offset <= INDEX_MAX - layout.output_offset &&
                      *block <= INDEX_MAX - layout.output_offset - tile.file_offset;
    // An end that no index can hold becomes the largest index, so that the comparison below
    // refuses it like any other block that ends too late.
    const std::size_t end = fits ? layout.output_offset + tile.file_offset + *block : INDEX_MAX;
    if (end > size) {
      usage_failed(str_cat(path.string(), ": the host result holds ", grouped(size),
                           " bytes, but the readings of ", names.label(tile.physical_tile),
                           " end at byte ", fits ? grouped(end) : std::string("beyond any index"),
                           " of the layout"));
    }
    // Nothing here requires the tiles to be in the order of their offsets, so the last tile need
    // not be the one that ends last.
    read = std::max(read, end);
  }
  return read;
}

// Options that can be judged alone are checked before any file is opened. Then come the outputs,
// the inputs, the decoding and the writing. The outputs get their names only in the commit near
// the end, and a failure on the way throws past it.
void run(const DecodeOptions& options, Progress& progress) {
  if (options.clock_hz == 0) {
    usage_failed("--clock-hz: the clock frequency must be at least 1 Hz");
  }
  const auto topology = orvel_exchange::Topology::kx4();
  const orvel_views::PhysicalTileNames names(topology);
  orvel_views::TraceOptions trace_options;
  std::vector<std::uint16_t> trace_tiles;
  // Tiles are named by logical number on the command line, while the trace selects physical ones,
  // so each is mapped through the topology.
  for (const std::uint16_t logical : parse_tiles("--trace-tiles", options.trace_tiles, topology)) {
    trace_tiles.push_back(topology.logical_to_physical[logical]);
  }
  trace_options.physical_tiles = trace_tiles;
  if (!options.trace_phases.empty()) {
    trace_options.phases =
        orvel_support::IndexRange{options.trace_phases[0], options.trace_phases[1]};
    // Only the order is checked here. TO is excluded, so 5 5 is accepted as an empty range and 5 4
    // is refused.
    if (trace_options.phases->end < trace_options.phases->start) {
      usage_failed(str_cat("--trace-phases: phase range ", trace_options.phases->start, "..",
                           trace_options.phases->end, " ends before it starts"));
    }
  }
  trace_options.args =
      options.trace_args == "none" ? orvel_views::TraceArgs::None : orvel_views::TraceArgs::All;

  OutputFiles outputs({options.layout, options.result});
  const std::optional<Output> report_file = outputs.open(options.report);
  const std::optional<Output> trace_file = outputs.open(options.trace);
  const std::optional<Output> summary_file = outputs.open(options.summary_json);

  const auto layout = read_document<orvel_runtime::ProfileLayout>(options.layout, progress);
  const std::vector<std::uint8_t> result = read_bytes(options.result, progress);
  // Comes before the decoding so that a result that is too short is reported with its file name,
  // the tile and both sizes.
  const std::size_t read = check_result_size(layout, result.size(), options.result, names);
  orvel_package::ProfileReport report;
  {
    const Stage stage(progress, "decoding the host result");
    report = checked(layout.decode(result, options.clock_hz));
  }
  if (trace_file) {
    // The trace options can be checked only against a decoded report. It happens before the first
    // document is written, so a wrong selection is not found halfway through the outputs.
    if (auto cut = orvel_views::check_trace_options(report, trace_options, topology); !cut) {
      usage_failed(str_cat("--trace: ", cut.error().message()));
    }
  }
  if (report_file) {
    write_document(*report_file, report, progress);
  }
  if (trace_file) {
    const Stage stage(progress, str_cat("writing ", trace_file->path.string()), &trace_file->bytes);
    const auto written =
        orvel_views::write_trace(trace_file->stream, report, trace_options, topology);
    // A stream that failed is a write that failed: the commit reports it with the file and the
    // system's reason (status 2) before it renames anything.
    if (!written && !trace_file->stream.fail()) {
      checked(written);
    }
  }
  // Computed even when no summary file is wanted, because both forms of the final message on
  // stdout are made from it.
  const auto summary = orvel_package::summarize_profile(report, topology);
  if (summary_file) {
    write_document(*summary_file, summary, progress);
  }
  // Everything printed to stdout comes after this, so a run whose files could not be put in place
  // does not claim to have decoded anything.
  outputs.commit();

  // Only a warning on stderr: the files are already in place and the run still succeeds.
  if (result.size() - read >= UNREAD_WARNING) {
    std::cerr << str_cat("warning: ", options.result.string(), ": ", grouped(result.size() - read),
                         " trailing bytes were not read: the layout reads ", grouped(read),
                         " of its ", grouped(result.size()), " bytes\n");
  }
  if (options.summary) {
    std::cout << orvel_views::profile_summary(summary);
  } else {
    std::cout << str_cat("decoded ", grouped(summary.samples), " samples on ",
                         grouped(summary.tiles), " tiles\n");
  }
}

}  // namespace

void add_decode(CLI::App& app, Progress& progress) {
  // The callback runs during parsing, after this function has returned. The shared pointer it
  // captures keeps the options alive until then, together with the addresses that the parser
  // writes to.
  auto options = std::make_shared<DecodeOptions>();
  CLI::App* command = app.add_subcommand(
      "decode", "Pair the cycle counters of a profiled run's host result with their steps");
  command->add_option("LAYOUT", options->layout, "The profile layout of the run (JSON)")
      ->required();
  command->add_option("RESULT", options->result, "The host result, as the device left it")
      ->required();
  // The validator lets zero through, which is why `run` checks for it.
  command
      ->add_option("--clock-hz", options->clock_hz,
                   "The device clock in hertz, carried into the report for converting cycles")
      ->required()
      ->type_name("HZ")
      ->check(NOT_NEGATIVE);
  command->add_option("-o,--output", options->report, "Write the profile report (JSON)");
  command->add_option("--trace", options->trace,
                      "Write the timeline, for Perfetto or chrome://tracing (JSON)");
  // `needs` looks the other option up by name at once, so `--trace` has to be added before the
  // options that depend on it.
  command
      ->add_option(
          "--trace-tiles", options->trace_tiles,
          str_cat("Only these tiles in the timeline (comma-separated; each ", TILE_FORMS, ")"))
      ->delimiter(',')
      ->type_name("TILES")
      ->needs("--trace");
  command
      ->add_option("--trace-phases", options->trace_phases,
                   "Only the phases FROM (included) to TO (excluded) in the timeline")
      ->expected(2)
      ->type_name("FROM TO")
      ->check(NOT_NEGATIVE)
      ->needs("--trace");
  command
      ->add_option("--trace-args", options->trace_args,
                   "Whether each sample of the timeline carries its step's arguments: all (the "
                   "default) or none (a quarter of the size)")
      ->check(CLI::IsMember({"all", "none"}))
      ->type_name("MODE")
      ->needs("--trace");
  command->add_flag("--summary", options->summary, "Print the profile summary");
  command->add_option("--summary-json", options->summary_json, "Write the profile summary (JSON)");
  // The 4,096 in this text is written by hand and must change together with UNREAD_WARNING.
  command->footer(
      "Without --summary, prints the number of samples and tiles decoded. Tiles are those of the "
      "built-in board of 1,472 tiles. A host result that ends 4,096 bytes or more after the "
      "last block of readings gets a warning: it may be another file.\n\n"
      "Example:\n"
      "  orvel decode demo/layout.json demo/result.bin --clock-hz 1850000000 -o report.json "
      "--trace trace.json --summary");
  // `progress` is captured by reference, so it has to outlive the parsing of `app`.
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
