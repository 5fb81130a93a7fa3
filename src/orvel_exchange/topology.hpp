#pragma once

/// Logical-to-physical tile numbering, and the idle exchange instruction word.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

#include "orvel_exchange/exchange_error.hpp"

namespace orvel_exchange {

/// Physical tile of logical tile `logical` on the kx4 board (23 rows of 64 tiles). Defined for
/// every u16; a bijection onto 0..1471 over logical tiles 0..1471.
std::uint16_t kx4_logical_to_physical(std::uint16_t logical);

/// Maps the schedule's logical tile numbers to the device's physical ones.
///
/// Example:
/// @code
/// const auto topology = orvel_exchange::Topology::kx4();
/// const auto physical = topology.physical(46);   // 1409: row 22, column 1
/// const auto logical = topology.logical(1409);   // 46
/// @endcode
struct Topology {
  /// Physical tiles per row of the board: physical tile p lies in row p / COLUMNS, column
  /// p % COLUMNS.
  static constexpr std::uint16_t COLUMNS = 64;

  /// Entry i is the physical tile of logical tile i.
  std::vector<std::uint16_t> logical_to_physical;

  /// The built-in kx4 board: 1,472 tiles.
  static Topology kx4();

  /// Number of tiles.
  std::size_t tile_count() const { return logical_to_physical.size(); }

  /// Physical tile of `logical`, or `ExchangeError::Tile` when it is not below the tile count.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  /// The logical tile whose physical tile is `physical`, or none when no logical tile maps to it.
  /// Takes the u32 form of the package records (`RegionSlice::tile`, `TileProfile::physical_tile`)
  /// as well as the u16 form of the topology and the memory profile. Linear in the tile count.
  [[nodiscard]] std::optional<std::uint16_t> logical(std::uint32_t physical) const {
    const auto found = std::find(logical_to_physical.begin(), logical_to_physical.end(), physical);
    if (found == logical_to_physical.end() ||
        found - logical_to_physical.begin() >
            std::ptrdiff_t{std::numeric_limits<std::uint16_t>::max()}) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(found - logical_to_physical.begin());
  }

  bool operator==(const Topology&) const = default;
};

/// The u16 form of a physical tile number (the topology's and the memory profile's) from the u32
/// form of the package records; none above 65535. Widening needs no conversion.
[[nodiscard]] constexpr std::optional<std::uint16_t> narrow_physical_tile(std::uint32_t physical) {
  if (physical > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(physical);
}

/// Number of tiles of the kx4 board.
inline constexpr std::uint16_t KX4_TILE_COUNT = 1472;

/// The exchange instruction word 0x40C00000 with `selector` in its low byte. `sans(0)` is the
/// idle word: a row starting with it marks a tile that takes no part in an exchange step.
constexpr std::uint32_t sans(std::uint8_t selector) { return 0x40C00000U | selector; }

}  // namespace orvel_exchange
