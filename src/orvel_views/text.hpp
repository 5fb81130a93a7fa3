#pragma once

/// Text helpers of the views: numbers as people read them, and record texts made safe for XML
/// and for terminals.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel_views {

/// Decimal with thousands separators: 1234567 gives "1,234,567".
std::string grouped(std::uint64_t value);

/// `numerator` / `denominator` as a percentage with one decimal, rounded half up: "12.5%".
/// A zero denominator gives "0.0%".
std::string percent(std::uint64_t numerator, std::uint64_t denominator);

/// Appends `text` as XML character data or attribute value: `&`, `<`, `>`, `"` and `'` escaped,
/// and every byte that is not part of well-formed UTF-8, and every character XML 1.0 does not
/// allow (control characters other than tab, line feed and carriage return), as U+FFFD.
void append_xml(std::string& out, std::string_view text);

/// `text` with invalid UTF-8 and control characters (which could move a terminal's cursor or
/// break a table's columns) replaced by U+FFFD.
std::string display_text(std::string_view text);

/// Characters (code points) of well-formed UTF-8 `text`: its width in a terminal table.
std::size_t display_width(std::string_view text);

}  // namespace orvel_views
