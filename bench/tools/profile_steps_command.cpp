// `orvel profile-steps programs.json schedule.json --all-tiles --granularity step -o steps.json` on
// the whole 1,472-tile sample board, against reading its two input documents, measured in the
// same run. The command may cost at most 1.5 times the reading; the parts it is made of (every
// tile's steps, writing them whole, and formatting them in pieces on threads as the command
// does) are printed beside it.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/stopwatch.hpp"
#include "bench/tools/command_run.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_io/json.hpp"
#include "orvel_io/json_pieces.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_sample/board.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 3;
constexpr double TARGET_RATIO = 1.5;

using orvel_bench::BestTime;
using orvel_bench::Clock;
using orvel_bench::seconds_since;

constexpr std::string_view BENCHMARK = "profile-steps-command";

[[noreturn]] void fail(const std::string& message) { orvel_bench::fail(BENCHMARK, message); }

/// Wall and processor seconds.
struct Times {
  double wall = 0;
  double processor = 0;
};

double processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// The best wall and processor times of several rounds, each kept on its own.
struct BestTimes {
  BestTime wall;
  BestTime processor;
  void add(const Times& times) {
    wall.add(times.wall);
    processor.add(times.processor);
  }
};

/// Times `work` in this process.
template <typename Work>
Times timed(const Work& work) {
  const auto start = Clock::now();
  const double processor = processor_seconds();
  work();
  return {seconds_since(start), processor_seconds() - processor};
}

double seconds_of(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
}

/// Processor seconds of every child this process has waited for.
double children_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

/// Times `args`, with the command's peak resident memory in `peak_kib`.
Times run_command(const std::vector<std::string>& args, const fs::path& time_report,
                  long& peak_kib) {
  const double before = children_seconds();
  const auto run = orvel_bench::run_command(args, time_report, BENCHMARK);
  peak_kib = std::max(peak_kib, run.peak_kib);
  return {run.seconds, children_seconds() - before};
}

template <typename T>
T read_document(const fs::path& path) {
  return orvel_bench::read_document<T>(path, BENCHMARK);
}

/// Threads and tiles per piece of the in-process formatting part, as the command shares them.
constexpr std::size_t PIECE_THREADS = 8;
constexpr std::size_t PIECE_TILES = 16;

/// Formats the document of `tiles` in pieces of `PIECE_TILES` on `PIECE_THREADS` threads, the
/// pieces dealt out in turn; returns the bytes, so that nothing is optimised away.
std::size_t format_pieces(const std::vector<orvel_runtime::TileProfileSteps>& tiles) {
  using Pieces = orvel_io::JsonPieces<std::vector<orvel_runtime::TileProfileSteps>>;
  const std::size_t pieces = (tiles.size() + PIECE_TILES - 1) / PIECE_TILES;
  std::vector<std::size_t> bytes(PIECE_THREADS);
  std::vector<std::thread> threads;
  for (std::size_t thread = 0; thread < PIECE_THREADS; ++thread) {
    threads.emplace_back([&, thread] {
      for (std::size_t piece = thread; piece < pieces; piece += PIECE_THREADS) {
        bytes[thread] +=
            Pieces::elements(tiles, piece * PIECE_TILES, (piece + 1) * PIECE_TILES).size();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::size_t total = 0;
  for (const std::size_t piece : bytes) {
    total += piece;
  }
  return total;
}

}  // namespace

int main() {
  const fs::path folder = fs::path(ORVEL_BENCH_ROOT) / "profile-steps-command";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path schedule_path = folder / "schedule.json";
  const fs::path programs_path = folder / "programs.json";
  {
    orvel_sample::BoardOptions options;
    options.granularity = orvel_runtime::ProfileGranularity::Graph;
    auto board = orvel_sample::generate_board(options);
    if (!board) {
      fail(board.error().message());
    }
    std::ofstream schedule(schedule_path, std::ios::binary);
    orvel_io::write_json(schedule, board->graph.schedule);
    std::ofstream programs(programs_path, std::ios::binary);
    orvel_io::write_json(programs, board->programs);
  }
  std::printf("inputs: schedule %.1f MiB, programs %.1f MiB\n",
              static_cast<double>(fs::file_size(schedule_path)) / (1024.0 * 1024.0),
              static_cast<double>(fs::file_size(programs_path)) / (1024.0 * 1024.0));

  BestTimes reading;
  BestTimes profiling;
  BestTimes writing;
  BestTimes formatting;
  BestTimes command;
  std::uintmax_t steps_bytes = 0;
  long peak_kib = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    orvel_compiler::Schedule schedule;
    std::vector<orvel_compiler::LoweredTileProgram> programs;
    reading.add(timed([&] {
      schedule = read_document<orvel_compiler::Schedule>(schedule_path);
      programs = read_document<std::vector<orvel_compiler::LoweredTileProgram>>(programs_path);
    }));
    std::vector<orvel_runtime::TileProfileSteps> tiles;
    profiling.add(timed([&] {
      auto made = orvel_runtime::profile_steps_of_tiles(schedule, programs,
                                                        orvel_runtime::ProfileGranularity::Step);
      if (!made) {
        fail(made.error().message());
      }
      tiles = std::move(*made);
    }));
    writing.add(timed([&] {
      std::ofstream out(folder / "parts-steps.json", std::ios::binary);
      orvel_io::write_json(out, tiles);
    }));
    formatting.add(timed([&] { format_pieces(tiles); }));
    command.add(run_command(
        {ORVEL_EXECUTABLE, "profile-steps", programs_path.string(), schedule_path.string(),
         "--all-tiles", "--granularity", "step", "-o", (folder / "steps.json").string()},
        folder / "time.txt", peak_kib));
    steps_bytes = fs::file_size(folder / "steps.json");
  }

  std::printf(
      "parts (best of %d, wall / processor): read both documents %.3f / %.3f s, every tile's "
      "steps %.3f / %.3f s, write them %.3f / %.3f s (%.1f MiB), format them in pieces of %zu "
      "tiles on %zu threads %.3f / %.3f s\n",
      ROUNDS, reading.wall.seconds, reading.processor.seconds, profiling.wall.seconds,
      profiling.processor.seconds, writing.wall.seconds, writing.processor.seconds,
      static_cast<double>(steps_bytes) / (1024.0 * 1024.0), PIECE_TILES, PIECE_THREADS,
      formatting.wall.seconds, formatting.processor.seconds);
  std::printf(
      "orvel profile-steps --all-tiles (best of %d): %.3f / %.3f s, peak resident %.1f MiB\n",
      ROUNDS, command.wall.seconds, command.processor.seconds,
      static_cast<double>(peak_kib) / 1024.0);
  std::printf("every tile's steps / reading = %.2f wall, %.2f processor (target at most 0.25)\n",
              profiling.wall.seconds / reading.wall.seconds,
              profiling.processor.seconds / reading.processor.seconds);
  // The command shares its tiles among threads, so a busy machine slows it more than the reading.
  std::printf("load average %s over %u processors\n", orvel_bench::load_average().c_str(),
              std::thread::hardware_concurrency());
  const double ratio = command.wall.seconds / reading.wall.seconds;
  std::printf("command / reading = %.2f wall, %.2f processor (target at most %.1f): %s\n", ratio,
              command.processor.seconds / reading.processor.seconds, TARGET_RATIO,
              ratio <= TARGET_RATIO ? "met" : "MISSED");
  fs::remove_all(folder);
  return ratio <= TARGET_RATIO ? 0 : 1;
}
