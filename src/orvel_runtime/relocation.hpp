#pragma once

/// Moving transient allocations out of the ranges a measured executable needs, and rewriting
/// every address that pointed into a moved allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "orvel_compiler/ids.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_support/braced_list.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime {

/// One moved allocation: [old_start, old_end) on `tile` now starts at `new_start`.
struct RelocationRecord {
  orvel_compiler::TensorId tensor;
  /// Logical tile.
  std::uint16_t tile = 0;
  std::uint32_t old_start = 0;
  std::uint32_t old_end = 0;
  std::uint32_t new_start = 0;

  bool operator==(const RelocationRecord&) const = default;
};

/// The measured executable's two ranges on one tile; (0, 0) reserves nothing.
using ExecutableReservation = std::array<orvel_support::AddressRange, 2>;

/// Moves every transient `Home` allocation whose memory elements overlap its tile's entry of
/// `reservations` (one per logical tile) into [0x88000, 0xE8000), largest first; then moves the
/// aliases inside moved allocations along, rewrites initial buffers and host-binding slices that
/// point into moved ranges, and validates the schedule again. Returns the number of moves.
///
/// The graph is edited in place. A failed search leaves earlier moves done; a bad binding tile
/// leaves the moves, aliases, buffers and slices visited so far rewritten; a failed validation
/// leaves every edit. A transient allocation on a tile without a reservation entry fails before
/// anything is edited. The error's kind tells the ways of failing apart (`ErrorKind::NoRoom`,
/// `RangeOverflow`, `UnknownPhysicalTile`, `MissingReservation`, `InvalidSchedule`).
///
/// Example:
/// @code
/// // One logical tile, on physical tile 7, with one reserved range.
/// const orvel_exchange::Topology topology{{7}};
/// const ExecutableReservation reservation{orvel_support::AddressRange{0x5C000, 0x68000}, {}};
/// const auto moved = relocate_transient_allocations_for_executables(graph, topology,
/// {reservation}); if (!moved) {
///   std::cerr << moved.error() << '\n';
/// }
/// @endcode
[[nodiscard]] Result<std::size_t> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::span<const ExecutableReservation> reservations);

/// The same relocation, returning the moves themselves in the order they were made rather than
/// their number. Edits the graph, and fails, exactly as the counting form does.
[[nodiscard]] Result<std::vector<RelocationRecord>> relocate_transient_allocations_with_records(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::span<const ExecutableReservation> reservations);

/// Moves `address` along with the first record of `relocations` on `tile` whose old range holds
/// it; otherwise leaves it. A record whose new range would pass 2^32 - 1 moves nothing.
void relocate_literal_address(std::uint16_t tile, std::uint32_t& address,
                              std::span<const RelocationRecord> relocations);

/// The relocation with a braced list of reservations, e.g. `{reservation}` for a one-tile
/// topology.
[[nodiscard]] inline Result<std::size_t> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::initializer_list<ExecutableReservation> reservations) {
  return relocate_transient_allocations_for_executables(graph, topology,
                                                        orvel_support::as_span(reservations));
}

/// The relocation returning its records, with a braced list of reservations.
[[nodiscard]] inline Result<std::vector<RelocationRecord>>
relocate_transient_allocations_with_records(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::initializer_list<ExecutableReservation> reservations) {
  return relocate_transient_allocations_with_records(graph, topology,
                                                     orvel_support::as_span(reservations));
}

/// `relocate_literal_address` with a braced list of records.
inline void relocate_literal_address(std::uint16_t tile, std::uint32_t& address,
                                     std::initializer_list<RelocationRecord> relocations) {
  relocate_literal_address(tile, address, orvel_support::as_span(relocations));
}

}  // namespace orvel_runtime
