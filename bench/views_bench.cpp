// The views on whole generated boards: the trace of 1,472 tiles × 2,000 samples against the
// JSON writer writing the same report as a record file, and the board's memory picture against
// the memory profile it draws.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench/boards.hpp"
#include "bench/stopwatch.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_views/memory_svg.hpp"
#include "orvel_views/trace.hpp"

namespace {

using orvel_bench::Clock;

using orvel_bench::seconds_since;

using orvel_bench::BestTime;

using orvel_bench::generated_board;

/// The decoded report of a whole board profiled at phase granularity: 2,000 samples per tile.
orvel_package::ProfileReport trace_report() {
  orvel_sample::BoardOptions options;
  options.granularity = orvel_runtime::ProfileGranularity::Phase;
  while (orvel_sample::phase_profile_samples(options.phases) < 2000) {
    ++options.phases;
  }
  auto generated = generated_board(options);
  const auto layout = std::move(generated.layout);
  const auto host_result = std::move(generated.host_result);
  generated = {};
  auto report = layout.decode(host_result, options.clock_hz);
  if (!report) {
    throw std::runtime_error(report.error().message());
  }
  return std::move(*report);
}

/// Writes the trace and the record of a 1,472-tile × 2,000-sample report to /dev/null; reports
/// ns per event, the MB/s of both and their ratio, which must stay at or above 0.5.
void BM_WriteTrace(benchmark::State& state) {
  const auto report = trace_report();
  std::size_t events = 0;
  for (const auto& tile : report.tiles) {
    events += tile.samples.size();
  }
  // The sizes, once, in memory; the timed runs write to /dev/null.
  std::uint64_t trace_bytes = 0;
  std::uint64_t record_bytes = 0;
  {
    std::ostringstream trace;
    if (const auto written = orvel_views::write_trace(trace, report, {}); !written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
    trace_bytes = trace.str().size();
    std::ostringstream record;
    orvel_io::write_json(record, report);
    record_bytes = record.str().size();
  }
  std::ofstream sink("/dev/null", std::ios::binary);
  BestTime trace_time;
  BestTime record_time;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto written = orvel_views::write_trace(sink, report, {});
    const double trace = seconds_since(start);
    benchmark::DoNotOptimize(written);
    start = Clock::now();
    orvel_io::write_json(sink, report);
    record_time.add(seconds_since(start));
    trace_time.add(trace);
    state.SetIterationTime(trace);
  }
  const double trace_mb_per_s = static_cast<double>(trace_bytes) / 1e6 / trace_time.seconds;
  const double record_mb_per_s = static_cast<double>(record_bytes) / 1e6 / record_time.seconds;
  state.counters["events"] = static_cast<double>(events);
  state.counters["trace_MB"] = static_cast<double>(trace_bytes) / 1e6;
  state.counters["ns_per_event"] = trace_time.seconds * 1e9 / static_cast<double>(events);
  state.counters["trace_MB_per_s"] = trace_mb_per_s;
  state.counters["record_MB_per_s"] = record_mb_per_s;
  state.counters["ratio_to_record"] = trace_mb_per_s / record_mb_per_s;
}
BENCHMARK(BM_WriteTrace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

/// Draws the board's picture of a 1,472-tile × 700-region memory profile and computes that
/// profile in the same iterations; "ratio" (drawing over profiling) must stay below 2.
void BM_BoardMemorySvg(benchmark::State& state) {
  // The whole board stays: freeing most of its small blocks would slow later allocations.
  const auto generated = generated_board({});
  const auto& graph = generated.graph;
  BestTime profile_time;
  BestTime picture_time;
  std::size_t regions = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto profile = orvel_runtime::allocator_memory_profile(graph);
    profile_time.add(seconds_since(start));
    if (!profile) {
      state.SkipWithError(profile.error().message().c_str());
      return;
    }
    start = Clock::now();
    auto svg = orvel_views::board_memory_svg(*profile);
    const double picture = seconds_since(start);
    picture_time.add(picture);
    state.SetIterationTime(picture);
    bytes = svg.size();
    regions = 0;
    for (const auto& tile : profile->tiles) {
      regions += tile.regions.size();
    }
    benchmark::DoNotOptimize(svg);
  }
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["svg_kB"] = static_cast<double>(bytes) / 1e3;
  state.counters["picture_ms"] = picture_time.seconds * 1e3;
  state.counters["profile_ms"] = profile_time.seconds * 1e3;
  state.counters["ratio"] = picture_time.seconds / profile_time.seconds;
}
BENCHMARK(BM_BoardMemorySvg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
