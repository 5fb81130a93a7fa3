/*
 * Computes the kx4 numbering by formula, stores it as a table, and answers bounds-checked lookups
 * from that table.
 */
#include "orvel_exchange/topology.hpp"

namespace orvel_exchange {

std::uint16_t kx4_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical / 2U;
  const unsigned lane = logical % 2U;
  const unsigned block = pair / 23U;
  const unsigned position = pair % 23U;
  // Odd blocks run backwards, so the walk turns at a block's edge: pairs 22 and 23 both land in
  // row 22.
  const unsigned row = block % 2U == 0 ? position : 22U - position;
  // Logical 47 is pair 23, lane 1, hence block 1, row 22, column 0 + 1 + 2 = 3 and physical tile
  // 1411.
  const unsigned column = 4U * (block / 2U) + block % 2U + 2U * lane;
  // At most 64 * 22 + 4 * 712 + 3 for any u16 input, so the value always fits.
  return static_cast<std::uint16_t>(64U * row + column);
}

Topology Topology::kx4() {
  Topology topology;
  topology.logical_to_physical.reserve(KX4_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < KX4_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(kx4_logical_to_physical(logical));
  }
  return topology;
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

}  // namespace orvel_exchange
