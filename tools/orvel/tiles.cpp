/*
 * Turns the tile texts of the command line into logical tile numbers. A text is split into an
 * optional leading p and a number that must fill the rest; a plain number is checked against the
 * board's size, and a physical one is looked up in the board's placement table. The single-tile
 * functions hand a message back to the caller, while the list version ends the run at the first
 * bad text. Results are 16 bits wide, so range checks come before the narrowing.
 */
#include "tools/orvel/tiles.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "orvel_support/str_cat.hpp"
#include "orvel_views/text.hpp"
#include "tools/orvel/failure.hpp"

namespace orvel_tool {

namespace {

/// The decimal number that is all of `digits`, or none (no digits, a sign, anything else, or
/// more than fits).
std::optional<std::uint64_t> whole_number(std::string_view digits) {
  // The test for empty text is needed because `all_of` is true for an empty range, as for a lone
  // p.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits alone can still be too large: 18446744073709551616 is one more than 64 bits hold and is
  // rejected here.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_tile(std::string_view option, std::string_view text,
                                                     const orvel_exchange::Topology& topology) {
  using orvel_support::str_cat;
  const std::string prefix = option.empty() ? std::string() : str_cat(option, ": ");
  const bool physical = text.starts_with('p');
  const auto number = whole_number(physical ? text.substr(1) : text);
  if (!number) {
    // Quoted safe for a terminal, and cut to a length a message can show.
    constexpr std::size_t SHOWN = 40;
    const std::string shown = text.size() > SHOWN
                                  ? orvel_views::display_text(text.substr(0, SHOWN)) + "..."
                                  : orvel_views::display_text(text);
    return std::unexpected(str_cat(prefix, shown, " is not a tile: give ", TILE_FORMS));
  }
  const auto& placed = topology.logical_to_physical;
  const std::string board = str_cat("the board of ", orvel_views::grouped(placed.size()), " tiles");
  if (physical) {
    // The table is indexed by logical tile and holds physical ones, so the position of the match
    // is the answer. With a table of 5, 3, 9, the text p3 gives logical tile 1.
    const auto found = std::find(placed.begin(), placed.end(), *number);
    const auto index = static_cast<std::uint64_t>(found - placed.begin());
    if (found == placed.end() || index > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(str_cat(prefix, "there is no physical tile ", *number, " on ", board));
    }
    return static_cast<std::uint16_t>(index);
  }
  // Compared at full width, since a cast done first would turn 70000 into 4464 and could name a
  // real tile.
  if (*number >= placed.size() || *number > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(str_cat(prefix, "there is no tile ", *number, " on ", board));
  }
  return static_cast<std::uint16_t>(*number);
}

std::expected<std::uint16_t, std::string> parse_tile(std::string_view text,
                                                     const orvel_exchange::Topology& topology) {
  return parse_tile({}, text, topology);
}

std::vector<std::uint16_t> parse_tiles(std::string_view option,
                                       const std::vector<std::string>& texts,
                                       const orvel_exchange::Topology& topology) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(texts.size());
  for (const std::string& text : texts) {
    auto tile = parse_tile(option, text, topology);
    if (!tile) {
      // The message already starts with the option's name, so it is passed on unchanged.
      usage_failed(std::move(tile.error()));
    }
    tiles.push_back(*tile);
  }
  return tiles;
}

}  // namespace orvel_tool
