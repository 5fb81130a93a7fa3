#pragma once

/// The subcommands of `orvel`. Each `add_*` declares one subcommand with its options on `app`;
/// the subcommand runs when it is parsed, and reports failure by throwing `Failure`.

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tools/orvel/progress.hpp"

namespace orvel_tool {

/// Refuses a negative value for an unsigned option, which the parser would otherwise wrap around
/// to a huge one, and a value past the largest u64, which it would otherwise clamp.
inline const CLI::Validator NOT_NEGATIVE(
    [](const std::string& value) {
      const auto first = value.find_first_not_of(" \t");
      if (first == std::string::npos) {
        return std::string();
      }
      if (value[first] == '-') {
        return value + " is negative";
      }
      std::string_view digits = std::string_view(value).substr(first);
      digits = digits.substr(0, digits.find_last_not_of(" \t") + 1);
      if (digits.starts_with('+')) {
        digits.remove_prefix(1);
      }
      int base = 10;
      for (const auto& [prefix, prefix_base] :
           {std::pair{"0x", 16}, {"0X", 16}, {"0b", 2}, {"0B", 2}, {"0o", 8}, {"0O", 8}}) {
        if (digits.size() > 2 && digits.starts_with(prefix)) {
          digits.remove_prefix(2);
          base = prefix_base;
          break;
        }
      }
      std::uint64_t parsed = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), parsed, base);
      if (error == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
        return value + " is out of range (at most 18446744073709551615)";
      }
      return std::string();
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
