/*
 * Walks a tile's lowered program and builds two parallel results: the list of profile records and,
 * per lowered step, flags telling where a record ends. The granularity picks one of two walkers or
 * none, and both hand exchange steps to the same append function, so a synchronisation record
 * directly precedes its exchange record. Each record appended must be matched by one flag set,
 * since readers pair the k-th flag with record k. Semantic regions are attached afterwards, to
 * records that already carry their phase.
 */
#include "orvel_runtime/profile_sequence.hpp"

#include <limits>
#include <variant>

#include "orvel_runtime/profile_steps.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

namespace {

using orvel_compiler::LoweredTileStep;
using orvel_package::ProfileStep;

/// Appends one record per lowered call or idle phase, and a full pair per exchange step.
void sequence_steps(const orvel_compiler::Schedule& schedule,
                    const orvel_compiler::LoweredTileProgram& program, ProfileSteps& out) {
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    const auto& value = program.steps[i].value;
    if (std::holds_alternative<LoweredTileStep::Exchange>(value)) {
      append_exchange_profile(schedule, program, out.steps, out.boundaries, i, false);
      continue;
    }
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&value)) {
      out.steps.push_back(compute_profile_step(out.steps.size(), compute->command));
    } else {
      // Compute and Exchange are ruled out by now; std::get throws if the value holds anything but
      // an idle phase.
      const auto& idle = std::get<LoweredTileStep::IdleCompute>(value);
      out.steps.push_back(
          idle_compute_profile_step(schedule, out.steps.size(), idle.op, idle.phase));
    }
    // Indexed by lowered step, not by record: after one exchange step, lowered step 1 yields
    // record 2 but sets the flag in boundaries[1].
    out.boundaries[i].after_step = true;
  }
}

/// Appends one record per run of adjacent lowered steps of one phase, and a compacted pair per
/// exchange step.
void sequence_phases(const orvel_compiler::Schedule& schedule,
                     const orvel_compiler::LoweredTileProgram& program, ProfileSteps& out) {
  const auto& lowered = program.steps;
  std::size_t start = 0;
  while (start < lowered.size()) {
    const std::size_t phase = lowered_step_phase(lowered[start]);
    std::size_t end = start + 1;
    // Extends the run to the first step of another phase: lowered phases 4, 4, 4, 5 give start 0
    // and end 3, then a run of one.
    while (end < lowered.size() && lowered_step_phase(lowered[end]) == phase) {
      ++end;
    }
    if (!std::holds_alternative<LoweredTileStep::Exchange>(lowered[start].value)) {
      out.steps.push_back(
          phase_compute_profile_step(schedule, program.tile, out.steps.size(), phase));
      // Only the last step of the run is flagged, so three calls of one phase share a single
      // record and a single end; flagging the others would shift the pairing for later records.
      out.boundaries[end - 1].after_step = true;
    } else {
      // Exchange steps are not merged even within one phase, as each has its own row and epoch and
      // needs its own pair.
      for (std::size_t i = start; i < end; ++i) {
        if (!std::holds_alternative<LoweredTileStep::Exchange>(lowered[i].value)) {
          unreachable("one phase lowered to mixed step kinds");
        }
        append_exchange_profile(schedule, program, out.steps, out.boundaries, i, true);
      }
    }
    start = end;
  }
}

}  // namespace

ProfileSteps profile_steps(const orvel_compiler::Schedule& schedule,
                           const orvel_compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  ProfileSteps out;
  // Sized before sequencing because the walkers write by index. With Graph granularity the entries
  // stay all false and no records are made.
  out.boundaries.assign(program.steps.size(), ProfileBoundary{});
  if (granularity != ProfileGranularity::Graph) {
    // At most two records per lowered step; capacity beyond what is used is never touched.
    out.steps.reserve(2 * program.steps.size());
  }
  switch (granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Phase:
      sequence_phases(schedule, program, out);
      break;
    case ProfileGranularity::Step:
      sequence_steps(schedule, program, out);
      break;
  }
  return out;
}

void append_exchange_profile(const orvel_compiler::Schedule& schedule,
                             const orvel_compiler::LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             std::size_t step_index, bool compact) {
  // The index is checked against both sequences before the variant is looked at, so a bad index
  // ends in the same error as a step of the wrong kind.
  const LoweredTileStep::Exchange* exchange =
      step_index < program.steps.size() && step_index < boundaries.size()
          ? std::get_if<LoweredTileStep::Exchange>(&program.steps[step_index].value)
          : nullptr;
  if (exchange == nullptr) {
    unreachable("expected a lowered exchange step");
  }
  const bool active = orvel_compiler::exchange_row_active(exchange->row);
  // Taken before the first append: with 4 records present, the synchronisation becomes record 4
  // and the exchange record 5.
  const std::size_t n = steps.size();
  steps.push_back(synchronization_profile_step(schedule, program.tile, n, exchange->phase,
                                               exchange->epoch, active));
  boundaries[step_index].after_sync = true;
  ProfileStep record = exchange_profile_step(schedule, program.tile, n + 1, exchange->phase,
                                             exchange->epoch, active);
  // Only the exchange record needs compacting; the synchronisation record is built without
  // per-transfer entries.
  if (compact) {
    compact_exchange_profile(record);
  }
  steps.push_back(std::move(record));
  boundaries[step_index].after_step = true;
}

Result<void> annotate_semantic_regions(std::span<ProfileStep> steps,
                                       std::span<const StaticProfileRegion> regions) {
  for (auto& step : steps) {
    const std::size_t phase = step.phase;
    // First region ending after the phase; every region before it ends at or before the phase.
    std::size_t low = 0;
    std::size_t high = regions.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      // Ends are exclusive, hence <=: with regions [0, 3) and [3, 7), phase 3 skips the first and
      // lands in the second. The search relies on ascending, disjoint regions.
      if (regions[middle].phases.end <= phase) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    // Covers a phase past the last region, an empty region list, and a phase in a gap, where the
    // region found starts too late.
    if (low == regions.size() || regions[low].phases.start > phase) {
      return fail(
          orvel_support::str_cat("profile phase ", phase, " is outside the semantic regions"));
    }
    step.metadata.push_back(profile_metadata("semantic_region", regions[low].name));
  }
  return {};
}

Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers) {
  // Zero is handled apart because 2 * 0 - 1 would wrap to the largest u32.
  if (transfers == 0) {
    return 0U;
  }
  if (transfers > std::numeric_limits<std::uint32_t>::max() / 2) {
    return fail("host phase count overflow");
  }
  // Three transfers take 5 phases: three transfers and the two rendezvous between them. The check
  // above keeps the doubling within 32 bits.
  return 2U * transfers - 1U;
}

}  // namespace orvel_runtime
