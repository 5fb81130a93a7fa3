/*
 * Merges a residual add into the layer normalization that follows it, in two calls. The first
 * removes the add from the end of the schedule and hands back which source belongs to which
 * destination. The caller passes those pairs to the second call, which finds the first uniform
 * LayerNorm phase from a given index and gives its commands the source as an extra input. Between
 * the calls the add exists only in the returned pairs, so they must not be dropped.
 */
#include "orvel_runtime/siglip/residual_fusion.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <variant>

namespace orvel_runtime::siglip {

using orvel_compiler::KernelCommand;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_compiler::TensorId;

namespace {

constexpr std::string_view ADD_OPERATION = "add_f16";
constexpr std::string_view LAYER_NORM_OPERATION = "layer_norm_affine_f16";
// Differs from LAYER_NORM_OPERATION, and operations are compared for equality, so an already fused
// phase is not picked up by a later search.
constexpr std::string_view FUSED_OPERATION = "add_layer_norm_affine_f16";
constexpr std::string_view FUSED_ROLE = "add-and-normalize";
constexpr std::string_view LABEL_METADATA = "label";
constexpr std::string_view FUSED_LABEL = "fused residual add and LayerNorm";

bool has_operation(const KernelCommand& command, std::string_view operation) {
  return command.specialization.operation == operation;
}

/// The commands of a compute phase that is not empty and runs `operation` only.
std::vector<KernelCommand>* uniform_compute_commands(Phase& phase, std::string_view operation) {
  auto* compute = std::get_if<Phase::Compute>(&phase.value);
  // The emptiness test is needed because all_of is true for an empty list. The returned pointer
  // refers into the phase and lasts only as long as that phase stays in place.
  if (compute == nullptr || compute->commands.empty() ||
      !std::ranges::all_of(compute->commands, [&](const KernelCommand& command) {
        return has_operation(command, operation);
      })) {
    return nullptr;
  }
  return &compute->commands;
}

using TensorOnTile = std::pair<TensorId, std::uint16_t>;

}  // namespace

Result<std::optional<DeferredResidualAdd>> defer_terminal_residual_add(Schedule& schedule) {
  if (schedule.phases.empty()) {
    return std::nullopt;
  }
  const std::vector<KernelCommand>* commands =
      uniform_compute_commands(schedule.phases.back(), ADD_OPERATION);
  if (commands == nullptr) {
    return std::nullopt;
  }
  // With a single phase the "previous" phase is that compute phase itself, which never qualifies.
  const std::size_t count = schedule.phases.size();
  const Phase& previous = schedule.phases[count < 2 ? 0 : count - 2];
  const auto* exchange = std::get_if<Phase::Exchange>(&previous.value);
  // The exchange in front of the add is removed with it, so it may not carry transfers; otherwise
  // data movement would be lost.
  if (exchange == nullptr || !exchange->transfers.empty()) {
    return std::nullopt;
  }
  DeferredResidualAdd deferred;
  deferred.sources.reserve(commands->size());
  for (const KernelCommand& command : *commands) {
    // Only an in-place add of two inputs qualifies: the destination doubles as the first operand,
    // so the pair (destination, source) describes the whole command. The size is tested first to
    // keep inputs[0] valid.
    if (command.inputs.size() != 2 || command.output != command.inputs[0]) {
      return fail("terminal residual add has an incompatible command ABI");
    }
    deferred.sources.emplace_back(command.output, command.inputs[1]);
  }
  // Drops the exchange and the add together, for example phases 5 and 6 of 7. This invalidates
  // `commands`, so the pairs had to be copied out first, and a failure above leaves the schedule
  // untouched.
  schedule.phases.resize(count - 2);
  return deferred;
}

Result<void> fuse_deferred_residual_into_layer_norm(Schedule& schedule, std::size_t phase_start,
                                                    DeferredResidualAdd deferred) {
  std::size_t phase_index = phase_start;
  std::vector<KernelCommand>* commands = nullptr;
  for (; phase_index < schedule.phases.size(); ++phase_index) {
    // Phases that mix LayerNorm with other operations are passed over, and the index of the match
    // is kept for the lifetime test below.
    commands = uniform_compute_commands(schedule.phases[phase_index], LAYER_NORM_OPERATION);
    if (commands != nullptr) {
      break;
    }
  }
  if (commands == nullptr) {
    return fail("deferred residual add has no following affine LayerNorm");
  }
  if (commands->size() != deferred.sources.size()) {
    return fail("deferred residual add and LayerNorm shard counts differ");
  }
  // A map keeps one entry per destination. As the counts are already equal, a smaller map means a
  // repeated destination: 4 pairs with one repeat give 3 entries.
  const std::map<TensorId, TensorId> source_of(deferred.sources.begin(), deferred.sources.end());
  if (source_of.size() < commands->size()) {
    return fail("deferred residual add has duplicate destination shards");
  }

  // Gathers the source and tile pairs the commands will ask for, so that one pass over the
  // allocations settles them all instead of a scan per command.
  std::set<TensorOnTile> required;
  for (const KernelCommand& command : *commands) {
    if (command.inputs.empty()) {
      continue;  // Rejected below, when its turn comes.
    }
    if (const auto found = source_of.find(command.inputs[0]); found != source_of.end()) {
      required.emplace(found->second, command.tile);
    }
  }
  std::set<TensorOnTile> live;
  for (const auto& allocation : schedule.allocations) {
    const TensorOnTile key{allocation.tensor, allocation.tile};
    // Lifetimes are half-open: a source whose live_until equals phase_index is already gone when
    // the LayerNorm runs.
    if (allocation.live_from <= phase_index && phase_index < allocation.live_until &&
        required.contains(key)) {
      live.insert(key);
    }
  }

  // Commands are checked and rewritten one by one, so a failure on a later command returns with
  // the earlier ones already fused.
  for (KernelCommand& command : *commands) {
    if (command.inputs.empty()) {
      return fail("deferred residual add LayerNorm call has no input");
    }
    const auto found = source_of.find(command.inputs[0]);
    if (found == source_of.end()) {
      return fail("deferred residual add has no source for a LayerNorm shard");
    }
    const TensorId source = found->second;
    // The fused command reads the source on its own tile and no exchange is added to bring it
    // there, so the source must already be live on that tile.
    if (!live.contains(TensorOnTile{source, command.tile})) {
      return fail("deferred residual source is not colocated with LayerNorm");
    }
    // The source goes directly after the destination and the remaining inputs shift back: [d, p,
    // q] becomes [d, s, p, q]. The insertion point is valid because empty inputs were rejected
    // above.
    command.inputs.insert(command.inputs.begin() + 1, source);
    command.specialization.operation = FUSED_OPERATION;
    command.specialization.role = FUSED_ROLE;
    command.metadata.insert_or_assign(std::string(LABEL_METADATA), std::string(FUSED_LABEL));
  }
  return {};
}

}  // namespace orvel_runtime::siglip
