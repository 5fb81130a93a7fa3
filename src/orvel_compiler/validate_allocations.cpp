// Schedule::validate_allocations: bounds, alias backing and live overlap of SRAM allocations.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_support/fx_hash.hpp"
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

/// The (tensor, tile) a home address belongs to.
struct Location {
  std::size_t tensor = 0;
  std::uint16_t tile = 0;
  bool operator==(const Location&) const = default;
};

std::uint64_t fx_hash(const Location& location) {
  orvel_support::FxHasher hasher;
  hasher.add(location.tensor);
  hasher.add(location.tile);
  return hasher.finish();
}

using HomesByLocation =
    std::unordered_map<Location, std::vector<std::size_t>, orvel_support::FxHash>;

/// The home-address allocations at every (source, tile) some alias looks up, in allocation
/// order. Locations no alias asks for are left out: they are never looked up.
HomesByLocation homes_for_aliases(const std::vector<Allocation>& allocations) {
  HomesByLocation homes;
  for (const Allocation& allocation : allocations) {
    if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
      homes.try_emplace(Location{alias->source.index, allocation.tile});
    }
  }
  if (homes.empty()) {
    return homes;
  }
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (!allocation.kind.has_home_address()) {
      continue;
    }
    const auto found = homes.find(Location{allocation.tensor.index, allocation.tile});
    if (found != homes.end()) {
      found->second.push_back(index);
    }
  }
  return homes;
}

bool backs(const Allocation& candidate, const Allocation& alias) {
  return candidate.address <= alias.address &&
         std::uint64_t{alias.address} + alias.size <= saturating_end(candidate) &&
         candidate.live_from <= alias.live_from && alias.live_until <= candidate.live_until;
}

std::string alias_message(const std::vector<Allocation>& allocations, const Allocation& alias,
                          TensorId source, const std::vector<std::size_t>& candidates) {
  std::string local;
  for (const std::size_t index : candidates) {
    const Allocation& candidate = allocations[index];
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

/// One start or end of a live range. Sorting by (phase, tag) puts ends before starts at equal
/// phases, so that a range ending at p and one starting at p do not meet; the index in the low
/// bits of the tag makes the order deterministic.
struct Event {
  std::size_t phase = 0;
  std::size_t tag = 0;

  static constexpr std::size_t START_BIT = std::size_t{1}
                                           << (std::numeric_limits<std::size_t>::digits - 1);

  bool starts() const { return (tag & START_BIT) != 0; }
  std::size_t index() const { return tag & ~START_BIT; }
  auto operator<=>(const Event&) const = default;
};

/// An allocation live at the current point of the sweep. The active set is a vector kept in
/// ascending (address, index) order: it stays small, so a flat search beats a node-based map.
struct Active {
  std::uint32_t address = 0;
  std::uint32_t end = 0;
  std::size_t index = 0;
};

bool key_below(const Active& entry, std::uint32_t address, std::size_t index) {
  return entry.address < address || (entry.address == address && entry.index < index);
}

}  // namespace

std::expected<void, CompileError> Schedule::validate_allocations() const {
  const HomesByLocation homes = homes_for_aliases(allocations);

  // First pass: bounds and alias backing, in allocation order; collect the owners of memory.
  std::vector<std::size_t> owners;
  std::vector<std::size_t> owners_per_tile(std::size_t{tile_count} + 1, 0);
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (allocation.tile >= tile_count) {
      return std::unexpected(
          memory_error(str_cat("tensor ", allocation.tensor.index, " is allocated on tile ",
                               allocation.tile, ", outside the ", tile_count, "-tile schedule")));
    }
    if (std::uint64_t{allocation.address} + allocation.size > U32_MAX) {
      return std::unexpected(
          memory_error(str_cat("tensor ", allocation.tensor.index,
                               " allocation address overflows on tile ", allocation.tile)));
    }
    if (allocation.size == 0 || allocation.live_from >= allocation.live_until) {
      continue;
    }
    if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
      const std::vector<std::size_t>& candidates =
          homes.at(Location{alias->source.index, allocation.tile});
      const bool backed = std::any_of(candidates.begin(), candidates.end(), [&](std::size_t c) {
        return backs(allocations[c], allocation);
      });
      if (!backed) {
        return std::unexpected(
            memory_error(alias_message(allocations, allocation, alias->source, candidates)));
      }
      continue;
    }
    owners.push_back(index);
    ++owners_per_tile[std::size_t{allocation.tile} + 1];
  }

  // Group the owners by tile, keeping allocation order within each tile.
  for (std::size_t tile = 1; tile < owners_per_tile.size(); ++tile) {
    owners_per_tile[tile] += owners_per_tile[tile - 1];
  }
  std::vector<std::size_t> by_tile(owners.size());
  {
    std::vector<std::size_t> next(owners_per_tile.begin(), owners_per_tile.end() - 1);
    for (const std::size_t index : owners) {
      by_tile[next[allocations[index].tile]++] = index;
    }
  }

  // Second pass: sweep the live ranges of each tile.
  std::vector<Event> events;
  std::vector<Active> active;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    events.clear();
    active.clear();
    for (std::size_t slot = owners_per_tile[tile]; slot < owners_per_tile[tile + 1]; ++slot) {
      const std::size_t index = by_tile[slot];
      const Allocation& allocation = allocations[index];
      events.push_back(Event{allocation.live_from, index | Event::START_BIT});
      if (allocation.live_until != LIVE_FOREVER) {
        events.push_back(Event{allocation.live_until, index});
      }
    }
    std::sort(events.begin(), events.end());
    for (const Event& event : events) {
      const std::size_t index = event.index();
      const Allocation& allocation = allocations[index];
      const auto position = std::lower_bound(active.begin(), active.end(), allocation,
                                             [index](const Active& entry, const Allocation& key) {
                                               return key_below(entry, key.address, index);
                                             });
      if (!event.starts()) {
        if (position != active.end() && position->address == allocation.address &&
            position->index == index) {
          active.erase(position);
        }
        continue;
      }
      const auto end = static_cast<std::uint32_t>(allocation.address + allocation.size);
      const Active* conflict = nullptr;
      if (position != active.begin() && std::prev(position)->end > allocation.address) {
        conflict = &*std::prev(position);
      } else if (position != active.end() && position->address < end) {
        conflict = &*position;
      }
      if (conflict != nullptr) {
        return std::unexpected(
            memory_error(overlap_message(phases, allocation, allocations[conflict->index])));
      }
      active.insert(position, Active{allocation.address, end, index});
    }
  }
  return {};
}

}  // namespace orvel_compiler
