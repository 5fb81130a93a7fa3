#pragma once

/// Text helpers of the views: numbers as people read them, and record texts made safe for XML
/// and for terminals.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_exchange/topology.hpp"

namespace orvel_views {

/// Decimal with thousands separators: 1234567 gives "1,234,567".
std::string grouped(std::uint64_t value);

/// `cycles` at `clock_hz` in microseconds, rounded half up to three decimals, with thousands
/// separators: 2,283,951 cycles at 1,850,000,000 Hz give "1,234.568". `clock_hz` must not be 0.
std::string grouped_microseconds(std::uint64_t cycles, std::uint64_t clock_hz);

/// A tile as every view and command prints it, by both its numbers: "tile 1327 (physical 1274)".
std::string tile_label(std::uint16_t logical, std::uint32_t physical);

/// The logical tiles of a topology by the physical tile they are placed on, for labelling
/// physical tiles (the profile records know only those).
class PhysicalTileNames {
 public:
  explicit PhysicalTileNames(const orvel_exchange::Topology& topology);

  /// The logical tile placed on `physical` (the lowest, should a topology place several there);
  /// none where the topology places none.
  std::optional<std::uint16_t> logical(std::uint32_t physical) const;

  /// "tile 1327 (physical 1274)", or "physical tile 1600" where no logical tile is placed.
  std::string label(std::uint32_t physical) const;

  /// The label with the tile's place on the board, Topology::COLUMNS tiles to a row: "tile 1327
  /// (physical 1274, row 19, column 58)", or "physical tile 1600 (row 25, column 0)".
  std::string located_label(std::uint32_t physical) const;

 private:
  /// Entry p is logical + 1 for the tile on physical p, 0 for none.
  std::vector<std::uint32_t> logical_plus_one_;
};

/// `numerator` / `denominator` as a percentage with one decimal, rounded half up: "12.5%".
/// A zero denominator gives "0.0%".
std::string percent(std::uint64_t numerator, std::uint64_t denominator);

/// `value` against `base` as a signed percentage of `base`, one decimal rounded half up: "+65.7%",
/// "-12.0%", and "0.0%" for a change that rounds to none. `base` must not be 0.
std::string percent_change(std::uint64_t base, std::uint64_t value);

/// One column of a `text_table`: its heading, and whether its cells are numbers (aligned right)
/// or text (aligned left).
struct TableColumn {
  std::string_view heading;
  bool numeric = false;
};

/// Rows of cells under their headings and a rule of dashes, each column as wide as its widest
/// cell in terminal characters, two spaces between columns, no trailing spaces; every row has
/// one cell per column.
std::string text_table(std::span<const TableColumn> columns,
                       const std::vector<std::vector<std::string>>& rows);

/// Appends `text` as XML character data or attribute value: `&`, `<`, `>`, `"` and `'` escaped,
/// and every byte that is not part of well-formed UTF-8, and every character XML 1.0 does not
/// allow or discourages (control characters other than tab, line feed and carriage return, DEL
/// and the C1 controls U+0080 to U+009F), as U+FFFD.
void append_xml(std::string& out, std::string_view text);

/// `text` with invalid UTF-8 and control characters (which could move a terminal's cursor or
/// break a table's columns) replaced by U+FFFD.
std::string display_text(std::string_view text);

/// Characters (code points) of well-formed UTF-8 `text`: its width in a terminal table.
std::size_t display_width(std::string_view text);

}  // namespace orvel_views
