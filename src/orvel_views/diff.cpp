/*
 * Turns a finished run comparison into text, either tables to read or lines for growth over a
 * limit. diff_table chooses the memory part, the profile part or both by what the comparison
 * holds; each part gathers rows, writes a summary with counts and passes the rows through
 * cut_table to text_table. Nothing is sorted here, so rows keep the order of the comparison.
 * growth_above reads the same tiles and elapsed cycles without building tables, and its list is
 * empty when nothing grew past the limit.
 */
#include "orvel_views/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"

namespace orvel_views {

namespace {

using orvel_runtime::RunDiff;
using orvel_support::str_cat;

/// A signed change with its sign and thousands separators: "+4,096", "-12", "0".
std::string signed_change(std::uint64_t before, std::uint64_t after) {
  // The counts are unsigned, so the smaller is taken from the larger and the sign put in front; a
  // plain after - before would wrap when the value fell.
  if (after > before) {
    return "+" + grouped(after - before);
  }
  if (after < before) {
    return "-" + grouped(before - after);
  }
  return "0";
}

/// The change as a share of `before`, one decimal, signed; "new" when `before` is 0.
std::string signed_percent(std::uint64_t before, std::uint64_t after) {
  // No percentage exists for a base of 0, so 0 to 64 gives "new", while 0 to 0 is no change.
  if (before == 0) {
    return after == 0 ? std::string("0.0%") : std::string("new");
  }
  // From 4,096 to 4,608 the change is 512, which gives +12.5%. Equal values above 0 take the plus
  // sign.
  const std::uint64_t change = after > before ? after - before : before - after;
  return (after >= before ? "+" : "-") + percent(change, before);
}

/// Rows under headings as `text_table` lays them out; the first `text_columns` columns are
/// text, the others numbers.
std::string table(std::span<const std::string_view> headings, std::size_t text_columns,
                  const std::vector<std::vector<std::string>>& rows) {
  std::vector<TableColumn> columns;
  columns.reserve(headings.size());
  for (std::size_t c = 0; c < headings.size(); ++c) {
    // The second member marks a column of numbers: with `text_columns` 2, columns 0 and 1 are text
    // and column 2 is the first number.
    columns.push_back(TableColumn{headings[c], c >= text_columns});
  }
  return text_table(columns, rows);
}

std::string region_change_text(orvel_runtime::RegionChangeKind kind) {
  switch (kind) {
    case orvel_runtime::RegionChangeKind::Grew:
      return "grew";
    case orvel_runtime::RegionChangeKind::Shrank:
      return "shrank";
    case orvel_runtime::RegionChangeKind::Appeared:
      return "appeared";
    case orvel_runtime::RegionChangeKind::Vanished:
      return "vanished";
  }
  // Reached only by a value that has no case above; the function must return some text even then.
  return "grew";
}

/// The table of `rows`, cut to the first `most` (0: all) with a line counting the rest.
std::string cut_table(std::span<const std::string_view> headings, std::size_t text_columns,
                      std::vector<std::vector<std::string>> rows, std::size_t most) {
  // Taken before the cut, because the closing line needs it: 25 rows with `most` 10 print 10 rows
  // and "... and 15 more".
  const std::size_t all = rows.size();
  if (most != 0 && all > most) {
    rows.resize(most);
  }
  std::string out = table(headings, text_columns, rows);
  if (rows.size() < all) {
    out += str_cat("... and ", grouped(all - rows.size()), " more\n");
  }
  return out;
}

// Appends to `out`. One `rows` vector serves the tiles first and the regions after them.
void memory_part(const RunDiff& diff, std::size_t most, std::string& out) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& tile : diff.tiles) {
    if (tile.base_bytes != tile.new_bytes) {
      rows.push_back({str_cat(tile.logical_tile), str_cat(tile.physical_tile),
                      grouped(tile.base_bytes), grouped(tile.new_bytes),
                      signed_change(tile.base_bytes, tile.new_bytes),
                      signed_percent(tile.base_bytes, tile.new_bytes)});
    }
  }
  // Has to come before the table, since the row count is gone once `rows` is moved into cut_table.
  out += str_cat("Peak bytes of ", grouped(diff.tiles.size()), " tiles: ", grouped(rows.size()),
                 " changed, ", grouped(diff.tiles.size() - rows.size()), " unchanged\n");
  if (!rows.empty()) {
    constexpr std::string_view HEADINGS[] = {"tile", "physical", "base peak",
                                             "new peak", "change", "change %"};
    out += '\n' + cut_table(HEADINGS, 0, std::move(rows), most);
  }
  std::size_t counts[4] = {};
  // The vector may have been moved from; clear() brings it back to a known empty state before it
  // is filled again.
  rows.clear();
  for (const auto& region : diff.regions) {
    // Indexed by the enumerator's value. The summary below reads index 0 as grew, 1 as shrank, 2
    // as appeared and 3 as vanished, so RegionChangeKind must keep that numbering and stay below
    // 4.
    ++counts[static_cast<std::size_t>(region.change)];
    // Unlike the tiles, regions are not filtered: each one in the comparison becomes a row. A
    // region without a tensor shows "-".
    rows.push_back({region_change_text(region.change), display_text(region.name),
                    str_cat(region.logical_tile),
                    region.tensor ? str_cat(*region.tensor) : std::string("-"),
                    grouped(region.base_size), grouped(region.new_size),
                    signed_change(region.base_size, region.new_size)});
  }
  out += str_cat("\nRegions: ", grouped(counts[0]), " grew, ", grouped(counts[1]), " shrank, ",
                 grouped(counts[2]), " appeared, ", grouped(counts[3]), " vanished; ",
                 grouped(diff.moved_regions), " of one size moved to another address\n");
  if (!rows.empty()) {
    constexpr std::string_view HEADINGS[] = {"change",    "region",   "tile",  "tensor",
                                             "base size", "new size", "bytes"};
    out += '\n' + cut_table(HEADINGS, 2, std::move(rows), most);
  }
}

void profile_part(const RunDiff& diff, std::size_t most, std::string& out) {
  // An elapsed count that one run lacks is shown as 0, so a missing base reads as "new" if the
  // other run has cycles.
  const std::uint64_t before = diff.base_elapsed_cycles.value_or(0);
  const std::uint64_t after = diff.new_elapsed_cycles.value_or(0);
  out += str_cat("Elapsed cycles: ", grouped(before), " in the base run, ", grouped(after),
                 " in the new one (", signed_change(before, after), ", ",
                 signed_percent(before, after), ")\n");
  std::vector<std::vector<std::string>> rows;
  for (const auto& operation : diff.operations) {
    if (operation.base_cycles != operation.new_cycles) {
      rows.push_back({orvel_package::debug_string(operation.kind),
                      display_text(operation.operation), grouped(operation.base_cycles),
                      grouped(operation.new_cycles),
                      signed_change(operation.base_cycles, operation.new_cycles),
                      signed_percent(operation.base_cycles, operation.new_cycles)});
    }
  }
  out += str_cat("\nCycles of ", grouped(diff.operations.size()), " operations: ",
                 grouped(rows.size()), " changed, ", grouped(diff.operations.size() - rows.size()),
                 " unchanged\n");
  if (!rows.empty()) {
    constexpr std::string_view HEADINGS[] = {"kind",       "operation", "base cycles",
                                             "new cycles", "change",    "change %"};
    out += '\n' + cut_table(HEADINGS, 2, std::move(rows), most);
  }
}

/// "by 12.5%, " for a growth from a base that is not 0; nothing from 0.
std::string growth(std::uint64_t before, std::uint64_t after) {
  // Both callers have asked grew_above first, so `after` is the larger and the subtraction cannot
  // wrap.
  return before == 0 ? std::string() : str_cat("by ", percent(after - before, before), ", ");
}

/// Whether `after` exceeds `before` by more than `percent` percent of `before`.
bool grew_above(std::uint64_t before, std::uint64_t after, double percent) {
  // This test comes first because it rules out a wrap in after - before below; the test for 0 then
  // lets growth from nothing pass whatever the limit is.
  if (after <= before) {
    return false;
  }
  if (before == 0) {
    return true;
  }
  // Multiplying on both sides avoids a division. The limit itself does not count: from 4,096 to
  // 4,608 at 12.5 percent both sides are 51,200 and the result is false, while at 12 percent the
  // right side is 49,152 and it is true.
  return static_cast<double>(after - before) * 100.0 > percent * static_cast<double>(before);
}

}  // namespace

std::string diff_table(const RunDiff& diff, std::size_t rows) {
  std::string out;
  // The second condition catches a comparison with neither tiles nor profile data, so the text
  // still reports 0 tiles instead of being empty.
  if (!diff.tiles.empty() || (diff.operations.empty() && !diff.base_elapsed_cycles)) {
    memory_part(diff, rows, out);
  }
  if (diff.base_elapsed_cycles || !diff.operations.empty()) {
    // The blank line only separates the two parts; a profile part on its own starts at the top.
    out += out.empty() ? "" : "\n";
    profile_part(diff, rows, out);
  }
  return out;
}

std::vector<std::string> growth_above(const RunDiff& diff, double percent) {
  std::vector<std::string> lines;
  for (const auto& tile : diff.tiles) {
    // The parameter `percent` hides the formatting function of that name here, so the percentage
    // has to be formatted through growth.
    if (grew_above(tile.base_bytes, tile.new_bytes, percent)) {
      lines.push_back(str_cat("tile ", tile.logical_tile, " (physical ", tile.physical_tile,
                              "): peak grew ", growth(tile.base_bytes, tile.new_bytes),
                              "from ", grouped(tile.base_bytes), " to ",
                              grouped(tile.new_bytes), " bytes"));
    }
  }
  // Needs a count from both runs. Treating a missing base as 0 would report any cycles at all as
  // growth.
  if (diff.base_elapsed_cycles && diff.new_elapsed_cycles &&
      grew_above(*diff.base_elapsed_cycles, *diff.new_elapsed_cycles, percent)) {
    lines.push_back(str_cat("elapsed cycles grew ",
                            growth(*diff.base_elapsed_cycles, *diff.new_elapsed_cycles),
                            "from ", grouped(*diff.base_elapsed_cycles), " to ",
                            grouped(*diff.new_elapsed_cycles)));
  }
  return lines;
}

}  // namespace orvel_views
