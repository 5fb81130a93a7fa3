/*
 * Builds a tile's profile steps from the schedule and its lowered program, and labels them
 * afterwards. Both sequencing entry points wrap the schedule in a `ScheduleSource` and hand it to
 * the sequencing code in `detail`; the source forwards each request for a record to a builder that
 * searches the whole schedule. Region labelling expects steps that are already sequenced, because
 * it finds the region from each step's phase. The host phase count is plain arithmetic and shares
 * nothing with the rest.
 */
#include "orvel_runtime/profile_sequence.hpp"

#include <limits>
#include <variant>

#include "orvel_runtime/detail/profile_sequencing.hpp"
#include "orvel_runtime/profile_steps.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

namespace {

using orvel_package::ProfileStep;

/// The step records of the builders, each reading the whole schedule.
struct ScheduleSource {
  // Borrowed, not copied: the schedule has to outlive the source, which here lasts only for the
  // sequencing call.
  const orvel_compiler::Schedule& schedule;

  ProfileStep exchange(std::uint16_t tile, std::size_t local_index, std::size_t phase,
                       std::size_t epoch, bool active, detail::ExchangeForm form) const {
    if (form == detail::ExchangeForm::Synchronization) {
      return synchronization_profile_step(schedule, tile, local_index, phase, epoch, active);
    }
    ProfileStep record = exchange_profile_step(schedule, tile, local_index, phase, epoch, active);
    // The compact form is the full record with its per-transfer entries erased, so its counts and
    // byte totals still cover the tile's transfers.
    if (form == detail::ExchangeForm::Compact) {
      compact_exchange_profile(record);
    }
    return record;
  }

  ProfileStep idle(std::size_t local_index, orvel_compiler::OpId op, std::size_t phase) const {
    return idle_compute_profile_step(schedule, local_index, op, phase);
  }

  ProfileStep phase_compute(std::uint16_t tile, std::size_t local_index, std::size_t phase) const {
    return phase_compute_profile_step(schedule, tile, local_index, phase);
  }

  ProfileStep compute(std::size_t local_index,
                      const orvel_compiler::LoweredComputeCommand& command) const {
    return compute_profile_step(local_index, command);
  }

  /// The whole schedule is scanned anyway: nothing to ask for ahead.
  void prefetch(std::uint16_t /*tile*/, const orvel_compiler::LoweredTileStep& /*step*/,
                bool /*whole_phase*/, bool /*again*/) const {}
};

}  // namespace

ProfileSteps profile_steps(const orvel_compiler::Schedule& schedule,
                           const orvel_compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  return detail::sequence_profile(ScheduleSource{schedule}, program, granularity);
}

void append_exchange_profile(const orvel_compiler::Schedule& schedule,
                             const orvel_compiler::LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             std::size_t step_index, bool compact) {
  detail::append_exchange_pair(ScheduleSource{schedule}, program, steps, boundaries, step_index,
                               compact);
}

Result<void> annotate_semantic_regions(std::span<ProfileStep> steps,
                                       std::span<const StaticProfileRegion> regions) {
  for (auto& step : steps) {
    const std::size_t phase = step.phase;
    // First region ending after the phase; every region before it ends at or before the phase.
    std::size_t low = 0;
    // With regions [0, 4) and [4, 9) and phase 4, the first is passed over because its end equals
    // the phase, and the search settles on the second.
    std::size_t high = regions.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (regions[middle].phases.end <= phase) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    // Ending after the phase is not enough: the phase may lie in a gap before that region.
    if (low == regions.size() || regions[low].phases.start > phase) {
      return fail(
          orvel_support::str_cat("profile phase ", phase, " is outside the semantic regions"));
    }
    append_profile_metadata(step.metadata, "semantic_region", regions[low].name);
  }
  return {};
}

Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) {
    return 0U;
  }
  // The limit keeps the doubling from wrapping: 2147483647 transfers, the most accepted, give
  // 4294967293 phases.
  if (transfers > std::numeric_limits<std::uint32_t>::max() / 2) {
    return fail("host phase count overflow");
  }
  return 2U * transfers - 1U;
}

}  // namespace orvel_runtime
