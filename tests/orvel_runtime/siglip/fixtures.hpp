#pragma once

/// Fixtures shared by the SigLIP rewrite checks and tests.

#include <cstddef>
#include <initializer_list>
#include <string>

#include "orvel_compiler/schedule.hpp"

namespace orvel_runtime::siglip::testing {

/// A call on tile 0 with output `output` and inputs `inputs`, arguments [1, 16, 1], no metadata,
/// and the specialization `operation` over shape [1, 16] with 6 workers, no role and alignment 8.
inline orvel_compiler::KernelCommand command(const std::string& operation, std::size_t output,
                                             std::initializer_list<std::size_t> inputs) {
  orvel_compiler::KernelCommand result{
      .tile = 0,
      .output = orvel_compiler::TensorId{output},
      .inputs = {},
      .arguments = {1, 16, 1},
      .specialization =
          {.operation = operation, .shape = {1, 16}, .worker_count = 6, .role = "", .alignment = 8},
      .metadata = {},
  };
  for (const std::size_t input : inputs) {
    result.inputs.push_back(orvel_compiler::TensorId{input});
  }
  return result;
}

}  // namespace orvel_runtime::siglip::testing
