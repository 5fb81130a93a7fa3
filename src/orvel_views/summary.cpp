/*
 * Condenses a decoded profile into two text tables in one pass over the samples. Each sample adds
 * its cycles to the totals of its step kind and operation and to those of its tile entry. Both
 * sets are then sorted, turned into rows of strings and laid out by the same helper, which
 * measures every cell before it writes a line. The operation keys view the names instead of
 * copying them, so the names must stay in place until the rows are built.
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

#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"

namespace orvel_views {

namespace {

using orvel_package::ProfileStepKind;
using orvel_support::str_cat;

constexpr std::size_t SLOWEST = 10;

struct Column {
  std::string_view heading;
  bool numeric;
};

/// Rows of cells under their headings, each column as wide as its widest cell, numbers aligned
/// right, two spaces between columns.
std::string table(std::span<const Column> columns,
                  const std::vector<std::vector<std::string>>& rows) {
  // Widths start from the headings, so a table without rows still lines up. Each row needs at
  // least as many cells as there are columns, because cells are indexed without a check.
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    widths[c] = display_width(columns[c].heading);
    for (const auto& row : rows) {
      widths[c] = std::max(widths[c], display_width(row[c]));
    }
  }
  std::string out;
  // Takes a function from column index to cell, so that headings, rules and data rows share one
  // layout.
  const auto line = [&](const auto& cell_of) {
    std::string text;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string_view cell = cell_of(c);
      // No cell is wider than its column, so the subtraction cannot wrap. In a column of width 5,
      // the cell "42" gets three spaces, before it when numeric and after it otherwise.
      const std::string padding(widths[c] - display_width(cell), ' ');
      if (c != 0) {
        text += "  ";
      }
      text += columns[c].numeric ? padding : std::string();
      text += cell;
      text += columns[c].numeric ? std::string() : padding;
    }
    while (text.ends_with(' ')) {
      text.pop_back();
    }
    out += text;
    out += '\n';
  };
  line([&](std::size_t c) { return columns[c].heading; });
  // Owns the dashes, because the line function only sees views of them.
  std::vector<std::string> rules;
  rules.reserve(widths.size());
  for (const std::size_t width : widths) {
    rules.emplace_back(width, '-');
  }
  line([&](std::size_t c) { return std::string_view(rules[c]); });
  for (const auto& row : rows) {
    line([&](std::size_t c) { return std::string_view(row[c]); });
  }
  return out;
}

struct OperationKey {
  ProfileStepKind kind;
  std::string_view operation;
  bool operator==(const OperationKey&) const = default;
};

// Mixes the kind in so that one operation name under two kinds tends to land in different buckets.
// A collision does no harm, since equality compares both fields.
struct OperationKeyHash {
  std::size_t operator()(const OperationKey& key) const {
    return std::hash<std::string_view>{}(key.operation) * 31 + static_cast<std::size_t>(key.kind);
  }
};

struct Totals {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  // Starts at the largest value so that the first sample replaces it.
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max = 0;
};

// Rounds half up: 7 cycles over 2 samples give (7 + 1) / 2 = 4.
std::uint64_t mean(const Totals& totals) {
  return totals.count == 0 ? 0 : (totals.total + totals.count / 2) / totals.count;
}

}  // namespace

std::string profile_summary(const orvel_package::ProfileReport& report) {
  std::unordered_map<OperationKey, Totals, OperationKeyHash> operations;
  struct TileTotals {
    std::uint32_t physical_tile = 0;
    std::uint64_t samples = 0;
    std::uint64_t total = 0;
  };
  std::vector<TileTotals> tiles;
  tiles.reserve(report.tiles.size());
  std::uint64_t samples = 0;
  std::uint64_t all_cycles = 0;
  for (const auto& tile : report.tiles) {
    // A tile without samples still gets an entry, with zero cycles, and can appear among the
    // slowest when there are few tiles.
    TileTotals tile_totals{tile.physical_tile, tile.samples.size(), 0};
    for (const auto& sample : tile.samples) {
      // The cast keeps the difference modulo 2^32, so a counter that wraps during a step still
      // gives its length: from 4294967290 to 5 is 11 cycles.
      const std::uint64_t cycles =
          static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
      Totals& totals = operations[OperationKey{sample.step.kind, sample.step.operation}];
      ++totals.count;
      totals.total += cycles;
      totals.min = std::min(totals.min, cycles);
      totals.max = std::max(totals.max, cycles);
      tile_totals.total += cycles;
    }
    samples += tile.samples.size();
    all_cycles += tile_totals.total;
    tiles.push_back(tile_totals);
  }

  std::string out =
      str_cat("Profile of ", grouped(report.tiles.size()), " tiles: ", grouped(samples),
              " samples, ", grouped(all_cycles), " cycles");
  if (report.clock_hz != 0) {
    out += str_cat(" at ", grouped(report.clock_hz), " Hz");
  }
  out += "\n\n";
  if (samples == 0) {
    out += "No samples.\n";
    return out;
  }

  // The map has no useful order, so its entries are copied out for sorting. Keys are unique and
  // the comparison ends with both key fields, which makes the order independent of hashing.
  std::vector<std::pair<OperationKey, Totals>> rows(operations.begin(), operations.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.total != b.second.total) {
      return a.second.total > b.second.total;
    }
    if (a.first.kind != b.first.kind) {
      return a.first.kind < b.first.kind;
    }
    return a.first.operation < b.first.operation;
  });
  constexpr Column OPERATION_COLUMNS[] = {
      {"kind", false}, {"operation", false}, {"count", true}, {"total cycles", true},
      {"mean", true},  {"min", true},        {"max", true},   {"share", true}};
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& [key, totals] : rows) {
    // Names are cleaned before the table measures them, so the replacement characters count
    // towards the width.
    cells.push_back({orvel_package::debug_string(key.kind), display_text(key.operation),
                     grouped(totals.count), grouped(totals.total), grouped(mean(totals)),
                     grouped(totals.min), grouped(totals.max), percent(totals.total, all_cycles)});
  }
  out += table(OPERATION_COLUMNS, cells);

  // Stable, so tiles with equal totals keep their order in the report.
  std::stable_sort(tiles.begin(), tiles.end(),
                   [](const TileTotals& a, const TileTotals& b) { return a.total > b.total; });
  const std::size_t slowest = std::min(SLOWEST, tiles.size());
  out += str_cat("\nThe ", slowest, " slowest tiles by total cycles\n");
  constexpr Column TILE_COLUMNS[] = {
      {"rank", true},    {"physical tile", true}, {"row", true},  {"column", true},
      {"samples", true}, {"total cycles", true},  {"share", true}};
  cells.clear();
  for (std::size_t rank = 0; rank < slowest; ++rank) {
    const TileTotals& tile = tiles[rank];
    // Tiles are numbered along rows of 64: tile 130 is in row 2, column 2.
    cells.push_back({str_cat(rank + 1), str_cat(tile.physical_tile),
                     str_cat(tile.physical_tile / 64), str_cat(tile.physical_tile % 64),
                     grouped(tile.samples), grouped(tile.total), percent(tile.total, all_cycles)});
  }
  out += table(TILE_COLUMNS, cells);
  return out;
}

}  // namespace orvel_views
