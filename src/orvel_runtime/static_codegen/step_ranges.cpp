/*
 * Turns a range of global phases into positions in one tile's step list, and back into one step
 * range per phase. `phase_range_to_step_range` bisects the list for the block of steps carrying
 * the phases, and `phase_step_ranges` walks such a block once to split it by phase. Both rely on
 * non-decreasing phases and return an error where their checks find otherwise.
 */
#include "orvel_runtime/static_codegen/step_ranges.hpp"

#include <algorithm>

namespace orvel_runtime::static_codegen {

using orvel_compiler::LoweredTileStep;
using orvel_support::IndexRange;

std::size_t step_phase(const LoweredTileStep& step) { return step.phase(); }

Result<IndexRange> phase_range_to_step_range(const orvel_compiler::LoweredTileProgram& program,
                                             IndexRange phases) {
  if (phases.start >= phases.end) {
    return fail("static template phase range is empty");
  }
  const auto& steps = program.steps;
  const auto below = [](std::size_t bound) {
    return [bound](const LoweredTileStep& step) { return step_phase(step) < bound; };
  };
  // With step phases 0, 0, 2, 3, the range 1 to 3 (end excluded) bisects to steps 2 to 3.
  const auto first = std::ranges::partition_point(steps, below(phases.start));
  const auto last = std::ranges::partition_point(steps, below(phases.end));
  const auto start = static_cast<std::size_t>(first - steps.begin());
  const auto end = static_cast<std::size_t>(last - steps.begin());
  // Unordered steps can put `last` before `first`; the clamp then makes the scan empty, and `start
  // >= end` reports the error.
  const bool outside = std::any_of(first, first < last ? last : first, [&](const auto& step) {
    const std::size_t phase = step_phase(step);
    return phase < phases.start || phase >= phases.end;
  });
  if (start >= end || outside) {
    return fail("static template phase range does not map to contiguous tile steps");
  }
  return IndexRange{start, end};
}

Result<std::vector<IndexRange>> phase_step_ranges(const orvel_compiler::LoweredTileProgram& program,
                                                  IndexRange steps, IndexRange phases) {
  if (is_unbounded(phases)) {
    return fail("static template phase range is unbounded");
  }
  // A step range reaching past the program cannot be walked to its end, which reads as a walk
  // that stopped early.
  const std::size_t limit = std::min(steps.end, program.steps.size());
  std::vector<IndexRange> ranges;
  std::size_t cursor = steps.start;
  for (std::size_t phase = phases.start; phase < phases.end; ++phase) {
    const std::size_t start = cursor;
    while (cursor < limit && step_phase(program.steps[cursor]) == phase) {
      ++cursor;
    }
    ranges.push_back({start, cursor});
  }
  // `phase` only rises, so a step out of order or outside `phases` stops the cursor for good and
  // leaves it short here.
  if (cursor < steps.end) {
    return fail("static template steps are not ordered by phase");
  }
  return ranges;
}

}  // namespace orvel_runtime::static_codegen
