#include "orvel_runtime/memory_profile.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/host_bindings.hpp"
#include "orvel_runtime/tile_memory.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

namespace {

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::KernelCommand;
using orvel_compiler::metadata_value;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_compiler::TensorId;
using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;
using orvel_support::str_cat;

constexpr std::uint32_t ADDRESS_MAX = std::numeric_limits<std::uint32_t>::max();

/// End of [start, start + size), clamped to the 32-bit address space.
std::uint32_t clamped_end(std::uint32_t start, std::uint64_t size) {
  // The size is cut to 32 bits first so that the 64-bit sum can't wrap even for a huge size. Start
  // 0xFFFFFFF0 with size 32 would end at 0x100000010 and gives 0xFFFFFFFF instead.
  const std::uint64_t end = std::uint64_t{start} + std::min<std::uint64_t>(size, ADDRESS_MAX);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, ADDRESS_MAX));
}

/// One binding slice on a physical tile; `prefix_end` is the largest end of this interval and
/// every interval ordered before it.
struct BindingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Own ends needn't rise with the starts, but this maximum never falls, which gives a backward
  // walk its stopping point. The intervals [0, 100), [10, 20) and [30, 40) all get 100.
  std::uint32_t prefix_end = 0;
  std::string_view name;
};

using TileIntervals = std::vector<std::vector<BindingInterval>>;

/// The binding intervals of every physical tile, ordered by start then end, with prefix ends.
Result<TileIntervals> binding_intervals(const ExecutableGraph& graph, std::size_t tile_count) {
  TileIntervals tiles(tile_count);
  for (const auto* bindings :
       {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        // `slice.tile` is a physical tile and indexes `tiles` directly, so one outside the
        // topology fails the whole call before the access.
        if (slice.tile >= tile_count) {
          return fail(std::string(HOST_BINDING_TILE_MESSAGE));
        }
        tiles[slice.tile].push_back(
            {slice.tile_address, clamped_end(slice.tile_address, slice.size), 0, binding.name});
      }
    }
  }
  for (auto& intervals : tiles) {
    std::ranges::sort(intervals, [](const BindingInterval& a, const BindingInterval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Starts anew for each tile and must follow the sort, because a prefix end covers the
    // intervals that come earlier in sorted order.
    std::uint32_t running = 0;
    for (auto& interval : intervals) {
      running = std::max(running, interval.end);
      interval.prefix_end = running;
    }
  }
  return tiles;
}

/// Fills `names` with the distinct binding names overlapping [address, address + size), sorted.
void overlapping_binding_names(std::span<const BindingInterval> intervals,
                               const Allocation& allocation, std::vector<std::string_view>& names) {
  names.clear();
  const std::uint32_t start = allocation.address;
  const std::uint32_t end = clamped_end(start, allocation.size);
  // Counts the intervals that start before the allocation's end, by a binary search that relies on
  // the order by start. For the allocation [50, 60) and the intervals [0, 100), [10, 20), [30, 40)
  // and [70, 80) it gives 3; the walk then skips the two that end before 50 and keeps the first.
  const auto candidates = static_cast<std::size_t>(
      std::ranges::partition_point(intervals,
                                   [end](const BindingInterval& i) { return i.start < end; }) -
      intervals.begin());
  // Walk back from the last interval starting before the end; once no interval at or before the
  // position reaches past the start, none further back can either.
  for (std::size_t j = candidates; j > 0; --j) {
    const auto& interval = intervals[j - 1];
    if (interval.prefix_end <= start) {
      break;
    }
    if (interval.end > start) {
      names.push_back(interval.name);
    }
  }
  // A binding with several slices can appear more than once; sorting brings equal names together
  // for `unique` and makes the joined text independent of addresses.
  std::ranges::sort(names);
  const auto duplicates = std::ranges::unique(names);
  names.erase(duplicates.begin(), duplicates.end());
}

/// The label of a command: its "label" metadata, else its kernel operation.
const std::string& command_label(const KernelCommand& command) {
  const auto* label = metadata_value(command.metadata, "label");
  return label != nullptr ? *label : command.specialization.operation;
}

bool consumes(const KernelCommand& command, std::uint16_t tile, TensorId tensor) {
  return command.tile == tile && std::ranges::find(command.inputs, tensor) != command.inputs.end();
}

/// The compute phase following exchange phase `phase`, if the schedule has one.
const Phase::Compute* compute_after(const Schedule& schedule, std::size_t phase) {
  // The first test also keeps `phase + 1` from wrapping at the largest size_t; the second covers
  // an exchange in the last phase. A next phase of another type gives null through get_if.
  if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) {
    return nullptr;
  }
  return std::get_if<Phase::Compute>(&schedule.phases[phase + 1].value);
}

/// Names an allocation. `output_name(tile, tensor)` gives the name of the first command producing
/// the tensor on the tile, if any; `find_consumer(compute, phase, tile, tensor)` the first command
/// of compute phase `phase` on `tile` that reads `tensor`, or null.
template <typename OutputName, typename FindConsumer>
std::string name_allocation(const Schedule& schedule, const Allocation& allocation,
                            std::span<const std::string_view> binding_names,
                            OutputName&& output_name, FindConsumer&& find_consumer) {
  // The first source that yields a name wins. Bindings come first, so a tensor that a command
  // produces inside a bound range takes the binding's name rather than the command's.
  if (!binding_names.empty()) {
    std::string joined(binding_names.front());
    for (const auto name : binding_names.subspan(1)) {
      joined += ", ";
      joined += name;
    }
    return joined;
  }
  // Asked before the kind is looked at, so a staging or alias allocation whose tensor is also
  // produced on this tile takes the producer's name.
  if (std::optional<std::string> produced = output_name(allocation.tile, allocation.tensor)) {
    return *std::move(produced);
  }
  const std::size_t tensor = allocation.tensor.index;
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
    // A staged copy is named after its reader in the phase directly after the exchange: for
    // staging phase 3 only phase 4 is searched. Without a compute phase there, or a reader on this
    // tile, the text falls back to the tensor and phase 3.
    if (const auto* compute = compute_after(schedule, staging->phase)) {
      if (const KernelCommand* consumer =
              find_consumer(*compute, staging->phase + 1, allocation.tile, allocation.tensor)) {
        return str_cat("input to ", command_label(*consumer));
      }
    }
    return str_cat("tensor ", tensor, " staging for phase ", staging->phase);
  }
  if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
    return str_cat("tensor ", tensor, " alias of ", alias->source.index);
  }
  return str_cat("tensor ", tensor, " home");
}

const char* category(const AllocationKind& kind) {
  if (std::holds_alternative<AllocationKind::Home>(kind.value)) {
    return "home";
  }
  if (std::holds_alternative<AllocationKind::HomeAlias>(kind.value)) {
    return "home_alias";
  }
  return "exchange_staging";
}

/// The first command producing each tensor on each logical tile below the schedule's tile count,
/// per tile ordered by tensor. Names are made only for the allocations that ask for them, and the
/// lookups of one tile stay within that tile's few producers.
class ProducerIndex {
 public:
  explicit ProducerIndex(const Schedule& schedule) : by_tile_(schedule.tile_count) {
    std::size_t made = 0;
    for (const auto& phase : schedule.phases) {
      if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
        for (const auto& command : compute->commands) {
          // Commands on tiles outside the schedule's count have no list and are left out. `made`
          // keeps growing across phases, so it also orders producers from different phases.
          if (command.tile < by_tile_.size()) {
            by_tile_[command.tile].push_back({command.output.index, made++, &command});
          }
        }
      }
    }
    for (auto& producers : by_tile_) {
      // The first producer in schedule order leads its tensor's run.
      std::ranges::sort(producers, {},
                        [](const Producer& p) { return std::pair(p.tensor, p.made); });
      // `unique` keeps the first of each run. Producers (tensor 5, made 0), (3, 1) and (5, 2) sort
      // to (3, 1), (5, 0), (5, 2), and the last is dropped.
      const auto repeated = std::ranges::unique(producers, {}, &Producer::tensor);
      producers.erase(repeated.begin(), repeated.end());
    }
  }

  std::optional<std::string> name(std::uint16_t tile, TensorId tensor) const {
    // `tile` isn't checked here and must be below the schedule's tile count. The search returns
    // the first tensor not below the wanted one, hence the second test for equality.
    const auto& producers = by_tile_[tile];
    const auto found = std::ranges::lower_bound(producers, tensor.index, {}, &Producer::tensor);
    if (found == producers.end() || found->tensor != tensor.index) {
      return std::nullopt;
    }
    return allocation_command_name(*found->command);
  }

 private:
  struct Producer {
    std::size_t tensor;
    /// Position in schedule order.
    std::size_t made;
    const KernelCommand* command;
  };
  std::vector<std::vector<Producer>> by_tile_;
};

/// The commands of every compute phase ordered by tile, schedule order kept within a tile, so
/// that finding the consumer of a staged tensor looks at the tile's own commands only.
class ConsumerIndex {
 public:
  explicit ConsumerIndex(const Schedule& schedule) : by_phase_(schedule.phases.size()) {
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].value)) {
        auto& order = by_phase_[p];
        order.reserve(compute->commands.size());
        for (const auto& command : compute->commands) {
          order.push_back(&command);
        }
        // Commands of one phase lie in one list, so their addresses follow schedule order.
        std::ranges::sort(order, [](const KernelCommand* a, const KernelCommand* b) {
          return a->tile != b->tile ? a->tile < b->tile : std::less<>{}(a, b);
        });
      }
    }
  }

  const KernelCommand* find(std::size_t phase, std::uint16_t tile, TensorId tensor) const {
    // `phase` must be a valid phase index; name_allocation passes one only after compute_after has
    // found a compute phase there.
    const auto& order = by_phase_[phase];
    // Narrows the list to the tile's own run, which keeps schedule order, so the first match is
    // the earliest reader.
    const auto on_tile = std::ranges::equal_range(
        order, tile, {}, [](const KernelCommand* command) { return command->tile; });
    for (const KernelCommand* command : on_tile) {
      if (consumes(*command, tile, tensor)) {
        return command;
      }
    }
    return nullptr;
  }

 private:
  std::vector<std::vector<const KernelCommand*>> by_phase_;
};

bool region_before(const MemoryRegion& a, const MemoryRegion& b) {
  if (a.address != b.address) {
    return a.address < b.address;
  }
  if (a.live_from != b.live_from) {
    return a.live_from < b.live_from;
  }
  return a.live_until < b.live_until;
}

/// Orders regions by address, then live range, keeping the order of making among equal ones. The
/// keys are sorted on their own, side by side, so that the sort does not reach into the regions
/// (scattered with their names) at every comparison.
void order_regions(std::vector<MemoryRegion>& regions) {
  if (std::ranges::is_sorted(regions, region_before)) {
    return;
  }
  struct Key {
    std::uint32_t address;
    std::size_t live_from;
    std::size_t live_until;
    std::size_t index;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys(regions.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = Key{regions[i].address, regions[i].live_from, regions[i].live_until, i};
  }
  std::ranges::sort(keys);
  std::vector<MemoryRegion> ordered;
  ordered.reserve(regions.size());
  for (const Key& key : keys) {
    ordered.push_back(std::move(regions[key.index]));
  }
  regions = std::move(ordered);
}

}  // namespace

std::uint64_t fx_hash(const OutputNameKey& key) {
  orvel_support::FxHasher hasher;
  hasher.add(key.tile);
  hasher.add(key.tensor.index);
  return hasher.finish();
}

std::string allocation_command_name(const KernelCommand& command) {
  if (command.specialization.operation.starts_with("gemm_")) {
    // Both block coordinates are needed. With row 2 and column 3 the name is "GEMM accumulator
    // block (2, 3)"; if either is absent, the command's label is used as for other operations.
    const auto* row = metadata_value(command.metadata, "output_block_row");
    const auto* column = metadata_value(command.metadata, "output_block_column");
    if (row != nullptr && column != nullptr) {
      return str_cat("GEMM accumulator block (", *row, ", ", *column, ")");
    }
  }
  return str_cat("output of ", command_label(command));
}

// Names one allocation from lookups the caller prepared, by the same rules as the full profile.
// The texts agree when `output_names` holds allocation_command_name of the first producer for each
// tile and tensor.
std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const OutputNames& output_names) {
  const auto output_name = [&output_names](std::uint16_t tile,
                                           TensorId tensor) -> std::optional<std::string> {
    const auto found = output_names.find({tile, tensor});
    if (found == output_names.end()) {
      return std::nullopt;
    }
    return found->second;
  };
  return name_allocation(graph.schedule, allocation, binding_names, output_name,
                         [](const Phase::Compute& compute, std::size_t, std::uint16_t tile,
                            TensorId tensor) -> const KernelCommand* {
                           // Scans the phase's commands in schedule order, so it finds the same
                           // reader as ConsumerIndex without building an index, at a cost that
                           // grows with the phase.
                           const auto found = std::ranges::find_if(
                               compute.commands, [&](const KernelCommand& command) {
                                 return consumes(command, tile, tensor);
                               });
                           return found != compute.commands.end() ? &*found : nullptr;
                         });
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const auto& schedule = graph.schedule;
  const auto topology = orvel_exchange::Topology::kx4();
  auto intervals = binding_intervals(graph, topology.tile_count());
  if (!intervals) {
    return std::unexpected(intervals.error());
  }

  const std::size_t tile_count = schedule.tile_count;
  // Allocations and commands use logical tiles, binding slices physical ones; this table joins the
  // two.
  std::vector<std::uint16_t> physical_tiles(tile_count);
  for (std::size_t logical = 0; logical < tile_count; ++logical) {
    const auto physical = topology.physical(static_cast<std::uint16_t>(logical));
    if (!physical) {
      return fail(orvel_exchange::to_string(physical.error()));
    }
    physical_tiles[logical] = *physical;
  }

  const ProducerIndex producers(schedule);
  const ConsumerIndex consumers(schedule);
  // Grouped once, in schedule order, so the main loop needn't scan all allocations for each tile.
  // Those on tiles outside the schedule's count don't reach the profile.
  std::vector<std::vector<const Allocation*>> allocations(tile_count);
  for (const auto& allocation : schedule.allocations) {
    if (allocation.tile < tile_count) {
      allocations[allocation.tile].push_back(&allocation);
    }
  }
  struct Staged {
    std::size_t phase;
    std::uint32_t address;
    const orvel_compiler::Transfer* transfer;
  };
  std::vector<std::vector<Staged>> staged(tile_count);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[p].value)) {
      for (const auto& transfer : exchange->transfers) {
        if (transfer.staging_address && transfer.destination_tile < tile_count) {
          staged[transfer.destination_tile].push_back({p, *transfer.staging_address, &transfer});
        }
      }
    }
  }

  MemoryProfile profile;
  profile.memory_base = TILE_MEMORY_BASE;
  profile.memory_size = orvel_package::TILE_MEMORY_SIZE;
  profile.tiles.reserve(tile_count);
  // Refilled for each allocation; name_allocation copies the views into a string before the next
  // refill.
  std::vector<std::string_view> names;
  const auto output_name = [&producers](std::uint16_t tile, TensorId tensor) {
    return producers.name(tile, tensor);
  };
  const auto find_consumer = [&consumers](const Phase::Compute&, std::size_t phase,
                                          std::uint16_t tile, TensorId tensor) {
    return consumers.find(phase, tile, tensor);
  };
  for (std::size_t logical = 0; logical < tile_count; ++logical) {
    TileMemory tile;
    tile.logical_tile = static_cast<std::uint16_t>(logical);
    tile.physical_tile = physical_tiles[logical];
    // If logical tile 0 sits on physical tile 5, its allocations are compared with interval list
    // 5.
    const auto& tile_intervals = (*intervals)[tile.physical_tile];
    tile.regions.reserve(allocations[logical].size() + staged[logical].size());
    for (const Allocation* allocation : allocations[logical]) {
      overlapping_binding_names(tile_intervals, *allocation, names);
      tile.regions.push_back(
          {allocation->address, allocation->size, category(allocation->kind),
           name_allocation(schedule, *allocation, names, output_name, find_consumer),
           allocation->tensor.index, allocation->live_from, allocation->live_until});
    }
    for (const auto& [phase, address, transfer] : staged[logical]) {
      // The live range runs from the exchange phase to the number after it: a transfer in phase 4
      // gets 4 and 5.
      tile.regions.push_back({address, transfer->bytes, "exchange_staging",
                              str_cat("exchange staging tensor ", transfer->tensor.index),
                              transfer->tensor.index, phase, phase + 1});
    }
    // Allocations were added before staged transfers, so they stay ahead where address and live
    // range are equal.
    order_regions(tile.regions);
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace orvel_runtime
