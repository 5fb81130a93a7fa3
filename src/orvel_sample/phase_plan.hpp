#pragma once

// The phase plan of a generated board: which phase holds each operation and the exchange before
// it, how many epochs each exchange takes, and the tensor numbering every tile shares. Internal
// to the generator.

#include <cstddef>
#include <limits>
#include <vector>

#include "orvel_sample/model.hpp"

namespace orvel_sample::detail {

/// No index: an operation without an exchange, a tile idle in an operation.
inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

/// The phase list and the tensor numbering shared by every tile.
struct Plan {
  std::size_t phases = 0;
  /// Compute phases: one operation each.
  std::size_t ops = 0;
  std::size_t layers = 0;
  /// The compute phase of each operation, and the exchange phase before it or NONE.
  std::vector<std::size_t> op_phase;
  std::vector<std::size_t> op_exchange;
  /// Lowered exchange steps of each phase: 0 for a compute phase.
  std::vector<std::size_t> epochs;
  /// Where the embedding and each layer begin.
  std::vector<std::size_t> region_starts;

  static constexpr std::size_t EMBEDDING_WEIGHT = 0;
  static constexpr std::size_t INPUT = 1;
  std::size_t weight(std::size_t layer, std::size_t slot) const {
    return 2 + LAYER_WEIGHTS * layer + slot;
  }
  std::size_t weights_end() const { return weight(layers, 0); }
  std::size_t output(std::size_t op, std::size_t block) const {
    return weights_end() + 3 * op + block;
  }
  /// The tensors the exchange before `op` brings.
  std::size_t exchanged(std::size_t op, std::size_t which) const {
    return output(ops, 0) + 2 * op + which;
  }
  std::size_t alias(std::size_t op, std::size_t block, std::size_t which) const {
    return exchanged(ops, 0) + 9 * op + 3 * block + which;
  }
  std::size_t scratch(std::size_t index) const { return alias(ops, 0, 0) + index; }
};

/// Operations in order, each after the exchange that brings its operands when it needs one,
/// until `phases` phases are listed. Every fifth exchange moves enough to take two epochs.
Plan make_plan(std::size_t phases);

}  // namespace orvel_sample::detail
