/*
 * Checks how a tile's lowered program becomes a flat list of profile records plus one boundary per
 * lowered step, whose flags say which records end there. Granularity decides the grouping: none
 * for a graph, one group per run of steps in the same phase, or each step alone. Expected records
 * mostly come from the single-record builders, so these cases test order, grouping, indices and
 * flags rather than wording. The last cases cover region labels, which are added to finished
 * records, and the phase count of host transfers.
 */
#include "orvel_runtime/profile_sequence.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/profile_steps.hpp"
#include "profile_fixtures.hpp"
#include "tests/support/printers.hpp"

namespace {

using namespace profile_fixtures;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_runtime::ProfileBoundary;
using orvel_runtime::ProfileGranularity;
using Boundaries = std::vector<ProfileBoundary>;
using Kinds = std::vector<ProfileStepKind>;

// Reducing records to their kinds lets a case check grouping and order without spelling out the
// contents.
Kinds kinds_of(const std::vector<ProfileStep>& steps) {
  Kinds kinds;
  for (const auto& step : steps) {
    kinds.push_back(step.kind);
  }
  return kinds;
}

/// Local indices run 0, 1, ... and the set flags, read in order, match the steps one to one.
void check_invariants(const orvel_runtime::ProfileSteps& result, std::size_t lowered_steps) {
  // Boundaries follow the lowered steps, not the records: a step inside a group keeps its entry,
  // with both flags cleared.
  CHECK(result.boundaries.size() == lowered_steps);
  // An exchange step sets both flags, for its synchronization and its exchange record; a call or
  // idle step sets at most `after_step`. In the step granularity case that gives 2 + 1 + 1 + 1 = 5
  // flags for 5 records. If the two counts drifted apart, samples could no longer be matched to
  // records by position.
  std::size_t flags = 0;
  for (const auto& boundary : result.boundaries) {
    flags += static_cast<std::size_t>(boundary.after_sync) +
             static_cast<std::size_t>(boundary.after_step);
  }
  CHECK(flags == result.steps.size());
  for (std::size_t k = 0; k < result.steps.size(); ++k) {
    CHECK(result.steps[k].local_index == k);
  }
}

std::string metadata_value(const ProfileStep& step, std::string_view name) {
  for (const auto& entry : step.metadata) {
    if (entry.name == name) {
      return entry.value;
    }
  }
  // A missing entry yields a marker, so a comparison fails with readable text and cannot be
  // confused with an entry whose value is empty.
  return "<missing>";
}

/// Phase 0 exchanges tile 0's tensor 5 to tile 1; phases 1 and 3 compute; phase 2 exchanges.
orvel_compiler::Schedule mixed_schedule() {
  // Tile 0 has a command in phase 1 but none in phase 3, where only tile 1 works. That is why the
  // programs for tile 0 use `lowered_idle(2, 3)` for the last phase.
  return schedule({exchange_phase({{0, 1, {5}, 16, {}}}),
                   compute_phase(1, {command(0, "add", 3, {{"layer", "1"}})}), exchange_phase(),
                   compute_phase(2, {command(1, "mul")})});
}

}  // namespace

TEST_CASE("graph granularity yields no steps and one cleared boundary per lowered step") {
  const auto fixture = mixed_schedule();
  const orvel_compiler::LoweredTileProgram program{
      0, {lowered_exchange(0, 0), lowered_compute(1), lowered_idle(2, 3)}};
  const auto result = orvel_runtime::profile_steps(fixture, program, ProfileGranularity::Graph);
  CHECK(result.steps.empty());
  // Even with nothing to record, the boundaries keep the length of the program, so they can still
  // be indexed by lowered step.
  CHECK(result.boundaries == Boundaries(3));
  // An empty program gives an entirely empty result at graph granularity, and the loop below shows
  // the same for the other two.
  CHECK(orvel_runtime::profile_steps(fixture, {0, {}}, ProfileGranularity::Graph) ==
        orvel_runtime::ProfileSteps{});
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    CHECK(orvel_runtime::profile_steps(fixture, {0, {}}, granularity) ==
          orvel_runtime::ProfileSteps{});
  }
}

TEST_CASE("step granularity gives a full exchange pair and one record per call") {
  const auto fixture = mixed_schedule();
  // The exchange takes one lowered step but two records, so later records sit one place further
  // on: the idle step is number 3 in the program and record 4 in the result.
  const orvel_compiler::LoweredTileProgram program{
      0, {lowered_exchange(0, 0), lowered_compute(1), lowered_compute(1), lowered_idle(2, 3)}};
  const auto result = orvel_runtime::profile_steps(fixture, program, ProfileGranularity::Step);
  CHECK(kinds_of(result.steps) == Kinds{ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                                        ProfileStepKind::Compute, ProfileStepKind::Compute,
                                        ProfileStepKind::Idle});
  CHECK(result.boundaries == Boundaries{{true, true}, {false, true}, {false, true}, {false, true}});
  check_invariants(result, program.steps.size());
  // The last argument is the activity flag. It is true because the default row {1} does not start
  // with the idle word.
  CHECK(result.steps[0] == orvel_runtime::synchronization_profile_step(fixture, 0, 0, 0, 0, true));
  CHECK(result.steps[1] == orvel_runtime::exchange_profile_step(fixture, 0, 1, 0, 0, true));
  // Step granularity keeps the entry for each transfer, whereas phase granularity compacts it
  // away.
  CHECK(metadata_value(result.steps[1], "send_0") == "tensor=5,destination_tile=1,bytes=16");
  CHECK(result.steps[3].local_index == 3);
  CHECK(result.steps[4] == orvel_runtime::idle_compute_profile_step(fixture, 4, {2}, 3));
}

TEST_CASE("phase granularity groups adjacent steps of one phase") {
  const auto fixture = mixed_schedule();

  SUBCASE("two calls of one phase give one record ending after the second") {
    const orvel_compiler::LoweredTileProgram program{0, {lowered_compute(1), lowered_compute(1)}};
    const auto result = orvel_runtime::profile_steps(fixture, program, ProfileGranularity::Phase);
    REQUIRE(result.steps.size() == 1);
    CHECK(result.steps[0] == orvel_runtime::phase_compute_profile_step(fixture, 0, 0, 1));
    // The flag sits on the last step of the group. Setting it on the first as well would announce
    // a second record that does not exist.
    CHECK(result.boundaries == Boundaries{{false, false}, {false, true}});
  }
  SUBCASE("two exchange steps of one phase give a compacted pair each, with its own epoch") {
    // Exchange steps are not merged even within one phase, since each has its own epoch and its
    // own row. The second row starts with the idle word, so its two records are expected to be
    // inactive while the first pair stays active.
    const orvel_compiler::LoweredTileProgram program{
        0, {lowered_exchange(0, 0), lowered_exchange(0, 1, {orvel_exchange::sans(0)})}};
    const auto result = orvel_runtime::profile_steps(fixture, program, ProfileGranularity::Phase);
    CHECK(kinds_of(result.steps) ==
          Kinds{ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                ProfileStepKind::Synchronization, ProfileStepKind::Exchange});
    CHECK(result.boundaries == Boundaries{{true, true}, {true, true}});
    check_invariants(result, program.steps.size());
    // Compaction edits the record in place, so the expected value is built in full first and then
    // reduced in the same way.
    auto compacted = orvel_runtime::exchange_profile_step(fixture, 0, 3, 0, 1, false);
    orvel_runtime::compact_exchange_profile(compacted);
    CHECK(result.steps[3] == compacted);
    CHECK(result.steps[2] ==
          orvel_runtime::synchronization_profile_step(fixture, 0, 2, 0, 1, false));
    CHECK(result.steps[1].epoch == 0);
  }
  SUBCASE("a phase that reappears after another starts a new group") {
    // Groups are runs of neighbouring steps, not sets of equal phase numbers. Merging both visits
    // to phase 3 would put a record's end on the far side of the phase 1 call and lose the order
    // of execution.
    const orvel_compiler::LoweredTileProgram program{
        0, {lowered_idle(2, 3), lowered_compute(1), lowered_idle(2, 3)}};
    const auto result = orvel_runtime::profile_steps(fixture, program, ProfileGranularity::Phase);
    CHECK(kinds_of(result.steps) ==
          Kinds{ProfileStepKind::Idle, ProfileStepKind::Compute, ProfileStepKind::Idle});
    CHECK(result.boundaries == Boundaries{{false, true}, {false, true}, {false, true}});
    check_invariants(result, program.steps.size());
  }
  SUBCASE("a compute group's other step kinds are not examined") {
    // Both steps name phase 1, so they form one group and give one compute record that ends after
    // the idle step. An exchange group is stricter: a step of another kind in it is an error.
    const orvel_compiler::LoweredTileProgram program{0, {lowered_compute(1), lowered_idle(1, 1)}};
    const auto result = orvel_runtime::profile_steps(fixture, program, ProfileGranularity::Phase);
    CHECK(kinds_of(result.steps) == Kinds{ProfileStepKind::Compute});
    CHECK(result.boundaries == Boundaries{{false, false}, {false, true}});
  }
}

TEST_CASE("a program that disagrees with its schedule is an internal error") {
  const auto fixture = mixed_schedule();
  // The text an internal error puts before its own message. The comparison is exact, so the prefix
  // has to be spelled out.
  const std::string prefix = "internal error: entered unreachable code: ";
  // An exchange group holding a call.
  check_internal_error(
      [&] {
        // Both steps claim phase 0 and so land in one group, where the call contradicts the
        // exchange.
        orvel_runtime::profile_steps(fixture, {0, {lowered_exchange(0, 0), lowered_compute(0)}},
                                     ProfileGranularity::Phase);
      },
      prefix + "one phase lowered to mixed step kinds");
  // A call lowered into an exchange phase.
  check_internal_error(
      [&] {
        // Phase 2 of the fixture is an exchange, so there are no commands from which to build a
        // compute record.
        orvel_runtime::profile_steps(fixture, {0, {lowered_compute(2)}}, ProfileGranularity::Phase);
      },
      prefix + "expected a compute phase");
  // A phase beyond the schedule.
  check_internal_error(
      [&] {
        // The fixture has phases 0 to 3. The index is checked before use, and the message names
        // the phase that was asked for.
        orvel_runtime::profile_steps(fixture, {0, {lowered_exchange(9, 0)}},
                                     ProfileGranularity::Step);
      },
      prefix + "profile phase 9 is not a phase of the schedule");
}

TEST_CASE("append_exchange_profile takes lowered exchange steps only") {
  const auto fixture = mixed_schedule();
  const orvel_compiler::LoweredTileProgram program{0, {lowered_compute(1), lowered_exchange(2, 4)}};
  // One record is already present, so the new pair must continue at local indices 1 and 2 instead
  // of restarting at 0.
  std::vector<ProfileStep> steps(1);
  Boundaries boundaries(2);
  orvel_runtime::append_exchange_profile(fixture, program, steps, boundaries, 1, true);
  // The leading Exchange is just the kind of that default-built record; the call appended the two
  // after it.
  CHECK(kinds_of(steps) == Kinds{ProfileStepKind::Exchange, ProfileStepKind::Synchronization,
                                 ProfileStepKind::Exchange});
  CHECK(steps[1].local_index == 1);
  CHECK(steps[2].local_index == 2);
  CHECK(steps[2].epoch == 4);
  // The entry at the step's own index is set and the other is left alone, so the caller must size
  // the boundaries before appending.
  CHECK(boundaries == Boundaries{{false, false}, {true, true}});

  const std::string text =
      "internal error: entered unreachable code: expected a lowered exchange step";
  // Index 0 is a call and index 2 lies past the end of the program; both are refused with the same
  // message.
  for (const std::size_t index : {std::size_t{0}, std::size_t{2}}) {
    check_internal_error(
        [&] {
          orvel_runtime::append_exchange_profile(fixture, program, steps, boundaries, index, true);
        },
        text);
  }
  // Here step 1 is a valid exchange, but the boundaries have no entry 1 in which to store its
  // flags.
  Boundaries short_boundaries(1);
  check_internal_error(
      [&] {
        orvel_runtime::append_exchange_profile(fixture, program, steps, short_boundaries, 1, true);
      },
      text);
  // The failed calls left no records behind, so the checks come before anything is appended.
  CHECK(steps.size() == 3);
}

TEST_CASE("only a row starting with the idle word is inactive") {
  const auto fixture = mixed_schedule();
  struct Case {
    orvel_compiler::LoweredTileStep step;
    std::string active;
  };
  auto null_row = lowered_exchange(0, 0);
  // The builder always allocates a row, so the null case has to be made by clearing the pointer.
  std::get<orvel_compiler::LoweredTileStep::Exchange>(null_row.value).row = nullptr;
  // Inactivity needs `sans(0)` as the first word. A missing or empty row counts as active, and so
  // does a row with `sans(1)` in front or with the idle word only in second place.
  const std::vector<Case> cases{{lowered_exchange(0, 0, {}), "true"},
                                {null_row, "true"},
                                {lowered_exchange(0, 0, {orvel_exchange::sans(1)}), "true"},
                                {lowered_exchange(0, 0, {7, orvel_exchange::sans(0)}), "true"},
                                {lowered_exchange(0, 0, {orvel_exchange::sans(0), 7}), "false"}};
  for (const auto& c : cases) {
    const auto result =
        orvel_runtime::profile_steps(fixture, {0, {c.step}}, ProfileGranularity::Step);
    REQUIRE(result.steps.size() == 2);
    // Both records of the pair must carry the same activity, as they describe one lowered step.
    CHECK(metadata_value(result.steps[0], "active") == c.active);
    CHECK(metadata_value(result.steps[1], "active") == c.active);
  }
}

TEST_CASE("semantic regions label each step by the region holding its phase") {
  const auto step = [](std::uint32_t phase) {
    // Each step starts with one entry, so the region label is expected behind it, at position 1.
    return ProfileStep{phase, phase, 0, "op", ProfileStepKind::Compute, "k", {{"a", "b"}}};
  };
  // Regions include their begin and exclude their end. Phase 2 therefore belongs to "second"
  // although "first" is written {0, 2}.
  const std::vector<orvel_runtime::StaticProfileRegion> adjacent{{"first", {0, 2}},
                                                                 {"second", {2, 6}}};
  std::vector<ProfileStep> steps{step(0), step(1), step(2), step(5)};
  REQUIRE(orvel_runtime::annotate_semantic_regions(steps, adjacent).has_value());
  const std::vector<std::string> expected{"first", "first", "second", "second"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    REQUIRE(steps[i].metadata.size() == 2);
    CHECK(steps[i].metadata[1] == orvel_package::ProfileMetadata{"semantic_region", expected[i]});
  }

  // The largest phase lies inside a region reaching to the largest index.
  std::vector<ProfileStep> last{step(std::numeric_limits<std::uint32_t>::max())};
  const std::vector<orvel_runtime::StaticProfileRegion> whole{
      {"whole", {0, std::numeric_limits<std::size_t>::max()}}};
  CHECK(orvel_runtime::annotate_semantic_regions(last, whole).has_value());

  struct Failure {
    std::vector<orvel_runtime::StaticProfileRegion> regions;
    std::uint32_t phase;
    /// Whether step 0, before the failing step, has been labelled.
    bool first_labelled;
  };
  // Phase 6 equals the excluded end of the last region, and phase 3 falls into the gap between 2
  // and 4. In the other two cases phase 0 itself has no region, so the very first step fails and
  // the phase given here is not reached.
  const std::vector<Failure> failures{{adjacent, 6, true},
                                      {{{"first", {0, 2}}, {"second", {4, 6}}}, 3, true},
                                      {{{"late", {2, 4}}}, 1, false},
                                      {{}, 7, false}};
  for (const auto& failure : failures) {
    // The last step has phase 1, which some of these regions would cover. It must still stay
    // unlabelled, because work stops at the first failure and does not roll back the labels before
    // it.
    std::vector<ProfileStep> annotated{step(0), step(failure.phase), step(1)};
    const auto before = annotated;
    const auto result = orvel_runtime::annotate_semantic_regions(annotated, failure.regions);
    REQUIRE_FALSE(result.has_value());
    const std::uint32_t failing = failure.first_labelled ? failure.phase : 0;
    CHECK(result.error().message() ==
          orvel_support::str_cat("profile phase ", failing, " is outside the semantic regions"));
    // Steps before the failing one keep their label; it and the rest are untouched.
    CHECK(annotated[0].metadata.size() == (failure.first_labelled ? 2U : 1U));
    CHECK(annotated[1] == before[1]);
    CHECK(annotated[2] == before[2]);
  }
}

TEST_CASE("host transfers take one phase each and a rendezvous between consecutive ones") {
  struct Case {
    std::uint32_t transfers;
    std::uint32_t phases;
  };
  // n transfers take n + (n - 1) phases: 2 give 3, and 2147483647 give 4294967293. No transfers
  // give 0, so that case must not go through the subtraction.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 3}, {2147483647U, 4294967293U}}) {
    CHECK(orvel_runtime::host_transfer_phase_count(c.transfers) == c.phases);
  }
  // Doubling either count leaves the 32-bit range, 2147483648 * 2 being 4294967296, and is
  // reported as an error instead of wrapping to a small number.
  for (const std::uint32_t transfers : {2147483648U, 4294967295U}) {
    const auto result = orvel_runtime::host_transfer_phase_count(transfers);
    REQUIRE_FALSE(result.has_value());
    CHECK(result.error().message() == "host phase count overflow");
  }
}
