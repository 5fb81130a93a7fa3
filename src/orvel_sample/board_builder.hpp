#pragma once

// The board builder of a generated board: the schedule assembled from its tiles, their bindings
// and reservations, the programs lowered from the schedule, the semantic regions and the
// profiled run. Internal to the generator.

#include "orvel_runtime/error.hpp"
#include "orvel_sample/board.hpp"

namespace orvel_sample::detail {

/// Fills `board` (empty) with the board of `options`, whose values are in range.
[[nodiscard]] orvel_runtime::Result<void> build_board(const BoardOptions& options, Board& board);

}  // namespace orvel_sample::detail
