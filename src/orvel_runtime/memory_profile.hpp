#pragma once

/// The allocator memory profile: every region the compiler's allocator hands out on every tile,
/// for how long, and a name a person can read for what it holds.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvel_compiler/ids.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_package/memory_profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_support/braced_list.hpp"
#include "orvel_support/fx_hash.hpp"

namespace orvel_runtime {

/// A tensor produced on a logical tile.
struct OutputNameKey {
  std::uint16_t tile = 0;
  orvel_compiler::TensorId tensor;

  bool operator==(const OutputNameKey&) const = default;
};

std::uint64_t fx_hash(const OutputNameKey& key);

/// (logical tile, output tensor) to the name of the first command producing it; probed only.
using OutputNames = std::unordered_map<OutputNameKey, std::string, orvel_support::FxHash>;

/// One `TileMemory` per logical tile of the schedule, regions ordered by address, then live
/// range, allocations before staging buffers at equal keys. Fails when a binding slice names a
/// physical tile outside the board, or the schedule has more tiles than the board.
[[nodiscard]] Result<orvel_package::memory_profile::MemoryProfile> allocator_memory_profile(
    const ExecutableGraph& graph);

/// The region name of `allocation`: the overlapping binding names (sorted, distinct) joined by
/// ", ", else the name of the command producing the tensor on the tile, else the consumer of a
/// staged tensor, else a description of the tensor.
std::string allocation_profile_name(const ExecutableGraph& graph,
                                    const orvel_compiler::Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const OutputNames& output_names);

/// `allocation_profile_name` with a braced list of binding names, e.g. `{"left", "right"}`.
inline std::string allocation_profile_name(const ExecutableGraph& graph,
                                           const orvel_compiler::Allocation& allocation,
                                           std::initializer_list<std::string_view> binding_names,
                                           const OutputNames& output_names) {
  return allocation_profile_name(graph, allocation, orvel_support::as_span(binding_names),
                                 output_names);
}

/// The name under which a command's output is shown: "GEMM accumulator block (row, column)" for
/// a blocked GEMM, else "output of " and its label or kernel operation.
std::string allocation_command_name(const orvel_compiler::KernelCommand& command);

}  // namespace orvel_runtime
