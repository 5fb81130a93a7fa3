#pragma once

/// Realistic generated boards: a compiled encoder on the kx4 board with its lowered programs,
/// executable reservations, semantic regions, profile layout and the host result of a profiled
/// run, every part consistent with the others. Benchmarks, pictures, tests and the command-line
/// tool take their boards from here.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/relocation.hpp"

namespace orvel_sample {

/// What to generate. The board is a function of these values alone.
struct BoardOptions {
  /// Logical tiles, 1 to 1,472, placed on the kx4 board.
  std::uint16_t tiles = orvel_exchange::KX4_TILE_COUNT;
  /// Allocations of every tile: live-forever weights, activations, kernel scratch, aliases
  /// inside them and exchange staging buffers.
  std::size_t allocations_per_tile = 700;
  /// Schedule phases, from 1: the embedding's compute phase, then encoder layers of 17 phases
  /// (ten operations, seven of which follow an exchange phase bringing their operands), the
  /// last layer possibly cut short.
  std::size_t phases = 69;
  std::uint64_t seed = 1;
  /// How finely the programs are profiled. At `Phase` every tile has the same number of
  /// samples, `phase_profile_samples(phases)`.
  orvel_runtime::ProfileGranularity granularity = orvel_runtime::ProfileGranularity::Step;
  /// True: one reading between adjacent steps; false: a start and an end reading per step.
  bool boundary_samples = true;
  /// Clock frequency of the profiled run, in hertz, from 1.
  std::uint64_t clock_hz = 1'850'000'000;
  bool operator==(const BoardOptions&) const = default;
};

/// One generated board.
struct Board {
  /// The schedule, initial buffers and host bindings. The schedule validates.
  orvel_runtime::ExecutableGraph graph;
  /// One per logical tile, in tile order.
  std::vector<orvel_compiler::LoweredTileProgram> programs;
  /// One per logical tile: the measured executable's ranges. Relocating with them under
  /// `Topology::kx4()` succeeds and moves transient allocations of every tile.
  std::vector<orvel_runtime::ExecutableReservation> reservations;
  /// The embedding and the encoder layers, covering every phase.
  std::vector<orvel_runtime::StaticProfileRegion> regions;
  /// Every tile's profile steps at the chosen granularity, labelled with their semantic region,
  /// in logical tile order.
  orvel_runtime::ProfileLayout layout;
  /// What the profiled run leaves: `layout.decode(host_result, clock_hz)` succeeds. Readings are
  /// raw u32 counters, monotonic per tile; about half of the tiles wrap past 2^32 near the end.
  std::vector<std::uint8_t> host_result;
  std::uint64_t clock_hz = 0;
  bool operator==(const Board&) const = default;
};

/// The board of `options`. Fails with a message naming the option when one is out of range.
/// The default board (1,472 tiles of 700 allocations, 69 phases) takes under a second; time and
/// memory grow with tiles × phases and tiles × allocations (1,472 tiles × 1,269 phases, about
/// 3 million profile samples, take some seconds and gigabytes).
///
/// Example:
/// @code
/// const auto board = orvel_sample::generate_board({.tiles = 16, .allocations_per_tile = 40});
/// const auto report = board->layout.decode(board->host_result, board->clock_hz);
/// @endcode
[[nodiscard]] orvel_runtime::Result<Board> generate_board(const BoardOptions& options);

/// Profile samples of every tile of a board of `phases` phases profiled at `Phase` granularity.
std::size_t phase_profile_samples(std::size_t phases);

}  // namespace orvel_sample
