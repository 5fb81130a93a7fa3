/*
 * Checks how a graph's allocations are turned into named memory regions per tile. Small builders
 * assemble a schedule and host bindings, and most cases then compare only the region names in
 * profile order. The name comes from overlapping bindings if there are any, otherwise from the
 * command that produces the tensor or consumes its staging buffer, and failing that from the
 * allocation kind. The remaining cases pin the sort order, the regions added by staged transfers
 * and the handling of tiles beyond the board or the schedule.
 */
#include "orvel_runtime/memory_profile.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/host_bindings.hpp"
#include "profile_fixtures.hpp"
#include "tests/support/printers.hpp"

namespace {

using namespace profile_fixtures;
using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::LIVE_FOREVER;
using orvel_package::Binding;
using orvel_package::memory_profile::MemoryRegion;
using orvel_runtime::ExecutableGraph;
using Regions = std::vector<MemoryRegion>;

// Unless a test narrows it, the allocation lives from phase 0 to the end of the schedule, so only
// address and name matter.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = LIVE_FOREVER) {
  return {{tensor}, tile, address, size, live_from, live_until, {AllocationKind::Home{}}};
}

// Lives for exactly one phase, as the end of the interval is exclusive. All staging buffers share
// one address, so within a tile their order depends on the phase.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase) {
  return {{tensor}, tile, 0x60000, 64, phase, phase + 1, {AllocationKind::ExchangeStaging{phase}}};
}

// Allocations name logical tiles but binding slices name physical ones, so tests must translate
// the tile or a slice would miss its allocation.
std::uint32_t physical(std::uint16_t logical) {
  return orvel_exchange::kx4_logical_to_physical(logical);
}

// In a slice, the second member is the address and the fourth the length in bytes; the overlap
// tests depend on these two.
Binding binding(std::string name, std::vector<orvel_package::RegionSlice> slices) {
  return {std::move(name), "f32", {1}, std::move(slices)};
}

// Leaves all bindings empty; a test that needs them fills them in afterwards.
ExecutableGraph graph_of(orvel_compiler::Schedule schedule) {
  ExecutableGraph graph;
  graph.schedule = std::move(schedule);
  return graph;
}

/// The names of logical tile `tile`'s regions, in profile order.
std::vector<std::string> region_names(const ExecutableGraph& graph, std::uint16_t tile) {
  // A failed profile stops the test here, before the result is dereferenced.
  const auto profile = orvel_runtime::allocator_memory_profile(graph);
  REQUIRE(profile.has_value());
  std::vector<std::string> names;
  for (const auto& region : profile->tiles.at(tile).regions) {
    names.push_back(region.name);
  }
  return names;
}

}  // namespace

TEST_CASE("allocations without bindings or producers are described by kind") {
  auto graph = graph_of(schedule({exchange_phase(), exchange_phase(), exchange_phase(),
                                  exchange_phase(), compute_phase(1, {command(0, "add", 9)})}));
  // Tensor 4 is staged in phase 3, right before the compute phase, but the add there is not given
  // it as an input, so the name falls back to the kind. The two staging buffers share an address,
  // and the earlier phase comes first.
  graph.schedule.allocations = {
      {{5}, 0, 0x1000, 16, 0, 2, {AllocationKind::HomeAlias{{2}}}},
      staging(4, 0, 3),
      home(6, 0, 0x2000, 16),
      // The last phase has no successor.
      staging(7, 0, 4),
  };
  CHECK(region_names(graph, 0) == std::vector<std::string>{"tensor 5 alias of 2", "tensor 6 home",
                                                           "tensor 4 staging for phase 3",
                                                           "tensor 7 staging for phase 4"});
}

TEST_CASE("overlapping bindings name an allocation, sorted and listed once") {
  auto graph = graph_of(schedule({}, 4));
  // On tile 1 these cover 0x1000-0x2000, 0x3000-0x4000 and 0x5000-0x5100, with exclusive ends,
  // leaving room between them for slices that touch without overlapping.
  graph.schedule.allocations = {home(1, 1, 0x1000, 0x1000), home(2, 1, 0x3000, 0x1000),
                                home(3, 1, 0x5000, 0x100), home(4, 2, 0x1000, 0x1000)};
  graph.host_weights = {binding("right", {{physical(1), 0x1800, 0, 0x10}})};
  // Both slices fall inside tensor 1, the second ending exactly at its end, yet "left" must appear
  // once. It also sorts before "right", although the weights were added first.
  graph.host_inputs = {
      binding("left", {{physical(1), 0x1000, 0, 0x10}, {physical(1), 0x1F00, 0, 0x100}})};
  // Touching ranges on both sides of tensor 2, and a long slice reaching over tensor 3 from
  // before several short ones.
  graph.host_outputs = {binding("below", {{physical(1), 0x2000, 0, 0x1000}}),
                        binding("long", {{physical(1), 0x4800, 0, 0x1000}})};
  // The short slices start closer to tensor 3 than "long" does but end before it, so looking only
  // at the nearest preceding slice would miss the one that overlaps.
  graph.outputs = {
      binding("above", {{physical(1), 0x4000, 0, 0x10}}),
      binding("short", {{physical(1), 0x4900, 0, 0x10}, {physical(1), 0x4A00, 0, 0x10}})};
  CHECK(region_names(graph, 1) == std::vector<std::string>{"left, right", "tensor 2 home", "long"});
  // Slices on another physical tile do not reach tile 2's allocation.
  CHECK(region_names(graph, 2) == std::vector<std::string>{"tensor 4 home"});
}

TEST_CASE("binding slices reaching past 32 bits are clamped to the address space") {
  auto graph = graph_of(schedule({}, 1));
  graph.schedule.allocations = {home(1, 0, 0xFFFFFF00U, 0x80), home(2, 0, 0xFFFFFFF0U, 0x100)};
  // The length is 2^32, so an end computed in 32 bits would wrap back to the start and the slice
  // would look empty. Clamped, it reaches tensor 2 at 0xFFFFFFF0 but not tensor 1, which ends at
  // 0xFFFFFF80.
  graph.host_inputs = {binding("huge", {{physical(0), 0xFFFFFFC0U, 0, 0x1'0000'0000ULL}})};
  CHECK(region_names(graph, 0) == std::vector<std::string>{"tensor 1 home", "huge"});
}

TEST_CASE("command outputs are named after the first command producing them on the tile") {
  // The block form needs both coordinates. With the row alone the name falls back to the
  // operation, and a label takes the operation's place.
  auto gemm = command(0, "gemm_f16_accumulate", 1,
                      {{"output_block_row", "2"}, {"output_block_column", "5"}});
  auto gemm_row_only = command(0, "gemm_f16_accumulate", 2, {{"output_block_row", "2"}});
  auto labelled_gemm = command(0, "gemm_f16_accumulate", 3, {{"label", "qkv"}});
  // Carries both coordinates under a different operation name, which shows that the metadata alone
  // does not select the block form.
  auto not_gemm =
      command(0, "gem_f16", 4, {{"output_block_row", "2"}, {"output_block_column", "5"}});
  // Tensor 5 is written in two compute phases, and the earlier phase gives the name.
  auto first = command(0, "first", 5, {{"label", "earliest"}});
  auto later_same_tile = command(0, "second", 5);
  // Produces tensor 6 on tile 1, while its allocation below is on tile 0, so the command must not
  // lend its name.
  auto other_tile = command(1, "remote", 6);
  auto graph = graph_of(schedule(
      {compute_phase(0, {gemm, gemm_row_only, other_tile}), exchange_phase(),
       compute_phase(1, {labelled_gemm, not_gemm, first}), compute_phase(2, {later_same_tile})}));
  // Addresses rise with the tensor number, which keeps the expected names in tensor order.
  for (std::size_t tensor = 1; tensor <= 6; ++tensor) {
    graph.schedule.allocations.push_back(
        home(tensor, 0, static_cast<std::uint32_t>(tensor * 0x100), 0x10));
  }
  CHECK(region_names(graph, 0) == std::vector<std::string>{"GEMM accumulator block (2, 5)",
                                                           "output of gemm_f16_accumulate",
                                                           "output of qkv", "output of gem_f16",
                                                           "output of earliest", "tensor 6 home"});
  CHECK(orvel_runtime::allocation_command_name(gemm) == "GEMM accumulator block (2, 5)");
  CHECK(orvel_runtime::allocation_command_name(labelled_gemm) == "output of qkv");
}

TEST_CASE("a staging buffer is named after the consumer in the following compute phase") {
  // Tensor 4 is the second input, so the search has to look at more than a command's first
  // operand.
  const auto consumer = command(0, "mul", 9, {{"label", "layer 1 mul"}}, {{2}, {4}});
  const auto unlabelled = command(0, "add", 8, {}, {{5}});
  const auto remote = command(1, "remote", 7, {{"label", "remote"}}, {{6}});
  auto graph =
      graph_of(schedule({exchange_phase(), compute_phase(1, {remote, consumer, unlabelled}),
                         exchange_phase(), exchange_phase()}));
  // The last buffer holds tensor 4 again, but phase 2 is followed by another exchange, so the
  // earlier consumer is not used and the name states the phase.
  graph.schedule.allocations = {staging(4, 0, 0), staging(5, 0, 0), staging(6, 0, 0),
                                staging(4, 0, 2)};
  CHECK(region_names(graph, 0) == std::vector<std::string>{"input to layer 1 mul", "input to add",
                                                           "tensor 6 staging for phase 0",
                                                           "tensor 4 staging for phase 2"});

  // The same names through the single-allocation entry point.
  const orvel_runtime::OutputNames none;
  const std::vector<std::string> expected{"input to layer 1 mul", "input to add",
                                          "tensor 6 staging for phase 0",
                                          "tensor 4 staging for phase 2"};
  // Indexing works because the allocations were listed in the order the profile sorts them into.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    CHECK(orvel_runtime::allocation_profile_name(graph, graph.schedule.allocations[i], {}, none) ==
          expected[i]);
  }
  // Binding names win over the consumer found in the schedule and are joined in the order given.
  const std::vector<std::string_view> names{"a", "b"};
  CHECK(orvel_runtime::allocation_profile_name(graph, graph.schedule.allocations[0], names, none) ==
        "a, b");
}

TEST_CASE("staged transfers add regions ordered after allocations at equal keys") {
  // Only this transfer yields a region: the next has no staging address, and the third goes to
  // tile 40 of a 10-tile schedule.
  const orvel_compiler::Transfer staged{2, 9, {12}, 256, 0x60000};
  const orvel_compiler::Transfer unstaged{2, 9, {13}, 256, {}};
  const orvel_compiler::Transfer beyond{2, 40, {14}, 256, 0x60000};
  // Three empty compute phases put the exchange at index 3, which gives the staged transfer the
  // lifetime 3 to 4.
  auto graph = graph_of(schedule({compute_phase(0, {}), compute_phase(0, {}), compute_phase(0, {}),
                                  exchange_phase({unstaged, staged, beyond})},
                                 10));
  graph.schedule.allocations = {home(1, 9, 0x60000, 0x100, 3, 4), home(2, 9, 0x50000, 0x10, 5, 6),
                                home(3, 9, 0x60000, 0x100, 3, 5), home(4, 9, 0x60000, 0x100, 2, 9),
                                home(5, 12, 0x60000, 0x100)};
  const auto profile = orvel_runtime::allocator_memory_profile(graph);
  REQUIRE(profile.has_value());
  REQUIRE(profile->tiles.size() == 10);
  // Regions sort by address, then by start and end of life. Tensor 1 and the transfer agree on all
  // three, so the allocation goes first; tensor 3 starts with them but ends later and comes last.
  const Regions expected{
      {0x50000, 0x10, "home", "tensor 2 home", 2, 5, 6},
      {0x60000, 0x100, "home", "tensor 4 home", 4, 2, 9},
      {0x60000, 0x100, "home", "tensor 1 home", 1, 3, 4},
      {0x60000, 256, "exchange_staging", "exchange staging tensor 12", 12, 3, 4},
      {0x60000, 0x100, "home", "tensor 3 home", 3, 3, 5},
  };
  CHECK(profile->tiles[9].regions == expected);
  CHECK(profile->tiles[9].physical_tile == physical(9));
}

TEST_CASE("the memory profile fails on tiles outside the board") {
  auto graph = graph_of(schedule({}, 1));
  // Valid physical tiles run from 0 to 1471, so this slice is one past the end and 1471 below is
  // accepted.
  graph.host_weights = {binding("w", {{1472, 0, 0, 4}})};
  const auto bad_slice = orvel_runtime::allocator_memory_profile(graph);
  REQUIRE_FALSE(bad_slice.has_value());
  CHECK(bad_slice.error().message() == orvel_runtime::HOST_BINDING_TILE_MESSAGE);

  graph.host_weights = {binding("w", {{1471, 0, 0, 4}})};
  CHECK(orvel_runtime::allocator_memory_profile(graph).has_value());

  // The binding is valid by now, so this error comes from the tile count alone: 1473 tiles include
  // logical tile 1472.
  graph.schedule.tile_count = 1473;
  const auto too_many = orvel_runtime::allocator_memory_profile(graph);
  REQUIRE_FALSE(too_many.has_value());
  CHECK(too_many.error().message() == "logical tile 1472 is out of range");
}

TEST_CASE("a schedule without tiles has an empty profile over the fixed window") {
  auto graph = graph_of(schedule({}, 0));
  // Tile 0 does not exist in a schedule of zero tiles; the allocation is left out without an
  // error.
  graph.schedule.allocations = {home(1, 0, 0x1000, 0x10)};
  const auto profile = orvel_runtime::allocator_memory_profile(graph);
  REQUIRE(profile.has_value());
  CHECK(*profile == orvel_package::memory_profile::MemoryProfile{0x4C000, 0x9C000, {}});
}
