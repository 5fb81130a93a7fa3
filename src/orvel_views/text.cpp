#include "orvel_views/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "orvel_io/detail/json_syntax.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_views {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

/// The code point at the start of `text` and its length in bytes; length 0 when the bytes there
/// are not a well-formed UTF-8 sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

Decoded decode(std::string_view text) {
  const std::size_t length = orvel_io::utf8_sequence_length(text);
  if (length == 0) {
    return {};
  }
  // The lead byte's payload bits, by sequence length; six from each continuation byte.
  constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For the bytes C3 A9 the lead gives 3, and 3 * 64 + 0x29 = 0xE9.
  char32_t code_point = static_cast<unsigned char>(text[0]) & LEAD_BITS[length];
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6U) | (static_cast<unsigned char>(text[i]) & 0x3FU);
  }
  return {code_point, length};
}

/// A character XML 1.0 allows in text, less DEL and the C1 controls, which it discourages and
/// which a viewer would show as nothing or a box.
bool xml_character(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0x7F) ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

/// `digits` with a comma before every group of three from the right.
std::string grouped_digits(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out.push_back(',');
    }
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::string grouped(std::uint64_t value) { return grouped_digits(orvel_support::str_cat(value)); }

std::string grouped_microseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  // Whole seconds, and the nanoseconds within the last one rounded half up: exact while the
  // remainder's product fits in 64 bits, in long double beyond.
  constexpr std::uint64_t BILLION = 1'000'000'000;
  std::uint64_t seconds = cycles / clock_hz;
  const std::uint64_t rest = cycles % clock_hz;
  std::uint64_t nanoseconds = 0;
  if (clock_hz <= std::numeric_limits<std::uint64_t>::max() / (2 * BILLION)) {
    nanoseconds = (rest * 2 * BILLION + clock_hz) / (2 * clock_hz);
  } else {
    nanoseconds = static_cast<std::uint64_t>(std::floor(
        static_cast<long double>(rest) * BILLION / static_cast<long double>(clock_hz) + 0.5L));
  }
  if (nanoseconds >= BILLION) {
    ++seconds;
    nanoseconds -= BILLION;
  }
  const auto padded = [](std::uint64_t value, std::size_t width) {
    std::string text = orvel_support::str_cat(value);
    return std::string(width - std::min(width, text.size()), '0') + text;
  };
  // The whole microseconds as one string of digits, which may not fit in 64 bits.
  const std::string micro = seconds == 0
                                ? orvel_support::str_cat(nanoseconds / 1000)
                                : orvel_support::str_cat(seconds) + padded(nanoseconds / 1000, 6);
  return grouped_digits(micro) + "." + padded(nanoseconds % 1000, 3);
}

std::string percent_change(std::uint64_t base, std::uint64_t value) {
  std::string share = percent(value >= base ? value - base : base - value, base);
  if (share == "0.0%") {
    return share;
  }
  return (value >= base ? "+" : "-") + share;
}

std::string text_table(std::span<const TableColumn> columns,
                       const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    widths[c] = display_width(columns[c].heading);
    for (const auto& row : rows) {
      widths[c] = std::max(widths[c], display_width(row[c]));
    }
  }
  std::string out;
  const auto line = [&](const auto& cell_of) {
    std::string text;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string_view cell = cell_of(c);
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

std::string tile_label(std::uint16_t logical, std::uint32_t physical) {
  return orvel_support::str_cat("tile ", logical, " (physical ", physical, ")");
}

PhysicalTileNames::PhysicalTileNames(const orvel_exchange::Topology& topology) {
  const auto& physical = topology.logical_to_physical;
  // Logical tiles are u16: entries beyond name no tile.
  const std::size_t count = std::min<std::size_t>(
      physical.size(), std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1);
  for (std::size_t logical = count; logical-- > 0;) {
    const std::size_t tile = physical[logical];
    if (tile >= logical_plus_one_.size()) {
      logical_plus_one_.resize(tile + 1, 0);
    }
    logical_plus_one_[tile] = static_cast<std::uint32_t>(logical + 1);
  }
}

std::optional<std::uint16_t> PhysicalTileNames::logical(std::uint32_t physical) const {
  if (physical >= logical_plus_one_.size() || logical_plus_one_[physical] == 0) {
    return std::nullopt;
  }
  // At most the u16 tile count of a topology, so the value fits.
  return static_cast<std::uint16_t>(logical_plus_one_[physical] - 1);
}

std::string PhysicalTileNames::label(std::uint32_t physical) const {
  const auto tile = logical(physical);
  return tile ? tile_label(*tile, physical) : orvel_support::str_cat("physical tile ", physical);
}

std::string PhysicalTileNames::located_label(std::uint32_t physical) const {
  const auto place =
      orvel_support::str_cat("row ", physical / orvel_exchange::Topology::COLUMNS, ", column ",
                             physical % orvel_exchange::Topology::COLUMNS, ")");
  const auto tile = logical(physical);
  return tile ? orvel_support::str_cat("tile ", *tile, " (physical ", physical, ", ", place)
              : orvel_support::str_cat("physical tile ", physical, " (", place);
}

std::string percent(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) {
    return "0.0%";
  }
  // Tenths of a percent, rounded half up: exactly while the products fit in 64 bits, which
  // covers every count of cycles or bytes a board produces; in long double beyond.
  std::uint64_t tenths = 0;
  // The largest sum below is 2001 times this limit, so it cannot overflow.
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max() / 4000;
  if (numerator <= LIMIT && denominator <= LIMIT) {
    // Adding half the divisor rounds the quotient: 2 of 3 gives (4000 + 3) / 6 = 667 tenths, shown
    // as "66.7%".
    tenths = (numerator * 2000 + denominator) / (2 * denominator);
  } else {
    const long double exact =
        static_cast<long double>(numerator) * 1000.0L / static_cast<long double>(denominator);
    tenths = static_cast<std::uint64_t>(std::floor(exact + 0.5L));
  }
  return orvel_support::str_cat(tenths / 10, ".", tenths % 10, "%");
}

void append_xml(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&apos;";
        ++i;
        continue;
      default:
        break;
    }
    const Decoded decoded = decode(text.substr(i));
    if (decoded.length == 0 || !xml_character(decoded.code_point)) {
      out += REPLACEMENT;
      // A malformed byte is skipped alone, so decoding can resume at the next byte. A well-formed
      // but forbidden character is skipped whole and yields one replacement.
      i += decoded.length == 0 ? 1 : decoded.length;
      continue;
    }
    out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded decoded = decode(text.substr(i));
    // Stricter than the XML rule: tab and line feed are replaced too, as are DEL and the controls
    // from U+0080 to U+009F.
    const bool control = decoded.code_point < 0x20 || decoded.code_point == 0x7F ||
                         (decoded.code_point >= 0x80 && decoded.code_point < 0xA0);
    if (decoded.length == 0 || control) {
      out += REPLACEMENT;
      i += decoded.length == 0 ? 1 : decoded.length;
      continue;
    }
    out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte character adds
    // 1.
    width += (static_cast<unsigned char>(c) & 0xC0U) != 0x80 ? 1 : 0;
  }
  return width;
}

}  // namespace orvel_views
