// The trace export, read back with a JSON reader: every event against its sample, counters that
// wrap once and twice, exact decimal ends on clocks that do not divide evenly, the cuts by tile
// and phase, the events without arguments, and the errors.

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

// Builds a step with an epoch that depends on its kind: 0 for compute, 2 for the others. The
// nonzero epoch lets check_event notice an exporter that drops the epoch or writes a constant
// zero.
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
  ProfileReport report;
  report.clock_hz = 2'000'000'000;
  // Tile 70 comes before tile 3 on purpose. Sample events are expected in this report order, while
  // the thread names are expected by ascending physical tile, so the two orders cannot be
  // confused. The exchange from 4294967200 to 704 takes 96 cycles up to the wrap and 704 after it,
  // 800 in all.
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
  // This tile's first reading is the lowest of the first readings, which makes it time 0 for both
  // tiles. The quotes, newline and control byte in the first operation exercise JSON escaping.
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

// Keeps the text beside the result, so that a failed export can also be checked for having written
// nothing.
struct Exported {
  std::string text;
  orvel_runtime::Result<void> result;
};

Exported export_trace(const ProfileReport& report, const TraceOptions& options = {}) {
  // Options left out mean the whole report with arguments.
  std::ostringstream out;
  auto result = orvel_views::write_trace(out, report, options);
  return {out.str(), std::move(result)};
}

/// The events of a trace, parsed: metadata events and complete events apart.
struct Parsed {
  // The parser owns the memory that the elements below refer to, so it has to live as long as they
  // do, and parsing again with it invalidates them. The vectors are not cleared between calls
  // either, so use a new Parsed for each trace.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::vector<simdjson::dom::element> metadata;
  std::vector<simdjson::dom::element> complete;
};

void parse(Parsed& parsed, const std::string& text) {
  // A text that is not valid JSON ends the test case here, since nothing after this line could be
  // read.
  REQUIRE(parsed.parser.parse(text).get(parsed.document) == simdjson::SUCCESS);
  CHECK(std::string_view(parsed.document["displayTimeUnit"].get_string()) == "ns");
  // Sorts the events by "ph" in the order written: "M" goes to metadata, everything else to
  // complete. Later checks index into these vectors, so the order of the trace is part of what
  // they test.
  for (const auto event : parsed.document["traceEvents"].get_array()) {
    const std::string_view phase = event["ph"].get_string();
    CHECK(event["pid"].get_uint64().value() == 1);
    if (phase == "M") {
      CHECK(std::string_view(event["cat"].get_string()) == "__metadata");
    }
    // The process name belongs to the board and not to a tile, so it alone is excused from
    // carrying a nonzero thread id.
    if (std::string_view(event["name"].get_string()) != "process_name") {
      CHECK(event["tid"].get_uint64().value() != 0);
    }
    (phase == "M" ? parsed.metadata : parsed.complete).push_back(event);
  }
}

/// Exports `report` cut by `options`, which must succeed, and parses the trace into `parsed`.
void parse_export(Parsed& parsed, const ProfileReport& report, const TraceOptions& options = {}) {
  const auto exported = export_trace(report, options);
  // Stops the test case on a failed export, as the text would then be no trace to parse.
  REQUIRE(exported.result.has_value());
  parse(parsed, exported.text);
}

// Reads a JSON number as a double. Whole times are written without a decimal point, so a value
// such as 7 is an integer in JSON; if reading it as a double is refused, it is read as an unsigned
// integer and converted.
double number(simdjson::dom::element element) {
  double value = 0;
  if (element.get_double().get(value) == simdjson::SUCCESS) {
    return value;
  }
  return static_cast<double>(element.get_uint64().value());
}

// What a sample alone does not tell about its event: the thread id, which is the physical tile
// plus one, and the start and duration in microseconds from time 0.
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
  // Exact comparison works for the fixture because the literal and the written decimal are the
  // same number and parse to the same double. A tolerance would hide a wrong last digit.
  CHECK(number(event["ts"]) == expected.ts);
  CHECK(number(event["dur"]) == expected.dur);
  // A vector of pairs, not a map, so that the order of the arguments and any repeated name count
  // in the comparison.
  std::vector<std::pair<std::string, std::string>> args;
  for (const auto field : event["args"].get_object()) {
    std::string value;
    // Numbers become text here, which lets one list of string pairs cover both the numeric
    // arguments and the textual ones.
    if (field.value.is_string()) {
      value = std::string(field.value.get_string().value());
    } else {
      value = std::to_string(field.value.get_uint64().value());
    }
    args.emplace_back(std::string(field.key), value);
  }
  // Four fixed arguments come first, and the step's metadata follows in its own order. An empty
  // kernel is still expected, as an empty string.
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
  // The clock rate travels with the trace, so that a reader can turn microseconds back into
  // cycles.
  CHECK(number(parsed.document["otherData"]["clock_hz"]) == 2e9);

  // The board's process, then each tile's name and position, by physical tile.
  REQUIRE(parsed.metadata.size() == 5);
  CHECK(std::string_view(parsed.metadata[0]["name"].get_string()) == "process_name");
  CHECK(std::string_view(parsed.metadata[0]["args"]["name"].get_string()) == "board");
  // On the kx4 board, logical tile 91 lies on physical tile 3 and logical tile 95 on 70. Thread
  // ids are physical + 1, as some readers take thread 0 for none.
  struct Thread {
    std::uint64_t tid;
    std::uint64_t sort_index;
    std::string_view name;
  };
  // The positions follow from rows of 64 tiles: 70 = 1 * 64 + 6 is row 1, column 6. The sort index
  // is the physical number itself, without the one added for the thread id.
  const Thread threads[] = {{4, 3, "tile 91 (physical 3, row 0, column 3)"},
                            {71, 70, "tile 95 (physical 70, row 1, column 6)"}};
  // After the process event each tile has two events, so tile i has its name at 1 + 2i and its
  // sort index at 2 + 2i.
  for (std::size_t i = 0; i < std::size(threads); ++i) {
    const auto name = parsed.metadata[1 + 2 * i];
    const auto sort = parsed.metadata[2 + 2 * i];
    CHECK(std::string_view(name["name"].get_string()) == "thread_name");
    CHECK(name["tid"].get_uint64().value() == threads[i].tid);
    CHECK(std::string_view(name["args"]["name"].get_string()) == threads[i].name);
    CHECK(std::string_view(sort["name"].get_string()) == "thread_sort_index");
    CHECK(sort["tid"].get_uint64().value() == threads[i].tid);
    CHECK(sort["args"]["sort_index"].get_uint64().value() == threads[i].sort_index);
  }

  // Tile 70: 1,000 cycles after time 0; an exchange across the first wrap lasting 800 cycles.
  // Tile 3: a gap of 1,296 cycles across the first wrap, a step of 4,293,999,000 cycles, a gap
  // of 100 cycles and a step of 972,196 cycles across the second wrap.
  REQUIRE(parsed.complete.size() == 6);
  // At 2,000 cycles a microsecond, tile 3's second step starts 1,000 + 1,296 = 2,296 cycles after
  // time 0, at 1.148. It lasts 4,293,999,000 cycles, or 2,146,999.5, and after 100 more cycles the
  // last step starts at 2,147,000.698.
  const std::vector<Expected> expected{
      {71, 0.5, 0.1}, {71, 0.6, 0.4},        {71, 1, 1},
      {4, 0, 0.5},    {4, 1.148, 2146999.5}, {4, 2147000.698, 486.098}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    CAPTURE(i);
    // Six events over two tiles of three samples: i / 3 picks the tile and i % 3 the sample, both
    // in report order.
    check_event(parsed.complete[i], report.tiles[i / 3].samples[i % 3], expected[i]);
  }
  // The raw numbers: shortest decimals, escaped texts.
  CHECK(exported.text.find(R"("ts":2147000.698,"dur":486.098)") != std::string::npos);
  CHECK(exported.text.find(R"("name":"sync \"a\"\n\u0001")") != std::string::npos);
}

TEST_CASE("a trace can be cut to some tiles and a phase range, on the same clock") {
  const auto report = fixture();
  Parsed tiles;
  // A tile listed twice is exported once: one process event, two for the thread, and three
  // samples.
  parse_export(tiles, report, {.physical_tiles = {70, 70}});
  CHECK(tiles.metadata.size() == 3);
  REQUIRE(tiles.complete.size() == 3);
  // The start stays 0.5 although tile 3, whose first reading defines time 0, is cut out. Traces
  // cut differently from one report can therefore be laid side by side.
  check_event(tiles.complete[0], report.tiles[0].samples[0], {71, 0.5, 0.1});

  Parsed phases;
  // Cutting phases removes samples but no threads, so all five metadata events remain.
  parse_export(phases, report, {.phases = orvel_support::IndexRange{1, 2}});
  CHECK(phases.metadata.size() == 5);
  REQUIRE(phases.complete.size() == 2);
  check_event(phases.complete[0], report.tiles[0].samples[2], {71, 1, 1});
  // Tile 3's clock has already wrapped once within the phase that is cut out. The start is right
  // only if the readings of omitted samples are still followed.
  check_event(phases.complete[1], report.tiles[1].samples[2], {4, 2147000.698, 486.098});

  // The end of the range is not in it.
  Parsed phase_zero;
  parse_export(phase_zero, report, {.phases = orvel_support::IndexRange{0, 1}});
  REQUIRE(phase_zero.complete.size() == 4);
  // Events 0 and 1 are tile 70's two steps of phase 0 and events 2 and 3 are tile 3's, so indices
  // 1 and 3 are the exchanges.
  check_event(phase_zero.complete[1], report.tiles[0].samples[1], {71, 0.6, 0.4});
  check_event(phase_zero.complete[3], report.tiles[1].samples[1], {4, 1.148, 2146999.5});

  // Tiles given as a borrowed list, and cut by a range that the report's last phase ends.
  const std::vector<std::uint16_t> borrowed{3};
  const TraceOptions options{.physical_tiles = borrowed, .phases = orvel_support::IndexRange{1, 2}};
  Parsed last;
  parse_export(last, report, options);
  CHECK(last.metadata.size() == 3);
  REQUIRE(last.complete.size() == 1);
  check_event(last.complete[0], report.tiles[1].samples[2], {4, 2147000.698, 486.098});
}

TEST_CASE("tile lists hold a braced list and borrow a span, and compare by their tiles") {
  // The two lists have the same tiles but differ in storage: the braced one keeps its own copy,
  // the other points at the array below.
  const TraceOptions braced{.physical_tiles = {0, 1, 2}};
  const std::uint16_t tiles[] = {0, 1, 2};
  const TraceOptions borrowed{.physical_tiles = std::span<const std::uint16_t>(tiles)};
  // The cast hands the runner a plain bool, so that the options themselves need no printer.
  CHECK(static_cast<bool>(braced == borrowed));
  // std::span has no equality operator, so the viewed tiles are copied into a vector for the
  // comparison.
  CHECK(std::vector(braced.physical_tiles.view().begin(), braced.physical_tiles.view().end()) ==
        std::vector<std::uint16_t>{0, 1, 2});
  CHECK_FALSE(static_cast<bool>(braced == TraceOptions{.physical_tiles = {0, 1}}));
  // The tiles are equal here and only the argument setting differs, which shows that equality
  // covers the other options too.
  CHECK_FALSE(static_cast<bool>(
      braced == TraceOptions{.physical_tiles = {0, 1, 2}, .args = orvel_views::TraceArgs::None}));
  CHECK(TraceOptions{}.physical_tiles.empty());
  // A copy of a list that holds its tiles holds its own.
  const TraceOptions copy = braced;
  // Different addresses show that the copy does not point into the original and can outlive it.
  CHECK(copy.physical_tiles.view().data() != braced.physical_tiles.view().data());
  CHECK(static_cast<bool>(copy == braced));
}

TEST_CASE("times are microseconds rounded to the picosecond") {
  struct Case {
    std::uint64_t clock_hz;
    std::uint32_t cycles;
    const char* dur;
  };
  // Times have at most six decimals and drop trailing zeros, hence "7" and "0.001". The case of
  // 4,000,000,000 cycles at 7 Hz has 21 significant digits, more than a double can carry, so it
  // passes only with exact integer arithmetic.
  const Case cases[] = {
      {3, 1, "333333.333333"},
      {3, 2, "666666.666667"},
      {1'850'000'000, 1, "0.000541"},
      {1'000'000, 7, "7"},
      {1'000'000'000, 1, "0.001"},
      {7, 4'000'000'000U, "571428571428571.428571"},
      // 0.99999999946 microseconds: the picoseconds carry into a whole microsecond.
      {1'850'000'001, 1850, "1"},
      {1'850'000'001, 3700, "2"},
      {1'850'000'001, 1849, "0.999459"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.dur);
    // The sample starts at 10, not 0, so that a start of 0 shows the first reading being
    // subtracted. Even the largest case ends at 4,000,000,010, below 2^32, and does not wrap.
    ProfileReport report{
        c.clock_hz,
        {{0, {CycleSample{step(0, 0, ProfileStepKind::Idle, "idle"), 10, 10 + c.cycles}}}}};
    const auto exported = export_trace(report);
    REQUIRE(exported.result.has_value());
    // The comma closes the match: without it an expected "7" would also accept "7.5".
    CHECK(exported.text.find(std::string(R"("ts":0,"dur":)") + c.dur + ",") != std::string::npos);
  }
}

TEST_CASE("a bad report or cut fails before anything is written") {
  struct Case {
    ProfileReport report;
    TraceOptions options;
    const char* message;
  };
  // Only the clock is spoiled here; the samples stay good, so the error can come from nothing
  // else.
  auto no_clock = fixture();
  no_clock.clock_hz = 0;
  // One entry for each way to fail. A single absent tile is enough even beside a present one: 71
  // is named by both its numbers, while 1500 has no logical number to show. Phase ranges exclude
  // their end, so 1..1 is empty and 0..7 misses a sample in phase 7. The end of each message
  // depends on whether the samples span several phases, share one, or do not exist, and on whether
  // tiles were selected.
  const Case cases[] = {
      {no_clock, {}, "profile report has clock_hz 0: its cycles cannot be converted to time"},
      {fixture(),
       {.physical_tiles = {3, 71}},
       "tile 181 (physical 71) is not in the profile report"},
      {fixture(), {.physical_tiles = {3, 1500}}, "physical tile 1500 is not in the profile report"},
      {fixture(),
       {.phases = orvel_support::IndexRange{4, 3}},
       "phase range 4..3 ends before it starts"},
      {fixture(),
       {.phases = orvel_support::IndexRange{2, 9}},
       "phase range 2..9 holds no sample of the profile report, whose samples lie in phases 0 to "
       "1"},
      {fixture(),
       {.phases = orvel_support::IndexRange{1, 1}},
       "phase range 1..1 holds no sample of the profile report, whose samples lie in phases 0 to "
       "1"},
      {fixture(),
       {.physical_tiles = {3}, .phases = orvel_support::IndexRange{0, 0}},
       "phase range 0..0 holds no sample of the selected tiles, whose samples lie in phases 0 to "
       "1"},
      {ProfileReport{5, {{0, {CycleSample{step(0, 7, ProfileStepKind::Idle, "idle"), 0, 1}}}}},
       {.phases = orvel_support::IndexRange{0, 7}},
       "phase range 0..7 holds no sample of the profile report, whose samples all lie in phase 7"},
      {ProfileReport{5, {{0, {}}}},
       {.phases = orvel_support::IndexRange{0, 7}},
       "phase range 0..7 holds no sample of the profile report, which holds no samples"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    const auto exported = export_trace(c.report, c.options);
    REQUIRE_FALSE(exported.result.has_value());
    CHECK(exported.result.error().message() == c.message);
    // All checks have to come before the first write, so that a refused export leaves no half
    // trace behind.
    CHECK(exported.text.empty());
    // The separate check of the options must give the same message as the export. The case with a
    // zero clock is left out, as there the report is at fault and not the cut.
    if (c.report.clock_hz != 0) {
      const auto checked = orvel_views::check_trace_options(c.report, c.options);
      REQUIRE_FALSE(checked.has_value());
      CHECK(checked.error().message() == c.message);
    }
  }
  // A good cut has to pass, or a check that refuses everything would satisfy the loop above.
  CHECK(orvel_views::check_trace_options(fixture(), {.phases = orvel_support::IndexRange{1, 2}}));

  std::ostringstream failing;
  // With badbit set the stream ignores what is written to it and throws nothing by default. The
  // failure is visible only in the stream's state, which write_trace has to report.
  failing.setstate(std::ios::badbit);
  const auto result = orvel_views::write_trace(failing, fixture());
  REQUIRE_FALSE(result.has_value());
  CHECK(result.error().message() == "the trace could not be written: the output stream failed");
}

TEST_CASE("the trace of a generated board holds every sample at its place on its tile's clock") {
  orvel_sample::BoardOptions options;
  options.tiles = 24;
  options.phases = 40;
  options.allocations_per_tile = 100;
  // Runs both ways of sampling: with shared boundary readings and with a separate start and end
  // for each step.
  for (const bool boundary : {true, false}) {
    options.boundary_samples = boundary;
    const auto board = orvel_sample::generate_board(options);
    REQUIRE(board.has_value());
    const auto report = board->layout.decode(board->host_result, board->clock_hz);
    REQUIRE(report.has_value());
    Parsed parsed;
    parse_export(parsed, *report);
    CHECK(parsed.metadata.size() == 1 + 2 * report->tiles.size());

    // The clock of each tile, unwrapped with signed arithmetic: a reading below the previous one
    // has passed 2^32.
    std::int64_t origin = INT64_MAX;
    // Finds time 0 as the lowest first reading of the tiles. The raw readings are compared, so
    // this takes them all to lie before their counters' first wrap. Every tile needs at least one
    // sample for front().
    for (const auto& tile : report->tiles) {
      origin = std::min<std::int64_t>(origin, tile.samples.front().start_cycle);
    }
    std::size_t event = 0;
    std::size_t wraps = 0;
    for (const auto& tile : report->tiles) {
      std::int64_t offset = 0;
      std::int64_t previous = tile.samples.front().start_cycle;
      // Turns a 32-bit reading into a steadily growing count. After 4294967200, a reading of 704
      // is lower, so 2^32 is added and the result is 4294968000; an equal reading adds nothing.
      // Calls have to follow the order of time, and at most one wrap may lie between two readings.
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
        // The start has to go before the end, because each call moves the state that the next one
        // compares with.
        const std::int64_t start = unwrap(sample.start_cycle);
        const std::int64_t end = unwrap(sample.end_cycle);
        const double scale = 1e6 / static_cast<double>(report->clock_hz);
        const double ts = static_cast<double>(start - origin) * scale;
        const double dur = static_cast<double>(end - start) * scale;
        const auto element = parsed.complete[event++];
        // The tolerance of 1e-6 microseconds is one picosecond, the unit the trace rounds to. A
        // duration is the difference of two rounded times and can be off by more than half a unit.
        CHECK(std::abs(number(element["ts"]) - ts) < 1e-6);
        CHECK(std::abs(number(element["dur"]) - dur) < 1e-6);
        // The times were checked above, so the event's own values are passed back in. This call
        // tests the name, category, thread and arguments.
        check_event(element, sample,
                    {tile.physical_tile + 1U, number(element["ts"]), number(element["dur"])});
      }
    }
    // Every event must have been claimed by a sample; an extra one at the end would otherwise go
    // unnoticed.
    CHECK(event == parsed.complete.size());
    // Makes sure the generated board really wraps, or the unwrapping would pass untested.
    CHECK(wraps > 0);
  }
}

namespace {

/// The text of every "ts" and "dur" of the complete events of `trace`, with their "tid", in the
/// order written.
struct Written {
  std::uint64_t tid;
  std::string ts;
  std::string dur;
};

// Collects the times as the text has them, without a JSON reader, because going through double
// could change the last picosecond digits.
std::vector<Written> written_times(const std::string& trace) {
  std::vector<Written> times;
  // Reads the value after `key`, searching from `at`, and leaves `at` behind that value. Each
  // search goes only forward, so the keys have to be asked for in the order in which an event
  // writes them. The value ends at a comma or a closing brace, which suits numbers but not quoted
  // text.
  const auto field = [&](std::size_t& at, std::string_view key) {
    at = trace.find(key, at);
    REQUIRE(at != std::string::npos);
    at += key.size();
    const std::size_t end = trace.find_first_of(",}", at);
    std::string value = trace.substr(at, end - at);
    at = end;
    return value;
  };
  // "X" marks a complete event. The next search starts where the last field ended, past this
  // event's duration.
  for (std::size_t at = trace.find(R"("ph":"X")"); at != std::string::npos;
       at = trace.find(R"("ph":"X")", at)) {
    const std::string tid = field(at, R"("tid":)");
    std::string ts = field(at, R"("ts":)");
    std::string dur = field(at, R"("dur":)");
    times.push_back({std::stoull(tid), std::move(ts), std::move(dur)});
  }
  return times;
}

/// A written decimal of microseconds in picoseconds, exactly: "1.5" gives 1,500,000.
std::uint64_t picoseconds(std::string_view decimal) {
  const std::size_t point = decimal.find('.');
  // Without a point, `point` is npos and substr takes the whole text.
  std::string whole(decimal.substr(0, point));
  std::string fraction =
      point == std::string_view::npos ? "" : std::string(decimal.substr(point + 1));
  // Times have at most six decimals. A longer fraction would be cut by the resize below and make
  // unequal times look equal.
  REQUIRE(fraction.size() <= 6);
  // Pads on the right, since the digits count from the point: "5" becomes "500000" picoseconds,
  // while "000541" keeps its zeros and reads as 541.
  fraction.resize(6, '0');
  return std::stoull(whole) * 1'000'000 + std::stoull(fraction);
}

}  // namespace

TEST_CASE("samples that touch in cycles touch exactly in the written decimals") {
  // At 3 Hz a cycle is 333,333.333333... microseconds. Rounded on its own, every duration of one
  // cycle would read .333333 and the third sample would start after the second ended; at
  // 1,850,000,001 Hz, a start rounded down beside a duration rounded up overlaps the next sample.
  struct Case {
    std::uint64_t clock_hz;
    std::vector<std::uint32_t> readings;
    std::vector<std::pair<std::string_view, std::string_view>> times;
  };
  // Both ends are rounded and then subtracted. At 3 Hz the second step runs from 333333.333333 to
  // 666666.666667, so its duration is written as 333333.333334. At the other clock, cycles 1 and 2
  // round to 0.000541 and 0.001081, which leaves 0.00054.
  const Case cases[] = {
      {3,
       {0, 1, 2, 3, 5},
       {{"0", "333333.333333"},
        {"333333.333333", "333333.333334"},
        {"666666.666667", "333333.333333"},
        {"1000000", "666666.666667"}}},
      {1'850'000'001,
       {0, 1, 2, 3, 1853},
       {{"0", "0.000541"}, {"0.000541", "0.00054"}, {"0.001081", "0.000541"}, {"0.001622", "1"}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.clock_hz);
    ProfileReport report{c.clock_hz, {{0, {}}}};
    // Neighbouring samples share a reading, so n readings make n - 1 samples that touch in cycles.
    for (std::size_t i = 0; i + 1 < c.readings.size(); ++i) {
      report.tiles[0].samples.push_back(
          {step(static_cast<std::uint32_t>(i), 0, ProfileStepKind::Compute, "c"), c.readings[i],
           c.readings[i + 1]});
    }
    const auto exported = export_trace(report);
    REQUIRE(exported.result.has_value());
    const auto times = written_times(exported.text);
    REQUIRE(times.size() == c.times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      CHECK(times[i].tid == 1);
      CHECK(times[i].ts == c.times[i].first);
      CHECK(times[i].dur == c.times[i].second);
      if (i + 1 < times.size()) {
        // Integer picoseconds make this an exact equality. Adding the times as doubles could bring
        // in an error of its own.
        CHECK(picoseconds(times[i].ts) + picoseconds(times[i].dur) == picoseconds(times[i + 1].ts));
      }
    }
  }
}

TEST_CASE(
    "no event of a generated board's trace starts before the previous one of its thread ends") {
  orvel_sample::BoardOptions options;
  options.tiles = 64;
  options.phases = 30;
  options.allocations_per_tile = 50;
  for (const bool boundary : {true, false}) {
    CAPTURE(boundary);
    options.boundary_samples = boundary;
    const auto board = orvel_sample::generate_board(options);
    REQUIRE(board.has_value());
    const auto report = board->layout.decode(board->host_result, board->clock_hz);
    REQUIRE(report.has_value());
    const auto exported = export_trace(*report);
    REQUIRE(exported.result.has_value());
    const auto times = written_times(exported.text);
    std::size_t event = 0;
    std::size_t touching = 0;
    for (const auto& tile : report->tiles) {
      // `event` runs on across the tiles while `i` restarts. Both advance in the loop header, so
      // the `continue` below does not put them out of step.
      for (std::size_t i = 0; i < tile.samples.size(); ++i, ++event) {
        REQUIRE(event < times.size());
        CHECK(times[event].tid == tile.physical_tile + 1U);
        // The event before a tile's first sample belongs to another thread and says nothing about
        // overlap.
        if (i == 0) {
          continue;
        }
        const std::uint64_t end =
            picoseconds(times[event - 1].ts) + picoseconds(times[event - 1].dur);
        const std::uint64_t start = picoseconds(times[event].ts);
        CHECK(end <= start);
        // Steps that share a reading must meet to the picosecond; where there is a gap in cycles,
        // only the order above is required.
        if (tile.samples[i - 1].end_cycle == tile.samples[i].start_cycle) {
          CHECK(end == start);
          ++touching;
        }
      }
    }
    CHECK(event == times.size());
    // With boundary sampling many pairs must touch. Without this count the equality above could
    // pass by not being reached.
    if (boundary) {
      CHECK(touching > 1000);
    }
  }
}

TEST_CASE("a trace without arguments leaves them out of every sample, and only there") {
  const auto report = fixture();
  const auto with = export_trace(report);
  const auto without = export_trace(report, {.args = orvel_views::TraceArgs::None});
  REQUIRE(with.result.has_value());
  REQUIRE(without.result.has_value());
  Parsed parsed;
  parse(parsed, without.text);
  REQUIRE(parsed.complete.size() == 6);
  for (const auto event : parsed.complete) {
    // The field must be absent altogether, not present with an empty object.
    CHECK(event["args"].error() == simdjson::NO_SUCH_FIELD);
    CHECK(event["name"].is_string());
  }
  // The tile names live in the arguments of metadata events, so dropping those as well would leave
  // the threads unnamed.
  CHECK(parsed.metadata.size() == 5);
  CHECK(std::string_view(parsed.metadata[1]["args"]["name"].get_string()) ==
        "tile 91 (physical 3, row 0, column 3)");
  // The same events otherwise, byte for byte.
  std::string stripped = with.text;
  // Sample arguments start with "kernel" and those of metadata events do not, so only the former
  // match. The first closing brace ends them, as the fixture's arguments hold no nested object and
  // no brace in their texts. After the erase the rest has moved up to `at`, so the search goes on
  // from the same place.
  for (std::size_t at = stripped.find(R"(,"args":{"kernel")"); at != std::string::npos;
       at = stripped.find(R"(,"args":{"kernel")", at)) {
    stripped.erase(at, stripped.find('}', at) + 1 - at);
  }
  CHECK(stripped == without.text);
}
