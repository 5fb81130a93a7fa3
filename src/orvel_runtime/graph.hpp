#pragma once

/// The executable graph: a schedule bundled with what must be preloaded and bound.

#include <cstdint>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_package/binding.hpp"

namespace orvel_runtime {

/// Words to preload into one tile's memory before the program runs.
struct InitialBuffer {
  /// Logical tile.
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  /// Stored consecutively from `address`.
  std::vector<std::uint32_t> words;

  bool operator==(const InitialBuffer&) const = default;
};

/// The input of placement, relocation and the memory profile.
struct ExecutableGraph {
  orvel_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<orvel_package::Binding> outputs;
  std::vector<orvel_package::Binding> host_weights;
  std::vector<orvel_package::Binding> host_inputs;
  std::vector<orvel_package::Binding> host_outputs;

  bool operator==(const ExecutableGraph&) const = default;
};

}  // namespace orvel_runtime
