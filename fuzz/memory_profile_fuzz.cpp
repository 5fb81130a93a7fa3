// The allocator memory profile of a random executable graph against a brute-force model: every
// region of every tile, its order and its name are recomputed by scanning every slice, command
// and transfer, and failures may only carry the defined messages.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_package/tile_memory.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/memory_profile.hpp"

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::KernelCommand;
using orvel_compiler::metadata_value;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_package::Binding;
using orvel_package::memory_profile::MemoryRegion;
using orvel_runtime::ExecutableGraph;

namespace {

using orvel_fuzz::take_choice;

constexpr std::uint32_t ADDRESS_MAX = UINT32_MAX;
// "gemm_" is the bare prefix that `command_name` looks for, "gelu" only resembles it, and the
// empty operation gives the name "output of " with nothing after it.
constexpr std::array<std::string_view, 5> OPERATIONS = {"gemm_f16_accumulate", "add_u32", "gemm_",
                                                        "gelu", ""};
// "output_block_rows" extends a name the model reads, so a lookup that matched by prefix would
// show up as a wrong region name.
constexpr std::array<std::string_view, 6> METADATA_NAMES = {
    "label", "output_block_row", "output_block_column", "layer", "output_block_rows", "z"};
constexpr std::array<std::string_view, 4> METADATA_VALUES = {"2", "5", "", "GEMM block"};
// "left, right" looks like two joined names but is a single one. Duplicates must be dropped before
// joining: "left", "left, right" and "right" together give "left, left, right, right".
constexpr std::array<std::string_view, 5> BINDING_NAMES = {"left", "right", "", "left, right",
                                                           "weights"};

/// A few small tile numbers, now and then the kx4 board's edges or any u16.
std::uint16_t take_tile_count(orvel_fuzz::FuzzInput& input) {
  switch (input.take_in_range<int>(0, 15)) {
    case 13:
      return orvel_exchange::KX4_TILE_COUNT;
    case 14:
      return orvel_exchange::KX4_TILE_COUNT + 1;
    case 15:
      return input.take<std::uint16_t>();
    default:
      return input.take_in_range<std::uint16_t>(0, 4);
  }
}

/// A logical tile near the schedule's: mostly inside it, sometimes at or just past its end.
std::uint16_t take_logical_tile(orvel_fuzz::FuzzInput& input, std::uint16_t tile_count) {
  // The sum is taken in 32 bits and capped, because a tile count of 65535 plus one would otherwise
  // wrap to tile 0.
  if (input.take_in_range<std::uint8_t>(0, 7) == 7) {
    return static_cast<std::uint16_t>(
        std::min<std::uint32_t>(tile_count + input.take_in_range<std::uint32_t>(0, 1), UINT16_MAX));
  }
  // With no tiles the result is tile 0, which is then already past the end; the test avoids
  // subtracting one from zero.
  return input.take_in_range<std::uint16_t>(0, tile_count == 0 ? 0 : tile_count - 1U);
}

/// Addresses in a small window so that regions meet, now and then near the top of the space.
std::uint32_t take_address(orvel_fuzz::FuzzInput& input) {
  if (input.take_in_range<std::uint8_t>(0, 15) == 15) {
    return ADDRESS_MAX - input.take_in_range<std::uint32_t>(0, 0x40);
  }
  // Starts run from 0x60000 to 0x60100 in steps of 0x10 and the usual sizes from 0 to 0x80, so
  // overlapping, touching and equal regions are all common.
  return 0x60000U + 0x10U * input.take_in_range<std::uint32_t>(0, 16);
}

std::uint32_t take_size(orvel_fuzz::FuzzInput& input) {
  if (input.take_in_range<std::uint8_t>(0, 15) == 15) {
    return input.take<std::uint32_t>();
  }
  return 0x10U * input.take_in_range<std::uint32_t>(0, 8);
}

// Phases 0 to 6 go past the end of a schedule, which has at most five. The two ends of a lifetime
// are drawn separately, so one may end before it starts.
std::size_t take_phase(orvel_fuzz::FuzzInput& input) {
  if (input.take_in_range<std::uint8_t>(0, 15) == 15) {
    return input.take_bool() ? orvel_compiler::LIVE_FOREVER : input.take<std::size_t>();
  }
  return input.take_in_range<std::size_t>(0, 6);
}

orvel_compiler::Metadata take_metadata(orvel_fuzz::FuzzInput& input) {
  orvel_compiler::Metadata metadata;
  const auto count = input.take_in_range<std::size_t>(0, 3);
  for (std::size_t i = 0; i < count; ++i) {
    metadata[take_choice(input, METADATA_NAMES)] = take_choice(input, METADATA_VALUES);
  }
  return metadata;
}

void take_phases(orvel_fuzz::FuzzInput& input, Schedule& schedule) {
  const auto count = input.take_in_range<std::size_t>(0, 5);
  for (std::size_t p = 0; p < count; ++p) {
    if (input.take_bool()) {
      Phase::Exchange exchange;
      const auto transfers = input.take_in_range<std::size_t>(0, 3);
      for (std::size_t t = 0; t < transfers; ++t) {
        orvel_compiler::Transfer transfer;
        transfer.source_tile = take_logical_tile(input, schedule.tile_count);
        transfer.destination_tile = take_logical_tile(input, schedule.tile_count);
        // Transfers, commands and allocations draw tensors from the same six indices, so that an
        // allocation often has a producer or a consumer on its tile.
        transfer.tensor.index = input.take_in_range<std::size_t>(0, 5);
        transfer.bytes = take_size(input);
        // A transfer without a staging address adds no region to the profile.
        if (input.take_bool()) {
          transfer.staging_address = take_address(input);
        }
        exchange.transfers.push_back(transfer);
      }
      schedule.phases.push_back(Phase{std::move(exchange)});
      continue;
    }
    Phase::Compute compute;
    compute.op.index = p;
    const auto commands = input.take_in_range<std::size_t>(0, 4);
    for (std::size_t c = 0; c < commands; ++c) {
      KernelCommand command;
      command.tile = take_logical_tile(input, schedule.tile_count);
      command.output.index = input.take_in_range<std::size_t>(0, 5);
      command.inputs.resize(input.take_in_range<std::size_t>(0, 3));
      for (auto& tensor : command.inputs) {
        tensor.index = input.take_in_range<std::size_t>(0, 5);
      }
      command.specialization.operation = take_choice(input, OPERATIONS);
      command.metadata = take_metadata(input);
      compute.commands.push_back(std::move(command));
    }
    schedule.phases.push_back(Phase{std::move(compute)});
  }
}

void take_allocations(orvel_fuzz::FuzzInput& input, Schedule& schedule) {
  const auto count = input.take_in_range<std::size_t>(0, 10);
  for (std::size_t i = 0; i < count; ++i) {
    Allocation a;
    a.tensor.index = input.take_in_range<std::size_t>(0, 5);
    a.tile = take_logical_tile(input, schedule.tile_count);
    a.address = take_address(input);
    a.size = take_size(input);
    a.live_from = take_phase(input);
    a.live_until = take_phase(input);
    switch (input.take_in_range<int>(0, 2)) {
      case 0:
        a.kind = AllocationKind{AllocationKind::Home{}};
        break;
      case 1:
        // The source is drawn without regard to the other allocations, so it may be the tensor
        // itself or one that has no home.
        a.kind =
            AllocationKind{AllocationKind::HomeAlias{{input.take_in_range<std::size_t>(0, 5)}}};
        break;
      default:
        a.kind = AllocationKind{AllocationKind::ExchangeStaging{take_phase(input)}};
    }
    schedule.allocations.push_back(a);
  }
}

/// Slices on the physical tiles of the schedule's first logical tiles, now and then on any
/// physical tile of the board, or outside it.
std::vector<Binding> take_bindings(orvel_fuzz::FuzzInput& input, std::uint16_t tile_count) {
  std::vector<Binding> bindings(input.take_in_range<std::size_t>(0, 2));
  for (auto& binding : bindings) {
    binding.name = take_choice(input, BINDING_NAMES);
    binding.dtype = "f32";
    binding.slices.resize(input.take_in_range<std::size_t>(0, 3));
    for (auto& slice : binding.slices) {
      // Most slices land on the physical counterparts of the first few logical tiles, where
      // allocations are likely to be. Case 15 gives the first tile past the board or any 32-bit
      // number, which leads to the binding error.
      switch (input.take_in_range<int>(0, 15)) {
        case 14:
          slice.tile = input.take_in_range<std::uint32_t>(0, 1471);
          break;
        case 15:
          slice.tile =
              input.take_bool() ? input.take<std::uint32_t>() : orvel_exchange::KX4_TILE_COUNT;
          break;
        default:
          slice.tile = orvel_exchange::kx4_logical_to_physical(
              take_logical_tile(input, std::min<std::uint16_t>(tile_count, 4)));
      }
      slice.tile_address = take_address(input);
      slice.file_offset = input.take<std::uint64_t>();
      // Slice sizes are 64 bits wide, unlike allocation sizes, so a few are larger than the whole
      // address space.
      slice.size = input.take_in_range<std::uint8_t>(0, 15) == 15 ? input.take<std::uint64_t>()
                                                                  : take_size(input);
    }
  }
  return bindings;
}

// ---- the model -------------------------------------------------------------------------------

std::uint32_t clamped_end(std::uint32_t start, std::uint64_t size) {
  // The size is capped before the addition because a 64-bit one could wrap the sum: 0x60000 plus
  // 2^64 - 1 would give 0x5FFFF, an end below the start. The second cap turns 0xFFFFFFF0 plus 0x20
  // into 0xFFFFFFFF.
  const std::uint64_t end = std::uint64_t{start} + std::min<std::uint64_t>(size, ADDRESS_MAX);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, ADDRESS_MAX));
}

/// The distinct names, sorted, of every slice on `physical` overlapping the allocation.
std::vector<std::string_view> overlapping_names(const ExecutableGraph& graph,
                                                std::uint32_t physical, const Allocation& a) {
  const std::uint32_t start = a.address;
  const std::uint32_t end = clamped_end(a.address, a.size);
  std::vector<std::string_view> names;
  for (const auto* bindings :
       {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        // Ranges that only touch do not overlap, but an empty slice strictly inside the allocation
        // does: one at 0x60010 names an allocation from 0x60000 to 0x60020, while one at 0x60000
        // does not.
        if (slice.tile == physical && slice.tile_address < end &&
            clamped_end(slice.tile_address, slice.size) > start) {
          names.push_back(binding.name);
        }
      }
    }
  }
  // The views point at the names held in the graph, so the result must not outlive it. Sorting
  // first brings equal names together, which `unique` needs in order to drop them.
  std::ranges::sort(names);
  names.erase(std::ranges::unique(names).begin(), names.end());
  return names;
}

// A label that is present but empty still wins over the operation.
std::string label_of(const KernelCommand& command) {
  const auto* label = metadata_value(command.metadata, "label");
  return label != nullptr ? *label : command.specialization.operation;
}

std::string command_name(const KernelCommand& command) {
  const auto* row = metadata_value(command.metadata, "output_block_row");
  const auto* column = metadata_value(command.metadata, "output_block_column");
  // The block name needs the prefix and both coordinates, and then ignores any label: row "2" and
  // column "5" give "GEMM accumulator block (2, 5)". If one coordinate is absent, the command is
  // named like any other.
  if (command.specialization.operation.starts_with("gemm_") && row != nullptr &&
      column != nullptr) {
    return "GEMM accumulator block (" + *row + ", " + *column + ")";
  }
  return "output of " + label_of(command);
}

// Scans in phase order, then command order, and ignores when the allocation is live. The pointer
// refers into the schedule and is null when no command on the tile writes the tensor.
const KernelCommand* first_producer(const Schedule& schedule, std::uint16_t tile,
                                    orvel_compiler::TensorId tensor) {
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
      for (const auto& command : compute->commands) {
        if (command.tile == tile && command.output == tensor) {
          return &command;
        }
      }
    }
  }
  return nullptr;
}

std::string model_name(const Schedule& schedule, const Allocation& a,
                       std::span<const std::string_view> names) {
  // The list is tested, not the text: one overlapping binding with an empty name gives the region
  // an empty name, with no fall back to the producer.
  if (!names.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
      joined += i == 0 ? "" : ", ";
      joined += names[i];
    }
    return joined;
  }
  // The producer is tried before the allocation's kind, so a staging or alias allocation of a
  // tensor computed on the same tile is named as that command's output.
  if (const auto* producer = first_producer(schedule, a.tile, a.tensor)) {
    return command_name(*producer);
  }
  const std::string tensor = std::to_string(a.tensor.index);
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value)) {
    const std::size_t p = staging->phase;
    // Both tests are needed, since the phase may be any value: for the largest `size_t`, `p + 1`
    // wraps to 0 and would pass the second test alone.
    if (p < schedule.phases.size() && p + 1 < schedule.phases.size()) {
      // Only the phase right after the exchange is searched, and its first command on the tile
      // that reads the tensor gives the name. A later reader leaves the name as "staging for
      // phase".
      if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p + 1].value)) {
        for (const auto& command : compute->commands) {
          if (command.tile == a.tile &&
              std::ranges::find(command.inputs, a.tensor) != command.inputs.end()) {
            return "input to " + label_of(command);
          }
        }
      }
    }
    return "tensor " + tensor + " staging for phase " + std::to_string(p);
  }
  if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind.value)) {
    return "tensor " + tensor + " alias of " + std::to_string(alias->source.index);
  }
  return "tensor " + tensor + " home";
}

const char* category_of(const AllocationKind& kind) {
  // The cases are positions in the variant, so they depend on the order in which its alternatives
  // are declared.
  switch (kind.value.index()) {
    case 0:
      return "home";
    case 1:
      return "home_alias";
    default:
      return "exchange_staging";
  }
}

std::vector<MemoryRegion> model_regions(const ExecutableGraph& graph, std::uint16_t logical,
                                        std::uint32_t physical) {
  const Schedule& schedule = graph.schedule;
  std::vector<MemoryRegion> regions;
  for (const auto& a : schedule.allocations) {
    if (a.tile == logical) {
      const auto names = overlapping_names(graph, physical, a);
      regions.push_back({a.address, a.size, category_of(a.kind), model_name(schedule, a, names),
                         a.tensor.index, a.live_from, a.live_until});
    }
  }
  // Transfer staging is added on the destination tile, on top of any staging allocation for the
  // same tensor. It lives from its phase to the next and is not matched against bindings.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[p].value)) {
      for (const auto& t : exchange->transfers) {
        if (t.destination_tile == logical && t.staging_address) {
          regions.push_back({*t.staging_address, t.bytes, "exchange_staging",
                             "exchange staging tensor " + std::to_string(t.tensor.index),
                             t.tensor.index, p, p + 1});
        }
      }
    }
  }
  // Size is no part of the key. Regions equal in address and lifetime keep the order they were
  // added in, allocations before transfers, so a sort that is not stable could break the
  // comparison with the profile.
  std::ranges::stable_sort(regions, [](const MemoryRegion& x, const MemoryRegion& y) {
    return std::tie(x.address, x.live_from, x.live_until) <
           std::tie(y.address, y.live_from, y.live_until);
  });
  return regions;
}

std::optional<std::string> model_error(const ExecutableGraph& graph) {
  // Slices are checked before the tile count, so a graph with both faults must report the binding.
  for (const auto* bindings :
       {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        if (slice.tile >= orvel_exchange::KX4_TILE_COUNT) {
          return "host binding references a physical tile outside the topology";
        }
      }
    }
  }
  if (graph.schedule.tile_count > orvel_exchange::KX4_TILE_COUNT) {
    // The message names the first index past the board, whatever the count: 1473 tiles and 65535
    // tiles give the same text.
    return "logical tile 1472 is out of range";
  }
  return std::nullopt;
}

/// `allocation_profile_name` with the model's binding names and first-producer map.
void check_profile_names(const ExecutableGraph& graph) {
  const Schedule& schedule = graph.schedule;
  orvel_runtime::OutputNames output_names;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
      for (const auto& command : compute->commands) {
        // `try_emplace` keeps the first command for a tile and tensor, which agrees with
        // `first_producer`; overwriting would give the last one.
        output_names.try_emplace({command.tile, command.output}, command_name(command));
      }
    }
  }
  // This also covers allocations on a tile past the schedule's count, which have no tile in the
  // profile and so escape the region comparison.
  for (const auto& a : schedule.allocations) {
    const auto names = overlapping_names(graph, orvel_exchange::kx4_logical_to_physical(a.tile), a);
    ORVEL_FUZZ_CHECK(orvel_runtime::allocation_profile_name(graph, a, names, output_names) ==
                     model_name(schedule, a, names));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  ExecutableGraph graph;
  // The tile count is drawn first because the logical tiles drawn for phases, allocations and
  // bindings depend on it.
  graph.schedule.tile_count = take_tile_count(input);
  take_phases(input, graph.schedule);
  take_allocations(input, graph.schedule);
  graph.outputs = take_bindings(input, graph.schedule.tile_count);
  graph.host_weights = take_bindings(input, graph.schedule.tile_count);
  graph.host_inputs = take_bindings(input, graph.schedule.tile_count);
  graph.host_outputs = take_bindings(input, graph.schedule.tile_count);

  const auto profile = orvel_runtime::allocator_memory_profile(graph);
  const auto expected_error = model_error(graph);
  if (!profile) {
    // A failure must be one the model predicts, with exactly its text; the check after this branch
    // covers the opposite case, a profile returned where an error was due.
    ORVEL_FUZZ_CHECK(expected_error && profile.error().message() == *expected_error);
    return 0;
  }
  ORVEL_FUZZ_CHECK(!expected_error);
  // The model has no error for regions outside this memory. Addresses drawn near 2^32 lie far past
  // 0x4C000 + 0x9C000 = 0xE8000 and must still be listed.
  ORVEL_FUZZ_CHECK(profile->memory_base == 0x4C000U);
  ORVEL_FUZZ_CHECK(profile->memory_size == orvel_package::TILE_MEMORY_SIZE);
  // Comparing with the literal as well catches a change to the constant itself, which the check
  // before it would simply follow.
  ORVEL_FUZZ_CHECK(profile->memory_size == 0x9C000U);
  ORVEL_FUZZ_CHECK(profile->tiles.size() == graph.schedule.tile_count);
  for (std::size_t logical = 0; logical < profile->tiles.size(); ++logical) {
    const auto& tile = profile->tiles[logical];
    const auto tile_number = static_cast<std::uint16_t>(logical);
    const auto physical = orvel_exchange::kx4_logical_to_physical(tile_number);
    ORVEL_FUZZ_CHECK(tile.logical_tile == logical);
    ORVEL_FUZZ_CHECK(tile.physical_tile == physical);
    // The lists are compared in order, field by field, so a wrong order among regions at the same
    // address fails just as a wrong name does.
    ORVEL_FUZZ_CHECK(tile.regions == model_regions(graph, tile_number, physical));
  }
  check_profile_names(graph);
  return 0;
}
