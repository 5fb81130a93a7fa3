// The self-check executable: runs the registered checks of the runtime library and reports each
// one as it ends. This file holds the runner's implementation, so its report builds on the
// runner's console reporter and its selection check reads the runner's own list of checks.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

/// One line per check as it ends: its registered name, "ok" or "FAILED", and its time; then the
/// line "N passed, M failed". Everything else (the report of a failed assertion with the values
/// compared, listings, help, version) is the runner's console report.
struct CheckReporter : doctest::ConsoleReporter {
  using ConsoleReporter::ConsoleReporter;

  void test_run_start() override {}

  void test_case_end(const doctest::CurrentTestCaseStats& stats) override {
    ConsoleReporter::test_case_end(stats);
    const bool passed = stats.testCaseSuccess;
    if (passed && opt.minimal) {
      return;
    }
    s << doctest::Color::None << tc->m_name << ' '
      << (passed ? doctest::Color::Green : doctest::Color::Red) << (passed ? "ok" : "FAILED")
      << doctest::Color::None;
    if (!opt.no_time_in_output) {
      std::ostringstream time;
      time << std::fixed << std::setprecision(3) << stats.seconds * 1000 << " ms";
      s << ' ' << time.str();
    }
    s << '\n';
  }

  void test_run_end(const doctest::TestRunStats& stats) override {
    const unsigned failed = stats.numTestCasesFailed;
    s << doctest::Color::None << stats.numTestCasesPassingFilters - failed << " passed, " << failed
      << " failed" << std::endl;
  }
};

REGISTER_REPORTER("checks", 1, CheckReporter);

/// The value of `argument` when it sets the runner option `name` or `short_name`, in any of the
/// spellings the runner takes: one or more dashes, an optional "dt-" prefix, the name, "=" and a
/// value ("--test-case=x", "-tc=x", "--dt-tc=x"). An empty value sets nothing, as for the runner.
std::optional<std::string_view> option_value(std::string_view argument, std::string_view name,
                                             std::string_view short_name) {
  const std::size_t dashes = argument.find_first_not_of('-');
  if (dashes == 0 || dashes == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view option = argument.substr(dashes);
  if (option.starts_with("dt-")) {
    option.remove_prefix(3);
  }
  for (const std::string_view candidate : {name, short_name}) {
    if (option.size() > candidate.size() + 1 && option.starts_with(candidate) &&
        option[candidate.size()] == '=') {
      return option.substr(candidate.size() + 1);
    }
  }
  return std::nullopt;
}

/// The entries of a comma-separated filter list, where "\," and "\\" stand for themselves.
std::vector<std::string> split_filters(std::string_view list) {
  std::vector<std::string> filters(1);
  for (std::size_t at = 0; at < list.size(); ++at) {
    const char c = list[at];
    if (c == '\\' && at + 1 < list.size() && (list[at + 1] == ',' || list[at + 1] == '\\')) {
      filters.back().push_back(list[++at]);
    } else if (c == ',') {
      filters.emplace_back();
    } else {
      filters.back().push_back(c);
    }
  }
  std::erase(filters, std::string());
  return filters;
}

bool is_pattern(std::string_view filter) {
  return filter.find_first_of("*?") != std::string_view::npos;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

/// Whether `pattern` (with "*" for any run of characters and "?" for one) matches all of `name`,
/// ignoring case, as the runner's own filters do.
bool matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

/// Edits (insertions, deletions, substitutions) that turn `from` into `to`, ignoring case.
std::size_t edit_distance(std::string_view from, std::string_view to) {
  std::vector<std::size_t> row(to.size() + 1);
  for (std::size_t j = 0; j <= to.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (lower(from[i - 1]) == lower(to[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[to.size()];
}

/// How far `filter` is from the registered `name`: wildcards count for nothing, a filter that is
/// part of the name is as close as can be, and one without "::" is also measured against the
/// name's last part, the check's own name.
std::size_t distance(std::string_view filter, std::string_view name) {
  std::string plain(filter);
  std::erase_if(plain, [](char c) { return c == '*' || c == '?'; });
  const auto inside = std::ranges::search(name, plain, {}, lower, lower);
  if (!plain.empty() && !inside.empty()) {
    return 0;
  }
  std::size_t best = edit_distance(plain, name);
  if (plain.find("::") == std::string::npos) {
    const std::size_t last = name.rfind("::");
    if (last != std::string_view::npos) {
      best = std::min(best, edit_distance(plain, name.substr(last + 2)));
    }
  }
  return best;
}

/// Reports a filter that selects no registered check, with the registered names closest to it:
/// at most three, none more than twice as far as the closest.
void report_unknown(std::string_view filter, const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::size_t, std::string_view>> ranked;
  for (const std::string_view name : names) {
    ranked.emplace_back(distance(filter, name), name);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  std::cerr << "no registered check named '" << filter << "'\n";
  std::cerr << "closest registered names:\n";
  for (std::size_t rank = 0; rank < std::min<std::size_t>(ranked.size(), 3); ++rank) {
    if (ranked[rank].first > 2 * ranked.front().first) {
      break;
    }
    std::cerr << "  " << ranked[rank].second << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> names;
  for (const doctest::detail::TestCase& check : doctest::detail::getRegisteredTests()) {
    names.emplace_back(check.m_name);
  }
  std::sort(names.begin(), names.end());

  // Every selection must name a registered check. A plain name must be one exactly, case and
  // all; the runner then selects that check alone, since no two registered names differ only in
  // case. A pattern must match at least one.
  bool reporter_chosen = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    reporter_chosen = reporter_chosen || option_value(argument, "reporters", "r").has_value();
    const auto selection = option_value(argument, "test-case", "tc");
    if (!selection) {
      continue;
    }
    for (const std::string& filter : split_filters(*selection)) {
      const bool known =
          is_pattern(filter)
              ? std::ranges::any_of(names,
                                    [&](std::string_view name) { return matches(filter, name); })
              : std::ranges::binary_search(names, std::string_view(filter));
      if (!known) {
        report_unknown(filter, names);
        return 2;
      }
    }
  }

  doctest::Context context;
  // Checks run, and are listed, in ascending byte-wise order of their registered names, each
  // reported as it ends; the command line may still override any option.
  context.setOption("order-by", "name");
  if (!reporter_chosen) {
    context.setOption("reporters", "checks");
  }
  context.applyCommandLine(argc, argv);
  return context.run();
}
