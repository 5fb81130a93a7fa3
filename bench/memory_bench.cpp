// Arena allocation, allocation validation, gap packing and transient relocation on workloads of
// a whole generated board: 1,472 tiles with 700 allocations each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "bench/boards.hpp"
#include "bench/stopwatch.hpp"
#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_sample/board.hpp"

namespace {

using orvel_bench::Clock;
using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::LIVE_FOREVER;
using orvel_support::AddressRange;

using orvel_bench::seconds_since;

/// Nanoseconds per item over all iterations.
double per_item_ns(double seconds, const benchmark::State& state, std::size_t items) {
  // `seconds` is the total over all iterations: 0.002 s for 10 iterations of 1,000 items gives 200
  // ns.
  return seconds * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(items);
}

/// A generated board of `tiles` tiles with 700 allocations each.
orvel_sample::Board board(std::uint16_t tiles) {
  orvel_sample::BoardOptions options;
  options.tiles = tiles;
  return orvel_bench::generated_board(options);
}

struct SweepEvent {
  std::size_t phase;
  bool starts;
  std::size_t index;
  // At equal phases false sorts before true, so ends come before starts. An allocation that ends
  // at phase 5 is thus handled before one that starts there, which treats live ranges as
  // half-open. The index settles the remaining ties.
  bool operator<(const SweepEvent& other) const {
    return std::tie(phase, starts, index) < std::tie(other.phase, other.starts, other.index);
  }
};

/// The events the validation sweeps, in allocation order: the baseline sorts them all at once.
std::vector<SweepEvent> sweep_events(const orvel_compiler::Schedule& schedule) {
  std::vector<SweepEvent> events;
  for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
    const Allocation& a = schedule.allocations[index];
    // Allocations without bytes or without a live phase yield no events, and neither do home
    // aliases.
    if (a.size == 0 || a.live_from >= a.live_until ||
        std::holds_alternative<AllocationKind::HomeAlias>(a.kind.value)) {
      continue;
    }
    events.push_back(SweepEvent{a.live_from, true, index});
    // An allocation live from 3 until 7 gives a start at 3 and an end at 7; one that lives forever
    // gives the start alone, so there can be fewer than two events per allocation.
    if (a.live_until != LIVE_FOREVER) {
      events.push_back(SweepEvent{a.live_until, false, index});
    }
  }
  return events;
}

// The clock stops before the result is looked at. A rejected schedule throws, so no time is
// reported for a validation that failed.
double time_validation(const orvel_compiler::Schedule& schedule) {
  const auto start = Clock::now();
  const auto valid = schedule.validate_allocations();
  const double elapsed = seconds_since(start);
  if (!valid) {
    throw std::runtime_error(orvel_compiler::to_string(valid.error()));
  }
  return elapsed;
}

double time_sort(const std::vector<SweepEvent>& events) {
  // Sorting works on a copy made before the clock starts, so each call sorts the events in their
  // original order and copying is not timed.
  auto copy = events;
  const auto start = Clock::now();
  std::sort(copy.begin(), copy.end());
  const double elapsed = seconds_since(start);
  benchmark::DoNotOptimize(copy.data());
  return elapsed;
}

void BM_ValidateAllocations(benchmark::State& state) {
  const auto generated = board(orvel_exchange::KX4_TILE_COUNT);
  const auto& schedule = generated.graph.schedule;
  // The events are collected once, outside the timing, so the baseline is the bare cost of sorting
  // them.
  const auto events = sweep_events(schedule);
  double validation = 0;
  double sorting = 0;
  for (auto _ : state) {
    const double v = time_validation(schedule);
    state.SetIterationTime(v);
    validation += v;
    sorting += time_sort(events);
  }
  const auto n = static_cast<double>(schedule.allocations.size());
  state.counters["allocations"] = n;
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["ns_per_allocation"] =
      validation * 1e9 / (n * static_cast<double>(state.iterations()));
  // Both sums cover the same iterations, so the ratio tells how many event sorts one validation
  // costs.
  state.counters["ratio_to_event_sort"] = validation / sorting;
}
BENCHMARK(BM_ValidateAllocations)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Compares a board of about a tenth of the tiles with the full one. If validation time is
// proportional to the allocations, growth comes out near 10; a clearly larger figure means that it
// rises faster than the input.
void BM_ValidateAllocationsGrowth(benchmark::State& state) {
  const auto small_board = board(147);
  const auto large_board = board(orvel_exchange::KX4_TILE_COUNT);
  const auto& small = small_board.graph.schedule;
  const auto& large = large_board.graph.schedule;
  double small_time = 0;
  double large_time = 0;
  for (auto _ : state) {
    small_time += time_validation(small);
    const double l = time_validation(large);
    // The reported iteration time is the large board's alone; the small board's time is used only
    // for the growth counter.
    state.SetIterationTime(l);
    large_time += l;
  }
  state.counters["small_allocations"] = static_cast<double>(small.allocations.size());
  state.counters["large_allocations"] = static_cast<double>(large.allocations.size());
  state.counters["growth"] = large_time / small_time;
}
BENCHMARK(BM_ValidateAllocationsGrowth)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

/// A generated board of `tiles` tiles and the topology of its tiles.
struct RelocationWorkload {
  orvel_sample::Board board;
  orvel_exchange::Topology topology;
};

RelocationWorkload relocation_workload(std::uint16_t tiles) {
  RelocationWorkload w{board(tiles), {}};
  const auto kx4 = orvel_exchange::Topology::kx4();
  // Keeps the first `tiles` entries of the full mapping, so the topology has one entry per tile of
  // the board. `tiles` must not exceed the length of that mapping.
  w.topology.logical_to_physical.assign(kx4.logical_to_physical.begin(),
                                        kx4.logical_to_physical.begin() + tiles);
  return w;
}

double time_relocation(const RelocationWorkload& workload, std::size_t& moved) {
  // Relocation gets a graph that it may change, so each call works on its own copy. The copy is
  // made before the clock starts and leaves the shared workload as it was for the next iteration.
  auto graph = workload.board.graph;
  const auto start = Clock::now();
  const auto result = orvel_runtime::relocate_transient_allocations_for_executables(
      graph, workload.topology, workload.board.reservations);
  const double elapsed = seconds_since(start);
  if (!result) {
    throw std::runtime_error(result.error().message());
  }
  // `moved` is set only after the result has been checked, and it holds the count of this one
  // call.
  moved = *result;
  return elapsed;
}

// 184 tiles are an eighth of the full board. Costs are divided by the number of relocated
// allocations, so ratio_1472_to_184 near 1 means that the cost of each relocation does not depend
// on the size of the board.
void BM_RelocateTransientAllocations(benchmark::State& state) {
  const auto small = relocation_workload(184);
  const auto large = relocation_workload(orvel_exchange::KX4_TILE_COUNT);
  double small_time = 0;
  double large_time = 0;
  std::size_t small_moved = 0;
  std::size_t large_moved = 0;
  for (auto _ : state) {
    small_time += time_relocation(small, small_moved);
    const double l = time_relocation(large, large_moved);
    state.SetIterationTime(l);
    large_time += l;
  }
  const auto iterations = static_cast<double>(state.iterations());
  // The count comes from the last call, and each call starts from the same graph, so it is
  // multiplied by the iterations to match the summed time: 0.5 s over 5 iterations with 1,000
  // moved gives 100,000 ns each.
  const double per_small = small_time * 1e9 / (static_cast<double>(small_moved) * iterations);
  const double per_large = large_time * 1e9 / (static_cast<double>(large_moved) * iterations);
  state.counters["moved_184"] = static_cast<double>(small_moved);
  state.counters["moved_1472"] = static_cast<double>(large_moved);
  state.counters["ns_per_relocated_184"] = per_small;
  state.counters["ns_per_relocated_1472"] = per_large;
  state.counters["ratio_1472_to_184"] = per_large / per_small;
}
BENCHMARK(BM_RelocateTransientAllocations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

/// 200 free gaps of irregular sizes and 1,000 objects that fill about half of them.
struct PackingWorkload {
  std::vector<AddressRange> gaps;
  std::vector<AddressRange> objects;
  // Runs parallel to `objects`: entry i is the length of object i, so both packing benchmarks
  // place the same objects.
  std::vector<std::uint32_t> sizes;
};

PackingWorkload packing_workload() {
  PackingWorkload w;
  // The fixed seed keeps the workload the same for every call and both packers. Gaps average 3,072
  // bytes and objects 200, so on average the objects need about 200,000 of 614,400 bytes.
  std::mt19937 random(3);
  std::uniform_int_distribution<std::uint32_t> gap(0x400, 0x1400);
  std::uniform_int_distribution<std::uint32_t> object(0x10, 0x180);
  std::uint32_t cursor = 0x4C018;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t length = gap(random);
    w.gaps.push_back(AddressRange{cursor, cursor + length});
    // Leaves 0x100 bytes between gaps so that neighbours never touch. A first gap of 0x400 bytes
    // at 0x4C018 puts the second at 0x4C518.
    cursor += length + 0x100;
  }
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::uint32_t size = object(random);
    // The largest object is 0x180 bytes, so a spacing of 0x1000 keeps the source ranges from
    // overlapping.
    w.objects.push_back(AddressRange{i * 0x1000, i * 0x1000 + size});
    w.sizes.push_back(size);
  }
  return w;
}

/// Times `pack` on the packing workload and reports nanoseconds per object.
template <typename Pack>
void run_packing(benchmark::State& state, Pack pack) {
  const auto w = packing_workload();
  // Started after the workload is built. It spans the whole loop, including the freeing of each
  // packed result.
  const auto start = Clock::now();
  for (auto _ : state) {
    auto packed = pack(w);
    if (!packed) {
      // A packing that fails ends the benchmark with its message, before any counters are set.
      state.SkipWithError(packed.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(packed);
  }
  state.counters["objects"] = static_cast<double>(w.objects.size());
  state.counters["gaps"] = static_cast<double>(w.gaps.size());
  state.counters["ns_per_object"] = per_item_ns(seconds_since(start), state, w.objects.size());
}

void BM_PackObjectsInGaps(benchmark::State& state) {
  run_packing(state, [](const PackingWorkload& w) {
    return orvel_runtime::pack_objects_in_gaps(0, w.objects, w.gaps, "static data");
  });
}
BENCHMARK(BM_PackObjectsInGaps)->Unit(benchmark::kMicrosecond);

// Takes the same objects by size instead of by source range, so its ns_per_object can be compared
// with that of BM_PackObjectsInGaps.
void BM_PackSizedObjectsInGaps(benchmark::State& state) {
  run_packing(state, [](const PackingWorkload& w) {
    return orvel_runtime::pack_sized_objects_in_gaps(0, w.sizes, w.gaps, 8, "static executable");
  });
}
BENCHMARK(BM_PackSizedObjectsInGaps)->Unit(benchmark::kMicrosecond);

void BM_AllocateFromOccupiedArenas(benchmark::State& state) {
  // 10,000 occupied intervals with 32-byte holes: a 64-byte request scans all of them.
  std::vector<AddressRange> occupied;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    // Each step of 0x60 holds 0x40 occupied bytes and a hole of 0x20, too small for a request of
    // 0x40. The last interval ends at 0x1725E0, which leaves ample room below 0x200000 for the
    // requests.
    occupied.push_back(AddressRange{0x88000 + i * 0x60, 0x88000 + i * 0x60 + 0x40});
  }
  const std::array arenas{
      orvel_compiler::MemoryArena::low(0x88000, 0x200000),
      orvel_compiler::MemoryArena{0x200000, 0x300000, orvel_compiler::MemoryPlacement::High}};
  constexpr std::size_t REQUESTS = 16;
  double elapsed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh list gives every iteration the same starting intervals. The pause keeps the copying
    // out of the library's time, and the separate clock starts only after it.
    auto list = occupied;
    state.ResumeTiming();
    const auto start = Clock::now();
    for (std::size_t r = 0; r < REQUESTS; ++r) {
      const auto address = orvel_compiler::allocate_from_occupied_arenas(list, 0x40, arenas, 32);
      benchmark::DoNotOptimize(address);
    }
    // Adds the time of all 16 requests, so per_item_ns divides by REQUESTS to get the cost of one.
    elapsed += seconds_since(start);
  }
  state.counters["occupied_intervals"] = static_cast<double>(occupied.size());
  state.counters["ns_per_allocation"] = per_item_ns(elapsed, state, REQUESTS);
}
// Manual time is not used here: the library reports its own timer for the iteration, while
// ns_per_allocation comes from `elapsed`.
BENCHMARK(BM_AllocateFromOccupiedArenas)->Unit(benchmark::kMicrosecond);

}  // namespace
