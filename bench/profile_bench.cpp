// Execution profiling on generated boards of realistic size: the allocator memory profile of a
// whole board, the profile steps of a long tile program at each granularity with their semantic
// regions, and the decoding of the counters of every tile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bench/boards.hpp"
#include "bench/stopwatch.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_sample/board.hpp"

namespace {

using orvel_bench::Clock;
using orvel_compiler::AllocationKind;
using orvel_package::memory_profile::MemoryRegion;

using orvel_bench::seconds_since;

using orvel_bench::BestTime;

using orvel_bench::generated_board;

// ---------------------------------------------------------------------------------------------
// Allocator memory profile of a whole generated board: 1,472 tiles, 700 allocations per tile,
// with weights, inputs and outputs bound to the host.

/// The same regions without names: what the profile costs beyond copying the records.
std::vector<std::vector<MemoryRegion>> unnamed_regions(
    const orvel_runtime::ExecutableGraph& graph) {
  std::vector<std::vector<MemoryRegion>> tiles(graph.schedule.tile_count);
  for (const auto& allocation : graph.schedule.allocations) {
    if (allocation.tile >= tiles.size()) {
      continue;
    }
    const char* category = "home";
    if (std::holds_alternative<AllocationKind::HomeAlias>(allocation.kind.value)) {
      category = "home_alias";
    } else if (std::holds_alternative<AllocationKind::ExchangeStaging>(allocation.kind.value)) {
      category = "exchange_staging";
    }
    tiles[allocation.tile].push_back({allocation.address,
                                      allocation.size,
                                      category,
                                      {},
                                      allocation.tensor.index,
                                      allocation.live_from,
                                      allocation.live_until});
  }
  return tiles;
}

void BM_AllocatorMemoryProfile(benchmark::State& state) {
  const auto generated = generated_board({});
  const auto& graph = generated.graph;
  BestTime profile_time;
  BestTime baseline_time;
  std::size_t regions = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto profile = orvel_runtime::allocator_memory_profile(graph);
    const double elapsed = seconds_since(start);
    benchmark::DoNotOptimize(profile);
    start = Clock::now();
    auto baseline = unnamed_regions(graph);
    baseline_time.add(seconds_since(start));
    benchmark::DoNotOptimize(baseline);
    profile_time.add(elapsed);
    state.SetIterationTime(elapsed);
    regions = 0;
    for (const auto& tile : profile->tiles) {
      regions += tile.regions.size();
    }
  }
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["ns_per_region"] = profile_time.seconds * 1e9 / static_cast<double>(regions);
  state.counters["baseline_ns_per_region"] =
      baseline_time.seconds * 1e9 / static_cast<double>(regions);
  state.counters["ratio"] = profile_time.seconds / baseline_time.seconds;
}
BENCHMARK(BM_AllocatorMemoryProfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------------------------------------
// Profile steps of a long tile program, and their semantic regions.

/// Phases of the generated programs: about 50,000 lowered steps.
constexpr std::size_t PROGRAM_PHASES = 41'000;

/// A generated board of 8 tiles and `phases` phases: its schedule, tile-0 program and semantic
/// regions are the fixture.
orvel_sample::Board program_fixture(std::size_t phases) {
  orvel_sample::BoardOptions options;
  options.tiles = 8;
  options.phases = phases;
  options.granularity = orvel_runtime::ProfileGranularity::Graph;
  return generated_board(options);
}

/// Seconds taken by `profile_steps`, or with `annotate` by `annotate_semantic_regions` alone on
/// its result.
double time_profile_steps(const orvel_sample::Board& fixture,
                          orvel_runtime::ProfileGranularity granularity, bool annotate) {
  auto start = Clock::now();
  auto result =
      orvel_runtime::profile_steps(fixture.graph.schedule, fixture.programs[0], granularity);
  double elapsed = seconds_since(start);
  if (annotate) {
    start = Clock::now();
    const auto annotated = orvel_runtime::annotate_semantic_regions(result.steps, fixture.regions);
    elapsed = seconds_since(start);
    benchmark::DoNotOptimize(annotated);
  }
  benchmark::DoNotOptimize(result);
  return elapsed;
}

/// Times `profile_steps` (argument annotate 0) or `annotate_semantic_regions` over its steps
/// (annotate 1) on a program of about 50,000 steps and on one twice as long; reports ns per
/// lowered step and the time ratio of the two.
void BM_ProfileSteps(benchmark::State& state) {
  const auto granularity = static_cast<orvel_runtime::ProfileGranularity>(state.range(0));
  const bool annotate = state.range(1) != 0;
  const auto single = program_fixture(PROGRAM_PHASES);
  const auto doubled = program_fixture(2 * PROGRAM_PHASES);
  BestTime single_time;
  BestTime doubled_time;
  for (auto _ : state) {
    const double elapsed = time_profile_steps(single, granularity, annotate);
    single_time.add(elapsed);
    doubled_time.add(time_profile_steps(doubled, granularity, annotate));
    state.SetIterationTime(elapsed);
  }
  const auto steps = static_cast<double>(single.programs[0].steps.size());
  state.counters["steps"] = steps;
  state.counters["ns_per_step"] = single_time.seconds * 1e9 / steps;
  state.counters["doubling_ratio"] = doubled_time.seconds / single_time.seconds;
}
BENCHMARK(BM_ProfileSteps)
    ->ArgNames({"granularity", "annotate"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// ---------------------------------------------------------------------------------------------
// Decoding the counters of 1,472 tiles.

/// The layout and host result of a generated board profiled at phase granularity: 2,000 steps
/// on every tile of 1,472. Only these are kept: the reports the benchmark decodes are larger than
/// the rest of the board, and holding both exceeds what the machine can spare.
struct DecodeWorkload {
  orvel_runtime::ProfileLayout layout;
  std::vector<std::uint8_t> host_result;
  std::uint64_t clock_hz = 0;
};

DecodeWorkload decode_workload(std::size_t steps_per_tile) {
  orvel_sample::BoardOptions options;
  options.granularity = orvel_runtime::ProfileGranularity::Phase;
  while (orvel_sample::phase_profile_samples(options.phases) < steps_per_tile) {
    ++options.phases;
  }
  auto generated = generated_board(options);
  return {std::move(generated.layout), std::move(generated.host_result), generated.clock_hz};
}

/// Decodes 1,472 tiles of 2,000 steps, and the same layout cut to its first 1,000 steps for the
/// scaling ratio; reports ns per sample of the larger input, the time ratio of the two and the
/// time to free the larger report.
void BM_ProfileLayoutDecode(benchmark::State& state) {
  constexpr std::size_t STEPS = 2000;
  const auto full = decode_workload(STEPS);
  auto half = full.layout;
  std::size_t samples = 0;
  for (std::size_t tile = 0; tile < half.tiles.size(); ++tile) {
    half.tiles[tile].steps.resize(STEPS / 2);
    samples += full.layout.tiles[tile].steps.size();
  }
  BestTime full_time;
  BestTime half_time;
  BestTime free_time;
  for (auto _ : state) {
    auto start = Clock::now();
    auto report = full.layout.decode(full.host_result, full.clock_hz);
    const double elapsed = seconds_since(start);
    benchmark::DoNotOptimize(report);
    start = Clock::now();
    report = {};
    free_time.add(seconds_since(start));
    start = Clock::now();
    auto smaller = half.decode(full.host_result, full.clock_hz);
    half_time.add(seconds_since(start));
    benchmark::DoNotOptimize(smaller);
    full_time.add(elapsed);
    state.SetIterationTime(elapsed);
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["ns_per_step"] = full_time.seconds * 1e9 / static_cast<double>(samples);
  state.counters["doubling_ratio"] = full_time.seconds / half_time.seconds;
  // The report shares the layout's texts and lists: freeing it releases one count per list and
  // per long text (goal: report and layout freed within 0.03 s on the sample board).
  state.counters["free_report_ms"] = free_time.seconds * 1e3;
}
BENCHMARK(BM_ProfileLayoutDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
