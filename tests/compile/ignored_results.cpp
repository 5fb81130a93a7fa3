// Compiled by the compile check, never linked: every call marked below ignores a result that
// carries a failure, and each must draw its own warning.

#include <cstdint>
#include <span>

#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_io/json_file.hpp"
#include "orvel_runtime/blocked_data/f143_array.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/relocation.hpp"

void ignore_results(orvel_runtime::ExecutableGraph& graph, const orvel_exchange::Topology& topology,
                    std::span<const std::uint8_t> codes, std::span<float> values) {
  namespace blocked_data = orvel_runtime::blocked_data;
  blocked_data::f143_decode_block(codes, 0, values);                                   // warns
  orvel_runtime::relocate_transient_allocations_for_executables(graph, topology, {});  // warns
  graph.schedule.validate_allocations();                                               // warns
  topology.physical(0);                                                                // warns
  orvel_runtime::fail("ignored");                                                      // warns
}

// A result that is used draws nothing.
bool use_result(std::span<const std::uint8_t> codes, std::span<float> values) {
  return orvel_runtime::blocked_data::f143_decode_block(codes, 0, values).has_value();
}
