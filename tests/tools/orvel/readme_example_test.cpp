// The worked example of the project's README, run line by line: each command prints what the
// README shows under it.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command_runner.hpp"

namespace {

using orvel_test::read_file;
using orvel_test::scratch_folder;
namespace fs = std::filesystem;

/// One command of the example and the lines the README shows under it.
struct Step {
  std::string command;
  std::vector<std::string> shown;
};

/// The steps of the console block that follows "A worked example" in `readme`.
std::vector<Step> worked_example(const std::string& readme) {
  const auto start = readme.find("A worked example");
  REQUIRE(start != std::string::npos);
  const auto open = readme.find("```console\n", start);
  REQUIRE(open != std::string::npos);
  const auto body = open + std::string_view("```console\n").size();
  const auto close = readme.find("```", body);
  REQUIRE(close != std::string::npos);
  std::istringstream lines(readme.substr(body, close - body));
  std::vector<Step> steps;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("$ ")) {
      steps.push_back({line.substr(2), {}});
    } else {
      REQUIRE(!steps.empty());
      steps.back().shown.push_back(line);
    }
  }
  return steps;
}

/// Whether `printed` reads as `shown`, where a line "..." stands for any number of lines.
bool reads_as(const std::vector<std::string>& printed, const std::vector<std::string>& shown,
              std::size_t p = 0, std::size_t s = 0) {
  if (s == shown.size()) {
    return p == printed.size();
  }
  if (shown[s] == "...") {
    for (std::size_t skip = p; skip <= printed.size(); ++skip) {
      if (reads_as(printed, shown, skip, s + 1)) {
        return true;
      }
    }
    return false;
  }
  return p < printed.size() && printed[p] == shown[s] && reads_as(printed, shown, p + 1, s + 1);
}

/// Runs `command` through the shell in `folder`, with the built `orvel` first on the path;
/// returns what it printed on standard output and standard error, in order.
std::vector<std::string> run_in_shell(const fs::path& folder, const std::string& command) {
  const fs::path bin = fs::path(ORVEL_EXECUTABLE).parent_path();
  const fs::path printed = folder.parent_path() / (folder.filename().string() + ".printed");
  const std::string line = "cd '" + folder.string() + "' && PATH='" + bin.string() +
                           "':\"$PATH\" && { " + command + "; } > '" + printed.string() +
                           "' 2>&1 < /dev/null";
  const int status = std::system(line.c_str());
  REQUIRE(WIFEXITED(status));
  std::istringstream text(read_file(printed));
  std::vector<std::string> lines;
  for (std::string each; std::getline(text, each);) {
    lines.push_back(each);
  }
  return lines;
}

}  // namespace

TEST_CASE("orvel: the README's worked example prints what the README shows") {
  const auto steps = worked_example(read_file(fs::path(ORVEL_SOURCE_DIR) / "README.md"));
  REQUIRE(steps.size() > 10);
  fs::path folder = scratch_folder("readme-example");
  for (const Step& step : steps) {
    CAPTURE(step.command);
    if (step.command.starts_with("export PATH=")) {
      continue;  // the run below puts the built command first on the path itself
    }
    if (step.command.starts_with("cd ")) {
      folder /= step.command.substr(3);
      REQUIRE(fs::is_directory(folder));
      continue;
    }
    const auto printed = run_in_shell(folder, step.command);
    CAPTURE(orvel_test::joined(printed));
    CHECK(reads_as(printed, step.shown));
  }
}
