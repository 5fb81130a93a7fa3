/*
 * Checks how the phases of a tile program map to ranges of step indices. One function bisects the
 * steps for a phase range and returns a single step range; the other walks a step range and
 * returns one range per phase. Both rely on steps in ascending phase order, and all ranges are
 * half-open. Failures are compared by their exact text.
 */
#include "orvel_runtime/static_codegen/step_ranges.hpp"

#include <vector>

#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::OpId;
using orvel_support::IndexRange;
using Ranges = std::vector<IndexRange>;

namespace {

/// Steps of phases 0, 1, 1, 2, 3.
LoweredTileProgram rotated_program() {
  // Phase 1 owns two steps, so phase numbers and step indices part from there on: phase 2 is step
  // 3 and phase 3 is step 4.
  return {7,
          {exchange(0, true), compute(1, 0x54000, {}), compute(1, 0x58000, {}), exchange(2, false),
           compute(3, 0x5C000, {})}};
}

}  // namespace

TEST_CASE("the phase of each kind of step") {
  CHECK(step_phase(exchange(4, true)) == 4);
  CHECK(step_phase(compute(5, 0x54000, {})) == 5);
  // The phase is the second field, 6, not the operation id 1.
  CHECK(step_phase(LoweredTileStep{LoweredTileStep::IdleCompute{OpId{1}, 6}}) == 6);
}

TEST_CASE("phase ranges map to the steps that carry them") {
  const auto program = rotated_program();
  CHECK(phase_range_to_step_range(program, {0, 2}) == IndexRange{0, 3});
  CHECK(phase_range_to_step_range(program, {2, 4}) == IndexRange{3, 5});
  CHECK(phase_range_to_step_range(program, {1, 2}) == IndexRange{1, 3});
  // An open-ended phase range stops at the program's 5 steps.
  CHECK(phase_range_to_step_range(program, {0, orvel_compiler::LIVE_FOREVER}) == IndexRange{0, 5});

  // No step carries phase 7 or 8, which is an error and not an empty step range.
  CHECK(error_text(phase_range_to_step_range(program, {7, 9})) ==
        "static template phase range does not map to contiguous tile steps");
  CHECK(error_text(phase_range_to_step_range(LoweredTileProgram{}, {0, 1})) ==
        "static template phase range does not map to contiguous tile steps");
  // Empty and reversed phase ranges get a message of their own, even though phase 2 has a step.
  CHECK(error_text(phase_range_to_step_range(program, {2, 2})) ==
        "static template phase range is empty");
  CHECK(error_text(phase_range_to_step_range(program, {3, 1})) ==
        "static template phase range is empty");

  // A step out of phase order inside the bisected range is reported: phases 0, 3, 1, 2 bisect
  // to steps 0 .. 3 for phases 0 .. 2, which holds phase 3.
  const LoweredTileProgram unordered{
      7, {exchange(0, true), exchange(3, true), exchange(1, true), exchange(2, true)}};
  CHECK(error_text(phase_range_to_step_range(unordered, {0, 2})) ==
        "static template phase range does not map to contiguous tile steps");
}

TEST_CASE("step ranges split per phase, with empty ranges for phases without steps") {
  const auto program = rotated_program();
  CHECK(phase_step_ranges(program, {0, 3}, {0, 2}) == Ranges{{0, 1}, {1, 3}});
  CHECK(phase_step_ranges(program, {3, 5}, {2, 4}) == Ranges{{3, 4}, {4, 5}});

  const LoweredTileProgram gapped{7, {exchange(0, true), exchange(2, true)}};
  // Phase 1 has no step, so its range is empty and sits where its steps would be, at index 1.
  CHECK(phase_step_ranges(gapped, {0, 2}, {0, 3}) == Ranges{{0, 1}, {1, 1}, {1, 2}});
}

TEST_CASE("step ranges that the phase walk cannot finish fail") {
  // Step 1 belongs to phase 0, which the walk has already passed once it takes step 0 for phase 1.
  const LoweredTileProgram backwards{7, {exchange(1, true), exchange(0, true)}};
  CHECK(error_text(phase_step_ranges(backwards, {0, 2}, {0, 2})) ==
        "static template steps are not ordered by phase");
  // Steps past the program's end cannot be walked either.
  CHECK(error_text(phase_step_ranges(rotated_program(), {3, 9}, {2, 4})) ==
        "static template steps are not ordered by phase");
  // A range that never ends has no list of its phases.
  CHECK(
      error_text(phase_step_ranges(rotated_program(), {3, 5}, {2, orvel_compiler::LIVE_FOREVER})) ==
      "static template phase range is unbounded");
}
