// Topology construction and lookup over the whole board.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "orvel_exchange/topology.hpp"

namespace {

void BM_Kx4Topology(benchmark::State& state) {
  for (auto _ : state) {
    auto topology = orvel_exchange::Topology::kx4();
    benchmark::DoNotOptimize(topology);
  }
  state.SetItemsProcessed(state.iterations() * orvel_exchange::KX4_TILE_COUNT);
  // The rate is tiles per second and the inversion makes it seconds per tile: 1,472,000 tiles in
  // 0.01472 s give 1e-8, which the console shows as 10n.
  state.counters["ns_per_tile"] =
      benchmark::Counter(static_cast<double>(state.iterations() * orvel_exchange::KX4_TILE_COUNT),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Kx4Topology);

void BM_PhysicalLookup(benchmark::State& state) {
  // Built once outside the loop, so only lookups are timed.
  const auto topology = orvel_exchange::Topology::kx4();
  std::uint32_t sum = 0;
  for (auto _ : state) {
    for (std::uint16_t logical = 0; logical < orvel_exchange::KX4_TILE_COUNT; ++logical) {
      // The unchecked dereference relies on every logical number below the tile count having a
      // physical one. The sum may wrap; it only keeps the lookups from being optimised away.
      sum += *topology.physical(logical);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * orvel_exchange::KX4_TILE_COUNT);
}
BENCHMARK(BM_PhysicalLookup);

}  // namespace
