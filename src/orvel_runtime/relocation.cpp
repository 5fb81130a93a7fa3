#include "orvel_runtime/relocation.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <string>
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

/// The lowest address of the relocation arena, 32-byte aligned, where `size` bytes meet none of
/// `occupied` (clipped to the arena, in any order): the answer of the arena's first-fit search
/// over the same ranges sorted and merged. The ranges are taken in ascending order of start from
/// a heap, so that the search stops at the first gap that holds the request without ordering
/// the ranges above it. Reorders `occupied`.
std::optional<std::uint32_t> lowest_fit(std::vector<AddressRange>& occupied, std::uint32_t size) {
  const auto later = [](const AddressRange& left, const AddressRange& right) {
    return left.start > right.start;
  };
  const auto fits_at = [size](std::uint64_t cursor,
                              std::uint64_t bound) -> std::optional<std::uint32_t> {
    const std::uint64_t candidate =
        (cursor + RELOCATION_ALIGNMENT - 1) & ~std::uint64_t{RELOCATION_ALIGNMENT - 1};
    if (candidate + size <= bound) {
      return static_cast<std::uint32_t>(candidate);
    }
    return std::nullopt;
  };
  std::make_heap(occupied.begin(), occupied.end(), later);
  std::uint64_t cursor = RELOCATION_ARENA[0].base;
  for (auto heap_end = occupied.end(); heap_end != occupied.begin(); --heap_end) {
    const AddressRange next = occupied.front();
    // Ranges that overlap or touch what lies below leave no gap: the merge of the sorted list.
    if (cursor < next.start) {
      if (const auto found = fits_at(cursor, next.start)) {
        return found;
      }
    }
    cursor = std::max<std::uint64_t>(cursor, next.end);
    std::pop_heap(occupied.begin(), heap_end, later);
  }
  return fits_at(cursor, RELOCATION_ARENA[0].limit);
}

/// Where each candidate goes, found tile by tile: the searches of one tile depend only on the
/// moves made before them on that tile, so each tile's candidates run together, in their order,
/// against an interval index of that tile alone. The first failure in candidate order is the
/// one reported, and only the moves before it are made.
class TileSearches {
 public:
  TileSearches(const std::vector<Allocation>& allocations, const std::vector<Candidate>& candidates)
      : allocations_(allocations), candidates_(candidates), found_(candidates.size(), 0) {}

  /// Searches every candidate's new address. Returns the candidate order of the first failure
  /// (or the number of candidates) and its error.
  std::pair<std::size_t, Error> run() {
    group_by_tile();
    for (std::size_t tile = 0; tile + 1 < tile_start_.size(); ++tile) {
      if (tile_start_[tile] != tile_start_[tile + 1]) {
        search_tile(tile);
      }
    }
    return {first_failure_, std::move(failure_)};
  }

  /// The address found for the candidate of order `order`, before the first failure.
  std::uint32_t found(std::size_t order) const { return found_[order]; }

 private:
  /// Candidate orders and allocations grouped by tile, each group in ascending order.
  void group_by_tile() {
    std::size_t tiles = 0;
    for (const Candidate& candidate : candidates_) {
      tiles = std::max<std::size_t>(tiles, std::size_t{allocations_[candidate.index].tile} + 1);
    }
    tile_start_.assign(tiles + 1, 0);
    for (const Candidate& candidate : candidates_) {
      ++tile_start_[allocations_[candidate.index].tile + std::size_t{1}];
    }
    std::partial_sum(tile_start_.begin(), tile_start_.end(), tile_start_.begin());
    by_tile_.resize(candidates_.size());
    std::vector<std::size_t> next(tile_start_.begin(), tile_start_.end() - 1);
    for (std::size_t order = 0; order < candidates_.size(); ++order) {
      by_tile_[next[allocations_[candidates_[order].index].tile]++] = order;
    }
    // The allocations of the candidates' tiles that can ever occupy the arena: those inside it
    // now, and the candidates, which move into it.
    allocation_start_.assign(tiles + 1, 0);
    position_.assign(allocations_.size(), NONE);
    for (const Candidate& candidate : candidates_) {
      position_[candidate.index] = 0;
    }
    const auto relevant = [&](std::size_t index) {
      const Allocation& allocation = allocations_[index];
      return allocation.tile < tiles &&
             (position_[index] == 0 || (allocation.address < RELOCATION_ARENA[0].limit &&
                                        RELOCATION_ARENA[0].base < saturating_end(allocation)));
    };
    for (std::size_t index = 0; index < allocations_.size(); ++index) {
      if (relevant(index)) {
        ++allocation_start_[allocations_[index].tile + std::size_t{1}];
      }
    }
    std::partial_sum(allocation_start_.begin(), allocation_start_.end(), allocation_start_.begin());
    on_tile_.resize(allocation_start_.back());
    next.assign(allocation_start_.begin(), allocation_start_.end() - 1);
    for (std::size_t index = 0; index < allocations_.size(); ++index) {
      if (relevant(index)) {
        const std::uint16_t tile = allocations_[index].tile;
        position_[index] = next[tile] - allocation_start_[tile];
        on_tile_[next[tile]++] = index;
      }
    }
  }

  void search_tile(std::size_t tile) {
    entries_.clear();
    for (std::size_t at = allocation_start_[tile]; at < allocation_start_[tile + 1]; ++at) {
      const Allocation& allocation = allocations_[on_tile_[at]];
      entries_.push_back(TileIntervals::Entry{allocation.live_from, allocation.live_until,
                                              allocation.address, saturating_end(allocation)});
    }
    intervals_.assign(entries_, AddressRange{RELOCATION_ARENA[0].base, RELOCATION_ARENA[0].limit});
    for (std::size_t at = tile_start_[tile]; at < tile_start_[tile + 1]; ++at) {
      const std::size_t order = by_tile_[at];
      if (order > first_failure_) {
        return;  // nothing after the first failure is moved
      }
      const Allocation& allocation = allocations_[candidates_[order].index];
      occupied_.clear();
      intervals_.collect(allocation.live_from, allocation.live_until, occupied_);
      std::optional<std::uint32_t> address;
      if (allocation.size > 0) {
        address = lowest_fit(occupied_, allocation.size);
      }
      if (!address) {
        // No room, or no valid request: the arena search itself says which, in its words.
        orvel_support::sort_and_merge(occupied_);
        const auto searched = orvel_compiler::allocate_from_occupied_arenas(
            occupied_, allocation.size, RELOCATION_ARENA, RELOCATION_ALIGNMENT);
        if (!searched) {
          fail_at(order,
                  Error(str_cat("cannot relocate transient tensor ", allocation.tensor.index,
                                " on tile ", allocation.tile,
                                " for measured executable placement: ", searched.error().message()),
                        {.kind = ErrorKind::NoRoom,
                         .tensor = allocation.tensor.index,
                         .tile = allocation.tile,
                         .compile_error = searched.error()}));
          return;
        }
        address = *searched;
      }
      if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
        fail_at(order, Error("allocation relocation range overflow",
                             {.kind = ErrorKind::RangeOverflow,
                              .tensor = allocation.tensor.index,
                              .tile = allocation.tile}));
        return;
      }
      found_[order] = *address;
      intervals_.move(position_[candidates_[order].index], *address, *address + allocation.size);
    }
  }

  void fail_at(std::size_t order, Error error) {
    if (order < first_failure_) {
      first_failure_ = order;
      failure_ = std::move(error);
    }
  }

  const std::vector<Allocation>& allocations_;
  const std::vector<Candidate>& candidates_;
  std::vector<std::uint32_t> found_;
  std::size_t first_failure_ = NONE;
  Error failure_{""};
  std::vector<std::size_t> tile_start_;
  std::vector<std::size_t> by_tile_;
  std::vector<std::size_t> allocation_start_;
  std::vector<std::size_t> on_tile_;
  std::vector<std::size_t> position_;
  std::vector<TileIntervals::Entry> entries_;
  TileIntervals intervals_;
  std::vector<AddressRange> occupied_;
};

/// The moves of each tile, in the order they were made, with the look-up of the first record
/// whose old range holds an address.
class TileRecords {
 public:
  explicit TileRecords(const std::vector<RelocationRecord>& moves) {
    for (const RelocationRecord& record : moves) {
      if (slot_.size() <= record.tile) {
        slot_.resize(std::size_t{record.tile} + 1, NONE);
      }
      if (slot_[record.tile] == NONE) {
        slot_[record.tile] = records_.size();
        records_.emplace_back();
      }
      records_[slot_[record.tile]].push_back(record);
    }
    for (const auto& records : records_) {
      holders_.emplace_back(records);
    }
  }

  /// `address` on `tile` moved along with the first record of that tile whose old range holds
  /// it, as `relocate_literal_address` does with the tile's records.
  void relocate_literal(std::uint16_t tile, std::uint32_t& address) const {
    const std::size_t slot = tile < slot_.size() ? slot_[tile] : NONE;
    if (slot == NONE) {
      return;
    }
    const std::size_t record = holders_[slot].find(address);
    if (record != NONE) {
      address = moved_address(records_[slot][record], address).value_or(address);
    }
  }

 private:
  std::vector<std::size_t> slot_;
  std::vector<std::vector<RelocationRecord>> records_;
  std::vector<FirstHolder> holders_;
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
  TileSearches searches(allocations, candidates);
  auto [failed_at, failure] = searches.run();
  const std::size_t made = std::min(failed_at, candidates.size());
  std::vector<RelocationRecord> moves;
  moves.reserve(made);
  for (std::size_t order = 0; order < made; ++order) {
    Allocation& allocation = allocations[candidates[order].index];
    moves.push_back(RelocationRecord{allocation.tensor, allocation.tile, allocation.address,
                                     allocation.address + allocation.size, searches.found(order)});
    allocation.address = searches.found(order);
  }
  if (made < candidates.size()) {
    return std::unexpected(std::move(failure));
  }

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

  const TileRecords records(moves);
  for (InitialBuffer& buffer : graph.initial_buffers) {
    records.relocate_literal(buffer.tile, buffer.address);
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
        records.relocate_literal(logical->second, slice.tile_address);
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
