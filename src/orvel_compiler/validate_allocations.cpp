// Schedule::validate_allocations: bounds, alias backing and live overlap of SRAM allocations.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_compiler {

using orvel_support::hex;
using orvel_support::str_cat;

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// address + size, saturating at 2^32 - 1 (for candidates the first pass has not checked).
std::uint32_t saturating_end(const Allocation& allocation) {
  return static_cast<std::uint32_t>(
      std::min(std::uint64_t{allocation.address} + allocation.size, U32_MAX));
}

std::string alias_message(const std::vector<Allocation>& allocations, const Allocation& alias,
                          TensorId source) {
  std::string local;
  for (const Allocation& candidate : allocations) {
    if (candidate.tensor != source || candidate.tile != alias.tile ||
        !candidate.kind.has_home_address()) {
      continue;
    }
    local += str_cat(local.empty() ? "" : ", ", "0x", hex(candidate.address), "..0x",
                     hex(saturating_end(candidate)), "@", candidate.live_from, "..",
                     candidate.live_until, " ", debug_string(candidate.kind));
  }
  std::string global;
  for (const Allocation& other : allocations) {
    if (other.tensor != source) {
      continue;
    }
    global += str_cat(global.empty() ? "" : ", ", "tile", other.tile, ":0x", hex(other.address),
                      "..0x", hex(saturating_end(other)), "@", other.live_from, "..",
                      other.live_until, " ", debug_string(other.kind));
  }
  return str_cat("tensor ", alias.tensor.index, " alias 0x", hex(alias.address), "..0x",
                 hex(saturating_end(alias)), "@", alias.live_from, "..", alias.live_until,
                 " on tile ", alias.tile, " is not backed by source tensor ", source.index,
                 " (local: ", local, "; global: ", global, ")");
}

/// The first three uses of `tensor` in compute phases, as "phase:operation:role".
std::string usage_text(const std::vector<Phase>& phases, TensorId tensor) {
  std::string text;
  std::size_t uses = 0;
  for (std::size_t phase = 0; phase < phases.size() && uses < 3; ++phase) {
    const auto* compute = std::get_if<Phase::Compute>(&phases[phase].value);
    if (compute == nullptr) {
      continue;
    }
    for (const KernelCommand& command : compute->commands) {
      if (uses == 3) {
        break;
      }
      const bool uses_tensor =
          command.output == tensor ||
          std::find(command.inputs.begin(), command.inputs.end(), tensor) != command.inputs.end();
      if (uses_tensor) {
        text += str_cat(uses == 0 ? "" : ", ", phase, ":", command.specialization.operation, ":",
                        command.specialization.role);
        ++uses;
      }
    }
  }
  return text;
}

std::string overlap_message(const std::vector<Phase>& phases, const Allocation& first,
                            const Allocation& second) {
  return str_cat("live tensors ", first.tensor.index, " (", debug_string(first.kind), "; ",
                 usage_text(phases, first.tensor), ") and ", second.tensor.index, " (",
                 debug_string(second.kind), "; ", usage_text(phases, second.tensor),
                 ") overlap on tile ", first.tile, ": 0x", hex(first.address), "..0x",
                 hex(saturating_end(first)), " at phases ", first.live_from, "..", first.live_until,
                 " and 0x", hex(second.address), "..0x", hex(saturating_end(second)), " at phases ",
                 second.live_from, "..", second.live_until);
}

/// What the per-tile checks need of one allocation, copied next to the other allocations of its
/// tile so that each tile is checked in memory of its own.
struct Entry {
  enum class Role : std::uint8_t { Owner, Alias, Candidate };

  std::size_t index = 0;
  std::size_t tensor = 0;
  /// The source tensor of an alias.
  std::size_t source = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::uint32_t address = 0;
  /// address + size, saturating.
  std::uint32_t end = 0;
  Role role = Role::Owner;
  bool has_home_address = false;
};

/// One start or end of a live range, of the entry at `position` in its tile. Sorting by
/// (phase, tag) puts ends before starts at equal phases, so that a range ending at p and one
/// starting at p do not meet; the position makes the order deterministic.
struct Event {
  std::size_t phase = 0;
  std::size_t tag = 0;

  static constexpr std::size_t START_BIT = std::size_t{1}
                                           << (std::numeric_limits<std::size_t>::digits - 1);

  bool starts() const { return (tag & START_BIT) != 0; }
  std::size_t position() const { return tag & ~START_BIT; }
  auto operator<=>(const Event&) const = default;
};

/// An entry live at the current point of the sweep. The active set is a vector kept in ascending
/// (address, position) order: it stays small, so a flat search beats a node-based map.
struct Active {
  std::uint32_t address = 0;
  std::uint32_t end = 0;
  std::size_t position = 0;
};

/// Whether the alias `alias` is backed by a home-address entry of its source on its tile;
/// `homes` holds (tensor, position) of those entries, sorted.
bool backed(std::span<const Entry> tile,
            const std::vector<std::pair<std::size_t, std::size_t>>& homes, const Entry& alias) {
  auto candidate =
      std::lower_bound(homes.begin(), homes.end(), std::pair{alias.source, std::size_t{0}});
  for (; candidate != homes.end() && candidate->first == alias.source; ++candidate) {
    const Entry& home = tile[candidate->second];
    if (home.address <= alias.address && alias.end <= home.end &&
        home.live_from <= alias.live_from && alias.live_until <= home.live_until) {
      return true;
    }
  }
  return false;
}

/// The smallest allocation index of an unbacked alias on this tile, if any.
std::optional<std::size_t> first_unbacked_alias(
    std::span<const Entry> tile, std::vector<std::pair<std::size_t, std::size_t>>& homes) {
  homes.clear();
  bool any_alias = false;
  for (std::size_t position = 0; position < tile.size(); ++position) {
    any_alias = any_alias || tile[position].role == Entry::Role::Alias;
    if (tile[position].has_home_address) {
      homes.emplace_back(tile[position].tensor, position);
    }
  }
  if (!any_alias) {
    return std::nullopt;
  }
  std::sort(homes.begin(), homes.end());
  for (const Entry& entry : tile) {
    if (entry.role == Entry::Role::Alias && !backed(tile, homes, entry)) {
      return entry.index;  // positions ascend with allocation order
    }
  }
  return std::nullopt;
}

/// The first overlap of two owners on this tile, as (starting, conflicting) allocation indices.
std::optional<std::pair<std::size_t, std::size_t>> first_overlap(std::span<const Entry> tile,
                                                                 std::vector<Event>& events,
                                                                 std::vector<Active>& active) {
  events.clear();
  active.clear();
  for (std::size_t position = 0; position < tile.size(); ++position) {
    const Entry& entry = tile[position];
    if (entry.role != Entry::Role::Owner) {
      continue;
    }
    events.push_back(Event{entry.live_from, position | Event::START_BIT});
    if (entry.live_until != LIVE_FOREVER) {
      events.push_back(Event{entry.live_until, position});
    }
  }
  std::sort(events.begin(), events.end());
  for (const Event& event : events) {
    const std::size_t position = event.position();
    const Entry& entry = tile[position];
    const auto slot = std::lower_bound(
        active.begin(), active.end(), position, [&](const Active& live, std::size_t key) {
          return live.address < entry.address ||
                 (live.address == entry.address && live.position < key);
        });
    if (!event.starts()) {
      if (slot != active.end() && slot->position == position) {
        active.erase(slot);
      }
      continue;
    }
    if (slot != active.begin() && std::prev(slot)->end > entry.address) {
      return std::pair{entry.index, tile[std::prev(slot)->position].index};
    }
    if (slot != active.end() && slot->address < entry.end) {
      return std::pair{entry.index, tile[slot->position].index};
    }
    active.insert(slot, Active{entry.address, entry.end, position});
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, CompileError> Schedule::validate_allocations() const {
  // Bounds, in allocation order; count what each tile takes into its own checks.
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::size_t first_failure = NONE;
  std::vector<std::size_t> offsets(std::size_t{tile_count} + 1, 0);
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (allocation.tile >= tile_count) {
      first_failure = std::min(first_failure, index);
      continue;
    }
    if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
      first_failure = std::min(first_failure, index);
    }
    ++offsets[std::size_t{allocation.tile} + 1];
  }
  for (std::size_t tile = 1; tile < offsets.size(); ++tile) {
    offsets[tile] += offsets[tile - 1];
  }

  // Every allocation of a tile of the schedule, grouped by tile in allocation order. Homes and
  // aliases are candidates for aliases whatever their size or phase range; only allocations
  // that occupy memory for some phases are aliases to check or owners to sweep.
  std::vector<Entry> entries(offsets.back());
  {
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t index = 0; index < allocations.size(); ++index) {
      const Allocation& allocation = allocations[index];
      if (allocation.tile >= tile_count) {
        continue;
      }
      Entry& entry = entries[next[allocation.tile]++];
      entry.index = index;
      entry.tensor = allocation.tensor.index;
      entry.live_from = allocation.live_from;
      entry.live_until = allocation.live_until;
      entry.address = allocation.address;
      entry.end = saturating_end(allocation);
      entry.has_home_address = allocation.kind.has_home_address();
      const bool occupies = allocation.size != 0 && allocation.live_from < allocation.live_until &&
                            std::uint64_t{allocation.address} + allocation.size <= U32_MAX;
      const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value);
      entry.source = alias != nullptr ? alias->source.index : 0;
      entry.role = !occupies          ? Entry::Role::Candidate
                   : alias != nullptr ? Entry::Role::Alias
                                      : Entry::Role::Owner;
    }
  }
  const auto tile_entries = [&](std::size_t tile) {
    return std::span<const Entry>(entries).subspan(offsets[tile],
                                                   offsets[tile + 1] - offsets[tile]);
  };

  // Alias backing; the first failure in allocation order, of either kind, is reported.
  std::vector<std::pair<std::size_t, std::size_t>> homes;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    if (const auto unbacked = first_unbacked_alias(tile_entries(tile), homes)) {
      first_failure = std::min(first_failure, *unbacked);
    }
  }
  if (first_failure != NONE) {
    const Allocation& allocation = allocations[first_failure];
    MemoryFailure failure{.allocation = first_failure,
                          .tensor = allocation.tensor.index,
                          .tile = allocation.tile,
                          .tile_count = tile_count};
    if (allocation.tile >= tile_count) {
      failure.kind = MemoryFailureKind::TileOutOfRange;
      return std::unexpected(
          memory_error(str_cat("tensor ", allocation.tensor.index, " is allocated on tile ",
                               allocation.tile, ", outside the ", tile_count, "-tile schedule"),
                       failure));
    }
    if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
      failure.kind = MemoryFailureKind::AddressOverflow;
      return std::unexpected(
          memory_error(str_cat("tensor ", allocation.tensor.index,
                               " allocation address overflows on tile ", allocation.tile),
                       failure));
    }
    const auto& alias = std::get<AllocationKind::HomeAlias>(allocation.kind.value);
    failure.kind = MemoryFailureKind::UnbackedAlias;
    failure.other_tensor = alias.source.index;
    return std::unexpected(
        memory_error(alias_message(allocations, allocation, alias.source), failure));
  }

  // Live overlap of the owners, tile by tile.
  std::vector<Event> events;
  std::vector<Active> active;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    if (const auto overlap = first_overlap(tile_entries(tile), events, active)) {
      const Allocation& first = allocations[overlap->first];
      const Allocation& second = allocations[overlap->second];
      return std::unexpected(memory_error(overlap_message(phases, first, second),
                                          MemoryFailure{.kind = MemoryFailureKind::Overlap,
                                                        .allocation = overlap->first,
                                                        .other_allocation = overlap->second,
                                                        .tensor = first.tensor.index,
                                                        .other_tensor = second.tensor.index,
                                                        .tile = first.tile,
                                                        .tile_count = tile_count}));
    }
  }
  return {};
}

}  // namespace orvel_compiler
