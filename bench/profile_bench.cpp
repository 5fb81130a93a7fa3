// Execution profiling on realistic sizes: the allocator memory profile of a whole board, the
// profile steps of a long tile program at each granularity with their semantic regions, and the
// decoding of the counters of every tile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_support/str_cat.hpp"

namespace {

using orvel_compiler::AllocationKind;
using orvel_compiler::KernelCommand;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;
using orvel_package::memory_profile::MemoryRegion;
using orvel_support::str_cat;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t TILES = orvel_exchange::KX4_TILE_COUNT;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The shortest of several timings: the one least disturbed by the machine and by the state the
/// memory allocator was left in. Ratios are taken between best timings.
struct BestTime {
  double seconds = std::numeric_limits<double>::infinity();
  void add(double sample) { seconds = std::min(seconds, sample); }
};

// ---------------------------------------------------------------------------------------------
// Allocator memory profile: 1,472 tiles, 700 allocations and 100 binding slices per tile.

constexpr std::size_t ALLOCATIONS_PER_TILE = 700;
constexpr std::size_t BINDINGS = 100;
constexpr std::size_t LAYERS = 24;

KernelCommand layer_command(std::uint16_t tile, std::size_t layer, std::size_t output,
                            std::size_t input) {
  KernelCommand command;
  command.tile = tile;
  command.output = {output};
  command.inputs = {{input}, {output + 1}};
  command.specialization = {
      layer % 2 == 0 ? "gemm_f16_accumulate" : "gelu_c16_to_a8", {64, 64}, 6, "inner-block", 32};
  command.metadata = {{"label", str_cat("encoder layer ", layer, " block ", tile)},
                      {"layer", str_cat(layer)}};
  if (layer % 2 == 0) {
    command.metadata.emplace("output_block_row", str_cat(tile / 64));
    command.metadata.emplace("output_block_column", str_cat(tile % 64));
  }
  return command;
}

/// Per tile: 100 bound weights (one slice each, 4 KiB), then homes, aliases and staging buffers
/// of 512 bytes; every layer has an exchange phase staging one tensor per tile and a compute
/// phase producing one output per tile.
orvel_runtime::ExecutableGraph memory_profile_graph() {
  orvel_runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = TILES;
  const auto topology = orvel_exchange::Topology::kx4();
  for (std::size_t layer = 0; layer < LAYERS; ++layer) {
    Phase::Exchange exchange;
    Phase::Compute compute{{layer}, {}};
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      const std::size_t staged = 600 + layer;
      exchange.transfers.push_back(
          {static_cast<std::uint16_t>((tile + 1) % TILES), tile, {staged}, 512, std::nullopt});
      compute.commands.push_back(layer_command(tile, layer, 100 + layer * 20, staged));
    }
    schedule.phases.push_back({std::move(exchange)});
    schedule.phases.push_back({std::move(compute)});
  }
  schedule.allocations.reserve(std::size_t{TILES} * ALLOCATIONS_PER_TILE);
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    std::uint32_t address = orvel_runtime::TILE_MEMORY_BASE;
    for (std::size_t a = 0; a < ALLOCATIONS_PER_TILE; ++a) {
      const std::uint32_t size = a < BINDINGS ? 0x1000 : 0x200;
      AllocationKind kind{AllocationKind::Home{}};
      std::size_t live_from = 0;
      std::size_t live_until = orvel_compiler::LIVE_FOREVER;
      if (a >= 600 && a < 600 + LAYERS) {
        const std::size_t phase = 2 * (a - 600);
        kind = {AllocationKind::ExchangeStaging{phase}};
        live_from = phase;
        live_until = phase + 2;
      } else if (a % 7 == 3) {
        kind = {AllocationKind::HomeAlias{{a - 1}}};
      }
      schedule.allocations.push_back({{a}, tile, address, size, live_from, live_until, kind});
      address += size;
    }
  }
  for (std::size_t b = 0; b < BINDINGS; ++b) {
    orvel_package::Binding binding{str_cat("encoder.weight.", b), "f16", {64, 32}, {}};
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      binding.slices.push_back(
          {*topology.physical(tile),
           static_cast<std::uint32_t>(orvel_runtime::TILE_MEMORY_BASE + b * 0x1000), b * 0x1000,
           0x1000});
    }
    (b % 2 == 0 ? graph.host_weights : graph.host_inputs).push_back(std::move(binding));
  }
  return graph;
}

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
  const auto graph = memory_profile_graph();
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

constexpr std::size_t PROGRAM_STEPS = 50'000;
constexpr std::size_t STEPS_PER_LAYER = 6;

/// A schedule and tile-0 program of `steps` lowered steps in layers of six: an exchange (phase
/// 3k), four calls of one compute phase (3k + 1) and an idle compute phase (3k + 2).
struct ProgramFixture {
  orvel_compiler::Schedule schedule;
  orvel_compiler::LoweredTileProgram program;
  std::vector<orvel_runtime::StaticProfileRegion> regions;
};

ProgramFixture program_fixture(std::size_t steps) {
  ProgramFixture fixture;
  auto& schedule = fixture.schedule;
  schedule.tile_count = TILES;
  auto& program = fixture.program;
  program.tile = 0;
  const auto row = std::make_shared<const std::vector<std::uint32_t>>(4, 0x12345678U);
  const std::size_t layers = (steps + STEPS_PER_LAYER - 1) / STEPS_PER_LAYER;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const std::size_t exchange = 3 * layer;
    Phase::Exchange transfers;
    for (std::uint16_t t = 0; t < 8; ++t) {
      transfers.transfers.push_back({t, static_cast<std::uint16_t>(t + 1), {layer}, 4096, {}});
    }
    schedule.phases.push_back({std::move(transfers)});
    Phase::Compute compute{{layer}, {}};
    Phase::Compute other{{layer}, {}};
    for (std::uint16_t t = 0; t < 4; ++t) {
      compute.commands.push_back(layer_command(t, layer, 100 + layer, layer));
      other.commands.push_back(layer_command(static_cast<std::uint16_t>(t + 1), layer, 200, layer));
    }
    schedule.phases.push_back({std::move(compute)});
    schedule.phases.push_back({std::move(other)});

    LoweredTileStep exchange_step{LoweredTileStep::Exchange{exchange, 0, row}};
    program.steps.push_back(exchange_step);
    for (std::size_t call = 0; call < 4; ++call) {
      orvel_compiler::LoweredComputeCommand command;
      command.op = {layer};
      command.phase = exchange + 1;
      command.output = {100 + layer};
      command.inputs = {{layer}, {101 + layer}};
      command.output_address = 0x80000;
      command.input_addresses = {0x50000, 0x54000};
      command.arguments = {64};
      command.specialization = {"gemm_f16_accumulate", {64, 64, 64}, 6, "inner-block", 32};
      command.metadata = {{"label", str_cat("layer ", layer, " call ", call)}};
      LoweredTileStep compute_step{LoweredTileStep::Compute{std::move(command)}};
      program.steps.push_back(compute_step);
    }
    LoweredTileStep idle_step{LoweredTileStep::IdleCompute{{layer}, exchange + 2}};
    program.steps.push_back(idle_step);
  }
  while (program.steps.size() > steps) {
    program.steps.pop_back();
  }
  // 24 equal regions over the phases, as an encoder's layers would be.
  const std::size_t phases = schedule.phases.size();
  for (std::size_t r = 0; r < 24; ++r) {
    fixture.regions.push_back(
        {str_cat("encoder layer ", r), {r * phases / 24, (r + 1) * phases / 24}});
  }
  return fixture;
}

/// Seconds taken by `profile_steps`, or with `annotate` by `annotate_semantic_regions` alone on
/// its result.
double time_profile_steps(const ProgramFixture& fixture,
                          orvel_runtime::ProfileGranularity granularity, bool annotate) {
  auto start = Clock::now();
  auto result = orvel_runtime::profile_steps(fixture.schedule, fixture.program, granularity);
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
/// (annotate 1) on a 50,000-step program and on one twice as long; reports ns per lowered step
/// and the time ratio of the two.
void BM_ProfileSteps(benchmark::State& state) {
  const auto granularity = static_cast<orvel_runtime::ProfileGranularity>(state.range(0));
  const bool annotate = state.range(1) != 0;
  const auto single = program_fixture(PROGRAM_STEPS);
  const auto doubled = program_fixture(2 * PROGRAM_STEPS);
  BestTime single_time;
  BestTime doubled_time;
  for (auto _ : state) {
    const double elapsed = time_profile_steps(single, granularity, annotate);
    single_time.add(elapsed);
    doubled_time.add(time_profile_steps(doubled, granularity, annotate));
    state.SetIterationTime(elapsed);
  }
  state.counters["ns_per_step"] = single_time.seconds * 1e9 / PROGRAM_STEPS;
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

orvel_runtime::ProfileLayout decode_layout(std::size_t steps_per_tile) {
  orvel_runtime::ProfileLayout layout;
  layout.output_offset = 64;
  std::size_t offset = 0;
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    orvel_runtime::ProfileTileLayout tile_layout{tile, offset, {}, true};
    tile_layout.steps.reserve(steps_per_tile);
    for (std::size_t k = 0; k < steps_per_tile; ++k) {
      tile_layout.steps.push_back({static_cast<std::uint32_t>(k),
                                   static_cast<std::uint32_t>(k / 3),
                                   0,
                                   "gemm block",
                                   orvel_package::ProfileStepKind::Compute,
                                   "gemm_f16",
                                   {{"role", "inner"}, {"semantic_region", "encoder"}}});
    }
    offset += (steps_per_tile + 1) * 4;
    layout.tiles.push_back(std::move(tile_layout));
  }
  return layout;
}

/// Decodes 1,472 tiles of 2,000 steps, and of 1,000 steps for the scaling ratio; reports ns per
/// sample of the larger input and the time ratio of the two.
void BM_ProfileLayoutDecode(benchmark::State& state) {
  constexpr std::size_t STEPS = 2000;
  const auto full = decode_layout(STEPS);
  const auto half = decode_layout(STEPS / 2);
  std::vector<std::uint8_t> output(64 + std::size_t{TILES} * (STEPS + 1) * 4);
  for (std::size_t i = 0; i < output.size(); ++i) {
    output[i] = static_cast<std::uint8_t>(i * 7);
  }
  BestTime full_time;
  BestTime half_time;
  for (auto _ : state) {
    auto start = Clock::now();
    auto report = full.decode(output, 1'500'000'000);
    const double elapsed = seconds_since(start);
    benchmark::DoNotOptimize(report);
    report = {};
    start = Clock::now();
    auto smaller = half.decode(output, 1'500'000'000);
    half_time.add(seconds_since(start));
    benchmark::DoNotOptimize(smaller);
    full_time.add(elapsed);
    state.SetIterationTime(elapsed);
  }
  state.counters["ns_per_step"] = full_time.seconds * 1e9 / (TILES * STEPS);
  state.counters["doubling_ratio"] = full_time.seconds / half_time.seconds;
}
BENCHMARK(BM_ProfileLayoutDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
