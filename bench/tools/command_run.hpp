#pragma once

// Runs an `orvel` command from a command benchmark and measures it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stopwatch.hpp"
#include "orvel_io/json.hpp"

namespace orvel_bench {

/// Prints `reason` after the benchmark's name on stderr and exits with status 1.
[[noreturn]] inline void fail(std::string_view benchmark, const std::string& reason) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(benchmark.size()), benchmark.data(),
               reason.c_str());
  std::exit(1);
}

/// The document of kind `T` in `path`; on failure, fails the benchmark with the file and why.
template <typename T>
T read_document(const std::filesystem::path& path, std::string_view benchmark) {
  auto value = orvel_io::read_json_file<T>(path);
  if (!value) {
    fail(benchmark, path.string() + ": " + value.error().message());
  }
  return std::move(*value);
}

/// The machine's load averages over 1, 5 and 15 minutes, "1.02 0.87 0.65", or "unknown".
inline std::string load_average() {
  double load[3];
  if (getloadavg(load, 3) != 3) {
    return "unknown";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

/// The wall time and peak resident memory of one command.
struct CommandRun {
  double seconds = 0;
  long peak_kib = 0;
};

/// Runs `args` under GNU time, which reports the peak resident memory of the command alone (a
/// child spawned from this process would inherit its high-water mark) into `time_report`; the
/// command's output is discarded. When it cannot start or fails, prints why after `benchmark`
/// and exits with status 1.
inline CommandRun run_command(const std::vector<std::string>& args,
                              const std::filesystem::path& time_report,
                              std::string_view benchmark) {
  const auto fail = [benchmark](const std::string& reason) { orvel_bench::fail(benchmark, reason); };
  std::vector<std::string> words{"/usr/bin/time", "-f", "%M", "-o", time_report.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    fail("cannot start /usr/bin/time (Debian package time)");
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the command failed: " + (args.size() > 1 ? args[0] + " " + args[1] : std::string()));
  }
  const double seconds = seconds_since(start);
  std::ifstream in(time_report);
  long peak_kib = 0;
  in >> peak_kib;
  return CommandRun{seconds, peak_kib};
}

}  // namespace orvel_bench
