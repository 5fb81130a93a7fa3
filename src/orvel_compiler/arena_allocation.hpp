#pragma once

/// First-fit allocation in SRAM arenas against the byte ranges that live allocations occupy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "orvel_compiler/compile_error.hpp"
#include "orvel_compiler/memory.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_support/braced_list.hpp"
#include "orvel_support/range.hpp"

namespace orvel_compiler {

/// The smallest multiple of `alignment` not below `value` (any non-zero alignment, not only
/// powers of two); empty when `alignment` is 0 or the multiple does not fit in 32 bits.
std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

/// First fit of `size` bytes in the constraint's window, from its base (`Low`) or its limit
/// (`High`), around `occupied` (ascending, non-overlapping, inside the window). On success the
/// new range is inserted into `occupied` in order; on failure `occupied` is unchanged.
[[nodiscard]] std::expected<std::uint32_t, CompileError> allocate_from_occupied(
    std::vector<orvel_support::AddressRange>& occupied, std::uint32_t size,
    const MemoryConstraint& constraint);

/// Tries each arena in order with `allocate_from_occupied` on `occupied` clipped to the arena;
/// the first success is inserted into `occupied` and returned.
[[nodiscard]] std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(
    std::vector<orvel_support::AddressRange>& occupied, std::uint32_t size,
    std::span<const MemoryArena> arenas, std::uint32_t alignment);

/// `allocate_from_occupied_arenas` with a braced list of arenas.
[[nodiscard]] inline std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(
    std::vector<orvel_support::AddressRange>& occupied, std::uint32_t size,
    std::initializer_list<MemoryArena> arenas, std::uint32_t alignment) {
  return allocate_from_occupied_arenas(occupied, size, orvel_support::as_span(arenas), alignment);
}

/// An address in `arenas` on `tile` that no allocation live during [live_from, live_until)
/// occupies, whatever its kind.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::size_t live_from, std::size_t live_until, std::span<const MemoryArena> arenas,
    std::uint32_t alignment);

/// `find_free_region_in_arenas` with a braced list of arenas, e.g.
/// `{MemoryArena::low(0x88000, 0xE8000)}`.
[[nodiscard]] inline std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::size_t live_from, std::size_t live_until, std::initializer_list<MemoryArena> arenas,
    std::uint32_t alignment) {
  return find_free_region_in_arenas(allocations, tile, size, live_from, live_until,
                                    orvel_support::as_span(arenas), alignment);
}

}  // namespace orvel_compiler
