// A program outside the project that uses the installed library.
#include <cstdio>
#include <sstream>

#include "orvel_exchange/topology.hpp"
#include "orvel_io/json_writer.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/tile_memory.hpp"

// Every failed check prints its reason and returns 1, so exit status 0 means that all of them
// held.
int main() {
  const auto topology = orvel_exchange::Topology::kx4();
  const auto physical = topology.physical(46);
  // The lookup result is tested before it is dereferenced.
  if (topology.tile_count() != 1472 || !physical || *physical != 1409) {
    std::puts("unexpected topology");
    return 1;
  }
  const orvel_runtime::Result<int> failure = orvel_runtime::fail("example");
  if (failure || failure.error().message() != "example") {
    std::puts("unexpected error value");
    return 1;
  }
  std::ostringstream json;
  {
    // The inner scope destroys the writer before the string is read, because there is no explicit
    // flush here and the writer may still hold output.
    orvel_io::JsonWriter writer(json);
    writer.begin_object();
    writer.key("tiles");
    writer.uint(topology.tile_count());
    writer.end_object();
  }
  if (json.str() != "{\"tiles\":1472}") {
    std::puts("unexpected JSON");
    return 1;
  }
  std::printf("consumer: %zu tiles, memory base 0x%x\n", topology.tile_count(),
              static_cast<unsigned>(orvel_runtime::TILE_MEMORY_BASE));
  return 0;
}
