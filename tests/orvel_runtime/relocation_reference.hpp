#pragma once

// Transient relocation as the library did it before each tile had an interval index: every
// candidate's search looks at all allocations of its tile. Slow on crowded tiles, and kept as the
// expectation of the differential tests and the fuzz target.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/host_bindings.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_support/checked_cast.hpp"
#include "orvel_support/fx_hash.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_reference {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_runtime::ExecutableGraph;
using orvel_runtime::ExecutableReservation;
using orvel_runtime::fail;
using orvel_runtime::InitialBuffer;
using orvel_runtime::RelocationRecord;
using orvel_runtime::Result;
using orvel_support::str_cat;

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// Moved allocations go above the interleaved memory, 32-byte aligned.
constexpr std::array RELOCATION_ARENA{orvel_compiler::MemoryArena::low(
    orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT,
    orvel_runtime::TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE)};
constexpr std::uint32_t RELOCATION_ALIGNMENT = 32;

/// `address`, inside the old range of `record`, at the same offset in the new range.
inline std::optional<std::uint32_t> moved_address(const RelocationRecord& record,
                                                  std::uint32_t address) {
  const std::uint64_t moved = std::uint64_t{record.new_start} + (address - record.old_start);
  if (moved > U32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(moved);
}

inline bool is_transient(const Allocation& allocation) {
  return std::holds_alternative<AllocationKind::Home>(allocation.kind.value) &&
         allocation.live_until != orvel_compiler::LIVE_FOREVER;
}

/// Whether the whole memory elements under `allocation` meet one of the reserved ranges, which
/// are taken as they are. Computed wide, so that an element footprint reaching the top of the
/// address range does not wrap.
inline bool footprint_overlaps(const Allocation& allocation,
                               const ExecutableReservation& reservation) {
  const std::uint64_t start =
      orvel_runtime::align_down(allocation.address, orvel_runtime::MEMORY_ELEMENT_SIZE);
  const std::uint64_t end_of_bytes =
      std::min(std::uint64_t{allocation.address} + allocation.size, U32_MAX);
  const std::uint64_t end = (end_of_bytes + orvel_runtime::MEMORY_ELEMENT_SIZE - 1) &
                            ~std::uint64_t{orvel_runtime::MEMORY_ELEMENT_SIZE - 1};
  return std::any_of(reservation.begin(), reservation.end(),
                     [&](const auto& range) { return start < range.end && range.start < end; });
}

struct Candidate {
  std::size_t index = 0;
  std::uint32_t size = 0;
};

/// The allocations of the tiles that have candidates, each tile's in allocation order, kept in
/// step with the moves; and the moves of each of those tiles, in the order they were made. Every
/// search and rewrite then sees only its own tile, with the results of a pass over everything.
class TileIndex {
 public:
  TileIndex(const std::vector<Allocation>& allocations, const std::vector<Candidate>& candidates) {
    for (const Candidate& candidate : candidates) {
      const std::uint16_t tile = allocations[candidate.index].tile;
      if (slot_.size() <= tile) {
        slot_.resize(std::size_t{tile} + 1, NONE);
      }
      if (slot_[tile] == NONE) {
        slot_[tile] = allocations_.size();
        allocations_.emplace_back();
      }
    }
    records_.resize(allocations_.size());
    position_.resize(allocations.size(), NONE);
    for (std::size_t index = 0; index < allocations.size(); ++index) {
      const std::size_t slot = slot_of(allocations[index].tile);
      if (slot != NONE) {
        position_[index] = allocations_[slot].size();
        allocations_[slot].push_back(allocations[index]);
      }
    }
  }

  std::span<const Allocation> allocations_on(std::uint16_t tile) const {
    const std::size_t slot = slot_of(tile);
    return slot == NONE ? std::span<const Allocation>{} : allocations_[slot];
  }

  std::span<const RelocationRecord> records_on(std::uint16_t tile) const {
    const std::size_t slot = slot_of(tile);
    return slot == NONE ? std::span<const RelocationRecord>{} : records_[slot];
  }

  /// Records the move of allocation `index`, a candidate, to `record.new_start`.
  void moved(std::size_t index, const RelocationRecord& record) {
    const std::size_t slot = slot_of(record.tile);
    allocations_[slot][position_[index]].address = record.new_start;
    records_[slot].push_back(record);
  }

 private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  std::size_t slot_of(std::uint16_t tile) const { return tile < slot_.size() ? slot_[tile] : NONE; }

  std::vector<std::size_t> slot_;
  std::vector<std::vector<Allocation>> allocations_;
  std::vector<std::vector<RelocationRecord>> records_;
  std::vector<std::size_t> position_;
};

/// The relocation with the search of every candidate over all allocations of its tile, as it
/// stood before the tiles had an interval index: the expectation the library is held to.
inline Result<std::vector<RelocationRecord>> relocate_transient_allocations_with_records(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::span<const ExecutableReservation> reservations) {
  const auto tile_count = orvel_support::checked_cast<std::uint16_t>(topology.tile_count());
  if (!tile_count) {
    return fail(std::string(tile_count.error()));
  }
  std::unordered_map<std::uint32_t, std::uint16_t, orvel_support::FxHash> physical_to_logical;
  physical_to_logical.reserve(*tile_count);
  for (std::uint16_t logical = 0; logical < *tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) {
      return fail(orvel_exchange::to_string(physical.error()));
    }
    physical_to_logical.insert_or_assign(std::uint32_t{*physical}, logical);
  }

  std::vector<Allocation>& allocations = graph.schedule.allocations;
  std::vector<Candidate> candidates;
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (!is_transient(allocation)) {
      continue;
    }
    if (allocation.tile >= reservations.size()) {
      return fail(
          str_cat("measured executable reservations have no entry for tile ", allocation.tile));
    }
    if (footprint_overlaps(allocation, reservations[allocation.tile])) {
      candidates.push_back(Candidate{index, allocation.size});
    }
  }
  // Largest first; equal sizes keep index order.
  std::sort(
      candidates.begin(), candidates.end(), [](const Candidate& left, const Candidate& right) {
        return left.size > right.size || (left.size == right.size && left.index < right.index);
      });

  // Moves: each search treats the tile's allocations live at the same time as occupied, at their
  // current addresses, so earlier moves block their new places.
  TileIndex index(allocations, candidates);
  std::vector<RelocationRecord> moves;
  moves.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    Allocation& allocation = allocations[candidate.index];
    const auto address = orvel_compiler::find_free_region_in_arenas(
        index.allocations_on(allocation.tile), allocation.tile, allocation.size,
        allocation.live_from, allocation.live_until, RELOCATION_ARENA, RELOCATION_ALIGNMENT);
    if (!address) {
      return fail(str_cat("cannot relocate transient tensor ", allocation.tensor.index, " on tile ",
                          allocation.tile, " for measured executable placement: ",
                          orvel_compiler::to_string(address.error())));
    }
    if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
      return fail("allocation relocation range overflow");
    }
    const RelocationRecord record{allocation.tensor, allocation.tile, allocation.address,
                                  allocation.address + allocation.size, *address};
    allocation.address = *address;
    index.moved(candidate.index, record);
    moves.push_back(record);
  }

  // Aliases keep their offset inside a moved source that wholly holds them.
  for (Allocation& alias : allocations) {
    const auto* kind = std::get_if<AllocationKind::HomeAlias>(&alias.kind.value);
    if (kind == nullptr) {
      continue;
    }
    const std::uint64_t alias_end = std::min(std::uint64_t{alias.address} + alias.size, U32_MAX);
    for (const RelocationRecord& record : index.records_on(alias.tile)) {
      if (record.tensor == kind->source && record.old_start <= alias.address &&
          alias_end <= record.old_end) {
        alias.address = moved_address(record, alias.address).value_or(alias.address);
        break;
      }
    }
  }

  for (InitialBuffer& buffer : graph.initial_buffers) {
    orvel_runtime::relocate_literal_address(buffer.tile, buffer.address,
                                            index.records_on(buffer.tile));
  }

  for (auto* bindings :
       {&graph.outputs, &graph.host_weights, &graph.host_inputs, &graph.host_outputs}) {
    for (orvel_package::Binding& binding : *bindings) {
      for (orvel_package::RegionSlice& slice : binding.slices) {
        const auto logical = physical_to_logical.find(slice.tile);
        if (logical == physical_to_logical.end()) {
          return fail(std::string(orvel_runtime::HOST_BINDING_TILE_MESSAGE));
        }
        orvel_runtime::relocate_literal_address(logical->second, slice.tile_address,
                                                index.records_on(logical->second));
      }
    }
  }

  if (const auto valid = graph.schedule.validate_allocations(); !valid) {
    return fail(orvel_compiler::to_string(valid.error()));
  }
  return moves;
}

}  // namespace orvel_reference
