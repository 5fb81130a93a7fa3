#pragma once

// The tile builder of a generated board: the weights, activations, received operands, kernel
// scratch and aliases of one tile, placed in its memory, and its calls. Internal to the
// generator.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_sample/phase_plan.hpp"

namespace orvel_sample::detail {

/// Transient allocations only: the measured executable's code goes here, so what the compiler put
/// here moves out of its way.
inline constexpr std::uint32_t WINDOW_START = 0x60000;
inline constexpr std::uint32_t WINDOW_END = 0x68000;
/// Everything else. The top of tile memory stays free for the allocations that move.
inline constexpr std::uint32_t LANES_START = 0x68000;
inline constexpr std::uint32_t RELOCATION_HEADROOM = 0x10000;
inline constexpr std::uint32_t LANES_END =
    orvel_runtime::TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE - RELOCATION_HEADROOM;
inline constexpr std::uint32_t LANE_BYTES = LANES_END - LANES_START;
inline constexpr std::uint32_t ALIGNMENT = 64;

/// What a request of memory becomes.
enum class Use : std::uint8_t { Home, Staging, TransferStaging, Alias };

/// One piece of a tile's memory: an allocation to be, or the landing buffer of a transfer.
struct Request {
  std::size_t tensor = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  Use use = Use::Home;
  /// Staging: the exchange phase. Alias: the request of its source.
  std::size_t link = 0;
  /// Alias: its offset inside the source.
  std::uint32_t offset = 0;
  /// Placed in the measured executable's window; a window request with `dedicated` keeps its
  /// space for itself, so that what its binding names is never another tenant.
  bool window = false;
  bool dedicated = false;
  bool placed = false;
  std::uint32_t address = 0;
};

/// A transfer this tile receives, before the schedule holds it.
struct Receive {
  /// The exchange phase.
  std::size_t phase = 0;
  std::uint16_t source = 0;
  std::size_t tensor = 0;
  std::size_t request = 0;
};

/// A call on this tile, with its operands as requests.
struct Call {
  std::size_t op = 0;
  std::size_t block = 0;
  std::size_t output = 0;
  std::vector<std::size_t> inputs;
  std::uint32_t cycles = 0;
};

/// What one tile contributes to the board.
struct TileBuild {
  std::vector<Request> requests;
  std::vector<Receive> receives;
  std::vector<Call> calls;
  /// Request of the first output block of each op; NONE when the tile is idle there.
  std::vector<std::size_t> first_output;
  /// Requests of the weights, by tensor offset from the first weight.
  std::vector<std::size_t> weights;
  std::size_t input = 0;
  /// The tile's allocations, as many as the board's allocation count.
  std::vector<orvel_compiler::Allocation> allocations;
  /// How full the tile is, in thousandths.
  std::uint32_t load = 0;
};

/// The whole of logical tile `tile`, physical tile `physical`, on the board of `options` and
/// `plan`.
TileBuild build_tile(const BoardOptions& options, const Plan& plan, std::uint16_t tile,
                     std::uint16_t physical);

}  // namespace orvel_sample::detail
