// How the whole-board operations grow with their input: each is timed on generated boards of 64 to
// 1,472 tiles (700 allocations each) and on one tile of 1,000 to 100,000 allocations, and on
// template interning of 1,000 to 60,000 columns; static template planning on 64 to 1,472 instances
// and on 1,000 to 100,000 steps, and run compaction on 1,000 to 100,000 steps; the printed growth
// exponent is the slope of log(time) over log(size) between the smallest and the largest input (1
// is linear; n log n shows as about 1.1 over these ranges; the goal is at most 1.25).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/boards.hpp"
#include "bench/stopwatch.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/static_codegen/step_ranges.hpp"
#include "orvel_runtime/static_codegen/template_records.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_sample/programs.hpp"
#include "orvel_views/memory_svg.hpp"
#include "orvel_views/trace.hpp"

namespace {

using orvel_bench::BestTime;
using orvel_bench::Clock;
using orvel_bench::seconds_since;

constexpr double GOAL_EXPONENT = 1.25;

/// Discards what is written, so that a view's time is its own.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

template <typename Work>
double best_of(int runs, const Work& work) {
  BestTime best;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    work();
    best.add(seconds_since(start));
  }
  return best.seconds;
}

template <typename T>
T checked(orvel_runtime::Result<T> result) {
  if (!result) {
    throw std::runtime_error(result.error().message());
  }
  return std::move(*result);
}

/// The operations of one board, timed.
struct BoardTimes {
  double size = 0;
  double profile = 0;
  double board_svg = 0;
  double tile_svg = 0;
  double trace = 0;
  double validation = 0;
  double relocation = 0;
};

BoardTimes time_board(const orvel_sample::BoardOptions& options, double size) {
  const auto board = orvel_bench::generated_board(options);
  BoardTimes t;
  t.size = size;
  const auto profile = checked(orvel_runtime::allocator_memory_profile(board.graph));
  t.profile = best_of(
      3, [&] { benchmark::DoNotOptimize(orvel_runtime::allocator_memory_profile(board.graph)); });
  t.board_svg =
      best_of(5, [&] { benchmark::DoNotOptimize(orvel_views::board_memory_svg(profile)); });
  t.tile_svg =
      best_of(5, [&] { benchmark::DoNotOptimize(orvel_views::tile_memory_svg(profile, 0)); });
  const auto report = checked(board.layout.decode(board.host_result, board.clock_hz));
  NullBuffer discard;
  std::ostream sink(&discard);
  t.trace =
      best_of(5, [&] { benchmark::DoNotOptimize(orvel_views::write_trace(sink, report, {})); });
  t.validation =
      best_of(5, [&] { benchmark::DoNotOptimize(board.graph.schedule.validate_allocations()); });
  auto topology = orvel_exchange::Topology::kx4();
  topology.logical_to_physical.resize(options.tiles);
  t.relocation = best_of(5, [&] {
    auto graph = board.graph;
    benchmark::DoNotOptimize(orvel_runtime::relocate_transient_allocations_for_executables(
        graph, topology, board.reservations));
  });
  return t;
}

double exponent(double small_size, double small_time, double large_size, double large_time) {
  return std::log(large_time / small_time) / std::log(large_size / small_size);
}

void report(benchmark::State& state, const std::vector<BoardTimes>& times,
            const std::vector<std::string>& names, bool with_tile_svg) {
  const BoardTimes& a = times.front();
  const BoardTimes& b = times.back();
  const std::vector<std::pair<const char*, double BoardTimes::*>> operations{
      {"memory_profile", &BoardTimes::profile}, {"board_svg", &BoardTimes::board_svg},
      {"tile_svg", &BoardTimes::tile_svg},      {"trace", &BoardTimes::trace},
      {"validation", &BoardTimes::validation},  {"relocation", &BoardTimes::relocation}};
  double worst = 0;
  for (const auto& [name, field] : operations) {
    if (!with_tile_svg && std::string(name) == "tile_svg") {
      continue;
    }
    const double e = exponent(a.size, a.*field, b.size, b.*field);
    state.counters[std::string("exponent_") + name] = e;
    for (std::size_t i = 0; i < times.size(); ++i) {
      state.counters[std::string("ms_") + name + "_" + names[i]] = times[i].*field * 1e3;
    }
    worst = std::max(worst, e);
  }
  state.counters["worst_exponent"] = worst;
  state.counters["goal_exponent_at_most"] = GOAL_EXPONENT;
}

void BM_GrowthOverBoardTiles(benchmark::State& state) {
  std::vector<BoardTimes> times;
  const std::vector<std::uint16_t> tiles{64, 368, 1472};
  for (auto _ : state) {
    times.clear();
    for (const std::uint16_t count : tiles) {
      orvel_sample::BoardOptions options;
      options.tiles = count;
      times.push_back(time_board(options, count));
    }
    state.SetIterationTime(1);
  }
  report(state, times, {"64", "368", "1472"}, false);
}
BENCHMARK(BM_GrowthOverBoardTiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_GrowthOverTileAllocations(benchmark::State& state) {
  std::vector<BoardTimes> times;
  const std::vector<std::size_t> allocations{1'000, 10'000, 100'000};
  for (auto _ : state) {
    times.clear();
    for (const std::size_t count : allocations) {
      orvel_sample::BoardOptions options;
      options.tiles = 1;
      options.allocations_per_tile = count;
      times.push_back(time_board(options, static_cast<double>(count)));
    }
    state.SetIterationTime(1);
  }
  report(state, times, {"1k", "10k", "100k"}, true);
}
BENCHMARK(BM_GrowthOverTileAllocations)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

/// Interns `columns` columns of `instances` values: a quarter uniform, a quarter repeating an
/// earlier column, a quarter an earlier column shifted by a constant, the rest new.
double time_interning(std::size_t columns, std::size_t instances) {
  return best_of(5, [&] {
    orvel_runtime::static_codegen::TemplateRecords records(instances);
    std::vector<std::uint32_t> column(instances);
    std::uint32_t state = 0x2545F491;
    for (std::size_t c = 0; c < columns; ++c) {
      state = state * 1664525u + 1013904223u;
      const std::uint32_t kind = state >> 30;
      const std::uint32_t base = kind == 1 ? (state >> 8) % 64 : static_cast<std::uint32_t>(c);
      for (std::size_t i = 0; i < instances; ++i) {
        column[i] = kind == 0 ? base : base * 977u + static_cast<std::uint32_t>(i) * (base % 7 + 1);
      }
      if (kind == 2) {
        for (std::uint32_t& value : column) {
          value += 0x40;
        }
      }
      benchmark::DoNotOptimize(records.values(column));
    }
  });
}

void BM_GrowthOfInterning(benchmark::State& state) {
  const std::vector<std::size_t> columns{1'000, 8'000, 60'000};
  std::vector<double> by_columns;
  std::vector<double> by_instances;
  const std::vector<std::size_t> instances{64, 368, 1472};
  for (auto _ : state) {
    by_columns.clear();
    by_instances.clear();
    for (const std::size_t count : columns) {
      by_columns.push_back(time_interning(count, 16));
    }
    for (const std::size_t count : instances) {
      by_instances.push_back(time_interning(2'000, count));
    }
    state.SetIterationTime(1);
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    state.counters["ms_columns_" + std::to_string(columns[i])] = by_columns[i] * 1e3;
    state.counters["ms_instances_" + std::to_string(instances[i])] = by_instances[i] * 1e3;
  }
  state.counters["exponent_columns"] =
      exponent(static_cast<double>(columns.front()), by_columns.front(),
               static_cast<double>(columns.back()), by_columns.back());
  state.counters["exponent_instances"] =
      exponent(static_cast<double>(instances.front()), by_instances.front(),
               static_cast<double>(instances.back()), by_instances.back());
  state.counters["goal_exponent_at_most"] = GOAL_EXPONENT;
}
BENCHMARK(BM_GrowthOfInterning)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

/// The static template planners on one generated tile program.
struct TemplateTimes {
  double size = 0;
  /// Lowered steps of the program.
  double steps = 0;
  /// Every instance's step range and its split by phase.
  double step_ranges = 0;
  /// The whole plan: step ranges, template body, interning, records, patches and their layout.
  double plan = 0;
  /// Exchange/compute run compaction (run programs only).
  double runs = 0;
};

TemplateTimes time_templates(const orvel_sample::TemplateWorkload& workload, double size) {
  using namespace orvel_runtime::static_codegen;
  TemplateTimes t;
  t.size = size;
  const auto& program = workload.program;
  t.steps = static_cast<double>(program.steps.size());
  const auto& instances = workload.regions.front().phase_instances;
  t.step_ranges = best_of(5, [&] {
    for (const auto phases : instances) {
      const auto steps = checked(phase_range_to_step_range(program, phases));
      benchmark::DoNotOptimize(checked(phase_step_ranges(program, steps, phases)));
    }
  });
  t.plan = best_of(5, [&] {
    benchmark::DoNotOptimize(
        checked(plan_static_templates(program, workload.plan_addresses, workload.plan_rows,
                                      workload.plan_patches, workload.regions, 0x60000, true)));
  });
  return t;
}

TemplateTimes time_runs(const orvel_sample::RunWorkload& workload) {
  TemplateTimes t;
  t.size = t.steps = static_cast<double>(workload.program.steps.size());
  t.runs = best_of(5, [&] {
    benchmark::DoNotOptimize(checked(orvel_runtime::static_codegen::plan_exchange_compute_runs(
        workload.program, workload.plan_addresses, 0x60000, true)));
  });
  return t;
}

/// `times` holds the three sizes of the surveyed range, then twice the largest. "exponent_" is
/// taken over the range, "exponent_top_doubling_" from its largest size to twice that: a slope
/// that falls back to 1 there marks a working set leaving the caches, not extra work per item.
/// "ns_per_step_" puts series of different kinds of size side by side.
void report_templates(benchmark::State& state, const char* by,
                      const std::vector<TemplateTimes>& times,
                      const std::vector<std::pair<const char*, double TemplateTimes::*>>& fields) {
  const TemplateTimes& a = times[0];
  const TemplateTimes& b = times[2];
  const TemplateTimes& c = times[3];
  for (const auto& [name, field] : fields) {
    const std::string suffix = std::string(name) + "_" + by;
    state.counters["exponent_" + suffix] = exponent(a.size, a.*field, b.size, b.*field);
    state.counters["exponent_top_doubling_" + suffix] =
        exponent(b.size, b.*field, c.size, c.*field);
    for (const TemplateTimes& t : times) {
      const std::string at = suffix + "_" + std::to_string(static_cast<std::size_t>(t.size));
      state.counters["ms_" + at] = t.*field * 1e3;
      state.counters["ns_per_step_" + at] = t.*field * 1e9 / t.steps;
    }
  }
}

/// Static template planning of tile programs from `orvel_sample::template_workload`: 64 to 1,472
/// instances of 40 phases, and 16 instances of about 1,000 to 100,000 steps in all (sized by their
/// actual step count). Then run compaction of `orvel_sample::run_workload` programs of 1,000 to
/// 100,000 steps. Each series adds twice its largest size.
void BM_GrowthOfStaticTemplates(benchmark::State& state) {
  std::vector<TemplateTimes> by_instances;
  std::vector<TemplateTimes> by_steps;
  std::vector<TemplateTimes> runs;
  for (auto _ : state) {
    by_instances.clear();
    by_steps.clear();
    runs.clear();
    // Every workload is kept until the end, as boards are: freeing one leaves the allocator's
    // free lists long enough to slow the next, larger one down.
    std::vector<orvel_sample::TemplateWorkload> kept;
    std::vector<orvel_sample::RunWorkload> kept_runs;
    for (const std::size_t instances : std::vector<std::size_t>{64, 368, 1472, 2944}) {
      kept.push_back(orvel_sample::template_workload(instances, 40));
      by_instances.push_back(time_templates(kept.back(), static_cast<double>(instances)));
    }
    // About 1.5 steps per phase: one exchange per two phases, one to three calls in the other.
    for (const std::size_t phases : std::vector<std::size_t>{42, 420, 4200, 8400}) {
      kept.push_back(orvel_sample::template_workload(16, phases));
      by_steps.push_back(
          time_templates(kept.back(), static_cast<double>(kept.back().program.steps.size())));
    }
    for (const std::size_t steps : std::vector<std::size_t>{1'000, 10'000, 100'000, 200'000}) {
      kept_runs.push_back(orvel_sample::run_workload(steps));
      runs.push_back(time_runs(kept_runs.back()));
    }
    state.SetIterationTime(1);
  }
  const std::vector<std::pair<const char*, double TemplateTimes::*>> planners{
      {"step_ranges", &TemplateTimes::step_ranges}, {"plan", &TemplateTimes::plan}};
  report_templates(state, "instances", by_instances, planners);
  report_templates(state, "steps", by_steps, planners);
  report_templates(state, "steps", runs, {{"runs", &TemplateTimes::runs}});
  state.counters["goal_exponent_at_most"] = GOAL_EXPONENT;
}
BENCHMARK(BM_GrowthOfStaticTemplates)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
