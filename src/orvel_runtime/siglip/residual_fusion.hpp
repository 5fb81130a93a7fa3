#pragma once

/// Folding a layer's terminal residual add into the next layer's first affine LayerNorm: the add
/// phases are removed at the end of one layer and their pairs are added back as an extra input of
/// the LayerNorm calls, saving one exchange and one compute phase per layer boundary.

#include <optional>
#include <utility>
#include <vector>

#include "orvel_compiler/ids.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_runtime::siglip {

/// The residual additions removed from the end of a layer, one per removed "add_f16" call in
/// call order.
struct DeferredResidualAdd {
  /// (destination, source): the tensor the call updated in place and the tensor it added.
  std::vector<std::pair<orvel_compiler::TensorId, orvel_compiler::TensorId>> sources;

  bool operator==(const DeferredResidualAdd&) const = default;
};

/// When the schedule ends with an empty exchange phase followed by a compute phase of in-place
/// "add_f16" calls, removes those two phases and returns their (destination, source) pairs.
/// Returns no deferral, leaving the schedule untouched, when the schedule does not end so; fails,
/// also untouched, when an add call does not have exactly two inputs with its output first.
[[nodiscard]] Result<std::optional<DeferredResidualAdd>> defer_terminal_residual_add(
    orvel_compiler::Schedule& schedule);

/// Turns the calls of the first affine LayerNorm phase at or after `phase_start` into fused
/// "add_layer_norm_affine_f16" calls that take the deferred source as their second input. The
/// phase, count and destination checks run before any edit; the per-call checks run call by call,
/// so on their failure the calls before the failing one stay rewritten and the rest are unchanged.
[[nodiscard]] Result<void> fuse_deferred_residual_into_layer_norm(
    orvel_compiler::Schedule& schedule, std::size_t phase_start, DeferredResidualAdd deferred);

}  // namespace orvel_runtime::siglip
