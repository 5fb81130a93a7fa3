// `orvel diff`: two runs compared, tile by tile and operation by operation.

#include "orvel_views/diff.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_runtime/run_diff.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/runs.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

struct DiffOptions {
  std::filesystem::path base;
  std::filesystem::path next;
  std::optional<std::filesystem::path> output;
  // Empty means that growth is only shown and does not affect the exit status. Zero is a real
  // limit.
  std::optional<double> fail_above;
  std::size_t rows = 20;
};

/// Lines of the --fail-above message beyond which the rest are counted.
constexpr std::size_t LISTED_GROWTH = 20;

void run(const DiffOptions& options, Progress& progress) {
  // The comparison alone would refuse a NaN but let infinity through, a limit that no growth could
  // exceed.
  if (options.fail_above && !(std::isfinite(*options.fail_above) && *options.fail_above >= 0)) {
    usage_failed("--fail-above: the percentage must be a number of at least 0");
  }
  OutputFiles outputs({options.base, options.next});
  const std::optional<Output> output = outputs.open(options.output);

  const RunDocument base = read_run(options.base, progress);
  const RunDocument next = read_run(options.next, progress);
  // Both runs must hold the same alternative of the variant. The `std::get` calls on `next` below
  // rely on this check, since they would throw on the other kind.
  if (base.index() != next.index()) {
    const auto kind = [](const RunDocument& run) {
      // The names follow the order of the alternatives in RunDocument, 0 being the memory profile,
      // so a change of that order must be made here too.
      return run.index() == 0 ? "memory profile" : "profile report";
    };
    usage_failed(str_cat(options.base.string(), " gives a ", kind(base), " and ",
                         options.next.string(), " a ", kind(next),
                         ": compare two runs of one kind"));
  }
  orvel_runtime::RunDiff diff;
  {
    const Stage stage(progress, "comparing the runs");
    if (const auto* memory = std::get_if<0>(&base)) {
      diff = checked(orvel_runtime::diff_memory_profiles(*memory, std::get<0>(next)));
    } else {
      diff = checked(orvel_runtime::diff_profile_reports(std::get<1>(base), std::get<1>(next)));
    }
  }
  if (output) {
    write_document(*output, diff, progress);
  }
  // The file is committed and the table printed before the limit is looked at, so a run that ends
  // with status 1 for its growth still leaves both.
  outputs.commit();
  std::cout << orvel_views::diff_table(diff, options.rows);
  if (options.fail_above) {
    const std::vector<std::string> grown = orvel_views::growth_above(diff, *options.fail_above);
    // The table is flushed first, so that it stands above these lines when stdout and stderr share
    // a terminal.
    if (!grown.empty()) {
      // One line each on stderr, then the verdict, which ends the run with status 1.
      std::cout.flush();
      // With 23 entries, 20 are listed and the line after them says "... and 3 more".
      for (std::size_t i = 0; i < std::min(grown.size(), LISTED_GROWTH); ++i) {
        std::cerr << "  " << grown[i] << '\n';
      }
      if (grown.size() > LISTED_GROWTH) {
        std::cerr << "  ... and " << grown.size() - LISTED_GROWTH << " more\n";
      }
      std::array<char, 32> limit{};
      // %g drops trailing zeros, so 5.0 is shown as 5 and 2.5 as 2.5. It gives six significant
      // digits at most, which fits the 32 characters even with an exponent.
      std::snprintf(limit.data(), limit.size(), "%g", *options.fail_above);
      operation_failed(str_cat("orvel diff: ", grown.size(), " grew by more than ", limit.data(),
                               "%, listed above"));
    }
  }
}

}  // namespace

void add_diff(CLI::App& app, Progress& progress) {
  // Shared with the callback, which runs after this function has returned.
  auto options = std::make_shared<DiffOptions>();
  CLI::App* command = app.add_subcommand(
      "diff", "Compare two runs: per tile peaks, regions, and per operation cycles");
  command
      ->add_option("BASE", options->base,
                   "The base run: an executable graph, a memory profile or a profile report "
                   "(JSON)")
      ->required();
  command->add_option("NEW", options->next, "The new run, a document of the same kind")
      ->required();
  command->add_option("-o,--output", options->output, "Write the comparison (JSON)");
  // No validator is attached here: a negative number or a NaN reaches `run`, which refuses it with
  // its own message.
  command
      ->add_option("--fail-above", options->fail_above,
                   "Exit with status 1 when a tile's peak, or the elapsed cycles, grew by more "
                   "than this")
      ->type_name("PERCENT");
  command
      ->add_option("--rows", options->rows,
                   "Rows of each table on the terminal, largest changes first; 0 for all")
      ->capture_default_str()
      ->check(NOT_NEGATIVE);
  command->footer(
      "Tiles are matched by logical number; boards of different sizes are refused (status 1).\n"
      "Prints the changes, largest first.\n\n"
      "Example:\n"
      "  orvel diff yesterday/graph.json today/graph.json --fail-above 5\n"
      "  orvel diff yesterday/report.json today/report.json -o diff.json");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
