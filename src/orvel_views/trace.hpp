#pragma once

/// A decoded profile as a timeline for trace viewers: the Trace Event Format in its JSON object
/// form, which Perfetto's UI and chrome://tracing open.
///
/// Cycles become time per tile. A tile's readings (each sample's start, then its end, in step
/// order) are raw u32 counters; each reading lies (reading - previous reading) mod 2^32 cycles
/// after the previous one, and a step lasts (end - start) mod 2^32 cycles. This assumes that no
/// two consecutive readings of a tile are 2^32 cycles or more apart (about 2.3 s at 1.85 GHz):
/// a longer gap is indistinguishable from a shorter one and is shortened by a multiple of 2^32.
/// Time 0 is the earliest first reading of any tile of the report, as a plain u32 value, so that
/// every cut of one report shares the same clock.

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_support/range.hpp"

namespace orvel_views {

/// Which part of a report to export.
struct TraceOptions {
  /// Only these physical tiles (in any order, repeats ignored); every tile when absent.
  std::optional<std::vector<std::uint32_t>> physical_tiles;
  /// Only the samples of steps whose phase lies in [start, end); every sample when absent.
  std::optional<orvel_support::IndexRange> phases;
  bool operator==(const TraceOptions&) const = default;
};

/// Writes `report` to `out` as a trace: one process for the board; one thread per physical tile,
/// named "tile {physical} (row {r}, column {c})" with row = physical / 64, column = physical %
/// 64, and sorted by physical tile; one complete event per sample, named by the step's
/// operation, with the step kind as category, `ts` and `dur` in microseconds, and as arguments
/// the kernel, phase, epoch, local index and every metadata entry in order.
///
/// Streams the events as it goes, through a buffer of fixed size. Fails before writing anything
/// when `report.clock_hz` is 0, when a selected tile is not in the report or when the phase
/// range ends before it starts; fails after writing when the stream reports an error.
[[nodiscard]] orvel_runtime::Result<void> write_trace(std::ostream& out,
                                                      const orvel_package::ProfileReport& report,
                                                      const TraceOptions& options);

}  // namespace orvel_views
