/*
 * Builds schedules and lowered steps from the few fields a test cares about and fills the rest
 * with fixed values. A phase has no number of its own: its place in the vector given to `schedule`
 * is the index that the lowered step builders take as `phase`. Nothing here checks that the two
 * sides agree, so a test can also pair a program with a schedule it contradicts.
 */
#pragma once

// Small builders for the profiling tests: kernel commands, schedules and lowered steps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_runtime/error.hpp"
#include "tests/support/printers.hpp"

namespace profile_fixtures {

using orvel_compiler::KernelCommand;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;

/// A call of `operation` on `tile` writing `output`, with role "role" and shape 64.
inline KernelCommand command(std::uint16_t tile, std::string operation, std::size_t output = 3,
                             orvel_compiler::Metadata metadata = {},
                             std::vector<orvel_compiler::TensorId> inputs = {{1}, {2}}) {
  // Expected records elsewhere repeat these values, the shape as "64" and the 6 as `worker_count`,
  // so changing one here breaks those comparisons.
  return KernelCommand{tile,
                       {output},
                       std::move(inputs),
                       {},
                       {std::move(operation), {64}, 6, "role", 8},
                       std::move(metadata)};
}

inline Phase compute_phase(std::size_t op, std::vector<KernelCommand> commands) {
  return Phase{Phase::Compute{{op}, std::move(commands)}};
}

inline Phase exchange_phase(std::vector<orvel_compiler::Transfer> transfers = {}) {
  return Phase{Phase::Exchange{std::move(transfers)}};
}

inline orvel_compiler::Schedule schedule(std::vector<Phase> phases, std::uint16_t tile_count = 8) {
  orvel_compiler::Schedule result;
  result.phases = std::move(phases);
  result.tile_count = tile_count;
  return result;
}

inline LoweredTileStep lowered_exchange(std::size_t phase, std::size_t epoch,
                                        std::vector<std::uint32_t> row = {1}) {
  // The row is always allocated, even when empty; a test that needs a null row has to reset the
  // pointer afterwards.
  return LoweredTileStep{LoweredTileStep::Exchange{
      phase, epoch, std::make_shared<const std::vector<std::uint32_t>>(std::move(row))}};
}

/// A lowered call of "kernel" in `phase`.
inline LoweredTileStep lowered_compute(std::size_t phase) {
  orvel_compiler::LoweredComputeCommand command;
  command.phase = phase;
  command.specialization.operation = "kernel";
  return LoweredTileStep{LoweredTileStep::Compute{std::move(command)}};
}

inline LoweredTileStep lowered_idle(std::size_t op, std::size_t phase) {
  return LoweredTileStep{LoweredTileStep::IdleCompute{{op}, phase}};
}

/// Checks that `call` throws `InternalError` with exactly `text`.
void check_internal_error(auto&& call, std::string_view text) {
  try {
    call();
    // FAIL leaves by throwing a type of the test framework, which the handler below does not
    // catch, so a call that returns normally still fails the test.
    FAIL("no internal error");
  } catch (const orvel_runtime::InternalError& error) {
    CHECK(std::string_view(error.what()) == text);
  }
}

}  // namespace profile_fixtures
