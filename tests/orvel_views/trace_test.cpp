// The trace export, read back with a JSON reader: every event against its sample, counters that
// wrap once and twice, the cuts by tile and phase, and the errors.

#include "orvel_views/trace.hpp"

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_sample/board.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_package::CycleSample;
using orvel_package::ProfileReport;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_views::TraceOptions;

// The epoch is 0 for compute steps and 2 for others, which in the fixture never equals the phase,
// so an exporter that swapped the two would be caught.
ProfileStep step(std::uint32_t local_index, std::uint32_t phase, ProfileStepKind kind,
                 std::string operation, std::string kernel = {},
                 std::vector<orvel_package::ProfileMetadata> metadata = {}) {
  return ProfileStep{local_index,          phase, kind == ProfileStepKind::Compute ? 0U : 2U,
                     std::move(operation), kind,  std::move(kernel),
                     std::move(metadata)};
}

/// Tile 70 reads its counter at shared boundaries and wraps once; tile 3 reads a start and an
/// end per step, with gaps between them, and wraps twice. The clock runs at 2 GHz: 2,000
/// cycles a microsecond. Time 0 is tile 3's first reading, 4294966000.
ProfileReport fixture() {
  // Tile 70 is listed before tile 3 on purpose: thread names are expected by tile number, events
  // in the order of the report. The counter wraps at 4294967296, so 4294967200 to 704 lasts 96 +
  // 704 = 800 cycles.
  ProfileReport report;
  report.clock_hz = 2'000'000'000;
  report.tiles.push_back(
      {70,
       {CycleSample{step(0, 0, ProfileStepKind::Synchronization, "sync before exchange phase 0", {},
                         {{"active", "true"}}),
                    4294967000U, 4294967200U},
        CycleSample{step(1, 0, ProfileStepKind::Exchange, "exchange phase 0", {},
                         {{"active", "true"}, {"send_count", "1"}}),
                    4294967200U, 704U},
        CycleSample{step(2, 1, ProfileStepKind::Compute, "layer 0 qkv projection",
                         "gemm_f16_accumulate", {{"role", "qkv"}, {"shape", "64x192x64"}}),
                    704U, 2704U}}});
  report.tiles.push_back(
      {3,
       {CycleSample{step(0, 0, ProfileStepKind::Synchronization, "sync \"a\"\n\x01"), 4294966000U,
                    4294967000U},
        CycleSample{step(1, 0, ProfileStepKind::Exchange, "exchange"), 1000U, 4294000000U},
        CycleSample{step(2, 1, ProfileStepKind::Idle, "idle during gelu", {},
                         {{"semantic_region", "encoder layer 0"}}),
                    4294000100U, 5000U}}});
  return report;
}

// Keeps the text even when the export fails, so that a test can check that nothing was written.
struct Exported {
  std::string text;
  orvel_runtime::Result<void> result;
};

Exported export_trace(const ProfileReport& report, const TraceOptions& options = {}) {
  std::ostringstream out;
  auto result = orvel_views::write_trace(out, report, options);
  return {out.str(), std::move(result)};
}

/// The events of a trace, parsed: metadata events and complete events apart.
struct Parsed {
  // The elements below point into memory the parser owns, so they are good only while this object
  // lives and parses nothing else. That is why the parsing functions fill a caller's object, and
  // why each export gets a new one.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::vector<simdjson::dom::element> metadata;
  std::vector<simdjson::dom::element> complete;
};

void parse(Parsed& parsed, const std::string& text) {
  REQUIRE(parsed.parser.parse(text).get(parsed.document) == simdjson::SUCCESS);
  CHECK(std::string_view(parsed.document["displayTimeUnit"].get_string()) == "ns");
  // Events whose "ph" is "M" go to metadata and the rest to complete, both in the order of the
  // file, which the tests later rely on when they index.
  for (const auto event : parsed.document["traceEvents"].get_array()) {
    const std::string_view phase = event["ph"].get_string();
    CHECK(event["pid"].get_uint64().value() == 1);
    (phase == "M" ? parsed.metadata : parsed.complete).push_back(event);
  }
}

/// Exports `report` cut by `options`, which must succeed, and parses the trace into `parsed`.
void parse_export(Parsed& parsed, const ProfileReport& report, const TraceOptions& options = {}) {
  const auto exported = export_trace(report, options);
  REQUIRE(exported.result.has_value());
  parse(parsed, exported.text);
}

// A time can be written whole, as in "dur":7, or with a fraction; either way it comes back as a
// double.
double number(simdjson::dom::element element) {
  double value = 0;
  if (element.get_double().get(value) == simdjson::SUCCESS) {
    return value;
  }
  return static_cast<double>(element.get_uint64().value());
}

// Thread, start and duration, the times in microseconds.
struct Expected {
  std::uint64_t tid;
  double ts;
  double dur;
};

/// Checks `event` against `sample`: name, category, thread, times and arguments in order.
void check_event(simdjson::dom::element event, const CycleSample& sample,
                 const Expected& expected) {
  const auto& s = sample.step;
  CHECK(std::string_view(event["name"].get_string()) == s.operation);
  CHECK(std::string_view(event["cat"].get_string()) == orvel_package::debug_string(s.kind));
  CHECK(event["tid"].get_uint64().value() == expected.tid);
  // Exact equality works because the literal in the test and the number in the trace are the same
  // decimal and so parse to the same double.
  CHECK(number(event["ts"]) == expected.ts);
  CHECK(number(event["dur"]) == expected.dur);
  // A list of pairs and not a map, so that the order of the arguments and a repeated name count in
  // the comparison. Numbers are turned into text to share one type with the strings.
  std::vector<std::pair<std::string, std::string>> args;
  for (const auto field : event["args"].get_object()) {
    std::string value;
    if (field.value.is_string()) {
      value = std::string(field.value.get_string().value());
    } else {
      value = std::to_string(field.value.get_uint64().value());
    }
    args.emplace_back(std::string(field.key), value);
  }
  // The kernel is expected even when it is empty, as for an idle step. The sample's own metadata
  // follows these four in its original order.
  std::vector<std::pair<std::string, std::string>> wanted{
      {"kernel", s.kernel},
      {"phase", std::to_string(s.phase)},
      {"epoch", std::to_string(s.epoch)},
      {"local_index", std::to_string(s.local_index)}};
  for (const auto& entry : s.metadata) {
    wanted.emplace_back(entry.name, entry.value);
  }
  CHECK(args == wanted);
}

}  // namespace

TEST_CASE("every event of a trace matches its sample, across one and two counter wraps") {
  const auto report = fixture();
  const auto exported = export_trace(report);
  REQUIRE(exported.result.has_value());
  Parsed parsed;
  parse(parsed, exported.text);
  CHECK(number(parsed.document["otherData"]["clock_hz"]) == 2e9);

  // The board's process, then each tile's name and position, by physical tile.
  REQUIRE(parsed.metadata.size() == 5);
  CHECK(std::string_view(parsed.metadata[0]["name"].get_string()) == "process_name");
  CHECK(std::string_view(parsed.metadata[0]["args"]["name"].get_string()) == "board");
  // Sorted by physical tile, although the report lists 70 first.
  const std::vector<std::pair<std::uint64_t, std::string_view>> threads{
      {3, "tile 3 (row 0, column 3)"}, {70, "tile 70 (row 1, column 6)"}};
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Entry 0 is the process, and each tile then takes two: tile 3 has entries 1 and 2, tile 70
    // has 3 and 4.
    const auto name = parsed.metadata[1 + 2 * i];
    const auto sort = parsed.metadata[2 + 2 * i];
    CHECK(std::string_view(name["name"].get_string()) == "thread_name");
    CHECK(name["tid"].get_uint64().value() == threads[i].first);
    CHECK(std::string_view(name["args"]["name"].get_string()) == threads[i].second);
    CHECK(std::string_view(sort["name"].get_string()) == "thread_sort_index");
    CHECK(sort["tid"].get_uint64().value() == threads[i].first);
    CHECK(sort["args"]["sort_index"].get_uint64().value() == threads[i].first);
  }

  // Tile 70: 1,000 cycles after time 0; an exchange across the first wrap lasting 800 cycles.
  // Tile 3: a gap of 1,296 cycles across the first wrap, a step of 4,293,999,000 cycles, a gap
  // of 100 cycles and a step of 972,196 cycles across the second wrap.
  REQUIRE(parsed.complete.size() == 6);
  // At 2,000 cycles a microsecond, tile 70 starts after 1,000 cycles, at 0.5. Tile 3's second step
  // starts after 1,000 + 1,296 = 2,296 cycles, at 1.148. Its third starts after 2,296 +
  // 4,293,999,000 + 100 cycles, at 2147000.698, and lasts 972,196 cycles, or 486.098.
  const std::vector<Expected> expected{
      {70, 0.5, 0.1}, {70, 0.6, 0.4},        {70, 1, 1},
      {3, 0, 0.5},    {3, 1.148, 2146999.5}, {3, 2147000.698, 486.098}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    CAPTURE(i);
    // Three samples to a tile, so i / 3 picks the tile in report order and i % 3 the sample.
    check_event(parsed.complete[i], report.tiles[i / 3].samples[i % 3], expected[i]);
  }
  // The raw numbers: shortest decimals, escaped texts.
  CHECK(exported.text.find(R"("ts":2147000.698,"dur":486.098)") != std::string::npos);
  // Quote, line feed and control byte must be escaped for the JSON to be valid; the check on the
  // raw text also fixes which escapes are used.
  CHECK(exported.text.find(R"("name":"sync \"a\"\n\u0001")") != std::string::npos);
}

TEST_CASE("a trace can be cut to some tiles and a phase range, on the same clock") {
  const auto report = fixture();
  Parsed tiles;
  // Naming tile 70 twice must not write it twice: there is one process entry plus two for the
  // tile, and three events.
  parse_export(tiles, report, {std::vector<std::uint32_t>{70, 70}, std::nullopt});
  CHECK(tiles.metadata.size() == 3);
  REQUIRE(tiles.complete.size() == 3);
  // Still at 0.5, although tile 3, whose first reading defines time 0, has been cut away. The
  // origin comes from the whole report.
  check_event(tiles.complete[0], report.tiles[0].samples[0], {70, 0.5, 0.1});

  Parsed phases;
  parse_export(phases, report, {std::nullopt, orvel_support::IndexRange{1, 2}});
  // The phase cut removes events but no thread names.
  CHECK(phases.metadata.size() == 5);
  REQUIRE(phases.complete.size() == 2);
  check_event(phases.complete[0], report.tiles[0].samples[2], {70, 1, 1});
  // The start lies beyond the first wrap, so the samples the cut skips must still advance the
  // tile's clock; otherwise this event would land too early.
  check_event(phases.complete[1], report.tiles[1].samples[2], {3, 2147000.698, 486.098});

  // The end of the range is not in it.
  Parsed phase_zero;
  parse_export(phase_zero, report, {std::nullopt, orvel_support::IndexRange{0, 1}});
  REQUIRE(phase_zero.complete.size() == 4);
  check_event(phase_zero.complete[1], report.tiles[0].samples[1], {70, 0.6, 0.4});
  check_event(phase_zero.complete[3], report.tiles[1].samples[1], {3, 1.148, 2146999.5});

  Parsed none;
  // A range such as 5..5 is empty but valid. It yields the names of the chosen tile and no events,
  // not an error.
  parse_export(none, report, {std::vector<std::uint32_t>{3}, orvel_support::IndexRange{5, 5}});
  CHECK(none.metadata.size() == 3);
  CHECK(none.complete.empty());
}

TEST_CASE("times are microseconds rounded to the picosecond") {
  // The duration is kept as text because the comparison is with the characters written, not with a
  // parsed number.
  struct Case {
    std::uint64_t clock_hz;
    std::uint32_t cycles;
    const char* dur;
  };
  // One cycle at 1.85 GHz is 0.00054054 microseconds, rounded to 0.000541 at six decimals. The
  // last case has 21 digits, more than a double can hold, so the exporter has to reach it without
  // floating point.
  const Case cases[] = {
      {3, 1, "333333.333333"},        {3, 2, "666666.666667"},
      {1'850'000'000, 1, "0.000541"}, {1'000'000, 7, "7"},
      {1'000'000'000, 1, "0.001"},    {7, 4'000'000'000U, "571428571428571.428571"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.dur);
    // A single sample, so its start is time 0. Even the longest case ends at 4,000,000,010, below
    // 2^32, and does not wrap.
    ProfileReport report{
        c.clock_hz,
        {{0, {CycleSample{step(0, 0, ProfileStepKind::Idle, "idle"), 10, 10 + c.cycles}}}}};
    const auto exported = export_trace(report);
    REQUIRE(exported.result.has_value());
    // The comma after the duration makes sure no further digits follow.
    CHECK(exported.text.find(std::string(R"("ts":0,"dur":)") + c.dur + ",") != std::string::npos);
  }
}

TEST_CASE("a bad report or cut fails before anything is written") {
  struct Case {
    ProfileReport report;
    TraceOptions options;
    const char* message;
  };
  auto no_clock = fixture();
  no_clock.clock_hz = 0;
  // In the second case tile 3 exists and 71 does not, so one unknown tile is enough to refuse the
  // whole cut, and the message names it.
  const Case cases[] = {
      {no_clock, {}, "profile report has clock_hz 0: its cycles cannot be converted to time"},
      {fixture(),
       {std::vector<std::uint32_t>{3, 71}, std::nullopt},
       "physical tile 71 is not in the profile report"},
      {fixture(),
       {std::nullopt, orvel_support::IndexRange{4, 3}},
       "phase range 4..3 ends before it starts"},
  };
  for (const Case& c : cases) {
    const auto exported = export_trace(c.report, c.options);
    REQUIRE_FALSE(exported.result.has_value());
    CHECK(exported.result.error().message() == c.message);
    // A refused export must leave the stream untouched, so the checks have to run before the
    // opening of the JSON is written.
    CHECK(exported.text.empty());
  }

  std::ostringstream failing;
  // The stream is broken from the start while report and options are good, so the error can come
  // only from writing.
  failing.setstate(std::ios::badbit);
  const auto result = orvel_views::write_trace(failing, fixture(), {});
  REQUIRE_FALSE(result.has_value());
  CHECK(result.error().message() == "the trace could not be written: the output stream failed");
}

TEST_CASE("the trace of a generated board holds every sample at its place on its tile's clock") {
  orvel_sample::BoardOptions options;
  options.tiles = 24;
  options.phases = 40;
  options.allocations_per_tile = 100;
  for (const bool boundary : {true, false}) {
    options.boundary_samples = boundary;
    const auto board = orvel_sample::generate_board(options);
    REQUIRE(board.has_value());
    // The samples are decoded from the board's raw result, so the trace is checked against
    // realistic readings and not against hand-written ones.
    const auto report = board->layout.decode(board->host_result, board->clock_hz);
    REQUIRE(report.has_value());
    Parsed parsed;
    parse_export(parsed, *report);
    // The process entry, plus a name and a sort index for each tile.
    CHECK(parsed.metadata.size() == 1 + 2 * report->tiles.size());

    // The clock of each tile, unwrapped with signed arithmetic: a reading below the previous one
    // has passed 2^32.
    std::int64_t origin = INT64_MAX;
    for (const auto& tile : report->tiles) {
      // The smallest raw first reading of all tiles is time 0, the same rule that gives 4294966000
      // in the fixture. It needs at least one sample on each tile.
      origin = std::min<std::int64_t>(origin, tile.samples.front().start_cycle);
    }
    // Runs on across the tiles, so the trace must hold its events in the order of the report's
    // tiles and samples.
    std::size_t event = 0;
    std::size_t wraps = 0;
    for (const auto& tile : report->tiles) {
      std::int64_t offset = 0;
      std::int64_t previous = tile.samples.front().start_cycle;
      // Has to be called with the readings in time order, since it carries offset and previous
      // along. After 4294967200, a reading of 704 is smaller, so 2^32 is added and it becomes
      // 4294968000, 800 later. An equal reading is no wrap, and two wraps between neighbouring
      // readings would look like one.
      const auto unwrap = [&](std::uint32_t reading) {
        if (static_cast<std::int64_t>(reading) + offset < previous) {
          offset += std::int64_t{1} << 32;
          ++wraps;
        }
        previous = static_cast<std::int64_t>(reading) + offset;
        return previous;
      };
      for (const auto& sample : tile.samples) {
        REQUIRE(event < parsed.complete.size());
        // The start goes through as well as the end, so a wrap in the gap between two samples is
        // seen. Swapping these two calls would count wraps that never happened.
        const std::int64_t start = unwrap(sample.start_cycle);
        const std::int64_t end = unwrap(sample.end_cycle);
        const double scale = 1e6 / static_cast<double>(report->clock_hz);
        const double ts = static_cast<double>(start - origin) * scale;
        const double dur = static_cast<double>(end - start) * scale;
        const auto element = parsed.complete[event++];
        // The trace rounds to six decimals of a microsecond and this side computes in doubles, so
        // the two may differ slightly; 1e-6 is one picosecond.
        CHECK(std::abs(number(element["ts"]) - ts) < 1e-6);
        CHECK(std::abs(number(element["dur"]) - dur) < 1e-6);
        // The times were checked just above within the tolerance, so the event's own values are
        // passed back and this call adds the name, category, thread and arguments.
        check_event(element, sample,
                    {tile.physical_tile, number(element["ts"]), number(element["dur"])});
      }
    }
    // With the bound checked inside the loop, this shows that the trace holds no events beyond the
    // samples.
    CHECK(event == parsed.complete.size());
    // Without a wrap on this board the unwrapping would go untested, so at least one is demanded
    // for each of the two sampling modes.
    CHECK(wraps > 0);
  }
}
