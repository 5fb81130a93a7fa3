// `orvel report graph.json --layout layout.json --result result.bin --clock-hz 1850000000
// --regions regions.json -o report.html` on the whole 1,472-tile sample board, against reading
// its inputs (the graph, the layout, the host result and the phase regions, one after another in
// this process), measured in the same run. The command may cost at most 1.5 times the reading.
// The load average is printed beside the figures: on a busy machine both sides slow down, but
// not alike.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stopwatch.hpp"
#include "bench/tools/command_run.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 3;
constexpr std::string_view BENCHMARK = "report-command";
constexpr double GOAL = 1.5;

using orvel_bench::BestTime;
using orvel_bench::Clock;
using orvel_bench::seconds_since;

[[noreturn]] void fail(const std::string& message) { orvel_bench::fail(BENCHMARK, message); }

template <typename T>
T read_document(const fs::path& path) {
  return orvel_bench::read_document<T>(path, BENCHMARK);
}

/// The inputs of the page, read as the command reads them.
void read_inputs(const fs::path& board) {
  const auto graph = read_document<orvel_runtime::ExecutableGraph>(board / "graph.json");
  const auto layout = read_document<orvel_runtime::ProfileLayout>(board / "layout.json");
  std::ifstream in(board / "result.bin", std::ios::binary);
  const std::vector<char> result{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
  const auto regions =
      read_document<std::vector<orvel_runtime::StaticProfileRegion>>(board / "regions.json");
  if (layout.tiles.empty() || result.empty() || regions.empty()) {
    fail("the sample board has no profile");
  }
}

}  // namespace

int main() {
  const fs::path folder = fs::path(ORVEL_BENCH_ROOT) / "report-command";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path board = folder / "board";
  orvel_bench::run_command({ORVEL_EXECUTABLE, "sample", board.string()}, folder / "time.txt",
                           BENCHMARK);

  // The reads first, back to back, then the commands: a command run between two reads leaves
  // this process's heap cold and would make the reading look slower than it is.
  BestTime reading;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = Clock::now();
    read_inputs(board);
    reading.add(seconds_since(start));
  }
  BestTime command;
  long peak_kib = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const orvel_bench::CommandRun run = orvel_bench::run_command(
        {ORVEL_EXECUTABLE, "report", (board / "graph.json").string(), "--layout",
         (board / "layout.json").string(), "--result", (board / "result.bin").string(),
         "--clock-hz", "1850000000", "--regions", (board / "regions.json").string(), "-o",
         (folder / "report.html").string()},
        folder / "time.txt", BENCHMARK);
    command.add(run.seconds);
    peak_kib = std::max(peak_kib, run.peak_kib);
  }

  const double ratio = command.seconds / reading.seconds;
  std::printf("load average %s\n", orvel_bench::load_average().c_str());
  std::printf(
      "best of %d: reading the inputs %.3f s, orvel report %.3f s (peak resident %.1f MiB, "
      "page %.1f MiB)\n",
      ROUNDS, reading.seconds, command.seconds, static_cast<double>(peak_kib) / 1024.0,
      static_cast<double>(fs::file_size(folder / "report.html")) / (1024.0 * 1024.0));
  std::printf("orvel report / reading its inputs = %.2f (goal at most %.1f): %s\n", ratio, GOAL,
              ratio <= GOAL ? "met" : "MISSED");
  fs::remove_all(folder);
  return ratio <= GOAL ? 0 : 1;
}
