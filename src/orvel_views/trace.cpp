/*
 * Validates the request, then streams the report as one JSON object of trace events. The tile
 * selection is settled and a common origin is found before the first byte is written, so a
 * rejected request leaves the stream untouched. Naming events for the selected threads come first,
 * followed by the samples tile by tile. Each tile's wrapping 32-bit readings are unrolled into a
 * 64-bit timeline, from which the origin is subtracted before conversion to microseconds.
 */
#include "orvel_views/trace.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "orvel_io/json_writer.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_views {

namespace {

using orvel_package::ProfileStepKind;
using orvel_support::str_cat;

/// The board's one process.
constexpr std::uint64_t PROCESS = 1;

/// A JSON number of at most 40 characters.
struct Number {
  char text[40];
  std::size_t size = 0;
  // Points into this object, so it must not be used after the number is gone. Passing it straight
  // from a temporary to a call is fine, as the temporary lives until the full expression ends.
  std::string_view view() const { return {text, size}; }
};

/// `cycles` at `clock_hz` in microseconds, rounded to the picosecond: exact integer arithmetic
/// while the products fit in 64 bits (runs of hours at gigahertz clocks), the shortest
/// round-trip double beyond.
Number microseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  constexpr std::uint64_t MILLION = 1'000'000;
  // Keeps both scaled products below in range: the remainder is smaller than the clock rate, so
  // doubling it and multiplying by a million still fits.
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max() / (2 * MILLION);
  Number number;
  char* const end = number.text + sizeof number.text;
  if (cycles > LIMIT || clock_hz > LIMIT) {
    const double value = static_cast<double>(cycles) * 1e6 / static_cast<double>(clock_hz);
    number.size =
        static_cast<std::size_t>(std::to_chars(number.text, end, value).ptr - number.text);
    return number;
  }
  // One cycle at 1.85 GHz gives 0 whole microseconds and a remainder of 1000000, which rounds to
  // 541 picoseconds and is written as 0.000541.
  std::uint64_t whole = cycles * MILLION / clock_hz;
  const std::uint64_t rest = cycles * MILLION % clock_hz;
  std::uint64_t picoseconds = (rest * 2 * MILLION + clock_hz) / (2 * clock_hz);
  // Rounding can fill the fraction completely; without the carry, its first digit would run past
  // '9'.
  if (picoseconds == MILLION) {
    ++whole;
    picoseconds = 0;
  }
  char* cursor = std::to_chars(number.text, end, whole).ptr;
  if (picoseconds != 0) {
    *cursor++ = '.';
    // Starts at the tenths so that leading zeros are written, and stops once nothing is left so
    // that trailing ones are not: 500000 gives ".5".
    for (std::uint64_t unit = MILLION / 10; unit > 0 && picoseconds != 0; unit /= 10) {
      *cursor++ = static_cast<char>('0' + picoseconds / unit);
      picoseconds %= unit;
    }
  }
  number.size = static_cast<std::size_t>(cursor - number.text);
  return number;
}

/// The step kind's name as a JSON string.
std::string_view quoted_kind(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange:
      return "\"Exchange\"";
    case ProfileStepKind::Compute:
      return "\"Compute\"";
    case ProfileStepKind::Synchronization:
      return "\"Synchronization\"";
    case ProfileStepKind::Idle:
      return "\"Idle\"";
  }
  // Reached for a value outside the enumeration; an empty JSON string keeps the document valid.
  return "\"\"";
}

// Leaves the event and its args object open just after the key. The caller must write one value
// and then close both objects.
void metadata_event(orvel_io::JsonWriter& json, std::string_view name, std::uint64_t thread,
                    std::string_view key) {
  json.begin_object();
  json.key("name");
  json.string(name);
  json.key("ph");
  json.string("M");
  json.key("pid");
  json.uint(PROCESS);
  json.key("tid");
  json.uint(thread);
  json.key("args");
  json.begin_object();
  json.key(key);
}

}  // namespace

orvel_runtime::Result<void> write_trace(std::ostream& out,
                                        const orvel_package::ProfileReport& report,
                                        const TraceOptions& options) {
  // The rate is the divisor in every conversion, so zero is refused up front.
  if (report.clock_hz == 0) {
    return orvel_runtime::fail(
        "profile report has clock_hz 0: its cycles cannot be converted to time");
  }
  if (options.phases && options.phases->end < options.phases->start) {
    return orvel_runtime::fail(str_cat("phase range ", options.phases->start, "..",
                                       options.phases->end, " ends before it starts"));
  }
  std::vector<std::uint32_t> present;
  present.reserve(report.tiles.size());
  // Taken over all tiles, including those not selected, so that exports of different tiles line
  // up. It keeps its starting value only when there are no samples, and then no event uses it.
  std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
  for (const auto& tile : report.tiles) {
    present.push_back(tile.physical_tile);
    if (!tile.samples.empty()) {
      origin = std::min<std::uint64_t>(origin, tile.samples.front().start_cycle);
    }
  }
  // Sorted for the binary searches below; repeats are dropped so that each thread is named once.
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  std::vector<std::uint32_t> selected = present;
  if (options.physical_tiles) {
    selected = *options.physical_tiles;
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    for (const std::uint32_t tile : selected) {
      if (!std::binary_search(present.begin(), present.end(), tile)) {
        return orvel_runtime::fail(
            str_cat("physical tile ", tile, " is not in the profile report"));
      }
    }
  }
  const std::size_t first_phase = options.phases ? options.phases->start : 0;
  const std::size_t end_phase =
      options.phases ? options.phases->end : std::numeric_limits<std::size_t>::max();

  orvel_io::JsonWriter json(out);
  json.begin_object();
  json.key("traceEvents");
  json.begin_array();
  metadata_event(json, "process_name", 0, "name");
  json.string("board");
  json.end_object();
  json.end_object();
  for (const std::uint32_t tile : selected) {
    metadata_event(json, "thread_name", tile, "name");
    json.string(str_cat("tile ", tile, " (row ", tile / 64, ", column ", tile % 64, ")"));
    json.end_object();
    json.end_object();
    metadata_event(json, "thread_sort_index", tile, "sort_index");
    json.uint(tile);
    json.end_object();
    json.end_object();
  }

  for (const auto& tile : report.tiles) {
    if (tile.samples.empty() ||
        !std::binary_search(selected.begin(), selected.end(), tile.physical_tile)) {
      continue;
    }
    // One 64-bit timeline per tile: every reading a distance modulo 2^32 after the previous.
    std::uint64_t time = tile.samples.front().start_cycle;
    // Starts at the first reading, so the first sample lies at distance 0.
    std::uint32_t previous = tile.samples.front().start_cycle;
    for (const auto& sample : tile.samples) {
      // The cast takes the gap modulo 2^32: from 4294967000 to 100 is 396 cycles.
      const std::uint64_t start = time + static_cast<std::uint32_t>(sample.start_cycle - previous);
      const std::uint64_t end =
          start + static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
      // The clock advances before the phase filter. Moving this below it would lose the time of
      // skipped samples and any counter wrap within them.
      time = end;
      previous = sample.end_cycle;
      const auto& step = sample.step;
      if (step.phase < first_phase || step.phase >= end_phase) {
        continue;
      }
      // Names of the format itself need no escaping; the record's texts do.
      json.begin_object();
      json.plain_key("name");
      json.string(step.operation);
      json.plain_key("cat");
      // Already carries its quotes, so it is written without escaping.
      json.raw_value(quoted_kind(step.kind));
      json.plain_key("ph");
      json.raw_value("\"X\"");
      json.plain_key("pid");
      json.uint(PROCESS);
      json.plain_key("tid");
      json.uint(tile.physical_tile);
      json.plain_key("ts");
      // Cannot go below zero: the origin is at most this tile's first reading, and the timeline
      // only moves forward.
      json.raw_value(microseconds(start - origin, report.clock_hz).view());
      json.plain_key("dur");
      json.raw_value(microseconds(end - start, report.clock_hz).view());
      json.plain_key("args");
      json.begin_object();
      json.plain_key("kernel");
      json.string(step.kernel);
      json.plain_key("phase");
      json.uint(step.phase);
      json.plain_key("epoch");
      json.uint(step.epoch);
      json.plain_key("local_index");
      json.uint(step.local_index);
      for (const auto& entry : step.metadata) {
        json.key(entry.name);
        json.string(entry.value);
      }
      json.end_object();
      json.end_object();
    }
  }
  json.end_array();
  json.key("displayTimeUnit");
  json.string("ns");
  json.key("otherData");
  json.begin_object();
  json.key("clock_hz");
  json.uint(report.clock_hz);
  json.end_object();
  json.end_object();
  // Buffered output must reach the stream before its state is tested, or a late failure would go
  // unnoticed.
  json.flush();
  if (!out) {
    return orvel_runtime::fail("the trace could not be written: the output stream failed");
  }
  return {};
}

}  // namespace orvel_views
