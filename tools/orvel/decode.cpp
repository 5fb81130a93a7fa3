// `orvel decode`: the cycle counters of a profiled run's host result, paired with their steps.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_package/profile.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/summary.hpp"
#include "orvel_views/trace.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/inputs.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

// Turns a profile layout and the raw host result of a run into a report, optionally writes that
// report as JSON and as a timeline, and prints either a summary or one line of counts. add_decode
// binds the command-line options to a shared DecodeOptions, and run reads them once parsing is
// complete. The layout interprets the result bytes, so both inputs are read in full before
// decoding. Output files are opened before that and committed after the last write; a failure in
// between throws past the commit.
struct DecodeOptions {
  std::filesystem::path layout;
  std::filesystem::path result;
  std::uint64_t clock_hz = 0;
  std::optional<std::filesystem::path> report;
  std::optional<std::filesystem::path> trace;
  std::vector<std::uint32_t> trace_tiles;
  std::vector<std::size_t> trace_phases;
  bool summary = false;
};

void run(const DecodeOptions& options, Progress& progress) {
  // NOT_NEGATIVE lets 0 through, so it is refused here, before any file is opened.
  if (options.clock_hz == 0) {
    usage_failed("--clock-hz: the clock frequency must be at least 1 Hz");
  }
  OutputFiles outputs({options.layout, options.result});
  const std::optional<Output> report_file = outputs.open(options.report);
  const std::optional<Output> trace_file = outputs.open(options.trace);

  const auto layout = read_document<orvel_runtime::ProfileLayout>(options.layout, progress);
  const std::vector<std::uint8_t> result = read_bytes(options.result, progress);
  orvel_package::ProfileReport report;
  {
    const Stage stage(progress, "decoding the host result");
    report = checked(layout.decode(result, options.clock_hz));
  }
  if (report_file) {
    write_document(*report_file, report, progress);
  }
  if (trace_file) {
    orvel_views::TraceOptions trace_options;
    // An empty list means the option was not given, and the field keeps its default.
    if (!options.trace_tiles.empty()) {
      trace_options.physical_tiles = options.trace_tiles;
    }
    // The option takes exactly two values, so a vector that is not empty has both indexes; 2 5
    // selects phases 2, 3 and 4.
    if (!options.trace_phases.empty()) {
      trace_options.phases =
          orvel_support::IndexRange{options.trace_phases[0], options.trace_phases[1]};
    }
    const Stage stage(progress, str_cat("writing ", trace_file->path.string()), &trace_file->bytes);
    checked(orvel_views::write_trace(trace_file->stream, report, trace_options));
  }
  // Nothing is printed until the commit has returned, so a write that throws leaves no success
  // line on stdout.
  outputs.commit();

  if (options.summary) {
    std::cout << orvel_views::profile_summary(report);
  } else {
    // Tiles with 3 and 5 samples give "decoded 8 samples on 2 tiles".
    std::size_t samples = 0;
    for (const auto& tile : report.tiles) {
      samples += tile.samples.size();
    }
    std::cout << str_cat("decoded ", samples, " samples on ", report.tiles.size(), " tiles\n");
  }
}

}  // namespace

void add_decode(CLI::App& app, Progress& progress) {
  // The callback runs inside parse, after this function has returned, and the options are bound to
  // these fields by reference; the lambda's copy of the pointer keeps them alive.
  auto options = std::make_shared<DecodeOptions>();
  CLI::App* command = app.add_subcommand(
      "decode", "Pair the cycle counters of a profiled run's host result with their steps");
  command->add_option("LAYOUT", options->layout, "The profile layout of the run (JSON)")
      ->required();
  command->add_option("RESULT", options->result, "The host result, as the device left it")
      ->required();
  command
      ->add_option("--clock-hz", options->clock_hz,
                   "The device clock in hertz, carried into the report for converting cycles")
      ->required()
      ->type_name("HZ")
      ->check(NOT_NEGATIVE);
  command->add_option("-o,--output", options->report, "Write the profile report (JSON)");
  command->add_option("--trace", options->trace,
                      "Write the timeline, for Perfetto or chrome://tracing (JSON)");
  command
      ->add_option("--trace-tiles", options->trace_tiles,
                   "Only these physical tiles in the timeline (comma-separated)")
      ->delimiter(',')
      ->check(NOT_NEGATIVE)
      ->needs("--trace");
  command
      ->add_option("--trace-phases", options->trace_phases,
                   "Only the phases FROM (included) to TO (excluded) in the timeline")
      ->expected(2)
      ->type_name("FROM TO")
      ->check(NOT_NEGATIVE)
      ->needs("--trace");
  command->add_flag("--summary", options->summary, "Print the profile summary");
  command->footer(
      "Without --summary, prints the number of samples and tiles decoded.\n\n"
      "Example:\n"
      "  orvel decode demo/layout.json demo/result.bin --clock-hz 1850000000 -o report.json "
      "--trace trace.json --summary");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
