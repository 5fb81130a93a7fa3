// `orvel validate`: the allocation check of a schedule.

#include <filesystem>
#include <iostream>
#include <memory>

#include "orvel_compiler/schedule.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/documents.hpp"

namespace orvel_tool {

namespace {

struct ValidateOptions {
  std::filesystem::path schedule;
};

// Writes no file, so there is no OutputFiles and no commit; the result is the printed line or a
// failure.
void run(const ValidateOptions& options, Progress& progress) {
  const auto schedule = read_document<orvel_compiler::Schedule>(options.schedule, progress);
  {
    // The block ends the stage, and so clears its line, before the result is printed to what may
    // be the same terminal.
    const Stage stage(progress, "validating allocations");
    // valid lives only within the if, and a false value carries the violation that to_string turns
    // into the message.
    if (const auto valid = schedule.validate_allocations(); !valid) {
      operation_failed(orvel_compiler::to_string(valid.error()));
    }
  }
  std::cout << orvel_support::str_cat("ok: ", schedule.allocations.size(), " allocations on ",
                                      schedule.tile_count, " tiles\n");
}

}  // namespace

void add_validate(CLI::App& app, Progress& progress) {
  // Shared ownership keeps the parsed path alive until the callback runs.
  auto options = std::make_shared<ValidateOptions>();
  CLI::App* command = app.add_subcommand(
      "validate", "Check that a schedule's allocations lie on its tiles and never overlap");
  command->add_option("SCHEDULE", options->schedule, "A schedule document (JSON)")->required();
  command->footer(
      "Prints \"ok: N allocations on T tiles\", or the first violation found (status 1).\n\n"
      "Example:\n"
      "  orvel validate demo/schedule.json");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
