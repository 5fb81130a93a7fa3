/*
 * Merges the calls that several instances of a template make at one position into a single compute
 * step. The calls are gathered one per instance, checked for a common shape, and turned into
 * columns holding one word per instance, which are filed in the caller's TemplateRecords. The step
 * keeps the resulting record references for its operands, plus a guard and a kernel record where
 * the instances differ in presence or operation. A separate comparison decides whether two calls
 * are identical in operation and operands.
 */
#include "orvel_runtime/static_codegen/compute_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::static_codegen {

namespace {

using orvel_compiler::LoweredComputeCommand;
using orvel_support::str_cat;

/// Value registers available to a template compute call; the output address comes on top.
constexpr std::size_t MAX_VALUE_REGISTERS = 7;

std::size_t operand_count(const LoweredComputeCommand& command) {
  return 1 + command.input_addresses.size() + command.arguments.size();
}

/// Call operand `k`: the output address, then the input addresses, then the arguments.
std::uint32_t operand(const LoweredComputeCommand& command, std::size_t k) {
  if (k == 0) {
    return command.output_address;
  }
  // Operand 0 is the output, so inputs start at k = 1. With 2 inputs and 1 argument, k = 2 reads
  // input 1 and k = 3 reads argument 0. The caller keeps k below operand_count.
  if (k - 1 < command.input_addresses.size()) {
    return command.input_addresses[k - 1];
  }
  return command.arguments[k - 1 - command.input_addresses.size()];
}

std::string kernel_symbol(std::string_view operation) { return str_cat("tarnwick_", operation); }

}  // namespace

Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<ComputeCommandRef>> commands, std::size_t command_index,
    TemplateRecords& records, std::string_view template_name, std::size_t relative_phase) {
  std::vector<const LoweredComputeCommand*> active;
  active.reserve(commands.size());
  for (const auto& calls : commands) {
    // A null entry marks an instance with fewer calls in this phase. It keeps its place, so that
    // position i in a column still belongs to instance i.
    active.push_back(command_index < calls.size() ? &calls[command_index].get() : nullptr);
  }
  const auto first_entry = std::ranges::find_if(active, [](const auto* call) { return call; });
  if (first_entry == active.end()) {
    return fail(str_cat("template ", template_name, " has no call ", command_index, " in phase ",
                        relative_phase));
  }
  const LoweredComputeCommand& first = **first_entry;

  const auto abi_message = [&](std::string_view what) {
    return str_cat("template ", template_name, " ", what, " compute ABI in phase ", relative_phase,
                   " call ", command_index);
  };
  // Only the numbers of inputs and arguments must agree with the first present call; addresses,
  // argument values and operations may vary. Equal counts let one operand index mean the same
  // thing in all the calls.
  const bool changes_shape = std::ranges::any_of(active, [&](const auto* call) {
    return call != nullptr && (call->input_addresses.size() != first.input_addresses.size() ||
                               call->arguments.size() != first.arguments.size());
  });
  if (changes_shape) {
    return fail(abi_message("changes"));
  }
  // The output address is not counted: 2 inputs with 5 arguments fill the 7 registers, and a sixth
  // argument is refused. A call without inputs is refused as well.
  const std::size_t value_registers = first.input_addresses.size() + first.arguments.size();
  if (first.input_addresses.empty() || value_registers > MAX_VALUE_REGISTERS) {
    return fail(abi_message("has unsupported"));
  }

  const auto calls = static_cast<std::size_t>(
      std::ranges::count_if(active, [](const auto* call) { return call != nullptr; }));
  const bool conditional = calls != active.size();
  const bool dynamic_kernel = std::ranges::any_of(active, [&](const auto* call) {
    return call != nullptr && call->specialization.operation != first.specialization.operation;
  });

  StaticTemplateStep::Compute step{first.specialization.operation, {}, std::nullopt, std::nullopt};
  std::vector<std::uint32_t> column(active.size());
  if (conditional) {
    // If the second of three instances lacks the call, the guard column is 1, 0, 1. When all have
    // it, no guard is filed and the condition stays empty.
    std::ranges::transform(active, column.begin(),
                           [](const auto* call) { return call != nullptr ? 1U : 0U; });
    auto condition = records.values(column);
    if (!condition) {
      return std::unexpected(std::move(condition.error()));
    }
    step.condition = *condition;
  }
  // The step still names the first call's operation, but the kernel record then holds one symbol
  // per instance.
  if (dynamic_kernel) {
    std::vector<StaticTemplateRecordWord> symbols;
    symbols.reserve(active.size());
    for (const auto* call : active) {
      if (call != nullptr) {
        symbols.push_back(
            {StaticTemplateRecordWord::Symbol{kernel_symbol(call->specialization.operation)}});
      } else {
        // An absent instance has no kernel, so a zero word holds its place in the column.
        symbols.push_back({StaticTemplateRecordWord::Value{0}});
      }
    }
    auto kernel = records.words(symbols);
    if (!kernel) {
      return std::unexpected(std::move(kernel.error()));
    }
    step.kernel = *kernel;
  }
  const std::size_t operands = operand_count(first);
  step.operands.reserve(operands);
  for (std::size_t k = 0; k < operands; ++k) {
    // Absent instances borrow the first call's operand as filler; their guard word is 0. This way
    // an operand that agrees among the present calls gives a uniform column.
    std::ranges::transform(active, column.begin(), [&](const auto* call) {
      return operand(call != nullptr ? *call : first, k);
    });
    auto value = records.values(column);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    step.operands.push_back(*value);
  }
  return StaticTemplateStep{std::move(step)};
}

bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) {
  // Addresses and arguments are compared by value and in order, so two calls with swapped inputs
  // do not match.
  return left.specialization.operation == right.specialization.operation &&
         left.output_address == right.output_address &&
         left.input_addresses == right.input_addresses && left.arguments == right.arguments;
}

}  // namespace orvel_runtime::static_codegen
