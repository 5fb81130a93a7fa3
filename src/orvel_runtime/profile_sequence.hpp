#pragma once

/// Sequencing of one tile's profile steps at a chosen granularity, the boundaries at which the
/// tile reads its cycle counter, and the semantic regions that label the steps.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_support/braced_list.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime {

/// How finely a tile's work is profiled.
enum class ProfileGranularity : std::uint8_t {
  /// No profile steps at all.
  Graph = 0,
  /// One step per compute phase; each lowered exchange step gives a compacted sync/exchange pair.
  Phase = 1,
  /// One step per lowered call or idle phase; exchange pairs keep their per-transfer entries.
  Step = 2,
};

/// Where the profile steps of lowered step i end: right after the synchronisation that begins
/// exchange step i, and right after lowered step i.
struct ProfileBoundary {
  bool after_sync = false;
  bool after_step = false;

  bool operator==(const ProfileBoundary&) const = default;
};

/// A named stretch of the model's phases, [phases.start, phases.end).
struct StaticProfileRegion {
  std::string name;
  orvel_support::IndexRange phases;

  bool operator==(const StaticProfileRegion&) const = default;
};

/// The profile steps of one tile and one boundary per lowered step. Read in lowered-step order,
/// `after_sync` before `after_step`, the k-th set flag is where step k ends.
struct ProfileSteps {
  std::vector<orvel_package::ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries;

  bool operator==(const ProfileSteps&) const = default;
};

/// The profile steps of `program` at `granularity`. Step k has local index k. Throws
/// `InternalError` when the program disagrees with the schedule.
ProfileSteps profile_steps(const orvel_compiler::Schedule& schedule,
                           const orvel_compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity);

/// Appends the synchronisation and exchange records of lowered exchange step `step_index` and sets
/// both flags of its boundary. Throws `InternalError` when that step is not an exchange step or
/// has no boundary entry.
void append_exchange_profile(const orvel_compiler::Schedule& schedule,
                             const orvel_compiler::LoweredTileProgram& program,
                             std::vector<orvel_package::ProfileStep>& steps,
                             std::span<ProfileBoundary> boundaries, std::size_t step_index,
                             bool compact);

/// Appends "semantic_region" = the name of the region holding each step's phase. `regions` are
/// ascending and disjoint. Fails on the first step outside every region; earlier steps keep
/// their entry.
[[nodiscard]] Result<void> annotate_semantic_regions(std::span<orvel_package::ProfileStep> steps,
                                                     std::span<const StaticProfileRegion> regions);

/// `annotate_semantic_regions` with a braced list of regions.
[[nodiscard]] inline Result<void> annotate_semantic_regions(
    std::span<orvel_package::ProfileStep> steps,
    std::initializer_list<StaticProfileRegion> regions) {
  return annotate_semantic_regions(steps, orvel_support::as_span(regions));
}

/// Phases taken by `transfers` host transfers: one per transfer and a rendezvous between
/// consecutive ones; the final rendezvous is deferred and not counted.
[[nodiscard]] Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers);

}  // namespace orvel_runtime
