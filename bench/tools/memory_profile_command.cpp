// `orvel memory-profile GRAPH -o PROFILE --board BOARD.svg` on the whole 1,472-tile sample board,
// against the sum of its parts measured in the same run: reading the graph, computing the
// profile, writing the profile and drawing (and writing) the board. The command may cost at most
// 1.5 times the parts. Also prints the command's peak resident memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/stopwatch.hpp"
#include "bench/tools/command_run.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_views/memory_svg.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 3;
constexpr std::string_view BENCHMARK = "memory-profile-command";
constexpr double TARGET_RATIO = 1.5;

using orvel_bench::Clock;

using orvel_bench::seconds_since;

[[noreturn]] void fail(const std::string& message) { orvel_bench::fail(BENCHMARK, message); }

}  // namespace

int main() {
  const fs::path folder = fs::path(ORVEL_BENCH_ROOT) / "memory-profile-command";
  // Clears what a run stopped by `fail` may have left, since that path skips the cleanup at the
  // end.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path graph_path = folder / "graph.json";

  auto board = orvel_sample::generate_board({});
  if (!board) {
    fail(board.error().message());
  }
  // Taken now because the board is emptied before the count is printed.
  std::size_t allocations = board->graph.schedule.allocations.size();
  {
    // The scope closes the stream, so the whole graph is on file before its size is taken and the
    // rounds read it.
    std::ofstream out(graph_path, std::ios::binary);
    orvel_io::write_json(out, board->graph);
  }
  // The rounds work from the graph file, as the command does, so the generated board is no longer
  // needed.
  board = {};
  std::printf("board: %zu tiles, %zu allocations, graph %.1f MiB\n",
              static_cast<std::size_t>(orvel_exchange::KX4_TILE_COUNT), allocations,
              static_cast<double>(fs::file_size(graph_path)) / (1024.0 * 1024.0));

  std::vector<double> read_times, profile_times, write_times, draw_times, command_times;
  long peak_kib = 0;
  std::uintmax_t profile_bytes = 0, svg_bytes = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    auto graph = orvel_io::read_json_file<orvel_runtime::ExecutableGraph>(graph_path);
    read_times.push_back(seconds_since(start));
    if (!graph) {
      fail(graph.error().message());
    }

    start = Clock::now();
    auto profile = orvel_runtime::allocator_memory_profile(*graph);
    profile_times.push_back(seconds_since(start));
    if (!profile) {
      fail(profile.error().message());
    }

    start = Clock::now();
    {
      // Closing the stream inside the timed span counts the final flush as writing time. The
      // `parts-` names keep these files apart from the command's own outputs.
      std::ofstream out(folder / "parts-profile.json", std::ios::binary);
      orvel_io::write_json(out, *profile);
    }
    write_times.push_back(seconds_since(start));

    start = Clock::now();
    {
      // Drawing and writing the SVG are timed as one part.
      const std::string svg = orvel_views::board_memory_svg(*profile);
      std::ofstream out(folder / "parts-board.svg", std::ios::binary);
      out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    }
    draw_times.push_back(seconds_since(start));

    // Does the work of all four parts in a process of its own, so start-up is included in its
    // time.
    const orvel_bench::CommandRun command = orvel_bench::run_command(
        {ORVEL_EXECUTABLE, "memory-profile", graph_path.string(), "-o",
         (folder / "profile.json").string(), "--board", (folder / "board.svg").string()},
        folder / "time.txt", BENCHMARK);
    command_times.push_back(command.seconds);
    peak_kib = std::max(peak_kib, command.peak_kib);
    // Sizes are those of the command's files, which each round writes again; the last round's
    // values are printed.
    profile_bytes = fs::file_size(folder / "profile.json");
    svg_bytes = fs::file_size(folder / "board.svg");
  }

  // Dereferences the minimum, so the list must not be empty; `ROUNDS` has to be at least 1.
  const auto best = [](const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
  };
  // Adds the best time of each part, even from different rounds, so the sum is never more than the
  // parts took in any single round.
  const double parts =
      best(read_times) + best(profile_times) + best(write_times) + best(draw_times);
  const double command = best(command_times);
  std::printf(
      "parts (best of %d): read graph %.3f s, profile %.3f s, write profile %.3f s "
      "(%.1f MiB), draw board %.3f s (%.1f MiB); sum %.3f s\n",
      ROUNDS, best(read_times), best(profile_times), best(write_times),
      static_cast<double>(profile_bytes) / (1024.0 * 1024.0), best(draw_times),
      static_cast<double>(svg_bytes) / (1024.0 * 1024.0), parts);
  std::printf("orvel memory-profile -o --board (best of %d): %.3f s, peak resident %.1f MiB\n",
              ROUNDS, command, static_cast<double>(peak_kib) / 1024.0);
  // With parts of 0.2, 0.1, 0.1 and 0.1 s, a command of 0.7 s gives 1.40 and meets the target,
  // while 0.8 s gives 1.60 and misses it.
  const double ratio = command / parts;
  // The unrounded ratio is compared, so 1.504 prints as 1.50 and still counts as missed.
  std::printf("command / parts = %.2f (target at most %.1f): %s\n", ratio, TARGET_RATIO,
              ratio <= TARGET_RATIO ? "met" : "MISSED");
  fs::remove_all(folder);
  return ratio <= TARGET_RATIO ? 0 : 1;
}
