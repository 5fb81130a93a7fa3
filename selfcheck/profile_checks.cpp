// Registered checks of execution profiling and the allocator memory profile.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_steps.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_compiler::AllocationKind;
using orvel_compiler::KernelCommand;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_package::ProfileMetadata;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using Entries = std::vector<ProfileMetadata>;

// Feeds hand-built graphs, schedules and timestamp bytes to the profiling functions and compares
// the results with expected values written out in full. The checks cover the memory profile of all
// tiles, the decoding of timestamps into steps, the description of compute, exchange and idle
// steps, region labels and the host phase count. The helper here builds the plain compute steps
// that the timestamp and region checks share; it uses one number as both step index and phase,
// which lets the region check choose phases directly.
ProfileStep compute_record(std::uint32_t index, std::string operation, std::string kernel) {
  return {index, index, 0, std::move(operation), ProfileStepKind::Compute, std::move(kernel), {}};
}

}  // namespace

TEST_CASE("tests::allocator_profile_covers_every_tile_and_labels_bindings") {
  const auto physical_zero = orvel_exchange::Topology::kx4().physical(0);
  REQUIRE(physical_zero.has_value());
  orvel_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  graph.schedule.allocations = {{{3},
                                 0,
                                 0xA0000,
                                 4096,
                                 0,
                                 orvel_compiler::LIVE_FOREVER,
                                 AllocationKind{AllocationKind::Home{}}}};
  // The slice matches the allocation above in address and size, 1024 values of 4 bytes being 4096.
  // That match gives the region its label "left". The slice takes the physical number of the tile,
  // whereas the allocation takes logical tile 0.
  graph.host_inputs = {{"left", "f32", {1024}, {{*physical_zero, 0xA0000, 0, 4096}}}};

  const auto profile = orvel_runtime::allocator_memory_profile(graph);
  REQUIRE(profile.has_value());
  CHECK(profile->memory_base == 0x4C000U);
  CHECK(profile->memory_size == 0x9C000U);
  REQUIRE(profile->tiles.size() == 1472);
  const orvel_package::memory_profile::MemoryRegion expected{
      0xA0000, 4096, "home", "left", 3, 0, orvel_compiler::LIVE_FOREVER};
  CHECK(profile->tiles[0].regions == std::vector{expected});
  // Tiles without allocations must still have an entry, at the index of their logical number, so
  // that readers can index the list by logical tile.
  for (std::size_t logical = 0; logical < profile->tiles.size(); ++logical) {
    const auto& tile = profile->tiles[logical];
    CHECK(tile.logical_tile == logical);
    CHECK(tile.physical_tile ==
          orvel_exchange::kx4_logical_to_physical(static_cast<std::uint16_t>(logical)));
    if (logical != 0) {
      CHECK(tile.regions.empty());
    }
  }
}

TEST_CASE("tests::boundary_profile_reuses_adjacent_timestamps") {
  const auto step = [](std::uint32_t index) {
    return compute_record(index, orvel_support::str_cat("step-", index), "test_kernel");
  };
  const orvel_runtime::ProfileLayout layout{0, {{7, 0, {step(0), step(1)}, true}}};
  // Three little-endian 32-bit timestamps: 11, 23 and 47. Two adjacent steps need three instead of
  // four, because 23 both ends the first step and starts the second.
  const std::vector<std::uint8_t> output{11, 0, 0, 0, 23, 0, 0, 0, 47, 0, 0, 0};

  const auto report = layout.decode(output, 1500000000);
  REQUIRE(report.has_value());
  const orvel_package::ProfileReport expected{1500000000,
                                              {{7, {{step(0), 11, 23}, {step(1), 23, 47}}}}};
  CHECK(*report == expected);
}

TEST_CASE("tests::compute_profile_preserves_kernel_semantics") {
  orvel_compiler::LoweredComputeCommand command;
  command.op = {4};
  command.phase = 7;
  command.output = {11};
  command.inputs = {{9}, {10}};
  command.output_address = 0x80000;
  command.input_addresses = {0x50000, 0x54000};
  command.arguments = {64};
  command.specialization = {"gemm_f32_accumulate", {64, 64, 64}, 6, "inner-block-3", 32};
  // The label becomes the operation name of the step and also stays in its metadata, so it appears
  // twice in the expected value.
  command.metadata = {{"label", "GEMM block (2, 5) inner block 3"}, {"output_block_row", "2"}};

  const ProfileStep step = orvel_runtime::compute_profile_step(8, command);
  // The first two numbers are the step index passed in, 8, and the phase of the command, 7. The
  // metadata lists the specialization first, then the output, the inputs with each tensor next to
  // its address, the arguments, and last the command's own entries. Addresses are written in
  // hexadecimal, other numbers in decimal.
  const ProfileStep expected{8,
                             7,
                             0,
                             "GEMM block (2, 5) inner block 3",
                             ProfileStepKind::Compute,
                             "gemm_f32_accumulate",
                             {{"role", "inner-block-3"},
                              {"shape", "64x64x64"},
                              {"worker_count", "6"},
                              {"alignment", "32"},
                              {"output_tensor", "11"},
                              {"output_address", "0x80000"},
                              {"input_0_tensor", "9"},
                              {"input_0_address", "0x50000"},
                              {"input_1_tensor", "10"},
                              {"input_1_address", "0x54000"},
                              {"argument_0", "64"},
                              {"label", "GEMM block (2, 5) inner block 3"},
                              {"output_block_row", "2"}}};
  CHECK(step == expected);
}

TEST_CASE("tests::exchange_profile_separates_sync_exchange_and_idle_compute") {
  // The command runs on tile 1, while the program below belongs to tile 0. Tile 0 therefore idles
  // in the compute phase, and its idle step names the kernel that the other tile runs.
  const KernelCommand command{1, {3}, {{1}, {2}}, {}, {"add_u32", {64}, 6, "elementwise", 8}, {}};
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{{2}, {command}}}};
  const orvel_compiler::LoweredTileProgram program{
      0,
      {LoweredTileStep{LoweredTileStep::Exchange{
           0, 0, std::make_shared<const std::vector<std::uint32_t>>(1, 0x40C00000U)}},
       LoweredTileStep{LoweredTileStep::IdleCompute{{2}, 1}}}};

  const auto result =
      orvel_runtime::profile_steps(schedule, program, orvel_runtime::ProfileGranularity::Phase);
  // One lowered exchange step yields two profile steps, the synchronization and the exchange
  // itself. Both take their names from the compute phase that follows. The exchange phase is
  // empty, hence the zero counts and the inactive flag.
  const std::vector<ProfileStep> expected{
      {0,
       0,
       0,
       "sync before exchange for add_u32 (elementwise)",
       ProfileStepKind::Synchronization,
       "",
       {{"active", "false"}, {"next_kernel", "add_u32"}, {"next_role", "elementwise"}}},
      {1,
       0,
       0,
       "exchange for add_u32 (elementwise)",
       ProfileStepKind::Exchange,
       "",
       {{"active", "false"},
        {"send_count", "0"},
        {"receive_count", "0"},
        {"send_bytes", "0"},
        {"receive_bytes", "0"},
        {"next_kernel", "add_u32"},
        {"next_role", "elementwise"}}},
      {2,
       1,
       0,
       "idle during add_u32 (elementwise)",
       ProfileStepKind::Idle,
       "",
       {{"active", "false"},
        {"scheduled_kernel", "add_u32"},
        {"scheduled_role", "elementwise"},
        {"scheduled_shape", "64"}}}};
  CHECK(result.steps == expected);
  // Two boundary entries go with the two lowered steps, although three profile steps came out of
  // them.
  CHECK(result.boundaries ==
        std::vector<orvel_runtime::ProfileBoundary>{{true, true}, {false, true}});
}

TEST_CASE("tests::fine_profile_steps_include_their_semantic_region") {
  std::vector<ProfileStep> steps;
  for (const std::uint32_t phase : {0U, 2U, 5U}) {
    steps.push_back(compute_record(phase, orvel_support::str_cat("phase-", phase), "test"));
  }
  // Region ends are exclusive: phase 2 lies on the border and belongs to "encoder", not to
  // "embedding".
  const std::vector<orvel_runtime::StaticProfileRegion> regions{{"embedding", {0, 2}},
                                                                {"encoder", {2, 6}}};

  // The labels are written into the given steps, so the loop below reads the same vector again.
  REQUIRE(orvel_runtime::annotate_semantic_regions(steps, regions).has_value());
  std::vector<std::string> labels;
  for (const auto& step : steps) {
    REQUIRE(step.metadata.size() == 1);
    CHECK(step.metadata[0].name == "semantic_region");
    labels.push_back(step.metadata[0].value);
  }
  CHECK(labels == std::vector<std::string>{"embedding", "encoder", "encoder"});
}

TEST_CASE("tests::host_phase_count_defers_the_last_rendezvous") {
  // Zero transfers are a case of their own, as the formula below would give -1. Comparing the
  // result itself with 0U also fails if it holds no value.
  CHECK(orvel_runtime::host_transfer_phase_count(0) == 0U);
  for (std::uint32_t transfers = 1; transfers <= 1023; ++transfers) {
    const auto phases = orvel_runtime::host_transfer_phase_count(transfers);
    REQUIRE(phases.has_value());
    // The expected count is twice the transfers less one, for example 5 phases for 3 transfers.
    // The test for an odd count is needed because the division rounds down: 6 phases would also
    // give 3 in the next line.
    CHECK(*phases % 2 == 1);
    CHECK((*phases + 1) / 2 == transfers);
  }
}

TEST_CASE("tests::phase_profile_groups_commands_and_keeps_compact_semantics") {
  const auto command = [](std::uint16_t tile, std::string label) {
    return KernelCommand{tile,
                         {3},
                         {{1}, {2}},
                         {64},
                         {"gelu_c16_to_a8", {64, 64}, 6, "activation", 32},
                         {{"label", std::move(label)}, {"layer", "3"}}};
  };
  Schedule schedule;
  schedule.tile_count = 8;
  // Both commands are on tile 7 in the same phase, so they must be reported as a single step.
  schedule.phases = {
      Phase{Phase::Compute{{9}, {command(7, "layer 3 GeLU"), command(7, "second command")}}}};

  const ProfileStep step = orvel_runtime::phase_compute_profile_step(schedule, 7, 0, 0);
  // The label of the first command names the whole group, and "active_commands" records that there
  // were two. Unlike the step for a single command, this one omits tensors and arguments and does
  // not repeat the label in the metadata; the "layer" entry is kept.
  const ProfileStep expected{0,
                             0,
                             0,
                             "layer 3 GeLU",
                             ProfileStepKind::Compute,
                             "gelu_c16_to_a8",
                             {{"role", "activation"},
                              {"shape", "64x64"},
                              {"worker_count", "6"},
                              {"active_commands", "2"},
                              {"layer", "3"}}};
  CHECK(step == expected);
}
