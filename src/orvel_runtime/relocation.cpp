#include "orvel_runtime/relocation.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/host_bindings.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_support/checked_cast.hpp"
#include "orvel_support/fx_hash.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_support::str_cat;

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// Moved allocations go above the interleaved memory, 32-byte aligned.
constexpr std::array RELOCATION_ARENA{
    orvel_compiler::MemoryArena::low(orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT,
                                     TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE)};
constexpr std::uint32_t RELOCATION_ALIGNMENT = 32;

/// `address`, inside the old range of `record`, at the same offset in the new range.
std::optional<std::uint32_t> moved_address(const RelocationRecord& record, std::uint32_t address) {
  const std::uint64_t moved = std::uint64_t{record.new_start} + (address - record.old_start);
  if (moved > U32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(moved);
}

bool is_transient(const Allocation& allocation) {
  return std::holds_alternative<AllocationKind::Home>(allocation.kind.value) &&
         allocation.live_until != orvel_compiler::LIVE_FOREVER;
}

/// Whether the whole memory elements under `allocation` meet one of the reserved ranges, which
/// are taken as they are. Computed wide, so that an element footprint reaching the top of the
/// address range does not wrap.
bool footprint_overlaps(const Allocation& allocation, const ExecutableReservation& reservation) {
  const std::uint64_t start = align_down(allocation.address, MEMORY_ELEMENT_SIZE);
  const std::uint64_t end_of_bytes =
      std::min(std::uint64_t{allocation.address} + allocation.size, U32_MAX);
  const std::uint64_t end =
      (end_of_bytes + MEMORY_ELEMENT_SIZE - 1) & ~std::uint64_t{MEMORY_ELEMENT_SIZE - 1};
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

}  // namespace

Result<std::vector<RelocationRecord>> relocate_transient_allocations_with_records(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::span<const ExecutableReservation> reservations) {
  const auto tile_count = orvel_support::checked_cast<std::uint16_t>(topology.tile_count());
  if (!tile_count) {
    return fail(std::string(tile_count.error()), {.kind = ErrorKind::IntegerConversion});
  }
  std::unordered_map<std::uint32_t, std::uint16_t, orvel_support::FxHash> physical_to_logical;
  physical_to_logical.reserve(*tile_count);
  for (std::uint16_t logical = 0; logical < *tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) {
      return fail(
          physical.error().message(),
          {.kind = ErrorKind::Topology, .tile = logical, .exchange_error = physical.error()});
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
          str_cat("measured executable reservations have no entry for tile ", allocation.tile),
          {.kind = ErrorKind::MissingReservation, .tile = allocation.tile});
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
                          allocation.tile,
                          " for measured executable placement: ", address.error().message()),
                  {.kind = ErrorKind::NoRoom,
                   .tensor = allocation.tensor.index,
                   .tile = allocation.tile,
                   .compile_error = address.error()});
    }
    if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
      return fail("allocation relocation range overflow", {.kind = ErrorKind::RangeOverflow,
                                                           .tensor = allocation.tensor.index,
                                                           .tile = allocation.tile});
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
    relocate_literal_address(buffer.tile, buffer.address, index.records_on(buffer.tile));
  }

  for (auto* bindings :
       {&graph.outputs, &graph.host_weights, &graph.host_inputs, &graph.host_outputs}) {
    for (orvel_package::Binding& binding : *bindings) {
      for (orvel_package::RegionSlice& slice : binding.slices) {
        const auto logical = physical_to_logical.find(slice.tile);
        if (logical == physical_to_logical.end()) {
          return fail(std::string(HOST_BINDING_TILE_MESSAGE),
                      {.kind = ErrorKind::UnknownPhysicalTile, .physical_tile = slice.tile});
        }
        relocate_literal_address(logical->second, slice.tile_address,
                                 index.records_on(logical->second));
      }
    }
  }

  if (const auto valid = graph.schedule.validate_allocations(); !valid) {
    return fail(valid.error().message(),
                {.kind = ErrorKind::InvalidSchedule, .compile_error = valid.error()});
  }
  return moves;
}

Result<std::size_t> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const orvel_exchange::Topology& topology,
    std::span<const ExecutableReservation> reservations) {
  const auto moves = relocate_transient_allocations_with_records(graph, topology, reservations);
  if (!moves) {
    return std::unexpected(moves.error());
  }
  return moves->size();
}

void relocate_literal_address(std::uint16_t tile, std::uint32_t& address,
                              std::span<const RelocationRecord> relocations) {
  for (const RelocationRecord& record : relocations) {
    if (record.tile == tile && record.old_start <= address && address < record.old_end) {
      address = moved_address(record, address).value_or(address);
      return;
    }
  }
}

}  // namespace orvel_runtime
