#pragma once

/// Tile numbers on the command line: every option that takes a tile accepts the logical number
/// ("1327") or `p` followed by the physical number ("p1274").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_exchange/topology.hpp"

namespace orvel_tool {

/// The logical tile that `text` names on `topology`, or why it names none: "--tile 1500: there
/// is no tile 1500 on the board of 1,472 tiles", "... no physical tile 1600 ...", or "... is not
/// a tile: give a logical tile number, or p and a physical one (p1274)". `option` starts each
/// message.
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_tile(
    std::string_view option, std::string_view text, const orvel_exchange::Topology& topology);

/// `parse_tile` without the option's name in the message.
[[nodiscard]] std::expected<std::uint16_t, std::string> parse_tile(
    std::string_view text, const orvel_exchange::Topology& topology);

/// The logical tile of every text of `texts`; the first that names none ends the run with status
/// 2 and its message.
std::vector<std::uint16_t> parse_tiles(std::string_view option,
                                       const std::vector<std::string>& texts,
                                       const orvel_exchange::Topology& topology);

/// Help text for an option that takes a tile.
inline constexpr std::string_view TILE_FORMS =
    "a logical tile number, or p and a physical one (p1274)";

}  // namespace orvel_tool
