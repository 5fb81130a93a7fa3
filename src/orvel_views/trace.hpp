#pragma once

/// A decoded profile as a timeline for trace viewers: the Trace Event Format in its JSON object
/// form, which Perfetto's UI and chrome://tracing open.
///
/// Cycles become time per tile, on the tile's unwrapped timeline (profile_counters.hpp). Time 0
/// is the earliest first reading of any tile of the report, as a plain u32 value, so that every
/// cut of one report shares the same clock.
///
/// Example:
///   std::ofstream out("trace.json");
///   if (auto written = orvel_views::write_trace(out, report); !written) {
///     std::cerr << written.error().message() << '\n';
///   }

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_support/range.hpp"

namespace orvel_views {

/// A list of physical tiles: borrowed from a span or a vector, or held when given as a braced
/// list (whose elements end with the expression that wrote them).
class TileList {
 public:
  /// The empty list.
  TileList() = default;
  /// Borrows `tiles`, which must outlive the list.
  TileList(std::span<const std::uint16_t> tiles) : borrowed_(tiles) {}
  /// Borrows `tiles`, which must outlive the list.
  TileList(const std::vector<std::uint16_t>& tiles) : borrowed_(tiles) {}
  /// Holds `tiles`, a vector that would otherwise end before the list.
  TileList(std::vector<std::uint16_t>&& tiles) : held_(std::move(tiles)), holds_(true) {}
  /// Holds a copy of `tiles`.
  TileList(std::initializer_list<std::uint16_t> tiles) : held_(tiles), holds_(true) {}

  /// The tiles, in the order given.
  std::span<const std::uint16_t> view() const {
    return holds_ ? std::span<const std::uint16_t>(held_) : borrowed_;
  }
  bool empty() const { return view().empty(); }

  /// Lists of the same tiles in the same order are equal, however they are held.
  friend bool operator==(const TileList& left, const TileList& right) {
    const auto a = left.view();
    const auto b = right.view();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::span<const std::uint16_t> borrowed_;
  std::vector<std::uint16_t> held_;
  bool holds_ = false;
};

/// Whether each sample's event carries its step's arguments (kernel, phase, epoch, local index
/// and metadata). Without them a full board's trace is about a quarter of the size, and viewers
/// that group frames by name and arguments group samples of one operation together.
enum class TraceArgs : std::uint8_t { All = 0, None = 1 };

/// Which part of a report to export, and how.
struct TraceOptions {
  /// Only these physical tiles (in any order, repeats ignored); every tile when empty.
  TileList physical_tiles{};
  /// Only the samples of steps whose phase lies in [start, end); every sample when absent.
  std::optional<orvel_support::IndexRange> phases{};
  TraceArgs args = TraceArgs::All;
  bool operator==(const TraceOptions&) const = default;
};

/// Checks the cut `options` against `report`, as `write_trace` does before it writes: fails when
/// a selected tile is not in the report ("tile 1 (physical 2) is not in the profile report"), when
/// the phase range ends before it starts, or when no sample of the selected tiles lies in it
/// (the message then says which phases the samples lie in).
/// `topology` names the tiles in the messages.
[[nodiscard]] orvel_runtime::Result<void> check_trace_options(
    const orvel_package::ProfileReport& report, const TraceOptions& options,
    const orvel_exchange::Topology& topology = orvel_exchange::Topology::kx4());

/// Writes `report` to `out` as a trace: one process for the board; one thread per physical tile,
/// named "tile {logical} (physical {p}, row {r}, column {c})" with the logical tile that
/// `topology` places there (just "physical tile {p} (row {r}, column {c})" where it places none),
/// row = p / Topology::COLUMNS and column = p % Topology::COLUMNS, with thread id p + 1 (viewers
/// take thread 0 for none) and sorted by physical tile; one complete event per sample, named by the
/// step's operation, with the step kind as category, and as arguments (unless `options.args` is
/// `None`) the kernel, phase, epoch, local index and every metadata entry in order. Metadata events
/// carry the category "__metadata".
///
/// `ts` is the sample's start and `dur` its end minus its start, each time in microseconds
/// rounded to the picosecond before the subtraction: a sample that ends at the cycle where the
/// next one starts ends exactly where the next one starts, in the written decimals.
///
/// Streams the events as it goes, through a buffer of fixed size. Fails before writing anything
/// when `report.clock_hz` is 0 or `check_trace_options` fails; fails after writing when the
/// stream reports an error ("the trace could not be written: the output stream failed").
[[nodiscard]] orvel_runtime::Result<void> write_trace(
    std::ostream& out, const orvel_package::ProfileReport& report, const TraceOptions& options = {},
    const orvel_exchange::Topology& topology = orvel_exchange::Topology::kx4());

}  // namespace orvel_views
