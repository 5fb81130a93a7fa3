// `orvel report`: one self-contained interactive page of a run, optionally compared with a
// baseline run.

#include "orvel_views/report.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_runtime/profile_layout.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/inputs.hpp"
#include "tools/orvel/runs.hpp"
#include "orvel_views/text.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

/// The files of one run.
struct RunFiles {
  std::filesystem::path graph;
  std::optional<std::filesystem::path> layout;
  std::optional<std::filesystem::path> result;
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> regions;
  std::optional<std::filesystem::path> records;

  // Appends to `paths` the graph and each optional file that was given, so that two runs can be
  // gathered in one list. A new file field must be added to the loop as well.
  void inputs(std::vector<std::filesystem::path>& paths) const {
    paths.push_back(graph);
    // The loop goes over pointers, which avoids copying the optionals; hence the double
    // dereference, first of the pointer and then of the optional.
    for (const auto* path : {&layout, &result, &profile, &regions, &records}) {
      if (*path) {
        paths.push_back(**path);
      }
    }
  }
};

struct ReportOptions {
  RunFiles run;
  /// The baseline's files, used when `baseline_graph` is given.
  RunFiles baseline;
  // Kept apart from `baseline.graph`, which is a plain path and cannot say whether it was given.
  // Its presence decides whether there is a comparison at all.
  std::optional<std::filesystem::path> baseline_graph;
  // Zero stands for "not given" and is refused only when a host result has to be decoded.
  std::uint64_t clock_hz = 0;
  std::filesystem::path output;
};

// Builds one run for the page from whichever files were given; parts without a file keep their
// defaults. It may run on two threads at once, for the run and for its baseline, with the same
// `progress`.
orvel_views::ReportRun read_run_files(const RunFiles& files, std::uint64_t clock_hz,
                                      Progress& progress) {
  // The memory profile and the profile come from different files: read them side by side.
  auto memory = std::async(std::launch::async, [&] { return read_memory(files.graph, progress); });
  orvel_views::ReportRun run;
  run.label = files.graph.string();
  // The command line accepts these two only together, and a layout rules out a ready profile
  // report, so at most one of the two branches has input. The second needs no clock, as its report
  // is already decoded.
  if (files.layout && files.result) {
    const auto layout = read_document<orvel_runtime::ProfileLayout>(*files.layout, progress);
    const std::vector<std::uint8_t> result = read_bytes(*files.result, progress);
    const Stage stage(progress, "decoding the host result");
    run.profile = checked(layout.decode(result, clock_hz));
  } else if (files.profile) {
    run.profile = read_document<orvel_package::ProfileReport>(*files.profile, progress);
  }
  if (files.regions) {
    run.phase_regions =
        read_document<std::vector<orvel_runtime::StaticProfileRegion>>(*files.regions, progress);
  }
  if (files.records) {
    run.moves =
        read_document<std::vector<orvel_runtime::RelocationRecord>>(*files.records, progress);
  }
  // Waits for the memory profile and rethrows here whatever its task threw. If a read above throws
  // first, the future's destructor still waits for the task, so the references it captured stay
  // valid.
  run.memory = memory.get();
  return run;
}

void run(const ReportOptions& options, Progress& progress) {
  const bool compared = options.baseline_graph.has_value();
  // Checked before any file is opened or read. A baseline layout counts only when there is a
  // baseline, and a run with only a ready profile report needs no clock.
  if (options.clock_hz == 0 && (options.run.layout || (compared && options.baseline.layout))) {
    usage_failed("--clock-hz: the clock frequency must be at least 1 Hz");
  }
  std::vector<std::filesystem::path> inputs;
  options.run.inputs(inputs);
  if (compared) {
    options.baseline.inputs(inputs);
  }
  OutputFiles outputs(inputs);
  const Output page = outputs.open(options.output);

  // Stays without a task when there is no baseline, which is what the valid() test below relies
  // on. If reading the main run throws, leaving this scope waits for the baseline task first.
  std::future<orvel_views::ReportRun> baseline_run;
  if (compared) {
    baseline_run = std::async(std::launch::async, [&] {
      return read_run_files(options.baseline, options.clock_hz, progress);
    });
  }
  const orvel_views::ReportRun run = read_run_files(options.run, options.clock_hz, progress);
  std::optional<orvel_views::ReportRun> baseline;
  if (baseline_run.valid()) {
    baseline = baseline_run.get();
  }
  {
    // The page's own byte counter is passed on, so the progress line shows how much has been
    // written.
    const Stage stage(progress, str_cat("writing ", page.path.string()), &page.bytes);
    // A null pointer tells the writer that there is nothing to compare with.
    checked(orvel_views::write_report(page.stream, run, baseline ? &*baseline : nullptr));
  }
  outputs.commit();
  // The totals cover the main run only; the baseline is named in the message but not counted.
  std::size_t regions = 0;
  for (const auto& tile : run.memory.tiles) {
    regions += tile.regions.size();
  }
  std::cout << str_cat("report of ", orvel_views::grouped(run.memory.tiles.size()), " tiles and ",
                       orvel_views::grouped(regions),
                       " regions written to ", options.output.string(),
                       compared ? str_cat(", compared with ", options.baseline.graph.string())
                                : std::string(),
                       "\n");
}

/// The options that give a run its profile: a host result with its layout, or a decoded report.
void add_profile_options(CLI::App* command, RunFiles& files, const std::string& prefix,
                         const std::string& whose) {
  // The prefix sits between the dashes and the name: an empty one gives "--layout", and
  // "baseline-" gives "--baseline-layout".
  CLI::Option* layout = command->add_option("--" + prefix + "layout", files.layout,
                                            "The profile layout of " + whose + " (JSON)");
  CLI::Option* result = command->add_option("--" + prefix + "result", files.result,
                                            "The host result of " + whose + ", with --" +
                                                prefix + "layout");
  // Each needs the other, so giving just one of them is a usage error.
  layout->needs(result);
  result->needs(layout);
  CLI::Option* profile = command->add_option(
      "--" + prefix + "profile", files.profile,
      "The profile report of " + whose + ", as orvel decode -o writes it (JSON)");
  // Excluding the layout is enough to shut out the result as well, because the result cannot be
  // given without its layout.
  profile->excludes(layout);
}

}  // namespace

void add_report(CLI::App& app, Progress& progress) {
  auto options = std::make_shared<ReportOptions>();
  CLI::App* command = app.add_subcommand(
      "report", "Write one interactive page of a run's board, tiles and profile (HTML)");
  command
      ->add_option("GRAPH", options->run.graph,
                   "An executable graph, or its memory profile (JSON)")
      ->required();
  command->add_option("-o,--output", options->output, "Write the page (HTML)")->required();
  add_profile_options(command, options->run, "", "the run");
  // One clock serves both runs: the same value decodes the baseline's host result.
  command
      ->add_option("--clock-hz", options->clock_hz,
                   "The device clock in hertz, for the host results")
      ->type_name("HZ")
      ->check(NOT_NEGATIVE);
  command->add_option("--regions", options->run.regions,
                      "Names of ranges of phases, shown on the phase axis (JSON)");
  command->add_option("--records", options->run.records,
                      "The relocation records of the graph, shown with the regions they moved "
                      "(JSON)");
  CLI::Option* baseline = command->add_option(
      "--baseline", options->baseline_graph,
      "Compare with this run: its executable graph or memory profile (JSON)");
  add_profile_options(command, options->baseline, "baseline-", "the baseline run");
  // "--baseline-result" needs no entry here, since it requires "--baseline-layout", which requires
  // "--baseline". The lookup by name works only after these options have been added above.
  for (const char* name : {"--baseline-layout", "--baseline-profile"}) {
    command->get_option(name)->needs(baseline);
  }
  command->footer(
      "The page holds its data, script and style, and opens from a local disk with no network.\n"
      "Prints the number of tiles and regions shown.\n\n"
      "Example:\n"
      "  orvel report demo/graph.json --layout demo/layout.json --result demo/result.bin "
      "--clock-hz 1850000000 --regions demo/regions.json -o report.html\n"
      "  orvel report today/graph.json --baseline yesterday/graph.json -o compared.html");
  // The baseline path is copied here because it is known only once parsing is done; run() and the
  // input list read it from `baseline.graph`.
  command->callback([options, &progress] {
    if (options->baseline_graph) {
      options->baseline.graph = *options->baseline_graph;
    }
    run(*options, progress);
  });
}

}  // namespace orvel_tool
