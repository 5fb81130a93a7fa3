#pragma once

/// The subcommands of `orvel`. Each `add_*` declares one subcommand with its options on `app`;
/// the subcommand runs when it is parsed, and reports failure by throwing `Failure`.

#include <CLI/CLI.hpp>
#include <string>

#include "tools/orvel/progress.hpp"

namespace orvel_tool {

/// Refuses a negative value for an unsigned option, which the parser would otherwise wrap around
/// to a huge one.
inline const CLI::Validator NOT_NEGATIVE(
    [](const std::string& value) {
      const auto first = value.find_first_not_of(" \t");
      return first != std::string::npos && value[first] == '-' ? value + " is negative"
                                                               : std::string();
    },
    "", "NOT_NEGATIVE");

void add_validate(CLI::App& app, Progress& progress);
void add_memory_profile(CLI::App& app, Progress& progress);
void add_relocate(CLI::App& app, Progress& progress);
void add_profile_steps(CLI::App& app, Progress& progress);
void add_decode(CLI::App& app, Progress& progress);
void add_f143(CLI::App& app, Progress& progress);
void add_sample(CLI::App& app, Progress& progress);
void add_report(CLI::App& app, Progress& progress);
void add_diff(CLI::App& app, Progress& progress);

}  // namespace orvel_tool
