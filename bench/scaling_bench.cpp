// Whole-board profile steps: every tile's steps through one index of the schedule, on generated
// boards of 64 to 1,472 tiles, against the time to read the board's two input documents (the
// schedule and every tile's program) measured in the same run.
//
// Goals, each printed beside its ratio:
// - the time per tile stays flat: at most 1.3 times the per-tile time of the 64-tile board on
//   every board up to 1,472 tiles;
// - every tile's steps of the whole board take at most 0.25 times reading the two documents.
// The one-tile function on the whole schedule, once per tile, is timed too, to show what the one
// pass saves. Times are the processor time of the benchmark's thread (user and system, page faults
// included), which other work on a busy machine leaves alone where wall-clock time does not.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/boards.hpp"
#include "bench/stopwatch.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_sample/board.hpp"

namespace {

namespace fs = std::filesystem;

using orvel_bench::BestTime;
using orvel_bench::generated_board;
using orvel_runtime::ProfileGranularity;

constexpr double FLAT_GOAL = 1.3;
constexpr double READ_GOAL = 0.25;
constexpr int ROUNDS = 5;

/// A generated board of `tiles` tiles as the command gets it: 69 phases, 700 allocations per
/// tile, the programs not yet profiled.
orvel_sample::Board board_of(std::uint16_t tiles) {
  orvel_sample::BoardOptions options;
  options.tiles = tiles;
  options.granularity = ProfileGranularity::Graph;
  return generated_board(options);
}

/// Processor seconds of this thread so far.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Every timed round starts from a heap whose free memory went back to the system, as a fresh
/// process starts: the round then pays for the first touch of the memory it fills, whatever the
/// size of the board. (Without this, a small board's output reuses the free lists of the round
/// before while a large one's is returned and faulted in again, and the two are not compared
/// alike.)
void release_free_memory() { malloc_trim(0); }

/// Best seconds of every tile's steps through `profile_steps_of_tiles`.
double time_all_tiles(const orvel_compiler::Schedule& schedule,
                      const std::vector<orvel_compiler::LoweredTileProgram>& programs,
                      ProfileGranularity granularity, std::size_t& steps) {
  BestTime best;
  for (int round = 0; round < ROUNDS; ++round) {
    release_free_memory();
    const double start = thread_seconds();
    auto tiles = orvel_runtime::profile_steps_of_tiles(schedule, programs, granularity);
    best.add(thread_seconds() - start);
    if (!tiles) {
      throw std::runtime_error(tiles.error().message());
    }
    steps = 0;
    for (const auto& tile : *tiles) {
      steps += tile.steps.size();
    }
    benchmark::DoNotOptimize(tiles);
  }
  return best.seconds;
}

/// Seconds of the one-tile function on the whole schedule, once per tile.
double time_tile_by_tile(const orvel_sample::Board& board, ProfileGranularity granularity) {
  release_free_memory();
  const double start = thread_seconds();
  for (const auto& program : board.programs) {
    auto steps = orvel_runtime::profile_steps(board.graph.schedule, program, granularity);
    benchmark::DoNotOptimize(steps);
  }
  return thread_seconds() - start;
}

/// Time per tile of every tile's steps, on boards of 64 to 1,472 tiles; the ratio is the largest
/// per-tile time over that of the 64-tile board.
void BM_ProfileStepsPerTile(benchmark::State& state) {
  const auto granularity = static_cast<ProfileGranularity>(state.range(0));
  constexpr std::uint16_t SIZES[] = {64, 184, 368, 736, 1472};
  for (auto _ : state) {
    double first = 0;
    double worst = 0;
    double largest = 0;
    double tile_by_tile = 0;
    std::size_t steps = 0;
    for (const std::uint16_t tiles : SIZES) {
      const auto board = board_of(tiles);
      const double per_tile =
          time_all_tiles(board.graph.schedule, board.programs, granularity, steps) / tiles;
      if (tiles == SIZES[0]) {
        first = per_tile;
      }
      worst = std::max(worst, per_tile / first);
      state.counters["us_per_tile_" + std::to_string(tiles)] = per_tile * 1e6;
      if (tiles == SIZES[std::size(SIZES) - 1]) {
        largest = per_tile;
        tile_by_tile = time_tile_by_tile(board, granularity) / tiles;
      }
    }
    state.SetIterationTime(largest * 1472);
    state.counters["flat_ratio"] = worst;
    state.counters["flat_goal"] = FLAT_GOAL;
    state.counters["tile_by_tile_us_per_tile_1472"] = tile_by_tile * 1e6;
    state.counters["one_pass_speedup_1472"] = tile_by_tile / largest;
    state.counters["steps_1472"] = static_cast<double>(steps);
    std::printf("profile steps per tile (%s): worst %.2fx the 64-tile board's (goal <= %.1fx)\n",
                granularity == ProfileGranularity::Step ? "step" : "phase", worst, FLAT_GOAL);
  }
}
BENCHMARK(BM_ProfileStepsPerTile)
    ->ArgName("granularity")
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

/// A scratch folder for the documents, removed with the object.
struct ScratchFolder {
  fs::path path = fs::temp_directory_path() / ("orvel-scaling-bench-" + std::to_string(getpid()));
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

template <typename T>
void write_document(const fs::path& path, const T& value) {
  std::ofstream out(path, std::ios::binary);
  orvel_io::write_json(out, value);
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

template <typename T>
T read_document(const fs::path& path) {
  auto value = orvel_io::read_json_file<T>(path);
  if (!value) {
    throw std::runtime_error(path.string() + ": " + value.error().message());
  }
  return std::move(*value);
}

/// Every tile's steps of the whole board against reading its schedule and programs from their
/// files, as `orvel profile-steps --all-tiles` reads them.
void BM_ProfileStepsAgainstReading(benchmark::State& state) {
  const auto granularity = static_cast<ProfileGranularity>(state.range(0));
  const ScratchFolder folder;
  const fs::path schedule_path = folder.path / "schedule.json";
  const fs::path programs_path = folder.path / "programs.json";
  {
    // Only the documents stay: the command has nothing else in memory either.
    const auto board = board_of(orvel_exchange::KX4_TILE_COUNT);
    write_document(schedule_path, board.graph.schedule);
    write_document(programs_path, board.programs);
  }
  const double megabytes =
      static_cast<double>(fs::file_size(schedule_path) + fs::file_size(programs_path)) / 1e6;
  for (auto _ : state) {
    BestTime reading;
    orvel_compiler::Schedule schedule;
    std::vector<orvel_compiler::LoweredTileProgram> programs;
    for (int round = 0; round < ROUNDS; ++round) {
      schedule = {};
      programs = {};
      release_free_memory();
      const double start = thread_seconds();
      schedule = read_document<orvel_compiler::Schedule>(schedule_path);
      programs = read_document<std::vector<orvel_compiler::LoweredTileProgram>>(programs_path);
      reading.add(thread_seconds() - start);
      benchmark::DoNotOptimize(schedule);
      benchmark::DoNotOptimize(programs);
    }
    // The steps are made from the records just read, as the command makes them.
    std::size_t steps = 0;
    const double profiling = time_all_tiles(schedule, programs, granularity, steps);
    state.SetIterationTime(profiling);
    const double ratio = profiling / reading.seconds;
    state.counters["input_MB"] = megabytes;
    state.counters["read_ms"] = reading.seconds * 1e3;
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["ns_per_step"] = profiling * 1e9 / static_cast<double>(steps);
    state.counters["read_ratio"] = ratio;
    state.counters["read_goal"] = READ_GOAL;
    std::printf("every tile's steps (%s): %.3fx reading the two documents (goal <= %.2fx)\n",
                granularity == ProfileGranularity::Step ? "step" : "phase", ratio, READ_GOAL);
  }
}
BENCHMARK(BM_ProfileStepsAgainstReading)
    ->ArgName("granularity")
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
