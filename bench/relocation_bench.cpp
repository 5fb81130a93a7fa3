// Transient relocation through each tile's interval index. Three figures, each a ratio of times
// measured in the same run, printed with its goal:
// - time per allocation on one tile of 10,000 to 160,000 allocations, against 10,000 (goal: flat
//   within 2x);
// - the whole generated board (1,472 tiles of 700 allocations) against the former search over
//   every allocation of the tile (goal: at most 1x);
// - relocation against the validation of the relocated schedule that it ends with (goal: at most
//   1.5x).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/boards.hpp"
#include "bench/stopwatch.hpp"
#include "orvel_runtime/relocation.hpp"
#include "tests/orvel_runtime/relocation_reference.hpp"
#include "tests/orvel_runtime/relocation_workload.hpp"

namespace {

/// The library's relocation, as one callable (its braced-list overload makes the name ambiguous).
constexpr auto RELOCATE = [](auto& graph, const auto& topology, const auto& reservations) {
  return orvel_runtime::relocate_transient_allocations_with_records(graph, topology, reservations);
};

using orvel_bench::BestTime;
using orvel_bench::Clock;
using orvel_bench::seconds_since;

struct Input {
  orvel_runtime::ExecutableGraph graph;
  orvel_exchange::Topology topology;
  std::vector<orvel_runtime::ExecutableReservation> reservations;
};

/// Seconds of one relocation of a copy of `input` by `relocate`, and the seconds that the
/// validation of its result takes on its own.
struct Timing {
  double relocation = 0;
  double validation = 0;
  std::size_t moved = 0;
};

template <typename Relocate>
Timing time_once(const Input& input, const Relocate& relocate) {
  auto graph = input.graph;
  const auto start = Clock::now();
  const auto moves = relocate(graph, input.topology, input.reservations);
  Timing timing{seconds_since(start), 0, 0};
  if (!moves) {
    throw std::runtime_error(moves.error().message());
  }
  timing.moved = moves->size();
  const auto validating = Clock::now();
  const auto valid = graph.schedule.validate_allocations();
  timing.validation = seconds_since(validating);
  benchmark::DoNotOptimize(valid);
  return timing;
}

Input one_tile(std::size_t allocations) {
  auto w = orvel_test::relocation_workload({.allocations = allocations, .tiles = 1, .seed = 42});
  return Input{std::move(w.graph), std::move(w.topology), std::move(w.reservations)};
}

void BM_RelocationOneTileGrowth(benchmark::State& state) {
  const std::vector<std::size_t> sizes{10'000, 20'000, 40'000, 80'000, 160'000};
  std::vector<Input> inputs;
  for (const std::size_t size : sizes) {
    inputs.push_back(one_tile(size));
  }
  std::vector<BestTime> relocation(sizes.size());
  std::vector<BestTime> validation(sizes.size());
  std::vector<std::size_t> moved(sizes.size());
  for (auto _ : state) {
    double total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const Timing t = time_once(inputs[i], RELOCATE);
      relocation[i].add(t.relocation);
      validation[i].add(t.validation);
      moved[i] = t.moved;
      total += t.relocation;
    }
    state.SetIterationTime(total);
  }
  double per_first = 0;
  double worst_growth = 0;
  double worst_to_validation = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double per = relocation[i].seconds * 1e9 / static_cast<double>(sizes[i]);
    const std::string k = std::to_string(sizes[i] / 1000) + "k";
    state.counters["ns_per_allocation_" + k] = per;
    state.counters["moved_" + k] = static_cast<double>(moved[i]);
    const double to_validation = relocation[i].seconds / validation[i].seconds;
    state.counters["to_validation_" + k] = to_validation;
    worst_to_validation = std::max(worst_to_validation, to_validation);
    if (i == 0) {
      per_first = per;
    }
    worst_growth = std::max(worst_growth, per / per_first);
  }
  state.counters["growth_per_allocation_to_10k"] = worst_growth;
  state.counters["goal_growth_at_most"] = 2.0;
  state.counters["worst_to_validation"] = worst_to_validation;
  state.counters["goal_to_validation_at_most"] = 1.5;
}
BENCHMARK(BM_RelocationOneTileGrowth)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

/// The one-tile sizes that the former search still manages, for the record of what changed.
void BM_RelocationOneTileFormerSearch(benchmark::State& state) {
  const std::vector<std::size_t> sizes{10'000, 20'000};
  std::vector<Input> inputs;
  for (const std::size_t size : sizes) {
    inputs.push_back(one_tile(size));
  }
  std::vector<BestTime> indexed(sizes.size());
  std::vector<BestTime> former(sizes.size());
  for (auto _ : state) {
    double total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      indexed[i].add(time_once(inputs[i], RELOCATE).relocation);
      const double f =
          time_once(inputs[i], orvel_reference::relocate_transient_allocations_with_records)
              .relocation;
      former[i].add(f);
      total += f;
    }
    state.SetIterationTime(total);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string k = std::to_string(sizes[i] / 1000) + "k";
    state.counters["former_ns_per_allocation_" + k] =
        former[i].seconds * 1e9 / static_cast<double>(sizes[i]);
    state.counters["speedup_" + k] = former[i].seconds / indexed[i].seconds;
  }
}
BENCHMARK(BM_RelocationOneTileFormerSearch)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_RelocationFullBoard(benchmark::State& state) {
  auto board = orvel_bench::generated_board(orvel_sample::BoardOptions{});
  const Input input{board.graph, orvel_exchange::Topology::kx4(), board.reservations};
  BestTime indexed;
  BestTime former;
  BestTime validation;
  std::size_t moved = 0;
  for (auto _ : state) {
    const Timing t = time_once(input, RELOCATE);
    indexed.add(t.relocation);
    validation.add(t.validation);
    moved = t.moved;
    former.add(
        time_once(input, orvel_reference::relocate_transient_allocations_with_records).relocation);
    state.SetIterationTime(t.relocation);
  }
  state.counters["allocations"] = static_cast<double>(input.graph.schedule.allocations.size());
  state.counters["moved"] = static_cast<double>(moved);
  state.counters["ms_indexed"] = indexed.seconds * 1e3;
  state.counters["ms_former"] = former.seconds * 1e3;
  state.counters["ms_validation"] = validation.seconds * 1e3;
  state.counters["to_former"] = indexed.seconds / former.seconds;
  state.counters["goal_to_former_at_most"] = 1.0;
  state.counters["to_validation"] = indexed.seconds / validation.seconds;
  state.counters["goal_to_validation_at_most"] = 1.5;
}
BENCHMARK(BM_RelocationFullBoard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
