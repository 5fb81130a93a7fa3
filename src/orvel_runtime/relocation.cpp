#include "orvel_runtime/relocation.hpp"

#include <algorithm>
#include <bit>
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

// Held in 64 bits so that comparisons and std::min against it stay wide; a 32-bit sum would wrap
// before it could be compared.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// Moved allocations go above the interleaved memory, 32-byte aligned.
constexpr std::array RELOCATION_ARENA{
    orvel_compiler::MemoryArena::low(orvel_package::ORVEL21_INTERLEAVED_MEMORY_LIMIT,
                                     TILE_MEMORY_BASE + orvel_package::TILE_MEMORY_SIZE)};
constexpr std::uint32_t RELOCATION_ALIGNMENT = 32;

/// `address`, inside the old range of `record`, at the same offset in the new range.
std::optional<std::uint32_t> moved_address(const RelocationRecord& record, std::uint32_t address) {
  // The offset is subtracted in 32 bits, so the caller must first check that old_start <= address.
  // With old_start 0x50000 and new_start 0x90000, address 0x50040 becomes 0x90040.
  const std::uint64_t moved = std::uint64_t{record.new_start} + (address - record.old_start);
  if (moved > U32_MAX) {
    // Both callers answer an empty result by keeping the address they had.
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(moved);
}

// Aliases fail the first test: they are not moved on their own but follow their source later.
// Homes that live forever stay where they are even when they overlap a reservation.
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
  // Ranges are half-open, so a footprint that ends exactly where a reservation starts does not
  // overlap it. A (0, 0) range can never match, because start < 0 is false for an unsigned value.
  return std::any_of(reservation.begin(), reservation.end(),
                     [&](const auto& range) { return start < range.end && range.start < end; });
}

/// A transient allocation to move, with what its search needs, so that the searches read no
/// allocation out of order.
struct Candidate {
  std::size_t index = 0;
  std::uint32_t size = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::size_t tensor = 0;
  /// Among the allocations of its tile that may occupy the relocation arena.
  std::size_t position = 0;
};

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

/// address + size, saturating at 2^32 - 1.
std::uint32_t saturating_end(const Allocation& allocation) {
  return static_cast<std::uint32_t>(
      std::min(std::uint64_t{allocation.address} + allocation.size, U32_MAX));
}

/// The lowest address of the relocation arena, 32-byte aligned, where a request meets none of a
/// list of ranges (clipped to the arena, in any order): the answer of the arena's first-fit
/// search over the same ranges sorted and merged. The ranges are dealt into about twice as many
/// equal buckets of their starts' span as there are ranges, and the search walks the buckets
/// upwards, putting each in order (by insertion, as each holds few) only when it gets there, so
/// that it stops at the first gap that holds the request without ordering the ranges above it.
/// Ranges that overlap or touch what lies below them leave no gap, which is what the merge of the
/// sorted list does.
class ArenaFirstFit {
 public:
  std::optional<std::uint32_t> find(const std::vector<AddressRange>& ranges, std::uint32_t size) {
    std::uint64_t cursor = RELOCATION_ARENA[0].base;
    if (!ranges.empty()) {
      deal(ranges);
      for (std::size_t bucket = 0, first = 0; bucket < ends_.size(); first = ends_[bucket++]) {
        const std::size_t last = ends_[bucket];
        order(first, last);
        for (std::size_t at = first; at < last; ++at) {
          const AddressRange& next = dealt_[at];
          if (cursor < next.start) {
            if (const auto found = fits_at(cursor, next.start, size)) {
              return found;
            }
          }
          cursor = std::max<std::uint64_t>(cursor, next.end);
        }
      }
    }
    return fits_at(cursor, RELOCATION_ARENA[0].limit, size);
  }

 private:
  static constexpr unsigned MAX_BUCKET_BITS = 12;

  static std::optional<std::uint32_t> fits_at(std::uint64_t cursor, std::uint64_t bound,
                                              std::uint32_t size) {
    const std::uint64_t candidate =
        (cursor + RELOCATION_ALIGNMENT - 1) & ~std::uint64_t{RELOCATION_ALIGNMENT - 1};
    if (candidate + size <= bound) {
      return static_cast<std::uint32_t>(candidate);
    }
    return std::nullopt;
  }

  /// Counting pass: `dealt_` holds the ranges bucket after bucket, bucket b ending at ends_[b].
  void deal(const std::vector<AddressRange>& ranges) {
    std::uint32_t lowest = ranges.front().start;
    std::uint32_t highest = lowest;
    for (const AddressRange& range : ranges) {
      lowest = std::min(lowest, range.start);
      highest = std::max(highest, range.start);
    }
    const unsigned bucket_bits = std::min<unsigned>(
        MAX_BUCKET_BITS, static_cast<unsigned>(std::bit_width(ranges.size())) + 1);
    const auto span_bits = static_cast<unsigned>(std::bit_width(highest - lowest));
    const unsigned shift = span_bits > bucket_bits ? span_bits - bucket_bits : 0;
    ends_.assign((std::size_t{highest - lowest} >> shift) + 1, 0);
    for (const AddressRange& range : ranges) {
      ++ends_[(range.start - lowest) >> shift];
    }
    std::size_t total = 0;
    for (std::size_t& end : ends_) {
      total += end;
      end = total - end;  // the bucket's start, until the ranges are dealt
    }
    dealt_.resize(ranges.size());
    for (const AddressRange& range : ranges) {
      dealt_[ends_[(range.start - lowest) >> shift]++] = range;
    }
  }

  /// Insertion sort of dealt_[first, last) by start.
  void order(std::size_t first, std::size_t last) {
    for (std::size_t at = first + 1; at < last; ++at) {
      const AddressRange moving = dealt_[at];
      std::size_t to = at;
      for (; to > first && dealt_[to - 1].start > moving.start; --to) {
        dealt_[to] = dealt_[to - 1];
      }
      dealt_[to] = moving;
    }
  }

  std::vector<std::size_t> ends_;
  std::vector<AddressRange> dealt_;
};

/// Where each candidate goes, found tile by tile: the searches of one tile depend only on the
/// moves made before them on that tile, so each tile's candidates run together, in their order,
/// against an interval index of that tile alone. The first failure in candidate order is the
/// one reported, and only the moves before it are made.
class TileSearches {
 public:
  explicit TileSearches(const std::vector<Allocation>& allocations)
      : allocations_(allocations), in_index_(allocations.size(), false) {}

  /// Takes note of allocation `index`, in ascending order of index, and whether it is a
  /// candidate. The index of a tile holds the allocations that may ever occupy the arena: those
  /// inside it now, and the candidates, which move into it.
  void note(std::size_t index, bool candidate, std::vector<Candidate>& candidates) {
    const Allocation& allocation = allocations_[index];
    const bool inside = allocation.address < RELOCATION_ARENA[0].limit &&
                        RELOCATION_ARENA[0].base < saturating_end(allocation);
    if (!candidate && !inside) {
      return;
    }
    in_index_[index] = true;
    const std::size_t position = indexed_[allocation.tile]++;
    if (candidate) {
      candidates.push_back(Candidate{index, allocation.size, allocation.tile, allocation.address,
                                     allocation.live_from, allocation.live_until,
                                     allocation.tensor.index, position});
    }
  }

  /// Searches the new address of every candidate, given in the order of the moves. Returns the
  /// order of the first failure (or the number of candidates) and its error.
  std::pair<std::size_t, Error> run(const std::vector<Candidate>& candidates) {
    candidates_ = &candidates;
    found_.assign(candidates.size(), 0);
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
  /// Candidate orders and indexed allocations grouped by tile, each group in ascending order.
  void group_by_tile() {
    const std::vector<Candidate>& candidates = *candidates_;
    std::size_t tiles = 0;
    for (const Candidate& candidate : candidates) {
      tiles = std::max<std::size_t>(tiles, std::size_t{candidate.tile} + 1);
    }
    tile_start_.assign(tiles + 1, 0);
    allocation_start_.assign(tiles + 1, 0);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      allocation_start_[tile + 1] = allocation_start_[tile] + indexed_[tile];
    }
    for (const Candidate& candidate : candidates) {
      ++tile_start_[candidate.tile + std::size_t{1}];
    }
    std::partial_sum(tile_start_.begin(), tile_start_.end(), tile_start_.begin());
    by_tile_.resize(candidates.size());
    std::vector<std::size_t> next(tile_start_.begin(), tile_start_.end() - 1);
    for (std::size_t order = 0; order < candidates.size(); ++order) {
      by_tile_[next[candidates[order].tile]++] = order;
    }
    on_tile_.resize(allocation_start_.back());
    next.assign(allocation_start_.begin(), allocation_start_.end() - 1);
    for (std::size_t index = 0; index < allocations_.size(); ++index) {
      const std::uint16_t tile = allocations_[index].tile;
      if (in_index_[index] && tile < tiles) {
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
      const Candidate& candidate = (*candidates_)[order];
      occupied_.clear();
      intervals_.collect(candidate.live_from, candidate.live_until, occupied_);
      std::optional<std::uint32_t> address;
      if (candidate.size > 0) {
        address = first_fit_.find(occupied_, candidate.size);
      }
      if (!address) {
        // No room, or no valid request: the arena search itself says which, in its words.
        orvel_support::sort_and_merge(occupied_);
        const auto searched = orvel_compiler::allocate_from_occupied_arenas(
            occupied_, candidate.size, RELOCATION_ARENA, RELOCATION_ALIGNMENT);
        if (!searched) {
          fail_at(order,
                  Error(str_cat("cannot relocate transient tensor ", candidate.tensor, " on tile ",
                                candidate.tile,
                                " for measured executable placement: ", searched.error().message()),
                        {.kind = ErrorKind::NoRoom,
                         .tensor = candidate.tensor,
                         .tile = candidate.tile,
                         .compile_error = searched.error()}));
          return;
        }
        address = *searched;
      }
      if (std::uint64_t{candidate.address} + candidate.size > U32_MAX) {
        fail_at(order,
                Error("allocation relocation range overflow", {.kind = ErrorKind::RangeOverflow,
                                                               .tensor = candidate.tensor,
                                                               .tile = candidate.tile}));
        return;
      }
      found_[order] = *address;
      intervals_.move(candidate.position, *address, *address + candidate.size);
    }
  }

  void fail_at(std::size_t order, Error error) {
    if (order < first_failure_) {
      first_failure_ = order;
      failure_ = std::move(error);
    }
  }

  const std::vector<Allocation>& allocations_;
  /// Whether an allocation belongs to its tile's index; how many of each tile's do.
  std::vector<bool> in_index_;
  std::vector<std::size_t> indexed_ =
      std::vector<std::size_t>(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, 0);
  const std::vector<Candidate>* candidates_ = nullptr;
  std::vector<std::uint32_t> found_;
  std::size_t first_failure_ = NONE;
  Error failure_{""};
  std::vector<std::size_t> tile_start_;
  std::vector<std::size_t> by_tile_;
  std::vector<std::size_t> allocation_start_;
  std::vector<std::size_t> on_tile_;
  std::vector<TileIntervals::Entry> entries_;
  TileIntervals intervals_;
  std::vector<AddressRange> occupied_;
  ArenaFirstFit first_fit_;
};

/// The moves grouped by tile, with two look-ups inside a tile: the records of one tensor in the
/// order of the moves (where an alias looks for its source), and for every address the first
/// record whose old range holds it (where a literal looks). For the latter the ends of a tile's
/// old ranges cut its addresses into segments, and each segment keeps the first record that
/// covers it, so that a look-up is one binary search.
class TileRecords {
 public:
  explicit TileRecords(const std::vector<RelocationRecord>& moves)
      : moves_(moves), ended_(moves.size(), false) {
    std::size_t tiles = 0;
    for (const RelocationRecord& record : moves) {
      tiles = std::max<std::size_t>(tiles, std::size_t{record.tile} + 1);
    }
    start_.assign(tiles + 1, 0);
    for (const RelocationRecord& record : moves) {
      ++start_[record.tile + std::size_t{1}];
    }
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    by_tensor_.resize(moves.size());
    in_order_.resize(moves.size());
    old_.resize(moves.size());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t record = 0; record < moves.size(); ++record) {
      const std::size_t at = next[moves[record].tile]++;
      by_tensor_[at] = {moves[record].tensor.index, record};
      in_order_[at] = record;
      old_[at] = AddressRange{moves[record].old_start, moves[record].old_end};
    }
    // Records of one tensor together, in the order of the moves. The address segments of a
    // tile follow when a literal of the tile first needs them.
    segments_of_.assign(tiles, std::pair{NONE, NONE});
    asked_.assign(tiles, 0);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      std::sort(by_tensor_.begin() + static_cast<std::ptrdiff_t>(start_[tile]),
                by_tensor_.begin() + static_cast<std::ptrdiff_t>(start_[tile + 1]));
    }
  }

  /// The first record of `source` on `tile` whose old range wholly holds [address, end).
  const RelocationRecord* source_holder(std::uint16_t tile, orvel_compiler::TensorId source,
                                        std::uint32_t address, std::uint64_t end) const {
    if (std::size_t{tile} + 1 >= start_.size()) {
      return nullptr;
    }
    const auto last = by_tensor_.begin() + static_cast<std::ptrdiff_t>(start_[tile + 1]);
    auto at = std::lower_bound(by_tensor_.begin() + static_cast<std::ptrdiff_t>(start_[tile]), last,
                               std::pair{source.index, std::size_t{0}});
    for (; at != last && at->first == source.index; ++at) {
      const RelocationRecord& record = moves_[at->second];
      if (record.old_start <= address && end <= record.old_end) {
        return &record;
      }
    }
    return nullptr;
  }

  /// `address` on `tile` moved along with the first record of that tile whose old range holds
  /// it, as `relocate_literal_address` does with the tile's records.
  void relocate_literal(std::uint16_t tile, std::uint32_t& address) {
    if (tile >= segments_of_.size()) {
      return;
    }
    // The first few look-ups of a tile read its records in order; a tile asked more often gets
    // its segments, which cost more to build than a few passes.
    if (asked_[tile] < PASSES_BEFORE_SEGMENTS) {
      ++asked_[tile];
      for (std::size_t at = start_[tile]; at < start_[tile + 1]; ++at) {
        if (old_[at].start <= address && address < old_[at].end) {
          address = moved_address(moves_[in_order_[at]], address).value_or(address);
          return;
        }
      }
      return;
    }
    if (segments_of_[tile].first == NONE) {
      segments_of_[tile].first = segments_.size();
      add_segments(tile);
      segments_of_[tile].second = segments_.size();
    }
    const auto first = segments_.begin() + static_cast<std::ptrdiff_t>(segments_of_[tile].first);
    const auto last = segments_.begin() + static_cast<std::ptrdiff_t>(segments_of_[tile].second);
    const auto after = std::upper_bound(
        first, last, address,
        [](std::uint32_t value, const Segment& segment) { return value < segment.start; });
    if (after != first && std::prev(after)->record != NONE) {
      address = moved_address(moves_[std::prev(after)->record], address).value_or(address);
    }
  }

 private:
  struct Segment {
    std::uint32_t start;
    /// The first record covering [start, next segment's start), or NONE.
    std::size_t record;
  };

  /// Appends the segments of the records of `tile`.
  void add_segments(std::uint16_t tile) {
    events_.clear();
    for (std::size_t at = start_[tile]; at < start_[tile + 1]; ++at) {
      if (old_[at].start < old_[at].end) {
        events_.push_back(Event{old_[at].start, in_order_[at], true});
        events_.push_back(Event{old_[at].end, in_order_[at], false});
      }
    }
    std::sort(events_.begin(), events_.end(),
              [](const Event& left, const Event& right) { return left.at < right.at; });
    // The records covering the sweep point, earliest first; ended ones leave lazily.
    covering_.clear();
    for (std::size_t next = 0; next < events_.size();) {
      const std::uint32_t at = events_[next].at;
      for (; next < events_.size() && events_[next].at == at; ++next) {
        if (events_[next].starts) {
          covering_.push_back(events_[next].record);
          std::push_heap(covering_.begin(), covering_.end(), std::greater<>{});
        } else {
          ended_[events_[next].record] = true;
        }
      }
      while (!covering_.empty() && ended_[covering_.front()]) {
        std::pop_heap(covering_.begin(), covering_.end(), std::greater<>{});
        covering_.pop_back();
      }
      segments_.push_back(Segment{at, covering_.empty() ? NONE : covering_.front()});
    }
  }

  struct Event {
    std::uint32_t at;
    std::size_t record;
    bool starts;
  };

  static constexpr std::size_t PASSES_BEFORE_SEGMENTS = 64;

  const std::vector<RelocationRecord>& moves_;
  /// Grouped by tile from `start_[tile]`: (tensor, record index) sorted, and the record indices
  /// with their old ranges in the order of the moves.
  std::vector<std::size_t> start_;
  std::vector<std::pair<std::size_t, std::size_t>> by_tensor_;
  std::vector<std::size_t> in_order_;
  std::vector<AddressRange> old_;
  /// Look-ups of each tile so far, up to PASSES_BEFORE_SEGMENTS.
  std::vector<std::size_t> asked_;
  /// The segments of each tile, [first, second) in `segments_`, ascending by start; (NONE, NONE)
  /// until built.
  std::vector<std::pair<std::size_t, std::size_t>> segments_of_;
  std::vector<Segment> segments_;
  std::vector<Event> events_;
  std::vector<std::size_t> covering_;
  /// Whether the sweep has passed a record's old end.
  std::vector<bool> ended_;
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
  TileSearches searches(allocations);
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    const bool transient = is_transient(allocation);
    if (transient && allocation.tile >= reservations.size()) {
      return fail(
          str_cat("measured executable reservations have no entry for tile ", allocation.tile),
          {.kind = ErrorKind::MissingReservation, .tile = allocation.tile});
    }
    searches.note(index, transient && footprint_overlaps(allocation, reservations[allocation.tile]),
                  candidates);
  }
  // Largest first; equal sizes keep index order.
  std::sort(
      candidates.begin(), candidates.end(), [](const Candidate& left, const Candidate& right) {
        return left.size > right.size || (left.size == right.size && left.index < right.index);
      });

  // Moves: each search treats the tile's allocations live at the same time as occupied, at their
  // current addresses, so earlier moves block their new places.
  auto [failed_at, failure] = searches.run(candidates);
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
  TileRecords records(moves);
  for (Allocation& alias : allocations) {
    const auto* kind = std::get_if<AllocationKind::HomeAlias>(&alias.kind.value);
    if (kind == nullptr) {
      continue;
    }
    const std::uint64_t alias_end = std::min(std::uint64_t{alias.address} + alias.size, U32_MAX);
    if (const RelocationRecord* record =
            records.source_holder(alias.tile, kind->source, alias.address, alias_end)) {
      alias.address = moved_address(*record, alias.address).value_or(alias.address);
    }
  }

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
      // Stopping at the first match keeps an address from moving twice. If one record maps 0x50000
      // to 0x90000 and a later one maps 0x90000 to 0xA0000, 0x50010 must end at 0x90010, not
      // 0xA0010.
      return;
    }
  }
}

}  // namespace orvel_runtime
