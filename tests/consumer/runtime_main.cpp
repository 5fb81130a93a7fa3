// A program outside the project that links orvel::runtime alone, built where simdjson is not.
#include <cstdio>
#include <sstream>
#include <string>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/relocation.hpp"

int main() {
  namespace runtime = orvel_runtime;
  // A one-tile topology, one transient allocation in its reserved range, braced lists.
  const orvel_exchange::Topology topology{{7}};
  runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {orvel_compiler::Allocation{
      orvel_compiler::TensorId{1}, 0, 0x60000, 0x40, 0, 1,
      orvel_compiler::AllocationKind{orvel_compiler::AllocationKind::Home{}}}};
  const runtime::ExecutableReservation reservation{orvel_support::AddressRange{0x60000, 0x64000},
                                                   {}};
  const auto moved =
      runtime::relocate_transient_allocations_for_executables(graph, topology, {reservation});
  if (!moved || *moved != 1 || graph.schedule.allocations[0].address != 0x88000) {
    std::puts("unexpected relocation");
    return 1;
  }
  // An error prints its message, and says which way relocation failed.
  graph.host_inputs = {orvel_package::Binding{"x", "u32", {1}, {{8, 0x60000, 0, 4}}}};
  const auto failed =
      runtime::relocate_transient_allocations_for_executables(graph, topology, {reservation});
  std::ostringstream message;
  if (failed) {
    std::puts("unexpected success");
    return 1;
  }
  message << failed.error();
  if (failed.error().kind() != runtime::ErrorKind::UnknownPhysicalTile ||
      message.str() != "host binding references a physical tile outside the topology") {
    std::puts("unexpected error");
    return 1;
  }
  const int scale = runtime::blocked_data::f143_scale({0.5f, 1.0f, 2.0f});
  std::printf("runtime consumer: %zu allocation moved, scale %d\n", *moved, scale);
  return scale == -6 ? 0 : 1;
}
