// generate_board: checks the options and builds the board of a generated encoder.
//
// The model is an embedding followed by encoder layers of ten compute operations (model.hpp),
// each compute phase preceded by the exchange phase that brings its operands (phase_plan.hpp).
// Every tile carries its share of the weights for the whole program, the activations each
// operation produces, kernel scratch and the staging buffers of what it receives
// (tile_builder.hpp), placed by a lane allocator that reuses a lane of one size class once the
// previous tenant has died (lane_allocator.hpp). How full a tile is varies smoothly over the board,
// with a few hot tiles, so that pictures of the board show structure. The board builder assembles
// the schedule, lowers the programs and runs the profile (board_builder.hpp, board_profile.hpp).

#include "orvel_sample/board.hpp"

#include <cstddef>

#include "orvel_sample/board_builder.hpp"
#include "orvel_sample/phase_plan.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_sample {

namespace {

using orvel_support::str_cat;

/// The largest phase and allocation counts a board may have.
constexpr std::size_t MAX_PHASES = 100'000;
constexpr std::size_t MAX_ALLOCATIONS = 100'000;

orvel_runtime::Result<void> check_options(const BoardOptions& options) {
  if (options.tiles == 0 || options.tiles > orvel_exchange::KX4_TILE_COUNT) {
    return orvel_runtime::fail(str_cat("sample board tiles must be from 1 to ",
                                       orvel_exchange::KX4_TILE_COUNT, ", got ", options.tiles));
  }
  if (options.phases == 0 || options.phases > MAX_PHASES) {
    return orvel_runtime::fail(
        str_cat("sample board phases must be from 1 to ", MAX_PHASES, ", got ", options.phases));
  }
  if (options.allocations_per_tile > MAX_ALLOCATIONS) {
    return orvel_runtime::fail(str_cat("sample board allocations per tile must be at most ",
                                       MAX_ALLOCATIONS, ", got ", options.allocations_per_tile));
  }
  if (options.clock_hz == 0) {
    return orvel_runtime::fail("sample board clock must be at least 1 Hz, got 0");
  }
  return {};
}

}  // namespace

std::size_t phase_profile_samples(std::size_t phases) {
  const detail::Plan plan = detail::make_plan(phases);
  std::size_t samples = 0;
  for (const std::size_t epochs : plan.epochs) {
    samples += epochs == 0 ? 1 : 2 * epochs;
  }
  return samples;
}

orvel_runtime::Result<Board> generate_board(const BoardOptions& options) {
  if (auto checked = check_options(options); !checked) {
    return std::unexpected(checked.error());
  }
  Board board;
  if (auto built = detail::build_board(options, board); !built) {
    return std::unexpected(built.error());
  }
  return board;
}

}  // namespace orvel_sample
