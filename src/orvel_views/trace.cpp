/*
 * Writes a profile report as trace event JSON, with one thread per selected physical tile and one
 * event per sample in the phase range. The options are checked before the first byte is written,
 * by the same helpers that check_trace_options uses, so both refuse the same cuts. write_trace
 * then names and orders the threads, walks each tile's samples through a CounterTimeline to get
 * cycle times, and turns these into microseconds counted from the earliest sample of the report.
 * Times are kept as integers where possible, so that neighbouring events meet without gaps.
 */
#include "orvel_views/trace.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_io/json_writer.hpp"
#include "orvel_package/profile_counters.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"

namespace orvel_views {

namespace {

using orvel_support::str_cat;

/// The board's one process.
constexpr std::uint64_t PROCESS = 1;

/// A JSON number of at most 40 characters.
struct Number {
  // Not zero-terminated; only the first `size` characters are set.
  char text[40];
  std::size_t size = 0;
  // Points into this object, so the view may be used only while the Number lives.
  std::string_view view() const { return {text, size}; }
};

// Serves both as microseconds in a second and as picoseconds in a microsecond.
constexpr std::uint64_t MILLION = 1'000'000;

/// A time in microseconds, rounded to the picosecond: exact (whole microseconds and
/// picoseconds) while the products fit in 64 bits, which covers runs of hours at gigahertz
/// clocks; a double beyond.
struct Microseconds {
  // Chooses the fields to read: whole and picoseconds when true, value when false. microseconds()
  // fills value in both cases, so that an exact time can still be subtracted from an inexact one.
  bool exact = true;
  std::uint64_t whole = 0;
  std::uint64_t picoseconds = 0;
  double value = 0;
};

// `clock_hz` must not be 0. LIMIT, about 9.2e12, keeps both cycles * MILLION and rest * 2 *
// MILLION within 64 bits, because rest is smaller than clock_hz.
Microseconds microseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max() / (2 * MILLION);
  const double value = static_cast<double>(cycles) * 1e6 / static_cast<double>(clock_hz);
  if (cycles > LIMIT || clock_hz > LIMIT) {
    return {false, 0, 0, value};
  }
  // One cycle at 3 GHz: 1,000,000 / 3,000,000,000 gives whole 0 and rest 1,000,000, and the rest
  // rounds to 333 picoseconds, printed as 0.000333. Adding clock_hz before dividing by twice
  // clock_hz rounds half up.
  std::uint64_t whole = cycles * MILLION / clock_hz;
  const std::uint64_t rest = cycles * MILLION % clock_hz;
  std::uint64_t picoseconds = (rest * 2 * MILLION + clock_hz) / (2 * clock_hz);
  // The fraction can round up to a full microsecond; without the carry, text() would get a
  // fraction of seven digits.
  if (picoseconds == MILLION) {
    ++whole;
    picoseconds = 0;
  }
  return {true, whole, picoseconds, value};
}

/// `end` - `start`, for `end` no earlier than `start`: exact when both are.
Microseconds difference(const Microseconds& end, const Microseconds& start) {
  // One inexact end is enough to fall back to the doubles, which both times carry.
  if (!end.exact || !start.exact) {
    return {false, 0, 0, end.value - start.value};
  }
  if (end.picoseconds >= start.picoseconds) {
    return {true, end.whole - start.whole, end.picoseconds - start.picoseconds, 0};
  }
  // Borrows one microsecond: 5.1 - 4.9 has picoseconds 100,000 and 900,000, so whole is 5 - 4 - 1
  // = 0 and picoseconds 100,000 + 1,000,000 - 900,000 = 200,000, which is 0.2.
  return {true, end.whole - start.whole - 1, end.picoseconds + MILLION - start.picoseconds, 0};
}

/// The shortest decimal of `time`: no trailing zeros, no point for a whole number.
Number text(const Microseconds& time) {
  Number number;
  char* const end = number.text + sizeof number.text;
  if (!time.exact) {
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double; it may use an exponent, which JSON allows.
    number.size =
        static_cast<std::size_t>(std::to_chars(number.text, end, time.value).ptr - number.text);
    return number;
  }
  // At most 20 digits, a point and 6 more digits follow, so the 40 characters suffice and the
  // result's error code need not be looked at.
  char* cursor = std::to_chars(number.text, end, time.whole).ptr;
  std::uint64_t picoseconds = time.picoseconds;
  if (picoseconds != 0) {
    *cursor++ = '.';
    // Writes digits from the tenths down and stops once nothing remains, which drops trailing
    // zeros but keeps leading ones: 50,000 picoseconds give ".05".
    for (std::uint64_t unit = MILLION / 10; unit > 0 && picoseconds != 0; unit /= 10) {
      *cursor++ = static_cast<char>('0' + picoseconds / unit);
      picoseconds %= unit;
    }
  }
  number.size = static_cast<std::size_t>(cursor - number.text);
  return number;
}

// Leaves the event open right after `key` inside "args": the caller must write one value and then
// end two objects, first "args" and then the event.
void metadata_event(orvel_io::JsonWriter& json, std::string_view name, std::uint64_t thread,
                    std::string_view key) {
  json.begin_object();
  json.key("name");
  json.string(name);
  json.key("cat");
  json.string("__metadata");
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

/// The physical tiles of `report` that `options` selects, in ascending order, each once; or why
/// the cut cannot be made.
orvel_runtime::Result<std::vector<std::uint32_t>> selected_tiles(
    const orvel_package::ProfileReport& report, const TraceOptions& options,
    const orvel_exchange::Topology& topology) {
  // An empty range, start equal to end, passes here and is refused later by
  // check_phases_hold_samples, as no phase lies in it.
  if (options.phases && options.phases->end < options.phases->start) {
    return orvel_runtime::fail(str_cat("phase range ", options.phases->start, "..",
                                       options.phases->end, " ends before it starts"));
  }
  std::vector<std::uint32_t> present;
  present.reserve(report.tiles.size());
  for (const auto& tile : report.tiles) {
    present.push_back(tile.physical_tile);
  }
  // Sorted for the binary searches below and in is_selected; unique removes only adjacent
  // duplicates, so the sort has to come first.
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  // No tiles named means all tiles of the report.
  if (options.physical_tiles.empty()) {
    return present;
  }
  const auto wanted = options.physical_tiles.view();
  std::vector<std::uint32_t> selected(wanted.begin(), wanted.end());
  std::sort(selected.begin(), selected.end());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  // Goes in ascending order, so the error names the lowest tile that is absent. The name table is
  // built only for that message.
  for (const std::uint32_t tile : selected) {
    if (!std::binary_search(present.begin(), present.end(), tile)) {
      return orvel_runtime::fail(
          str_cat(PhysicalTileNames(topology).label(tile), " is not in the profile report"));
    }
  }
  return selected;
}

// `selected` must be sorted, as selected_tiles returns it.
bool is_selected(const std::vector<std::uint32_t>& selected, std::uint32_t tile) {
  return std::binary_search(selected.begin(), selected.end(), tile);
}

/// Fails when no sample of the selected tiles lies in the phase range of `options`.
orvel_runtime::Result<void> check_phases_hold_samples(const orvel_package::ProfileReport& report,
                                                      const TraceOptions& options,
                                                      const std::vector<std::uint32_t>& selected) {
  // Without a range there is nothing to check, so a report with no samples is accepted and gives a
  // trace of thread names alone.
  if (!options.phases) {
    return {};
  }
  const orvel_support::IndexRange range = *options.phases;
  // The lowest and the highest phase of the selected tiles' samples.
  std::optional<std::pair<std::size_t, std::size_t>> held;
  for (const auto& tile : report.tiles) {
    if (!is_selected(selected, tile.physical_tile)) {
      continue;
    }
    for (const auto& sample : tile.samples) {
      const std::size_t phase = sample.step.phase;
      if (phase >= range.start && phase < range.end) {
        return {};
      }
      // The first sample sets both bounds and later ones widen them. They serve only the error
      // message: samples in phases 3 and 7 against the range 10..12 are reported as lying "in
      // phases 3 to 7".
      held = held ? std::pair{std::min(held->first, phase), std::max(held->second, phase)}
                  : std::pair{phase, phase};
    }
  }
  const bool report_wide = options.physical_tiles.empty();
  std::string message =
      str_cat("phase range ", range.start, "..", range.end, " holds no sample of ",
              report_wide ? "the profile report" : "the selected tiles", ", ");
  if (!held) {
    message += report_wide ? "which holds no samples" : "which hold no samples";
  } else if (held->first == held->second) {
    message += str_cat("whose samples all lie in phase ", held->first);
  } else {
    message += str_cat("whose samples lie in phases ", held->first, " to ", held->second);
  }
  return orvel_runtime::fail(std::move(message));
}

}  // namespace

// Lets a caller learn whether a cut can be made without giving a stream. The clock rate is not
// part of the options; write_trace checks it itself.
orvel_runtime::Result<void> check_trace_options(const orvel_package::ProfileReport& report,
                                                const TraceOptions& options,
                                                const orvel_exchange::Topology& topology) {
  auto selected = selected_tiles(report, options, topology);
  if (!selected) {
    return std::unexpected(std::move(selected.error()));
  }
  return check_phases_hold_samples(report, options, *selected);
}

orvel_runtime::Result<void> write_trace(std::ostream& out,
                                        const orvel_package::ProfileReport& report,
                                        const TraceOptions& options,
                                        const orvel_exchange::Topology& topology) {
  // Has to come before the first conversion, which divides by the clock rate.
  if (report.clock_hz == 0) {
    return orvel_runtime::fail(
        "profile report has clock_hz 0: its cycles cannot be converted to time");
  }
  const auto selected = selected_tiles(report, options, topology);
  if (!selected) {
    return std::unexpected(selected.error());
  }
  if (auto held = check_phases_hold_samples(report, options, *selected); !held) {
    return held;
  }
  // Taken over all tiles, not just the selected ones, so that a cut trace keeps the times of the
  // full one. Only the first sample of a tile is looked at, which relies on samples being in order
  // of time. If no tile has samples, the starting value stays but is not used.
  std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
  for (const auto& tile : report.tiles) {
    if (!tile.samples.empty()) {
      origin = std::min<std::uint64_t>(origin, tile.samples.front().start_cycle);
    }
  }
  // Without a range the bounds are 0 and the largest value, so the loop below needs no separate
  // case.
  const std::size_t first_phase = options.phases ? options.phases->start : 0;
  const std::size_t end_phase =
      options.phases ? options.phases->end : std::numeric_limits<std::size_t>::max();
  const PhysicalTileNames names(topology);

  orvel_io::JsonWriter json(out);
  json.begin_object();
  json.key("traceEvents");
  json.begin_array();
  metadata_event(json, "process_name", 0, "name");
  json.string("board");
  json.end_object();
  json.end_object();
  for (const std::uint32_t tile : *selected) {
    // Shifted by one so that physical tile 0 does not share thread 0 with the process_name event,
    // and widened first so that the addition cannot wrap. The events below must use the same
    // formula to land on the named thread.
    const std::uint64_t thread = std::uint64_t{tile} + 1;
    metadata_event(json, "thread_name", thread, "name");
    json.string(names.located_label(tile));
    json.end_object();
    json.end_object();
    // Asks the viewer to order the threads by physical tile number.
    metadata_event(json, "thread_sort_index", thread, "sort_index");
    json.uint(tile);
    json.end_object();
    json.end_object();
  }

  for (const auto& tile : report.tiles) {
    if (tile.samples.empty() || !is_selected(*selected, tile.physical_tile)) {
      continue;
    }
    const std::uint64_t thread = std::uint64_t{tile.physical_tile} + 1;
    orvel_package::CounterTimeline timeline(tile);
    for (const auto& sample : tile.samples) {
      // Comes before the phase test on purpose: the timeline moves forward sample by sample, so it
      // must also be given those that the range leaves out.
      const orvel_package::SampleTimes times = timeline.advance(sample);
      const auto& step = sample.step;
      if (step.phase < first_phase || step.phase >= end_phase) {
        continue;
      }
      // Both ends rounded on their own, so that samples which touch in cycles touch in time.
      const Microseconds start = microseconds(times.start - origin, report.clock_hz);
      // At 3 GHz, samples over cycles 0 to 1 and 1 to 2 end at 0.000333 and 0.000667. The second
      // gets the duration 0.000334, not a separately rounded 0.000333, so start plus duration
      // gives its end exactly.
      const Microseconds end = microseconds(times.end - origin, report.clock_hz);
      // Names of the format itself need no escaping; the record's texts do.
      json.begin_object();
      json.plain_key("name");
      json.string(step.operation);
      json.plain_key("cat");
      json.string(orvel_package::debug_string(step.kind));
      json.plain_key("ph");
      // "X" is a complete event, which carries its start and duration together and needs no
      // matching end event.
      json.raw_value("\"X\"");
      json.plain_key("pid");
      json.uint(PROCESS);
      json.plain_key("tid");
      json.uint(thread);
      json.plain_key("ts");
      // The Number is a temporary that lives until the end of this statement, long enough for the
      // view passed to raw_value.
      json.raw_value(text(start).view());
      json.plain_key("dur");
      json.raw_value(text(difference(end, start)).view());
      if (options.args == TraceArgs::All) {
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
        // These names come from the record, so they go through key() and not plain_key().
        for (const auto& entry : step.metadata) {
          json.key(entry.name);
          json.string(entry.value);
        }
        json.end_object();
      }
      json.end_object();
    }
  }
  json.end_array();
  json.key("displayTimeUnit");
  json.string("ns");
  json.key("otherData");
  json.begin_object();
  // Lets a reader of the trace turn the times back into cycles.
  json.key("clock_hz");
  json.uint(report.clock_hz);
  json.end_object();
  json.end_object();
  // The stream is tested only after the flush, so that a failure while writing the last bytes is
  // reported too.
  json.flush();
  if (!out) {
    return orvel_runtime::fail("the trace could not be written: the output stream failed");
  }
  return {};
}

}  // namespace orvel_views
