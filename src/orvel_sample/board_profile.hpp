#pragma once

/// The profiled run of a generated board: profile steps, their layout and the counters a run
/// leaves in the host result. Internal to the generator.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_sample/board.hpp"

namespace orvel_sample {

/// What the timing of one tile's run depends on.
struct TileProfileInput {
  /// How full the tile is, in thousandths.
  std::uint32_t load = 0;
  /// (phase, cycles) of every call, in program order.
  std::vector<std::pair<std::size_t, std::uint32_t>> calls;
  /// Bytes sent and received in each epoch of each exchange phase, by phase.
  std::vector<std::uint32_t> traffic;
};

/// Fills `board.layout` and `board.host_result` from the board's schedule, programs and regions:
/// a bulk-synchronous run in which every exchange waits for the slowest tile.
[[nodiscard]] orvel_runtime::Result<void> profile_board(Board& board,
                                                        const orvel_exchange::Topology& topology,
                                                        const std::vector<TileProfileInput>& inputs,
                                                        const BoardOptions& options);

}  // namespace orvel_sample
