#include "orvel_runtime/relocation.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvel_compiler/arena_allocation.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/gap_packing.hpp"
#include "orvel_runtime/host_bindings.hpp"
#include "orvel_runtime/tile_intervals.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_support/checked_cast.hpp"
#include "orvel_support/fx_hash.hpp"
#include "orvel_support/range_merge.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_support::AddressRange;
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

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

/// address + size, saturating at 2^32 - 1.
std::uint32_t saturating_end(const Allocation& allocation) {
  return static_cast<std::uint32_t>(
      std::min(std::uint64_t{allocation.address} + allocation.size, U32_MAX));
}

/// For every address, the first of a list of relocation records whose old range holds it. The
/// ends of the old ranges cut the addresses into segments; each segment keeps the first record
/// that covers it, so that a look-up is one binary search.
class FirstHolder {
 public:
  explicit FirstHolder(std::span<const RelocationRecord> records) {
    struct Event {
      std::uint32_t at;
      std::size_t record;
      bool starts;
    };
    std::vector<Event> events;
    events.reserve(2 * records.size());
    for (std::size_t record = 0; record < records.size(); ++record) {
      if (records[record].old_start < records[record].old_end) {
        events.push_back(Event{records[record].old_start, record, true});
        events.push_back(Event{records[record].old_end, record, false});
      }
    }
    std::sort(events.begin(), events.end(),
              [](const Event& left, const Event& right) { return left.at < right.at; });
    // The records covering the sweep point, earliest first; ended ones leave lazily.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> covering;
    std::vector<bool> ended(records.size(), false);
    for (std::size_t next = 0; next < events.size();) {
      const std::uint32_t at = events[next].at;
      for (; next < events.size() && events[next].at == at; ++next) {
        if (events[next].starts) {
          covering.push(events[next].record);
        } else {
          ended[events[next].record] = true;
        }
      }
      while (!covering.empty() && ended[covering.top()]) {
        covering.pop();
      }
      starts_.push_back(at);
      first_.push_back(covering.empty() ? NONE : covering.top());
    }
  }

  /// The index of the first record whose old range holds `address`, or NONE.
  std::size_t find(std::uint32_t address) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), address);
    return after == starts_.begin() ? NONE
                                    : first_[static_cast<std::size_t>(after - starts_.begin()) - 1];
  }

 private:
  std::vector<std::uint32_t> starts_;
  std::vector<std::size_t> first_;
};

/// The tiles that have candidates, each with the interval index of its allocations inside the
/// relocation arena and, once the moves are made, its records and their look-up by address.
class TileIndex {
 public:
  TileIndex(const std::vector<Allocation>& allocations, const std::vector<Candidate>& candidates) {
    for (const Candidate& candidate : candidates) {
      const std::uint16_t tile = allocations[candidate.index].tile;
      if (slot_.size() <= tile) {
        slot_.resize(std::size_t{tile} + 1, NONE);
      }
      if (slot_[tile] == NONE) {
        slot_[tile] = tiles_.size();
        tiles_.emplace_back();
      }
    }
    position_.resize(allocations.size(), NONE);
    std::vector<std::vector<TileIntervals::Entry>> entries(tiles_.size());
    for (std::size_t index = 0; index < allocations.size(); ++index) {
      const Allocation& allocation = allocations[index];
      const std::size_t slot = slot_of(allocation.tile);
      if (slot != NONE) {
        position_[index] = entries[slot].size();
        entries[slot].push_back(TileIntervals::Entry{allocation.live_from, allocation.live_until,
                                                     allocation.address,
                                                     saturating_end(allocation)});
      }
    }
    const AddressRange arena{RELOCATION_ARENA[0].base, RELOCATION_ARENA[0].limit};
    for (std::size_t slot = 0; slot < tiles_.size(); ++slot) {
      tiles_[slot].intervals.emplace(entries[slot], arena);
    }
  }

  /// The first-fit search of the arena for a candidate, exactly as a search over every
  /// allocation of its tile: the same clipped ranges, merged the same way.
  std::expected<std::uint32_t, orvel_compiler::CompileError> search(const Allocation& allocation) {
    occupied_.clear();
    tiles_[slot_of(allocation.tile)].intervals->collect(allocation.live_from, allocation.live_until,
                                                        occupied_);
    orvel_support::sort_and_merge(occupied_);
    return orvel_compiler::allocate_from_occupied_arenas(occupied_, allocation.size,
                                                         RELOCATION_ARENA, RELOCATION_ALIGNMENT);
  }

  /// Records the move of allocation `index`, a candidate, to `record.new_start`.
  void moved(std::size_t index, const Allocation& allocation, const RelocationRecord& record) {
    Tile& tile = tiles_[slot_of(record.tile)];
    tile.intervals->move(position_[index], allocation.address, saturating_end(allocation));
    tile.records.push_back(record);
  }

  /// Builds the look-ups of the records; after this, no more moves.
  void finish_moves() {
    for (Tile& tile : tiles_) {
      tile.intervals.reset();
      tile.holders.emplace(tile.records);
    }
  }

  /// `address` on `tile` moved along with the first record of that tile whose old range holds
  /// it, as `relocate_literal_address` does with the tile's records.
  void relocate_literal(std::uint16_t tile, std::uint32_t& address) const {
    const std::size_t slot = slot_of(tile);
    if (slot == NONE) {
      return;
    }
    const std::size_t record = tiles_[slot].holders->find(address);
    if (record != NONE) {
      address = moved_address(tiles_[slot].records[record], address).value_or(address);
    }
  }

 private:
  struct Tile {
    std::optional<TileIntervals> intervals;
    std::vector<RelocationRecord> records;
    std::optional<FirstHolder> holders;
  };

  std::size_t slot_of(std::uint16_t tile) const { return tile < slot_.size() ? slot_[tile] : NONE; }

  std::vector<std::size_t> slot_;
  std::vector<Tile> tiles_;
  /// Of every allocation on a tile with candidates: its position in its tile's list.
  std::vector<std::size_t> position_;
  std::vector<AddressRange> occupied_;
};

/// The relocation records of each (tile, tensor), in the order of the moves: where aliases look
/// for their source.
class SourceIndex {
 public:
  explicit SourceIndex(const std::vector<RelocationRecord>& records) : records_(records) {
    order_.resize(records.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::sort(order_.begin(), order_.end(), [&](std::size_t left, std::size_t right) {
      return key(records[left]) < key(records[right]) ||
             (key(records[left]) == key(records[right]) && left < right);
    });
  }

  /// The first record of `source` on `tile` whose old range wholly holds [address, end).
  const RelocationRecord* holder(std::uint16_t tile, orvel_compiler::TensorId source,
                                 std::uint32_t address, std::uint64_t end) const {
    const auto wanted = std::pair{tile, source.index};
    auto at = std::lower_bound(
        order_.begin(), order_.end(), wanted,
        [&](std::size_t record, const auto& value) { return key(records_[record]) < value; });
    for (; at != order_.end() && key(records_[*at]) == wanted; ++at) {
      const RelocationRecord& record = records_[*at];
      if (record.old_start <= address && end <= record.old_end) {
        return &record;
      }
    }
    return nullptr;
  }

 private:
  static std::pair<std::uint16_t, std::size_t> key(const RelocationRecord& record) {
    return {record.tile, record.tensor.index};
  }

  const std::vector<RelocationRecord>& records_;
  std::vector<std::size_t> order_;
};

}  // namespace

Result<std::vector<RelocationRecord>> relocate_transient_allocations_with_records(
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
    const auto address = index.search(allocation);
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
    index.moved(candidate.index, allocation, record);
    moves.push_back(record);
  }
  index.finish_moves();

  // Aliases keep their offset inside a moved source that wholly holds them.
  const SourceIndex sources(moves);
  for (Allocation& alias : allocations) {
    const auto* kind = std::get_if<AllocationKind::HomeAlias>(&alias.kind.value);
    if (kind == nullptr) {
      continue;
    }
    const std::uint64_t alias_end = std::min(std::uint64_t{alias.address} + alias.size, U32_MAX);
    if (const RelocationRecord* record =
            sources.holder(alias.tile, kind->source, alias.address, alias_end)) {
      alias.address = moved_address(*record, alias.address).value_or(alias.address);
    }
  }

  for (InitialBuffer& buffer : graph.initial_buffers) {
    index.relocate_literal(buffer.tile, buffer.address);
  }

  for (auto* bindings :
       {&graph.outputs, &graph.host_weights, &graph.host_inputs, &graph.host_outputs}) {
    for (orvel_package::Binding& binding : *bindings) {
      for (orvel_package::RegionSlice& slice : binding.slices) {
        const auto logical = physical_to_logical.find(slice.tile);
        if (logical == physical_to_logical.end()) {
          return fail(std::string(HOST_BINDING_TILE_MESSAGE));
        }
        index.relocate_literal(logical->second, slice.tile_address);
      }
    }
  }

  if (const auto valid = graph.schedule.validate_allocations(); !valid) {
    return fail(orvel_compiler::to_string(valid.error()));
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
