#pragma once

/// Translation between the schedule's global phase numbers, which describe template instances,
/// and one tile's flat list of lowered steps. The steps must be in non-decreasing phase order;
/// programs that break the order are reported.

#include <cstddef>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime::static_codegen {

/// Whether `phases` never ends: its end is the largest index, as in a live range that lasts to the
/// end of the program. A template instance's range always ends.
constexpr bool is_unbounded(orvel_support::IndexRange phases) {
  return phases.end == orvel_compiler::LIVE_FOREVER;
}

/// The phase of a step.
std::size_t step_phase(const orvel_compiler::LoweredTileStep& step);

/// The range of steps that carries `phases`, found by bisection. Fails when the range is empty,
/// when the tile has no step in it, or when a step inside has a phase outside it.
[[nodiscard]] Result<orvel_support::IndexRange> phase_range_to_step_range(
    const orvel_compiler::LoweredTileProgram& program, orvel_support::IndexRange phases);

/// One step range per phase of `phases` (empty where the tile has no step in the phase), splitting
/// `steps`; fails when the walk does not reach the end of `steps` in phase order, and, before
/// anything else, when `phases` is unbounded: one entry per phase could never be listed.
[[nodiscard]] Result<std::vector<orvel_support::IndexRange>> phase_step_ranges(
    const orvel_compiler::LoweredTileProgram& program, orvel_support::IndexRange steps,
    orvel_support::IndexRange phases);

}  // namespace orvel_runtime::static_codegen
