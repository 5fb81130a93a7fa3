#pragma once

/// Internal: the sequencing of one tile's profile steps, over any source of step records. The
/// whole-schedule `profile_steps` and the indexed one share it, so that they cannot drift apart.
///
/// A source provides, with the meanings of the builders in profile_steps.hpp:
///   exchange(tile, local_index, phase, epoch, active, form)  -> ProfileStep
///   idle(local_index, op, phase)                              -> ProfileStep
///   phase_compute(tile, local_index, phase)                   -> ProfileStep
///   compute(local_index, command)                             -> ProfileStep
///   prefetch(tile, lowered_step, whole_phase, again)
///       asks for what the step's records will read of the source; `again` is the second hop,
///       for what the first brought

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_steps.hpp"

namespace orvel_runtime::detail {

/// How many lowered steps ahead the sequencing asks for what a record will read.
inline constexpr std::size_t PREFETCH_DISTANCE = 4;
/// The bytes that one prefetch brings.
inline constexpr std::size_t CACHE_LINE = 64;

/// Asks for every line of `object`. Only a hint: nothing is read.
template <typename T>
void prefetch_lines(const T* object) {
  const auto* bytes = reinterpret_cast<const char*>(object);
  for (std::size_t at = 0; at < sizeof(T); at += CACHE_LINE) {
    __builtin_prefetch(bytes + at);
  }
}

/// Asks for the memory of the program that the records of `step` will read: a tile's lowered
/// steps point into many blocks of the heap, and asking a few steps ahead lets those reads
/// overlap instead of waiting for each in turn. A call's own data is read only one step at a
/// time (`whole_phase` false).
inline void prefetch_step(const orvel_compiler::LoweredTileStep& step, bool whole_phase) {
  using orvel_compiler::LoweredTileStep;
  if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
    if (whole_phase) {
      return;
    }
    const auto& command = compute->command;
    __builtin_prefetch(command.inputs.data());
    __builtin_prefetch(command.input_addresses.data());
    __builtin_prefetch(command.arguments.data());
    __builtin_prefetch(command.specialization.shape.data());
    __builtin_prefetch(command.specialization.operation.data());
    if (!command.metadata.empty()) {
      __builtin_prefetch(&*command.metadata.begin());
    }
  } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
    __builtin_prefetch(exchange->row.get());
  }
}

/// Asks, in the program and through `source`, for what the records of the lowered steps ahead of
/// step `i` will read: the step itself twice `PREFETCH_DISTANCE` ahead, what it points to at
/// `PREFETCH_DISTANCE`, and what that points to at half of it.
template <typename Source>
void prefetch_ahead(const Source& source, const orvel_compiler::LoweredTileProgram& program,
                    std::size_t i, bool whole_phase) {
  const auto& steps = program.steps;
  if (i + 2 * PREFETCH_DISTANCE < steps.size()) {
    prefetch_lines(&steps[i + 2 * PREFETCH_DISTANCE]);
  }
  if (i + PREFETCH_DISTANCE < steps.size()) {
    prefetch_step(steps[i + PREFETCH_DISTANCE], whole_phase);
    source.prefetch(program.tile, steps[i + PREFETCH_DISTANCE], whole_phase, false);
  }
  if (i + PREFETCH_DISTANCE / 2 < steps.size()) {
    source.prefetch(program.tile, steps[i + PREFETCH_DISTANCE / 2], whole_phase, true);
  }
}

/// Asks for the first steps of `program`, before its first record is made.
template <typename Source>
void prefetch_start(const Source& source, const orvel_compiler::LoweredTileProgram& program,
                    bool whole_phase) {
  for (std::size_t i = 0; i < std::min(PREFETCH_DISTANCE, program.steps.size()); ++i) {
    prefetch_step(program.steps[i], whole_phase);
    source.prefetch(program.tile, program.steps[i], whole_phase, false);
  }
}

/// `append_exchange_profile` over `source`.
template <typename Source>
void append_exchange_pair(const Source& source, const orvel_compiler::LoweredTileProgram& program,
                          std::vector<orvel_package::ProfileStep>& steps,
                          std::span<ProfileBoundary> boundaries, std::size_t step_index,
                          bool compact) {
  const auto* exchange =
      step_index < program.steps.size() && step_index < boundaries.size()
          ? std::get_if<orvel_compiler::LoweredTileStep::Exchange>(&program.steps[step_index].value)
          : nullptr;
  if (exchange == nullptr) {
    unreachable("expected a lowered exchange step");
  }
  const bool active = orvel_compiler::exchange_row_active(exchange->row);
  const std::size_t n = steps.size();
  steps.push_back(source.exchange(program.tile, n, exchange->phase, exchange->epoch, active,
                                  ExchangeForm::Synchronization));
  boundaries[step_index].after_sync = true;
  steps.push_back(source.exchange(program.tile, n + 1, exchange->phase, exchange->epoch, active,
                                  compact ? ExchangeForm::Compact : ExchangeForm::Full));
  boundaries[step_index].after_step = true;
}

/// One record per lowered call or idle phase, and a full pair per exchange step.
template <typename Source>
void sequence_steps(const Source& source, const orvel_compiler::LoweredTileProgram& program,
                    ProfileSteps& out) {
  using orvel_compiler::LoweredTileStep;
  prefetch_start(source, program, false);
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    prefetch_ahead(source, program, i, false);
    const auto& value = program.steps[i].value;
    if (std::holds_alternative<LoweredTileStep::Exchange>(value)) {
      append_exchange_pair(source, program, out.steps, out.boundaries, i, false);
      continue;
    }
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&value)) {
      out.steps.push_back(source.compute(out.steps.size(), compute->command));
    } else {
      const auto& idle = std::get<LoweredTileStep::IdleCompute>(value);
      out.steps.push_back(source.idle(out.steps.size(), idle.op, idle.phase));
    }
    out.boundaries[i].after_step = true;
  }
}

/// One record per run of adjacent lowered steps of one phase, and a compacted pair per exchange
/// step.
template <typename Source>
void sequence_phases(const Source& source, const orvel_compiler::LoweredTileProgram& program,
                     ProfileSteps& out) {
  using orvel_compiler::LoweredTileStep;
  const auto& lowered = program.steps;
  prefetch_start(source, program, true);
  std::size_t start = 0;
  while (start < lowered.size()) {
    const std::size_t phase = lowered_step_phase(lowered[start]);
    std::size_t end = start + 1;
    prefetch_ahead(source, program, start, true);
    while (end < lowered.size() && lowered_step_phase(lowered[end]) == phase) {
      prefetch_ahead(source, program, end, true);
      ++end;
    }
    if (!std::holds_alternative<LoweredTileStep::Exchange>(lowered[start].value)) {
      out.steps.push_back(source.phase_compute(program.tile, out.steps.size(), phase));
      out.boundaries[end - 1].after_step = true;
    } else {
      for (std::size_t i = start; i < end; ++i) {
        if (!std::holds_alternative<LoweredTileStep::Exchange>(lowered[i].value)) {
          unreachable("one phase lowered to mixed step kinds");
        }
        append_exchange_pair(source, program, out.steps, out.boundaries, i, true);
      }
    }
    start = end;
  }
}

/// `profile_steps` over `source`.
template <typename Source>
ProfileSteps sequence_profile(const Source& source,
                              const orvel_compiler::LoweredTileProgram& program,
                              ProfileGranularity granularity) {
  ProfileSteps out;
  out.boundaries.assign(program.steps.size(), ProfileBoundary{});
  if (granularity != ProfileGranularity::Graph) {
    // At most two records per lowered step; capacity beyond what is used is never touched.
    out.steps.reserve(2 * program.steps.size());
  }
  switch (granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Phase:
      sequence_phases(source, program, out);
      break;
    case ProfileGranularity::Step:
      sequence_steps(source, program, out);
      break;
  }
  return out;
}

}  // namespace orvel_runtime::detail
