// Profile step sequencing of a tile's lowered program against a small schedule. A model of the
// sequencing predicts, for every granularity, either the internal error and its exact text or
// the kind, phase and epoch of every step and the boundary flags; exchange and synchronisation
// records are compared entry by entry. The same program on every tile, through an index of the
// schedule, must give exactly what the whole schedule gives, error texts included; the check of a
// program against its schedule is compared with a model of it, and a program that passes it
// never meets an internal error. Semantic regions and the host phase count are checked against
// direct computations.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_steps.hpp"
#include "orvel_runtime/profile_tiles.hpp"

using orvel_compiler::KernelCommand;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_package::ProfileMetadata;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_runtime::ProfileBoundary;
using orvel_runtime::ProfileGranularity;

namespace {

using orvel_fuzz::take_choice;

// check_steps expects "active" to be false only when this is the first word of an exchange row. A
// row without words, or with another first word, counts as active, whatever follows it.
constexpr std::uint32_t IDLE_WORD = 0x40C00000U;
// The model's expected error texts start with this prefix, and internal_error_of demands it of
// each InternalError it catches. A changed wording in the library therefore has to be matched here
// as well.
constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code: ";

// The empty operation and the empty role are kept on purpose as edge cases: together they must
// give the exchange record the operation "exchange for  ()", with two spaces.
constexpr std::array<std::string_view, 5> OPERATIONS = {"add_u32", "gemm_f16_accumulate",
                                                        "gelu_c16_to_a8", "", "layer_norm"};
constexpr std::array<std::string_view, 4> ROLES = {"", "elementwise", "inner-block-3",
                                                   "activation"};
// These names probe the "next_" prefixing of the following command's metadata. "layer" and
// "layer_index" turn into names the synchronisation record keeps, "z" into one it drops, and
// "label" is left out altogether. "kernel" and "role" turn into "next_kernel" and "next_role",
// repeating the names of two fixed entries, so both copies must survive in order.
constexpr std::array<std::string_view, 10> METADATA_NAMES = {
    "label",  "layer",  "layer_index", "next",   "output_block_row",
    "send_0", "active", "z",           "kernel", "role"};
constexpr std::array<std::string_view, 4> METADATA_VALUES = {"3", "x", "", "GEMM block (2, 5)"};
constexpr std::array<std::string_view, 4> REGION_NAMES = {"embedding", "encoder", "", "head"};

/// Mostly small values, sometimes any 64-bit index (whose low 32 bits the records keep).
std::size_t take_index(orvel_fuzz::FuzzInput& input, std::size_t small_max) {
  if (input.take_in_range<std::uint8_t>(0, 15) == 15) {
    return input.take<std::size_t>();
  }
  return input.take_in_range<std::size_t>(0, small_max);
}

orvel_compiler::Metadata take_metadata(orvel_fuzz::FuzzInput& input) {
  orvel_compiler::Metadata metadata;
  const auto count = input.take_in_range<std::size_t>(0, 3);
  for (std::size_t i = 0; i < count; ++i) {
    // A name drawn twice overwrites its earlier value, so `count` is an upper bound on the entries
    // and not their number.
    auto name = input.take_in_range<std::uint8_t>(0, 9) == 9 ? input.take_text(4)
                                                             : take_choice(input, METADATA_NAMES);
    metadata[std::move(name)] = take_choice(input, METADATA_VALUES);
  }
  return metadata;
}

orvel_compiler::SpecializationKey take_key(orvel_fuzz::FuzzInput& input) {
  orvel_compiler::SpecializationKey key;
  key.operation = take_choice(input, OPERATIONS);
  const auto dims = input.take_in_range<std::size_t>(0, 3);
  for (std::size_t i = 0; i < dims; ++i) {
    key.shape.push_back(take_index(input, 128));
  }
  key.worker_count = input.take<std::uint8_t>();
  key.role = take_choice(input, ROLES);
  key.alignment = input.take<std::uint32_t>();
  return key;
}

std::vector<orvel_compiler::TensorId> take_tensors(orvel_fuzz::FuzzInput& input) {
  std::vector<orvel_compiler::TensorId> tensors(input.take_in_range<std::size_t>(0, 3));
  for (auto& tensor : tensors) {
    tensor.index = take_index(input, 7);
  }
  return tensors;
}

// Phases without transfers or commands, and neighbouring phases of the same kind, are all
// possible. With no phases at all, each lowered step lies outside the schedule, which reaches the
// missing-phase errors.
Schedule take_schedule(orvel_fuzz::FuzzInput& input) {
  Schedule schedule;
  schedule.tile_count = input.take_in_range<std::uint16_t>(1, 4);
  const auto tile_max = schedule.tile_count;  // one past the last tile, now and then
  const auto phase_count = input.take_in_range<std::size_t>(0, 6);
  for (std::size_t p = 0; p < phase_count; ++p) {
    if (input.take_bool()) {
      Phase::Exchange exchange;
      const auto transfers = input.take_in_range<std::size_t>(0, 4);
      for (std::size_t t = 0; t < transfers; ++t) {
        orvel_compiler::Transfer transfer;
        transfer.source_tile = input.take_in_range<std::uint16_t>(0, tile_max);
        transfer.destination_tile = input.take_in_range<std::uint16_t>(0, tile_max);
        transfer.tensor.index = take_index(input, 7);
        // Half of the draws cover the full 32-bit range so that the byte totals of an exchange
        // record can pass 32 bits; the small ones keep ordinary sums common.
        transfer.bytes = input.take_bool() ? input.take<std::uint32_t>()
                                           : input.take_in_range<std::uint32_t>(0, 256);
        if (input.take_bool()) {
          transfer.staging_address = input.take<std::uint32_t>();
        }
        exchange.transfers.push_back(transfer);
      }
      schedule.phases.push_back(Phase{std::move(exchange)});
    } else {
      Phase::Compute compute;
      compute.op.index = take_index(input, 9);
      const auto commands = input.take_in_range<std::size_t>(0, 4);
      for (std::size_t c = 0; c < commands; ++c) {
        KernelCommand command;
        command.tile = input.take_in_range<std::uint16_t>(0, tile_max);
        command.output.index = take_index(input, 7);
        command.inputs = take_tensors(input);
        command.arguments.resize(input.take_in_range<std::size_t>(0, 2));
        for (auto& argument : command.arguments) {
          argument = input.take<std::uint32_t>();
        }
        command.specialization = take_key(input);
        command.metadata = take_metadata(input);
        compute.commands.push_back(std::move(command));
      }
      schedule.phases.push_back(Phase{std::move(compute)});
    }
  }
  return schedule;
}

// Varies the row around the one property the model reads, its first word: no row, a row without
// words, an idle first word with anything after it (inactive), a first word one bit away from idle
// (active), and short mixtures.
orvel_compiler::ExchangeRow take_row(orvel_fuzz::FuzzInput& input) {
  std::vector<std::uint32_t> words;
  switch (input.take_in_range<int>(0, 4)) {
    case 0:
      return nullptr;
    case 1:
      break;
    case 2:
      words = {IDLE_WORD, input.take<std::uint32_t>()};
      break;
    case 3:
      words = {IDLE_WORD | 1U};
      break;
    default:
      words.resize(input.take_in_range<std::size_t>(1, 3));
      for (auto& word : words) {
        word = input.take_bool() ? IDLE_WORD : input.take<std::uint32_t>();
      }
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

LoweredTileStep lowered_exchange(orvel_fuzz::FuzzInput& input, std::size_t phase,
                                 std::size_t epoch) {
  return LoweredTileStep{LoweredTileStep::Exchange{phase, epoch, take_row(input)}};
}

// With `from`, the call copies the output, inputs, arguments, key and metadata of a schedule
// command, as a lowered call of that command would carry them. Without it these are drawn freely
// and need not agree with the schedule. The operation index and the addresses are drawn in both
// cases.
LoweredTileStep lowered_compute(orvel_fuzz::FuzzInput& input, std::size_t phase,
                                const KernelCommand* from) {
  orvel_compiler::LoweredComputeCommand command;
  command.op.index = take_index(input, 9);
  command.phase = phase;
  command.output = from != nullptr ? from->output : orvel_compiler::TensorId{take_index(input, 7)};
  command.inputs = from != nullptr ? from->inputs : take_tensors(input);
  command.output_address = input.take<std::uint32_t>();
  // The number of addresses is drawn apart from the number of inputs, so the two lists can differ
  // in length. check_steps then expects entries for the shorter one: 3 inputs with 1 address count
  // as one pair.
  command.input_addresses.resize(input.take_in_range<std::size_t>(0, 3));
  for (auto& address : command.input_addresses) {
    address = input.take<std::uint32_t>();
  }
  if (from != nullptr) {
    command.arguments = from->arguments;
    command.specialization = from->specialization;
    command.metadata = from->metadata;
  } else {
    command.arguments.resize(input.take_in_range<std::size_t>(0, 2));
    for (auto& argument : command.arguments) {
      argument = input.take<std::uint32_t>();
    }
    command.specialization = take_key(input);
    command.metadata = take_metadata(input);
  }
  return LoweredTileStep{LoweredTileStep::Compute{std::move(command)}};
}

LoweredTileStep lowered_idle(orvel_fuzz::FuzzInput& input, std::size_t phase) {
  return LoweredTileStep{LoweredTileStep::IdleCompute{{take_index(input, 9)}, phase}};
}

// Bounds the work, since check_index runs the program again for several tiles and granularities.
// The cap can really cut a program short: six exchange phases of three epochs would make 18 steps.
constexpr std::size_t MAX_LOWERED_STEPS = 14;

/// A program as lowering makes it: the schedule's phases in order (some skipped), an exchange
/// phase as one or more epochs, a compute phase as the tile's calls or one idle step.
void take_consistent_steps(orvel_fuzz::FuzzInput& input, const Schedule& schedule,
                           LoweredTileProgram& program) {
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    // Skipping a phase leaves a hole in the program's phase numbers but keeps them non-decreasing.
    if (input.take_in_range<std::uint8_t>(0, 5) == 5) {
      continue;
    }
    if (std::holds_alternative<Phase::Exchange>(schedule.phases[p].value)) {
      const auto epochs = input.take_in_range<std::size_t>(1, 3);
      for (std::size_t e = 0; e < epochs && program.steps.size() < MAX_LOWERED_STEPS; ++e) {
        program.steps.push_back(lowered_exchange(input, p, e));
      }
      continue;
    }
    const auto& compute = std::get<Phase::Compute>(schedule.phases[p].value);
    bool called = false;
    for (const auto& command : compute.commands) {
      if (command.tile == program.tile && program.steps.size() < MAX_LOWERED_STEPS) {
        program.steps.push_back(lowered_compute(input, p, &command));
        called = true;
      }
    }
    // When the cap held back the tile's calls, `called` is false although the tile has commands.
    // The same cap then holds back the idle step too, so no idle step is added to a phase in which
    // the tile has calls.
    if (!called && program.steps.size() < MAX_LOWERED_STEPS) {
      program.steps.push_back(LoweredTileStep{LoweredTileStep::IdleCompute{compute.op, p}});
    }
  }
  // Now and then one step of another kind on the same phase: a program its schedule rules out.
  if (!program.steps.empty() && input.take_in_range<std::uint8_t>(0, 3) == 3) {
    auto& step = program.steps[input.take_in_range<std::size_t>(0, program.steps.size() - 1)];
    // The replacement keeps the phase, so the order of phases is unchanged and only the kind can
    // clash. Take three epochs of one exchange phase: with the middle one made idle, phase
    // granularity must report mixed step kinds; with the first one made idle, it must report that
    // a compute phase was expected. Step granularity accepts both programs.
    const std::size_t phase = step.phase();
    switch (input.take_in_range<int>(0, 2)) {
      case 0:
        step = lowered_exchange(input, phase, take_index(input, 3));
        break;
      case 1:
        step = lowered_compute(input, phase, nullptr);
        break;
      default:
        step = lowered_idle(input, phase);
    }
  }
}

/// Any kinds on any phases, phases out of the schedule included; `ordered` keeps them
/// non-decreasing.
void take_arbitrary_steps(orvel_fuzz::FuzzInput& input, const Schedule& schedule, bool ordered,
                          LoweredTileProgram& program) {
  const auto count = input.take_in_range<std::size_t>(0, MAX_LOWERED_STEPS);
  std::size_t phase = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (ordered) {
      // Starting from 0, the phase stays or moves on by one at each step. With up to 14 steps and
      // at most 6 phases it can run past the end of the schedule while still being ordered.
      phase += input.take_in_range<std::size_t>(0, 1);
    } else {
      // Mostly up to one past the phase count, so both the first missing phase and the one after
      // it come up, and now and then a full 64-bit value.
      phase = take_index(input, schedule.phases.size() + 1);
    }
    switch (input.take_in_range<int>(0, 2)) {
      case 0:
        program.steps.push_back(lowered_exchange(input, phase, take_index(input, 3)));
        break;
      case 1:
        program.steps.push_back(lowered_compute(input, phase, nullptr));
        break;
      default:
        program.steps.push_back(lowered_idle(input, phase));
    }
  }
}

// ---- the model -------------------------------------------------------------------------------

bool has_phase(const Schedule& schedule, std::size_t phase) {
  // tile_has_command and model_exchange_record index the schedule's phases unchecked, so the model
  // calls this before it reaches them.
  return phase < schedule.phases.size();
}

// False also for a phase the schedule does not have, so false alone does not mean a compute phase.
// Callers that need the difference test has_phase first.
bool is_exchange_phase(const Schedule& schedule, std::size_t phase) {
  return has_phase(schedule, phase) &&
         std::holds_alternative<Phase::Exchange>(schedule.phases[phase].value);
}

std::string missing_phase_text(std::size_t phase) {
  return std::string(UNREACHABLE) + "profile phase " + std::to_string(phase) +
         " is not a phase of the schedule";
}

bool is_lowered_exchange(const LoweredTileStep& step) {
  return std::holds_alternative<LoweredTileStep::Exchange>(step.value);
}

// Records hold phase and epoch in 32 bits while the lowered steps use std::size_t. Phase
// 0x100000002 is therefore expected in its record as 2.
std::uint32_t low_bits(std::size_t value) { return static_cast<std::uint32_t>(value); }

/// What one produced step must be: its kind, and the lowered step it stands for.
struct StepModel {
  ProfileStepKind kind;
  // Phase and epoch stay at full width here because the phase also indexes the schedule;
  // check_steps narrows them only for the comparison with the record.
  std::size_t phase;
  std::size_t epoch;
  // Index into the program's steps. A phase-granularity compute or idle record covers a whole
  // group of steps and points to the last of them.
  std::size_t lowered;
};

struct SequenceModel {
  // Once this is set, `steps` and `boundaries` may hold what was modelled before the failing step.
  // Callers compare the error alone in that case.
  std::optional<std::string> error;
  std::vector<StepModel> steps;
  // One entry per lowered step, not per record: an exchange step sets both flags of its entry,
  // another step at most `after_step`.
  std::vector<ProfileBoundary> boundaries;
};

/// Appends the two records of lowered exchange step `i`, or returns the error it raises.
std::optional<std::string> model_exchange(const Schedule& schedule,
                                          const LoweredTileProgram& program, std::size_t i,
                                          SequenceModel& model) {
  // Step `i` must be a lowered exchange, and `boundaries` must already reach past `i`.
  const auto& exchange = std::get<LoweredTileStep::Exchange>(program.steps[i].value);
  // Tested before anything is appended, so an error leaves the model's steps and boundaries as
  // they were. Only the existence of the phase matters here: an exchange step on a compute phase
  // still yields its two records, with zero transfer counts.
  if (!has_phase(schedule, exchange.phase)) {
    return missing_phase_text(exchange.phase);
  }
  // The synchronisation record comes directly before its exchange record; check_steps relies on
  // that adjacency to compare the pair.
  model.steps.push_back({ProfileStepKind::Synchronization, exchange.phase, exchange.epoch, i});
  model.steps.push_back({ProfileStepKind::Exchange, exchange.phase, exchange.epoch, i});
  model.boundaries[i] = {true, true};
  return std::nullopt;
}

// The phase must exist and be a compute phase, otherwise the lookup is out of range or std::get
// throws.
bool tile_has_command(const Schedule& schedule, std::size_t phase, std::uint16_t tile) {
  const auto& compute = std::get<Phase::Compute>(schedule.phases[phase].value);
  for (const auto& command : compute.commands) {
    if (command.tile == tile) {
      return true;
    }
  }
  return false;
}

SequenceModel model_sequence(const Schedule& schedule, const LoweredTileProgram& program,
                             ProfileGranularity granularity) {
  SequenceModel model;
  const auto& lowered = program.steps;
  model.boundaries.assign(lowered.size(), ProfileBoundary{});
  // Graph granularity makes no records and looks at no step, so even a program that does not fit
  // the schedule gives no error here.
  if (granularity == ProfileGranularity::Graph) {
    return model;
  }
  if (granularity == ProfileGranularity::Step) {
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      const auto& value = lowered[i].value;
      if (is_lowered_exchange(lowered[i])) {
        if ((model.error = model_exchange(schedule, program, i, model))) {
          return model;
        }
        continue;
      }
      // A compute step is taken as it stands, with no look at the schedule, so one on a missing
      // phase still gives a record. An idle step on the same phase must raise the missing-phase
      // error.
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&value)) {
        model.steps.push_back({ProfileStepKind::Compute, compute->command.phase, 0, i});
      } else {
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(value);
        if (!has_phase(schedule, idle.phase)) {
          model.error = missing_phase_text(idle.phase);
          return model;
        }
        model.steps.push_back({ProfileStepKind::Idle, idle.phase, 0, i});
      }
      model.boundaries[i].after_step = true;
    }
    return model;
  }
  // Phase granularity works on runs of neighbouring steps with equal phases, not on all steps of a
  // phase. In an unordered program with phases 2, 2, 5, 2 the runs are [0, 2), [2, 3) and [3, 4),
  // and phase 2 is handled twice.
  std::size_t start = 0;
  while (start < lowered.size()) {
    const std::size_t phase = lowered[start].phase();
    std::size_t end = start + 1;
    while (end < lowered.size() && lowered[end].phase() == phase) {
      ++end;
    }
    // The first step alone decides how the run is treated. If it is a compute or idle step, the
    // later ones are not examined, so an exchange step behind it raises no mixed-kinds error and
    // gets no record of its own.
    if (!is_lowered_exchange(lowered[start])) {
      if (!has_phase(schedule, phase)) {
        model.error = missing_phase_text(phase);
        return model;
      }
      if (is_exchange_phase(schedule, phase)) {
        model.error = std::string(UNREACHABLE) + "expected a compute phase";
        return model;
      }
      // The kind follows the schedule and not the lowered steps: an idle step in a phase where the
      // tile has a command still gives a Compute record. The run makes one record, tied to its
      // last step: for calls at steps 4 to 6 the record points to 6, and only boundary 6 is set.
      const auto kind = tile_has_command(schedule, phase, program.tile) ? ProfileStepKind::Compute
                                                                        : ProfileStepKind::Idle;
      model.steps.push_back({kind, phase, 0, end - 1});
      model.boundaries[end - 1].after_step = true;
    } else {
      for (std::size_t i = start; i < end; ++i) {
        // The steps are taken in order, so which error wins depends on position. A missing phase
        // is reported by the first exchange step before a later step of another kind in the same
        // run can be seen.
        if (!is_lowered_exchange(lowered[i])) {
          model.error = std::string(UNREACHABLE) + "one phase lowered to mixed step kinds";
          return model;
        }
        if ((model.error = model_exchange(schedule, program, i, model))) {
          return model;
        }
      }
    }
    start = end;
  }
  return model;
}

ProfileMetadata entry(std::string name, std::string value) {
  return {std::move(name), std::move(value)};
}

std::string text_of(bool value) { return value ? "true" : "false"; }

// Works on the names in the finished exchange record, where a command's own entries already carry
// "next_". So "active" matches only the record's own flag: a command entry of that name has become
// "next_active" and is dropped.
bool kept_by_synchronization(std::string_view name) {
  return name == "active" || name == "next_kernel" || name == "next_role" ||
         name.starts_with("next_layer");
}

/// The exchange record's operation and metadata for `tile` in `phase`, uncompacted or compacted.
std::pair<std::string, std::vector<ProfileMetadata>> model_exchange_record(
    const Schedule& schedule, std::uint16_t tile, std::size_t phase, bool active, bool compact) {
  std::vector<ProfileMetadata> sends;
  std::vector<ProfileMetadata> receives;
  // Totals are 64-bit because transfers can add up past 32 bits: two of 4294967295 bytes each make
  // 8589934590.
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[phase].value)) {
    // Sends and receives each keep the schedule's order; a transfer to the tile itself is both.
    for (const auto& t : exchange->transfers) {
      const std::string common = "tensor=" + std::to_string(t.tensor.index);
      const std::string bytes = ",bytes=" + std::to_string(t.bytes);
      // The suffix is the number of sends found so far, so numbering starts at 0 and skips
      // transfers of other tiles. An 8-byte transfer from the tile to itself becomes both a send
      // and a receive entry and adds 8 to both totals.
      if (t.source_tile == tile) {
        send_bytes += t.bytes;
        sends.push_back(
            entry("send_" + std::to_string(sends.size()),
                  common + ",destination_tile=" + std::to_string(t.destination_tile) + bytes));
      }
      if (t.destination_tile == tile) {
        receive_bytes += t.bytes;
        receives.push_back(entry("receive_" + std::to_string(receives.size()),
                                 common + ",source_tile=" + std::to_string(t.source_tile) + bytes));
      }
    }
  }
  // The order of the entries matters, as check_steps compares the whole list at once.
  std::vector<ProfileMetadata> metadata = {entry("active", text_of(active)),
                                           entry("send_count", std::to_string(sends.size())),
                                           entry("receive_count", std::to_string(receives.size())),
                                           entry("send_bytes", std::to_string(send_bytes)),
                                           entry("receive_bytes", std::to_string(receive_bytes))};
  // A compact record drops the per-transfer entries, but its counts and totals still cover them.
  if (!compact) {
    metadata.insert(metadata.end(), sends.begin(), sends.end());
    metadata.insert(metadata.end(), receives.begin(), receives.end());
  }
  const KernelCommand* next = nullptr;
  if (phase + 1 < schedule.phases.size()) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase + 1].value);
        compute != nullptr && !compute->commands.empty()) {
      // The tile's own first command in the next phase is preferred, with the phase's first
      // command as the fallback for a tile that has none. With commands on tiles 2, 1, 1, tile 1
      // is described by the second command and tile 3 by the first. Only the directly following
      // phase is considered.
      next = &compute->commands.front();
      for (const auto& command : compute->commands) {
        if (command.tile == tile) {
          next = &command;
          break;
        }
      }
    }
  }
  // This covers the last phase of the schedule, a following exchange phase and a following compute
  // phase without commands. The record is then named by its own phase number and carries no
  // "next_" entries.
  if (next == nullptr) {
    return {"exchange phase " + std::to_string(phase), std::move(metadata)};
  }
  const auto& key = next->specialization;
  metadata.push_back(entry("next_kernel", key.operation));
  metadata.push_back(entry("next_role", key.role));
  for (const auto& [name, value] : next->metadata) {
    // The following command's label is the one metadata entry that must not reach the exchange
    // record.
    if (name != "label") {
      metadata.push_back(entry("next_" + name, value));
    }
  }
  return {"exchange for " + key.operation + " (" + key.role + ")", std::move(metadata)};
}

/// Checks the records of `steps` against the model, entry by entry for exchange pairs.
void check_steps(const Schedule& schedule, const LoweredTileProgram& program,
                 std::span<const ProfileStep> steps, std::span<const StepModel> model,
                 std::size_t first_index, bool compact) {
  // Equal sizes must hold before the loop, which reads the model at the same index as the records.
  ORVEL_FUZZ_CHECK(steps.size() == model.size());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto& step = steps[k];
    const auto& expected = model[k];
    // `first_index` is the number of records that stood before these. Records appended after 2
    // others must be numbered 2 and 3.
    ORVEL_FUZZ_CHECK(step.local_index == first_index + k);
    ORVEL_FUZZ_CHECK(step.kind == expected.kind);
    ORVEL_FUZZ_CHECK(step.phase == low_bits(expected.phase));
    ORVEL_FUZZ_CHECK(step.epoch == low_bits(expected.epoch));
    const auto& lowered = program.steps[expected.lowered].value;
    switch (step.kind) {
      // Only the position is checked here. The contents derive from the exchange record, so the
      // next round of the loop compares them by looking back one record.
      case ProfileStepKind::Synchronization: {
        // The record after it is its exchange record.
        ORVEL_FUZZ_CHECK(k + 1 < steps.size() && steps[k + 1].kind == ProfileStepKind::Exchange);
        break;
      }
      case ProfileStepKind::Exchange: {
        ORVEL_FUZZ_CHECK(k > 0 && steps[k - 1].kind == ProfileStepKind::Synchronization);
        const auto& exchange = std::get<LoweredTileStep::Exchange>(lowered);
        const auto words = orvel_compiler::row_words(exchange.row);
        // The flag comes from the row of the lowered step and not from the transfers, so a record
        // may be active with no sends or receives, and the other way round.
        const bool active = words.empty() || words.front() != IDLE_WORD;
        const auto [operation, metadata] =
            model_exchange_record(schedule, program.tile, expected.phase, active, compact);
        ORVEL_FUZZ_CHECK(step.operation == operation);
        ORVEL_FUZZ_CHECK(step.kernel.empty());
        ORVEL_FUZZ_CHECK(step.metadata == metadata);
        const auto& sync = steps[k - 1];
        // The synchronisation record must be the exchange record's metadata filtered in order,
        // with repeated names kept.
        std::vector<ProfileMetadata> kept;
        for (const auto& e : metadata) {
          if (kept_by_synchronization(e.name)) {
            kept.push_back(e);
          }
        }
        ORVEL_FUZZ_CHECK(sync.operation == "sync before " + operation);
        ORVEL_FUZZ_CHECK(sync.kernel.empty());
        ORVEL_FUZZ_CHECK(sync.metadata == kept);
        break;
      }
      case ProfileStepKind::Compute: {
        // Without compaction a Compute record stands for one lowered call; with it, for the tile's
        // whole part in the phase, which is then read from the schedule.
        if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&lowered);
            compute != nullptr && !compact) {
          const auto& command = compute->command;
          ORVEL_FUZZ_CHECK(step.kernel == command.specialization.operation);
          const std::size_t pairs = std::min(command.inputs.size(), command.input_addresses.size());
          // Only the number of entries is checked: six fixed ones, two per input that has an
          // address, one per argument and one per metadata entry. With 2 inputs, 1 address, 1
          // argument and 3 metadata entries that is 6 + 2 + 1 + 3 = 12.
          ORVEL_FUZZ_CHECK(step.metadata.size() ==
                           6 + 2 * pairs + command.arguments.size() + command.metadata.size());
        } else {
          // One record for the whole phase, after the tile's first call in it.
          const auto& phase = std::get<Phase::Compute>(schedule.phases[expected.phase].value);
          const KernelCommand* first = nullptr;
          std::size_t active = 0;
          for (const auto& command : phase.commands) {
            if (command.tile == program.tile) {
              first = first != nullptr ? first : &command;
              ++active;
            }
          }
          ORVEL_FUZZ_CHECK(first != nullptr && step.kernel == first->specialization.operation);
          ORVEL_FUZZ_CHECK(step.metadata.size() >= 4 &&
                           step.metadata[3] == entry("active_commands", std::to_string(active)));
        }
        break;
      }
      case ProfileStepKind::Idle:
        ORVEL_FUZZ_CHECK(step.kernel.empty());
        ORVEL_FUZZ_CHECK(!step.metadata.empty() &&
                         step.metadata.front() == entry("active", "false"));
        break;
    }
  }
}

/// Runs `call`, which may only throw `InternalError` with the defined prefix; returns its text.
template <typename Call>
std::optional<std::string> internal_error_of(Call&& call) {
  // Any other exception type passes through and ends the run. Success gives no value, so one
  // comparison of two results covers both whether a call failed and with what text.
  try {
    call();
  } catch (const orvel_runtime::InternalError& error) {
    const std::string text = error.what();
    ORVEL_FUZZ_CHECK(text.starts_with(UNREACHABLE));
    return text;
  }
  return std::nullopt;
}

void check_sequence(const Schedule& schedule, const LoweredTileProgram& program,
                    ProfileGranularity granularity,
                    std::optional<orvel_runtime::ProfileSteps>& out) {
  const auto model = model_sequence(schedule, program, granularity);
  orvel_runtime::ProfileSteps result;
  const auto error = internal_error_of(
      [&] { result = orvel_runtime::profile_steps(schedule, program, granularity); });
  ORVEL_FUZZ_CHECK(error == model.error);
  // `out` is left alone on an error, so the records of an earlier, coarser granularity stay
  // available to the caller.
  if (error) {
    return;
  }
  ORVEL_FUZZ_CHECK(result.boundaries == model.boundaries);
  // Each flag stands for one record: an exchange step sets two flags and has two records, a
  // compute or idle record has one. An exchange step and two calls at step granularity give 2 + 1
  // + 1 = 4 of both.
  std::size_t flags = 0;
  for (const auto& boundary : result.boundaries) {
    flags += static_cast<std::size_t>(boundary.after_sync) +
             static_cast<std::size_t>(boundary.after_step);
  }
  ORVEL_FUZZ_CHECK(flags == result.steps.size());
  check_steps(schedule, program, result.steps, model.steps, 0,
              granularity == ProfileGranularity::Phase);
  // Phases never decrease when the program's do (and fit the records' 32 bits).
  bool ordered = true;
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    // The 32-bit limit is needed because records keep the low bits: phases 0xFFFFFFFF and
    // 0x100000000 ascend in the program but would be recorded as 0xFFFFFFFF and 0.
    ordered &= program.steps[i].phase() <= std::numeric_limits<std::uint32_t>::max() &&
               (i == 0 || program.steps[i - 1].phase() <= program.steps[i].phase());
  }
  for (std::size_t k = 1; k < result.steps.size() && ordered; ++k) {
    ORVEL_FUZZ_CHECK(result.steps[k - 1].phase <= result.steps[k].phase);
  }
  // Empty results do not replace earlier ones. With the granularities run from coarse to fine,
  // `out` ends up with the finest non-empty records.
  if (!result.steps.empty()) {
    out = std::move(result);
  }
}

/// `append_exchange_profile` on any step index and any boundary length, after a few steps.
void check_append(orvel_fuzz::FuzzInput& input, const Schedule& schedule,
                  const LoweredTileProgram& program) {
  // Mostly an exchange step of the program with a full boundary list, else any index and length.
  std::size_t step_index = input.take_in_range<std::size_t>(0, program.steps.size() + 1);
  std::size_t boundary_count = program.steps.size();
  if (input.take_in_range<std::uint8_t>(0, 3) != 3) {
    // Searches forward from the drawn index only. If no exchange step follows, the index stays as
    // drawn and the call is expected to fail.
    for (std::size_t i = step_index; i < program.steps.size(); ++i) {
      if (is_lowered_exchange(program.steps[i])) {
        step_index = i;
        break;
      }
    }
  } else {
    boundary_count = input.take_in_range<std::size_t>(0, program.steps.size() + 1);
  }
  std::vector<ProfileBoundary> boundaries(boundary_count);
  const bool compact = input.take_bool();
  std::vector<ProfileStep> steps(input.take_in_range<std::size_t>(0, 3));
  const auto before = steps;

  SequenceModel model;
  model.boundaries.assign(std::max(program.steps.size(), step_index + 1), ProfileBoundary{});
  std::optional<std::string> expected_error;
  // The program bound is tested first because the last condition reads the step. The boundary list
  // only has to reach past the step: for an exchange step at index 1, two entries are enough and
  // one is an error, whatever the program's length.
  if (step_index >= program.steps.size() || step_index >= boundaries.size() ||
      !is_lowered_exchange(program.steps[step_index])) {
    expected_error = std::string(UNREACHABLE) + "expected a lowered exchange step";
  } else {
    expected_error = model_exchange(schedule, program, step_index, model);
  }
  const auto error = internal_error_of([&] {
    orvel_runtime::append_exchange_profile(schedule, program, steps, boundaries, step_index,
                                           compact);
  });
  ORVEL_FUZZ_CHECK(error == expected_error);
  if (error) {
    // A failed call must leave both outputs as they were, the boundary list still at its default
    // flags.
    ORVEL_FUZZ_CHECK(steps == before);
    ORVEL_FUZZ_CHECK(boundaries == std::vector<ProfileBoundary>(boundaries.size()));
    return;
  }
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    ORVEL_FUZZ_CHECK(boundaries[i] ==
                     (i == step_index ? ProfileBoundary{true, true} : ProfileBoundary{}));
  }
  ORVEL_FUZZ_CHECK(std::equal(before.begin(), before.end(), steps.begin()));
  // Only the appended records are compared with the model; the line before has established that
  // the earlier ones are unchanged.
  check_steps(schedule, program, std::span(steps).subspan(before.size()), model.steps,
              before.size(), compact);
}

std::vector<orvel_runtime::StaticProfileRegion> take_regions(orvel_fuzz::FuzzInput& input,
                                                             bool ordered) {
  std::vector<orvel_runtime::StaticProfileRegion> regions(input.take_in_range<std::size_t>(1, 4));
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    auto& region = regions[i];
    region.name = input.take_bool() ? take_choice(input, REGION_NAMES) : "r" + std::to_string(i);
    if (ordered) {
      // Gaps and empty regions now and then; the last region may reach far.
      const bool gap = input.take_in_range<std::uint8_t>(0, 3) == 3;
      // Ordered regions start at or after the end of the previous one, so they are ascending and
      // disjoint. With the cursor at 3, no gap and length 2 the region is [3, 5); a gap of 1 would
      // make the next one start at 6. A region may be empty only after a gap.
      region.phases.start = cursor + (gap ? input.take_in_range<std::size_t>(1, 2) : 0);
      region.phases.end = region.phases.start + input.take_in_range<std::size_t>(gap ? 0 : 1, 4);
      if (i + 1 == regions.size() && input.take_bool()) {
        region.phases.end = take_index(input, 1U << 20);
        // The drawn end may lie before the start; raising it to the start makes the region empty
        // instead of inverted.
        region.phases.end = std::max(region.phases.end, region.phases.start);
      }
      cursor = region.phases.end;
    } else {
      // Unordered regions may overlap, be inverted or come in any order, so the checks on them are
      // weaker.
      region.phases.start = take_index(input, 8);
      region.phases.end = take_index(input, 8);
    }
  }
  return regions;
}

void check_annotation(orvel_fuzz::FuzzInput& input, std::vector<ProfileStep> steps) {
  const bool ordered = input.take_in_range<std::uint8_t>(0, 7) != 7;
  const auto regions = take_regions(input, ordered);
  const auto before = steps;
  // Annotation works in place and may stop part way, so `before` is what each record is compared
  // with afterwards.
  const auto result = orvel_runtime::annotate_semantic_regions(steps, regions);

  // Steps before the first unlabelled one gain exactly one entry; it and the rest are unchanged.
  std::size_t labelled = 0;
  // The growth of the metadata marks how far the labelling went, without relying on the returned
  // result, which is compared with this count later.
  while (labelled < steps.size() &&
         steps[labelled].metadata.size() != before[labelled].metadata.size()) {
    const auto& got = steps[labelled].metadata;
    const auto& had = before[labelled].metadata;
    ORVEL_FUZZ_CHECK(got.size() == had.size() + 1 && got.back().name == "semantic_region");
    ORVEL_FUZZ_CHECK(std::equal(had.begin(), had.end(), got.begin()));
    // With the added entry removed, the record must equal the old one, which shows that no other
    // field was touched.
    auto stripped = steps[labelled];
    stripped.metadata.pop_back();
    ORVEL_FUZZ_CHECK(stripped == before[labelled]);
    const std::size_t phase = steps[labelled].phase;
    bool named = false;
    for (const auto& region : regions) {
      // With ascending disjoint regions the holding region is the only candidate.
      const bool holds = region.phases.start <= phase && phase < region.phases.end;
      // Several regions can share a name, so it is enough that one of that name holds the phase.
      // For unordered regions only the name is checked, as the model does not predict which region
      // is picked.
      named |= region.name == got.back().value && (holds || !ordered);
    }
    ORVEL_FUZZ_CHECK(named);
    ++labelled;
  }
  for (std::size_t k = labelled; k < steps.size(); ++k) {
    ORVEL_FUZZ_CHECK(steps[k] == before[k]);
  }
  if (result) {
    ORVEL_FUZZ_CHECK(labelled == steps.size());
    return;
  }
  ORVEL_FUZZ_CHECK(labelled < steps.size());
  ORVEL_FUZZ_CHECK(result.error().message() == "profile phase " +
                                                   std::to_string(steps[labelled].phase) +
                                                   " is outside the semantic regions");
  // With ascending disjoint regions a failure must mean that no region holds the phase. For
  // unordered ones the model draws no such conclusion.
  if (ordered) {
    for (const auto& region : regions) {
      const std::size_t phase = steps[labelled].phase;
      ORVEL_FUZZ_CHECK(!(region.phases.start <= phase && phase < region.phases.end));
    }
  }
}

void check_host_phase_count(orvel_fuzz::FuzzInput& input) {
  constexpr std::array<std::uint32_t, 5> EDGES = {0, 1, 0x7FFFFFFFU, 0x80000000U, UINT32_MAX};
  const auto transfers = input.take_bool()
                             ? EDGES[input.take_in_range<std::size_t>(0, EDGES.size() - 1)]
                             : input.take<std::uint32_t>();
  const auto count = orvel_runtime::host_transfer_phase_count(transfers);
  // The accepted results are 0 for no transfers and 2n - 1 otherwise: 1 gives 1, 5 gives 9, and
  // the largest accepted count, 2147483647, gives 4294967293. From 0x80000000 on, the overflow
  // error is expected.
  if (transfers > 0x7FFFFFFFU) {
    ORVEL_FUZZ_CHECK(!count && count.error().message() == "host phase count overflow");
    return;
  }
  ORVEL_FUZZ_CHECK(
      count && *count == (transfers == 0 ? std::uint64_t{0} : 2 * std::uint64_t{transfers} - 1));
}

// ---- one index for every tile ----------------------------------------------------------------

/// The message `check_profile_program` must give for `program`, or none.
std::optional<std::string> model_program_check(const Schedule& schedule,
                                               const LoweredTileProgram& program) {
  // The tile is checked before the steps, and the steps in program order, so the first offence
  // decides the message. A program that passes has only steps on existing phases of the matching
  // kind, which excludes the missing-phase, expected-compute and mixed-kinds errors of the
  // sequencing.
  if (program.tile >= schedule.tile_count) {
    return "tile " + std::to_string(program.tile) +
           " of the lowered program is beyond the schedule's tile count " +
           std::to_string(schedule.tile_count);
  }
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    const auto& step = program.steps[i];
    const std::string named =
        "lowered step " + std::to_string(i) + " of tile " + std::to_string(program.tile);
    const std::size_t phase = step.phase();
    // This must come before the kind checks, because is_exchange_phase is false for a missing
    // phase and an exchange step there would be reported as lying on a compute phase.
    if (!has_phase(schedule, phase)) {
      return named + " is in phase " + std::to_string(phase) +
             ", beyond the schedule's phase count " + std::to_string(schedule.phases.size());
    }
    if (is_lowered_exchange(step) && !is_exchange_phase(schedule, phase)) {
      return named + " is an exchange step, but phase " + std::to_string(phase) +
             " of the schedule is a compute phase";
    }
    if (!is_lowered_exchange(step) && is_exchange_phase(schedule, phase)) {
      const bool call = std::holds_alternative<LoweredTileStep::Compute>(step.value);
      return named + (call ? " is a compute step" : " is an idle compute step") + ", but phase " +
             std::to_string(phase) + " of the schedule is an exchange phase";
    }
  }
  return std::nullopt;
}

/// `profile_steps_of_tiles` over `programs`: each one's steps, or the first check error.
void check_board(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                 ProfileGranularity granularity) {
  const auto all = orvel_runtime::profile_steps_of_tiles(schedule, programs, granularity);
  std::optional<std::string> first_error;
  for (const auto& program : programs) {
    // Programs are checked in the order given, and the first failing one sets the error of the
    // whole call; no steps are expected for the others.
    if ((first_error = model_program_check(schedule, program))) {
      break;
    }
  }
  ORVEL_FUZZ_CHECK(all.has_value() == !first_error.has_value());
  if (!all) {
    ORVEL_FUZZ_CHECK(all.error().message() == *first_error);
    return;
  }
  ORVEL_FUZZ_CHECK(all->size() == programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // Called without internal_error_of, since each program has passed its check by now and an
    // internal error would itself be a failure.
    const auto expected = orvel_runtime::profile_steps(schedule, programs[i], granularity);
    ORVEL_FUZZ_CHECK((*all)[i].tile == programs[i].tile);
    ORVEL_FUZZ_CHECK((*all)[i].steps == expected.steps);
    ORVEL_FUZZ_CHECK((*all)[i].boundaries == expected.boundaries);
  }
}

/// The program on each tile from 0 to one past the last any transfer or command names: through
/// the index its steps, or its internal error, equal those of the whole schedule; the check
/// agrees with its model and rules out internal errors; the board-wide entry point gives each
/// checked program's steps or the first program's check error.
void check_index(const Schedule& schedule, const LoweredTileProgram& program) {
  const orvel_runtime::ScheduleTileIndex index(schedule);
  std::uint16_t last_tile = schedule.tile_count;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      for (const auto& transfer : exchange->transfers) {
        last_tile = std::max({last_tile, transfer.source_tile, transfer.destination_tile});
      }
    } else {
      for (const auto& command : std::get<Phase::Compute>(phase.value).commands) {
        last_tile = std::max(last_tile, command.tile);
      }
    }
  }
  std::vector<LoweredTileProgram> programs;
  // The counter is wider than the tile type, so the bound one past `last_tile` cannot wrap around.
  for (std::uint32_t tile = 0; tile <= last_tile + 1U; ++tile) {
    LoweredTileProgram moved = program;
    moved.tile = static_cast<std::uint16_t>(tile);
    const auto check = orvel_runtime::check_profile_program(schedule, moved);
    const auto expected_check = model_program_check(schedule, moved);
    ORVEL_FUZZ_CHECK(check.has_value() == !expected_check.has_value());
    ORVEL_FUZZ_CHECK(check || check.error().message() == *expected_check);
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      orvel_runtime::ProfileSteps whole;
      orvel_runtime::ProfileSteps indexed;
      const auto whole_error = internal_error_of(
          [&] { whole = orvel_runtime::profile_steps(schedule, moved, granularity); });
      const auto indexed_error = internal_error_of(
          [&] { indexed = orvel_runtime::profile_steps(index, moved, granularity); });
      ORVEL_FUZZ_CHECK(indexed_error == whole_error);
      // When both calls throw, both results are still default-made and compare equal, so the
      // comparison needs no case of its own.
      ORVEL_FUZZ_CHECK(indexed == whole);
      ORVEL_FUZZ_CHECK(!check || !whole_error);
    }
    programs.push_back(std::move(moved));
  }

  // The board's own tiles, then every tile: the tile count's program always fails its check.
  const auto granularity =
      programs.size() % 2 == 0 ? ProfileGranularity::Step : ProfileGranularity::Phase;
  // These programs differ only in their tile, and each tile is within the count. They therefore
  // pass or fail together, and a failure is reported for tile 0.
  check_board(schedule, std::span(programs).first(schedule.tile_count), granularity);
  check_board(schedule, programs, granularity);
}

}  // namespace

// Values are drawn from the input in sequence, so adding, removing or moving a draw changes what
// existing inputs decode to. Schedule and program are fixed first and then serve all the checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  const Schedule schedule = take_schedule(input);
  LoweredTileProgram program;
  // May equal the tile count, which gives a program on a tile the schedule does not have.
  program.tile = input.take_in_range<std::uint16_t>(0, schedule.tile_count);
  switch (input.take_in_range<int>(0, 3)) {
    case 0:
    case 1:
      take_consistent_steps(input, schedule, program);
      break;
    case 2:
      take_arbitrary_steps(input, schedule, true, program);
      break;
    default:
      take_arbitrary_steps(input, schedule, input.take_bool(), program);
  }

  std::optional<orvel_runtime::ProfileSteps> labelled;
  // The order from coarse to fine matters: check_sequence overwrites `labelled` on each non-empty
  // success, so the finest records are the ones that remain.
  for (const auto granularity :
       {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    check_sequence(schedule, program, granularity, labelled);
  }
  check_append(input, schedule, program);
  check_index(schedule, program);

  // Label the finest steps made; without any, steps on the program's own phases.
  std::vector<ProfileStep> steps;
  if (labelled) {
    steps = labelled->steps;
  } else {
    for (const auto& step : program.steps) {
      ProfileStep record;
      record.local_index = low_bits(steps.size());
      record.phase = low_bits(step.phase());
      steps.push_back(std::move(record));
    }
  }
  check_annotation(input, std::move(steps));
  check_host_phase_count(input);
  return 0;
}
