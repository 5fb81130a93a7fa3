// `orvel validate`: the allocation check of a schedule.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"
#include "tools/orvel/inputs.hpp"
#include "orvel_views/text.hpp"

namespace orvel_tool {

namespace {

// Filled in by the argument parser and read later by the callback.
struct ValidateOptions {
  std::filesystem::path schedule;
};

/// The schedule in `path`: a schedule document, or the schedule of an executable graph.
orvel_compiler::Schedule read_schedule(const std::filesystem::path& path, Progress& progress) {
  const std::vector<std::uint8_t> bytes = read_bytes(path, progress);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const Stage stage(progress, orvel_support::str_cat("reading ", path.string()));
  // Shared by both parses below. Each goes on to use its result directly, so this relies on
  // `usage_failed` not returning.
  const auto fail = [&path](const orvel_runtime::Error& error) {
    usage_failed(orvel_support::str_cat(path.string(), ": ", error.message()));
  };
  // Just a graph is singled out by its kind. Anything else, including text whose kind cannot be
  // read, goes to the schedule reader, whose error then becomes the message.
  if (const auto kind = orvel_io::read_json_kind(text);
      kind && *kind == orvel_io::kind_name<orvel_runtime::ExecutableGraph>()) {
    auto graph = orvel_io::read_json<orvel_runtime::ExecutableGraph>(text);
    if (!graph) {
      fail(graph.error());
    }
    // Moves the schedule out without copying its allocations; the rest of the graph is dropped on
    // return.
    return std::move(graph->schedule);
  }
  auto schedule = orvel_io::read_json<orvel_compiler::Schedule>(text);
  if (!schedule) {
    fail(schedule.error());
  }
  return std::move(*schedule);
}

void run(const ValidateOptions& options, Progress& progress) {
  const auto schedule = read_schedule(options.schedule, progress);
  {
    const Stage stage(progress, "validating allocations");
    if (const auto valid = schedule.validate_allocations(); !valid) {
      // A violation is a result of the check, with status 1, and is kept apart from a document
      // that cannot be read, which goes through `usage_failed`.
      operation_failed(orvel_compiler::to_string(valid.error()));
    }
  }
  std::cout << orvel_support::str_cat("ok: ", orvel_views::grouped(schedule.allocations.size()),
                                      " allocations on ",
                                      orvel_views::grouped(schedule.tile_count), " tiles\n");
}

}  // namespace

void add_validate(CLI::App& app, Progress& progress) {
  // The option is bound by reference and read after this function returns, so the callback shares
  // ownership of it. `progress` is captured by reference and has to outlive the parsing.
  auto options = std::make_shared<ValidateOptions>();
  CLI::App* command = app.add_subcommand(
      "validate", "Check that a schedule's allocations lie on its tiles and never overlap");
  command
      ->add_option("SCHEDULE", options->schedule,
                   "A schedule document, or an executable graph whose schedule is checked (JSON); "
                   "- reads standard input")
      ->required();
  command->footer(
      "Prints \"ok: N allocations on T tiles\", or the first violation found (status 1).\n\n"
      "Example:\n"
      "  orvel validate demo/schedule.json\n"
      "  orvel validate demo/graph.json");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
