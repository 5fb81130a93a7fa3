// Template record interning, static template planning and exchange/compute run compaction on
// workloads of realistic size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench/stopwatch.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/static_codegen/template_records.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_sample/programs.hpp"

namespace {

using namespace orvel_runtime::static_codegen;
using orvel_bench::Clock;
using Column = std::vector<std::uint32_t>;

constexpr std::size_t INSTANCES = 32;

/// A seeded generator of 32-bit draws.
struct Random {
  std::mt19937 engine;
  std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

using orvel_bench::seconds_since;

/// `count` per-instance columns in a realistic mix: 10% new address-like columns, 30% uniform
/// (immediates and wide words), 35% exact repeats of earlier columns, 20% earlier columns shifted
/// by a small (cheap) offset and 5% shifted by a large one. Repeats and shifts refer back into
/// `history`, which new columns extend. New columns stay rare because every record word costs
/// tile memory in every instance.
std::vector<Column> column_mix(std::size_t count, Random& random, std::vector<Column>& history) {
  std::vector<Column> columns;
  columns.reserve(count);
  const auto new_column = [&] {
    Column column(INSTANCES);
    const std::uint32_t base = 0x4C000 + (random() % 0x90000);
    const std::uint32_t stride = 4 * (1 + random() % 0x400);
    for (std::size_t instance = 0; instance < INSTANCES; ++instance) {
      column[instance] = base + static_cast<std::uint32_t>(instance) * stride +
                         ((random() % 4 == 0) ? 4 * (random() % 16) : 0);
    }
    return column;
  };
  for (std::size_t call = 0; call < count; ++call) {
    const std::uint32_t kind = random() % 100;
    Column column;
    if (history.empty() || kind < 10) {
      column = new_column();
      history.push_back(column);
    } else if (kind < 40) {
      column = (kind < 30) ? Column(INSTANCES, random() % 0x100000)
                           : Column(INSTANCES, 0x3F800000 + random() % 64);
    } else if (kind < 75) {
      column = history[random() % history.size()];
    } else if (kind < 95) {
      column = history[random() % history.size()];
      const std::uint32_t offset = 4 * (1 + random() % 0x4000);
      for (auto& word : column) word += offset;
    } else {
      column = history[random() % history.size()];
      const std::uint32_t offset = 0x100000 + (random() % 0x1000000);
      for (auto& word : column) word += offset;
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

/// 100,000 `values` calls on a store for 32 instances, against hashing the same lists.
void BM_TemplateRecordsValues(benchmark::State& state) {
  Random random{std::mt19937(42)};
  std::vector<Column> history;
  const auto columns = column_mix(100'000, random, history);
  double values_seconds = 0;
  double hash_seconds = 0;
  std::uint64_t sink = 0;
  std::size_t failed = 0;
  std::size_t record_columns = 0;
  for (auto _ : state) {
    TemplateRecords records(INSTANCES);
    auto start = Clock::now();
    for (const auto& column : columns) {
      const auto value = records.values(column);
      failed += value ? 0U : 1U;
      benchmark::DoNotOptimize(value);
    }
    const double values_time = seconds_since(start);
    record_columns = records.record_words();
    start = Clock::now();
    for (const auto& column : columns) {
      sink += hash_value_words(column);
    }
    const double hash_time = seconds_since(start);
    benchmark::DoNotOptimize(sink);
    values_seconds += values_time;
    hash_seconds += hash_time;
    state.SetIterationTime(values_time);
  }
  const double calls =
      static_cast<double>(columns.size()) * static_cast<double>(state.iterations());
  state.counters["ns_per_call"] = values_seconds * 1e9 / calls;
  state.counters["hash_ns_per_call"] = hash_seconds * 1e9 / calls;
  state.counters["ratio"] = values_seconds / hash_seconds;
  state.counters["columns"] = static_cast<double>(record_columns);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_TemplateRecordsValues)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

/// The same calls on a store that already holds N columns and on one that holds 10 × N: the
/// larger store first interns 9 × N unrelated columns, then the same N columns and the same batch
/// as the smaller one, so both batches touch the same columns and only the size of the store
/// differs. "ratio" is the cost per call on the larger store over the smaller one; a call that
/// scanned the interned columns would make it approach 10.
void BM_TemplateRecordsValuesScaling(benchmark::State& state) {
  const auto small_columns = static_cast<std::size_t>(state.range(0));
  double small_seconds = 0;
  double large_seconds = 0;
  std::size_t calls = 0;
  const auto prefill = [](TemplateRecords& records, std::size_t until, Random& random,
                          std::vector<Column>& history) {
    while (records.record_words() < until) {
      for (const auto& column : column_mix(1000, random, history)) {
        benchmark::DoNotOptimize(records.values(column));
      }
    }
  };
  for (auto _ : state) {
    double times[2] = {0, 0};
    for (int size = 0; size < 2; ++size) {
      TemplateRecords records(INSTANCES);
      if (size == 1) {
        Random unrelated{std::mt19937(1234)};
        std::vector<Column> unrelated_history;
        prefill(records, 9 * small_columns, unrelated, unrelated_history);
      }
      Random random{std::mt19937(7)};
      std::vector<Column> history;
      prefill(records, records.record_words() + small_columns, random, history);
      const auto batch = column_mix(20'000, random, history);
      const auto start = Clock::now();
      for (const auto& column : batch) {
        const auto value = records.values(column);
        benchmark::DoNotOptimize(value);
      }
      times[size] = seconds_since(start);
      calls = batch.size();
    }
    small_seconds += times[0];
    large_seconds += times[1];
    state.SetIterationTime(times[0]);
  }
  const double total = static_cast<double>(calls) * static_cast<double>(state.iterations());
  state.counters["ns_per_call"] = small_seconds * 1e9 / total;
  state.counters["ns_per_call_10x"] = large_seconds * 1e9 / total;
  state.counters["ratio"] = large_seconds / small_seconds;
}
BENCHMARK(BM_TemplateRecordsValuesScaling)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

using orvel_sample::RunWorkload;
using orvel_sample::TemplateWorkload;

/// Seconds one call of `call` takes; a failed call stops the benchmark run.
template <typename Call>
double time_call(const Call& call) {
  const auto start = Clock::now();
  const auto result = call();
  const double seconds = seconds_since(start);
  if (!result) {
    throw std::runtime_error(result.error().message());
  }
  benchmark::DoNotOptimize(result);
  return seconds;
}

/// Times `base` (a program of `steps` lowered steps) and `doubled` (the program twice as long)
/// in every iteration: "ns_per_step" of the base, and "ratio" of the doubled time over it.
template <typename Base, typename Doubled>
void measure_doubling(benchmark::State& state, std::size_t steps, const Base& base,
                      const Doubled& doubled) {
  double base_seconds = 0;
  double doubled_seconds = 0;
  for (auto _ : state) {
    const double base_time = time_call(base);
    doubled_seconds += time_call(doubled);
    base_seconds += base_time;
    state.SetIterationTime(base_time);
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["ns_per_step"] =
      base_seconds * 1e9 / (static_cast<double>(steps) * static_cast<double>(state.iterations()));
  state.counters["ratio"] = doubled_seconds / base_seconds;
}

auto plan_call(const TemplateWorkload& workload) {
  return [&workload] {
    return plan_static_templates(workload.program, workload.plan_addresses, workload.plan_rows,
                                 workload.plan_patches, workload.regions, 0x60000, true);
  };
}

/// A tile program of 24 instances × 200 phases; "ratio" is the time for 24 × 400 over it.
void BM_PlanStaticTemplates(benchmark::State& state) {
  const auto base = orvel_sample::template_workload(24, 200);
  const auto doubled = orvel_sample::template_workload(24, 400);
  measure_doubling(state, base.program.steps.size(), plan_call(base), plan_call(doubled));
}
BENCHMARK(BM_PlanStaticTemplates)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

auto runs_call(const RunWorkload& workload) {
  return [&workload] {
    return plan_exchange_compute_runs(workload.program, workload.plan_addresses, 0x60000, true);
  };
}

/// A 100,000-step program; "ratio" is the time for 200,000 steps over it.
void BM_PlanExchangeComputeRuns(benchmark::State& state) {
  const auto base = orvel_sample::run_workload(100'000);
  const auto doubled = orvel_sample::run_workload(200'000);
  measure_doubling(state, base.program.steps.size(), runs_call(base), runs_call(doubled));
}
BENCHMARK(BM_PlanExchangeComputeRuns)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
