/*
 * Turns profile data into plain-text summaries for a terminal, one for cycle profiles and one for
 * memory profiles. The cycle path takes a report and topology, reduces them to a summary, and lays
 * that out as a heading, an operation table and a slowest-tile table. The memory path works on the
 * profile directly: it finds each tile's peak, then ranks the tiles by it. Both build one string
 * and share the number, percentage and tile-label helpers, and neither changes its input or keeps
 * state between calls.
 */
#include "orvel_views/summary.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel_runtime/memory_peak.hpp"
#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"

namespace orvel_views {

namespace {

using orvel_package::ProfileStepKind;
using orvel_runtime::peak_use;
using orvel_runtime::PeakUse;
using orvel_support::str_cat;

/// How far `total` lies above `median`, as a signed percentage of it: "+65.7%", "-12.0%",
/// "0.0%"; "n/a" above a median of 0.
std::string above_median(std::uint64_t total, std::uint64_t median) {
  // A zero base needs its own case: `percent` gives "0.0%" for a zero denominator, so a total of
  // 500 over a median of 0 would read as no change.
  if (median == 0) {
    return total == 0 ? "0.0%" : "n/a";
  }
  return percent_change(median, total);
}

}  // namespace

std::string profile_summary(const orvel_package::ProfileReport& report,
                            const orvel_exchange::Topology& topology) {
  return profile_summary(orvel_package::summarize_profile(report, topology));
}

std::string profile_summary(const orvel_package::ProfileSummary& summary) {
  std::string out =
      str_cat("Profile of ", grouped(summary.tiles), " tiles: ", grouped(summary.samples),
              " samples, ", grouped(summary.total_cycles), " cycles");
  if (summary.clock_hz != 0) {
    out += str_cat(" at ", grouped(summary.clock_hz), " Hz");
  }
  out += "\n";
  if (summary.samples == 0) {
    out += "\nNo samples.\n";
    return out;
  }
  out += "Elapsed: ";
  // A clock of 0 means cycles only; `grouped_microseconds` divides by the clock, so it must not be
  // reached then.
  if (summary.clock_hz != 0) {
    out += str_cat(grouped_microseconds(summary.elapsed_cycles, summary.clock_hz), " \u00B5s (",
                   grouped(summary.elapsed_cycles), " cycles)");
  } else {
    out += str_cat(grouped(summary.elapsed_cycles), " cycles");
  }
  out += ", from the earliest first reading to the latest last reading\n\n";

  constexpr TableColumn OPERATION_COLUMNS[] = {
      {"kind", false}, {"operation", false}, {"count", true}, {"total cycles", true},
      {"mean", true},  {"min", true},        {"max", true},   {"share", true}};
  std::vector<std::vector<std::string>> cells;
  cells.reserve(summary.operations.size());
  for (const auto& operation : summary.operations) {
    // Cells follow the order of `OPERATION_COLUMNS`, one per column, since `text_table` indexes
    // each row by column. `display_text` replaces control characters, so a newline in an operation
    // name can't split its row.
    cells.push_back({orvel_package::debug_string(operation.kind), display_text(operation.operation),
                     grouped(operation.count), grouped(operation.total_cycles),
                     grouped(operation.mean_cycles), grouped(operation.min_cycles),
                     grouped(operation.max_cycles),
                     percent(operation.total_cycles, summary.total_cycles)});
  }
  out += text_table(OPERATION_COLUMNS, cells);

  out += str_cat("\nThe ", summary.slowest_tiles.size(),
                 " slowest tiles by total cycles, against the median tile's ",
                 grouped(summary.median_tile_cycles), " cycles\n");
  constexpr TableColumn TILE_COLUMNS[] = {
      {"rank", true},    {"tile", false},        {"row", true},         {"column", true},
      {"samples", true}, {"total cycles", true}, {"above median", true}};
  // The first table is already text in `out`, so its rows can be dropped and the vector reused.
  cells.clear();
  // Rows keep the order the summary gives; the rank is just the position counted from 1.
  for (std::size_t rank = 0; rank < summary.slowest_tiles.size(); ++rank) {
    const auto& tile = summary.slowest_tiles[rank];
    cells.push_back({str_cat(rank + 1),
                     tile.logical_tile ? tile_label(*tile.logical_tile, tile.physical_tile)
                                       : str_cat("physical tile ", tile.physical_tile),
                     str_cat(tile.physical_tile / orvel_exchange::Topology::COLUMNS),
                     str_cat(tile.physical_tile % orvel_exchange::Topology::COLUMNS),
                     grouped(tile.samples), grouped(tile.total_cycles),
                     above_median(tile.total_cycles, summary.median_tile_cycles)});
  }
  out += text_table(TILE_COLUMNS, cells);
  return out;
}

std::string memory_profile_summary(const orvel_package::memory_profile::MemoryProfile& profile) {
  std::size_t regions = 0;
  // Points into `profile.tiles`, which outlives this local list, and holds the peak so that
  // sorting doesn't compute it again for each comparison.
  struct Fullness {
    const orvel_package::memory_profile::TileMemory* tile;
    PeakUse peak;
  };
  std::vector<Fullness> tiles;
  tiles.reserve(profile.tiles.size());
  for (const auto& tile : profile.tiles) {
    regions += tile.regions.size();
    tiles.push_back({&tile, peak_use(tile)});
  }
  std::string out = str_cat("memory profile: ", grouped(regions), " regions on ",
                            grouped(profile.tiles.size()), " tiles\n");
  if (tiles.empty()) {
    return out;
  }
  // With fewer than `FULLEST_TILES` tiles all are listed, and the sort's middle iterator stays
  // within the vector.
  const std::size_t fullest = std::min(FULLEST_TILES, tiles.size());
  // Only the first `fullest` entries end up ordered; the rest are in no particular order and must
  // not be read as ranked. Peaks of 100 on tile 7 and 300 on tiles 4 and 2 give 2, 4, 7.
  std::partial_sort(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(fullest),
                    tiles.end(), [](const Fullness& a, const Fullness& b) {
                      if (a.peak.bytes != b.peak.bytes) {
                        return a.peak.bytes > b.peak.bytes;
                      }
                      return a.tile->physical_tile < b.tile->physical_tile;
                    });
  out += "fullest tiles by peak live bytes:\n";
  for (std::size_t rank = 0; rank < fullest; ++rank) {
    const Fullness& tile = tiles[rank];
    // The share is in tenths of a percent, rounded half up: 75,776 of 638,976 bytes gives 119
    // tenths, printed as "11.9%".
    out += str_cat(
        "  ", rank + 1, ". ", tile_label(tile.tile->logical_tile, tile.tile->physical_tile), ": ",
        grouped(tile.peak.bytes), " bytes (", percent(tile.peak.bytes, profile.memory_size), " of ",
        grouped(profile.memory_size), ") at phase ", tile.peak.phase, "\n");
  }
  return out;
}

}  // namespace orvel_views
