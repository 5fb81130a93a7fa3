/*
 * Checks the two halves of a rewrite that merges a residual add into the LayerNorm after it. The
 * first half takes a final add phase off a schedule and returns its destination and source tensors
 * as pairs; the second finds the next phase made up of affine LayerNorm calls and inserts each
 * pair's source into the matching call. The tests give the second half handwritten pairs, so the
 * halves are checked apart. Whole schedules are compared after most failures, since the early
 * checks must leave them unchanged while a failure at a single call keeps the calls already
 * rewritten.
 */
#include "orvel_runtime/siglip/residual_fusion.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/orvel_runtime/siglip/fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;
using namespace orvel_runtime::siglip;
using orvel_runtime::siglip::testing::command;

namespace {

Phase exchange(std::vector<Transfer> transfers = {}) {
  return {Phase::Exchange{std::move(transfers)}};
}

Phase compute(std::vector<KernelCommand> commands) {
  return {Phase::Compute{OpId{1}, std::move(commands)}};
}

// Works on its own copy of the call, so a command can be moved to another tile within an
// expression.
KernelCommand on_tile(KernelCommand call, std::uint16_t tile) {
  call.tile = tile;
  return call;
}

// Addresses are 256 bytes apart per tensor and the size is 32, so different tensors do not
// overlap. Without phases given, the allocation is live throughout.
Allocation home(std::size_t tensor, std::uint16_t tile, std::size_t live_from = 0,
                std::size_t live_until = LIVE_FOREVER) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = static_cast<std::uint32_t>(0x60000 + 256 * tensor),
          .size = 32,
          .live_from = live_from,
          .live_until = live_until,
          .kind = {AllocationKind::Home{}}};
}

std::vector<TensorId> tensors(std::initializer_list<std::size_t> indices) {
  std::vector<TensorId> result;
  for (const std::size_t index : indices) {
    result.push_back(TensorId{index});
  }
  return result;
}

// Throws if the index is out of range or the phase is an exchange, so a wrong phase number stops
// the test. The reference points into the schedule and lasts only as long as its phases are left
// in place.
const std::vector<KernelCommand>& commands_of(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Compute>(schedule.phases.at(phase).value).commands;
}

/// A schedule on two tiles with sources 2 and 12 live everywhere on tiles 0 and 1.
Schedule two_tile_schedule(std::vector<Phase> phases) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home(2, 0), home(12, 1)};
  schedule.phases = std::move(phases);
  return schedule;
}

// Each pair is the tensor added to, then the tensor added. The order is kept, and it matters when
// two results are compared.
DeferredResidualAdd pairs(std::vector<std::pair<std::size_t, std::size_t>> indices) {
  DeferredResidualAdd deferred;
  for (const auto& [destination, source] : indices) {
    deferred.sources.emplace_back(TensorId{destination}, TensorId{source});
  }
  return deferred;
}

}  // namespace

TEST_CASE("a terminal add phase after an empty exchange is removed and its pairs kept") {
  const Phase earlier = compute({command("matmul_f16", 9, {7, 8})});
  Schedule schedule;
  // In both adds the output is also the first input, so the sum is written in place. That first
  // input becomes the destination and the second the source: output 1 with inputs 1 and 2 gives
  // the pair (1, 2).
  schedule.phases = {
      earlier, exchange(),
      compute({command("add_f16", 1, {1, 2}), on_tile(command("add_f16", 11, {11, 12}), 1)})};
  const auto deferred = defer_terminal_residual_add(schedule);
  REQUIRE(deferred);
  // The result has two layers: the outer one reports an error, the inner one says whether there
  // was an add to defer.
  REQUIRE(deferred->has_value());
  CHECK(**deferred == pairs({{1, 2}, {11, 12}}));
  // The empty exchange goes together with the add phase, leaving just the matmul phase.
  CHECK(schedule.phases == std::vector<Phase>{earlier});
}

TEST_CASE("schedules that do not end in a residual add are left alone") {
  const std::vector<Transfer> one_transfer = {{.source_tile = 0,
                                               .destination_tile = 1,
                                               .tensor = TensorId{2},
                                               .bytes = 32,
                                               .staging_address = std::nullopt}};
  // Each case breaks one condition: the last phase must be a compute phase with at least one call,
  // all of them adds, and the phase before it an exchange without transfers. The last case has no
  // earlier phase at all.
  const struct {
    const char* name;
    std::vector<Phase> phases;
  } cases[] = {
      {"no phases", {}},
      {"last phase is an exchange", {compute({command("add_f16", 1, {1, 2})}), exchange()}},
      {"last compute phase has no calls", {exchange(), compute({})}},
      {"add mixed with another operation",
       {exchange(), compute({command("add_f16", 1, {1, 2}), command("mul_f16", 3, {3, 4})})}},
      {"preceding exchange has transfers",
       {exchange(one_transfer), compute({command("add_f16", 1, {1, 2})})}},
      {"preceding phase is a compute phase",
       {compute({command("add_f16", 5, {5, 6})}), compute({command("add_f16", 1, {1, 2})})}},
      {"a single add phase compared with itself", {compute({command("add_f16", 1, {1, 2})})}},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.name));
    Schedule schedule;
    schedule.phases = c.phases;
    const Schedule before = schedule;
    const auto deferred = defer_terminal_residual_add(schedule);
    REQUIRE(deferred);
    // Finding nothing to defer is a success with an empty value, so a caller can tell it from an
    // add of the wrong form.
    CHECK_FALSE(deferred->has_value());
    CHECK(schedule == before);
  }
}

TEST_CASE("a terminal add that is not an in-place two-input add is rejected untouched") {
  const KernelCommand good = command("add_f16", 1, {1, 2});
  // Three inputs, one input, and an output that matches the second input instead of the first. The
  // last still has two inputs, but it does not write over its first one.
  const KernelCommand bad_calls[] = {command("add_f16", 3, {3, 4, 5}), command("add_f16", 3, {3}),
                                     command("add_f16", 3, {4, 3})};
  for (const auto& bad : bad_calls) {
    CAPTURE(bad.inputs.size());
    Schedule schedule;
    // The valid call comes first, so an unchanged schedule shows that no edit is made before the
    // later call has been checked.
    schedule.phases = {exchange(), compute({good, bad})};
    const Schedule before = schedule;
    const auto deferred = defer_terminal_residual_add(schedule);
    REQUIRE_FALSE(deferred);
    CHECK(deferred.error().message() == "terminal residual add has an incompatible command ABI");
    CHECK(schedule == before);
  }
}

TEST_CASE("fusion rewrites the first affine LayerNorm phase from the start index") {
  KernelCommand first = command("layer_norm_affine_f16", 4, {1, 3, 5});
  first.metadata = {{"label", "earlier label"}, {"other", "kept"}};
  const KernelCommand second = on_tile(command("layer_norm_affine_f16", 14, {11, 13}), 1);
  const Phase skipped_layer_norm = compute({command("layer_norm_affine_f16", 4, {1, 3})});
  const Phase other_operation = compute({command("matmul_f16", 6, {4, 5})});
  const Phase mixed =
      compute({command("layer_norm_affine_f16", 4, {1, 3}), command("matmul_f16", 6, {4, 5})});
  // Phase 0 would qualify but lies before the start index 1. The search then passes the exchange,
  // the empty compute phase, the matmul phase and the mixed phase, and settles on phase 5, where
  // both calls are affine LayerNorms.
  Schedule schedule = two_tile_schedule({skipped_layer_norm, exchange(), compute({}),
                                         other_operation, mixed, compute({first, second})});
  const Schedule before = schedule;

  // The pairs are in the opposite order to the calls, so they have to be matched by the call's
  // first input and not by position.
  REQUIRE(fuse_deferred_residual_into_layer_norm(schedule, 1, pairs({{11, 12}, {1, 2}})));

  KernelCommand fused_first = first;
  // Source 2 goes in directly after the destination, and the remaining inputs move up by one: 1,
  // 3, 5 becomes 1, 2, 3, 5.
  fused_first.inputs = tensors({1, 2, 3, 5});
  fused_first.specialization.operation = "add_layer_norm_affine_f16";
  fused_first.specialization.role = "add-and-normalize";
  // An existing label is replaced and other entries are kept. The second call had no metadata and
  // gains just the label.
  fused_first.metadata = {{"label", "fused residual add and LayerNorm"}, {"other", "kept"}};
  KernelCommand fused_second = second;
  fused_second.inputs = tensors({11, 12, 13});
  fused_second.specialization.operation = "add_layer_norm_affine_f16";
  fused_second.specialization.role = "add-and-normalize";
  fused_second.metadata = {{"label", "fused residual add and LayerNorm"}};
  CHECK(commands_of(schedule, 5) == std::vector<KernelCommand>{fused_first, fused_second});
  for (std::size_t phase = 0; phase < 5; ++phase) {
    CHECK(schedule.phases[phase] == before.phases[phase]);
  }
  CHECK(schedule.allocations == before.allocations);
}

TEST_CASE("fusion checks that run before any edit") {
  const Phase layer_norm = compute({command("layer_norm_affine_f16", 4, {1, 3}),
                                    on_tile(command("layer_norm_affine_f16", 14, {11, 13}), 1)});
  const struct {
    const char* message;
    std::vector<Phase> phases;
    std::size_t phase_start;
    DeferredResidualAdd deferred;
  } cases[] = {
      {"deferred residual add has no following affine LayerNorm",
       {compute({command("matmul_f16", 6, {4, 5})}), exchange()},
       0,
       pairs({{1, 2}})},
      {"deferred residual add has no following affine LayerNorm", {layer_norm}, 1, pairs({{1, 2}})},
      {"deferred residual add has no following affine LayerNorm", {layer_norm}, 7, pairs({{1, 2}})},
      {"deferred residual add and LayerNorm shard counts differ", {layer_norm}, 0, pairs({{1, 2}})},
      {"deferred residual add has duplicate destination shards",
       {layer_norm},
       0,
       pairs({{1, 2}, {1, 12}})},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.message));
    Schedule schedule = two_tile_schedule(c.phases);
    const Schedule before = schedule;
    const auto fused = fuse_deferred_residual_into_layer_norm(schedule, c.phase_start, c.deferred);
    REQUIRE_FALSE(fused);
    CHECK(fused.error().message() == c.message);
    CHECK(schedule == before);
  }
}

TEST_CASE("per-call fusion failures keep the calls before the failing one rewritten") {
  const struct {
    const char* message;
    KernelCommand failing;
  } cases[] = {
      {"deferred residual add has no source for a LayerNorm shard",
       on_tile(command("layer_norm_affine_f16", 14, {15, 13}), 1)},
      {"deferred residual add LayerNorm call has no input",
       on_tile(command("layer_norm_affine_f16", 14, {}), 1)},
      // Source 2 lives on tile 0 only.
      {"deferred residual source is not colocated with LayerNorm",
       on_tile(command("layer_norm_affine_f16", 14, {11, 13}), 1)},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.message));
    const KernelCommand first = command("layer_norm_affine_f16", 4, {1, 3});
    const KernelCommand third = command("layer_norm_affine_f16", 24, {21, 23});
    // The failing call stands in the middle, so the test can see both what was done before it and
    // what was not done after it.
    Schedule schedule = two_tile_schedule({exchange(), compute({first, c.failing, third})});
    // Three distinct destinations for three calls pass the earlier checks on count and duplicates,
    // so the failure comes from the call itself.
    const auto fused =
        fuse_deferred_residual_into_layer_norm(schedule, 0, pairs({{1, 2}, {11, 2}, {21, 12}}));
    REQUIRE_FALSE(fused);
    CHECK(fused.error().message() == c.message);
    const auto& commands = commands_of(schedule, 1);
    REQUIRE(commands.size() == 3);
    CHECK(commands[0].inputs == tensors({1, 2, 3}));
    CHECK(commands[0].specialization.operation == "add_layer_norm_affine_f16");
    CHECK(commands[1] == c.failing);
    // The third call would not fuse either, since source 12 lives on tile 1 and the call is on
    // tile 0. The error reported is still that of the second call, because work stops there.
    CHECK(commands[2] == third);
  }
}

TEST_CASE("the source must be live on the call's tile at the LayerNorm phase") {
  const struct {
    const char* name;
    Allocation allocation;
    bool fuses;
  } cases[] = {
      {"ended before the phase", home(2, 0, 0, 2), false},
      {"starts after the phase", home(2, 0, 3), false},
      {"on another tile", home(2, 1), false},
      {"live from the phase", home(2, 0, 2, 3), true},
      {"a staging buffer counts too",
       {.tensor = TensorId{2},
        .tile = 0,
        .address = 0x70000,
        .size = 32,
        .live_from = 0,
        .live_until = 3,
        .kind = {AllocationKind::ExchangeStaging{1}}},
       true},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.name));
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.allocations = {home(1, 0), c.allocation};
    // The search starts at phase 0 and passes the exchange and the empty compute phase, so
    // liveness is tested at phase 2, where the call runs, and not at the start index.
    schedule.phases = {exchange(), compute({}),
                       compute({command("layer_norm_affine_f16", 4, {1, 3})})};
    const auto fused = fuse_deferred_residual_into_layer_norm(schedule, 0, pairs({{1, 2}}));
    if (c.fuses) {
      CHECK(fused);
      CHECK(commands_of(schedule, 2)[0].inputs == tensors({1, 2, 3}));
    } else {
      REQUIRE_FALSE(fused);
      CHECK(fused.error().message() == "deferred residual source is not colocated with LayerNorm");
    }
  }
}
