// template_workload and run_workload: tile programs shaped like the repeated and the streaming
// parts of a compiled model.

#include "orvel_sample/programs.hpp"

#include <memory>
#include <utility>

#include "orvel_exchange/topology.hpp"
#include "orvel_sample/random.hpp"

namespace orvel_sample {

namespace {

using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileStep;

// Takes the alternative by value and moves it into the vector, so a caller can pass a temporary
// holding a row or a whole command without copying it.
template <typename Alternative>
void push_step(std::vector<LoweredTileStep>& steps, Alternative alternative) {
  steps.emplace_back(std::move(alternative));
}

// The parenthesised pair is count and value: a row of exactly one word. Each call allocates its
// own row, so equal rows are still distinct objects.
orvel_compiler::ExchangeRow row_of(std::uint32_t word) {
  return std::make_shared<const std::vector<std::uint32_t>>(1, word);
}

/// A call of `operation` in `phase` with `arguments` arguments, writing at `output` and reading
/// at 0x50000 and `input`.
LoweredComputeCommand call(std::size_t phase, std::uint32_t output, std::uint32_t input,
                           std::size_t arguments, const char* operation) {
  LoweredComputeCommand command;
  command.op = orvel_compiler::OpId{phase};
  command.phase = phase;
  command.output = orvel_compiler::TensorId{3};
  command.inputs = {orvel_compiler::TensorId{1}, orvel_compiler::TensorId{2}};
  command.output_address = output;
  command.input_addresses = {0x50000, input};
  // The parameter is a count, not a value: 3 gives {64, 64, 64} and 0 leaves the list empty.
  command.arguments.assign(arguments, 64);
  command.specialization.operation = operation;
  command.specialization.shape = {12, 64, 64};
  command.specialization.worker_count = 6;
  return command;
}

}  // namespace

// Draws one call count per phase position first, then replays that pattern for every instance with
// small random deviations and shifted addresses. Even positions are exchanges, odd ones compute.
// All values come from one random stream, so adding, removing or reordering a draw changes
// everything generated after it.
TemplateWorkload template_workload(std::size_t instances, std::size_t phases, std::uint64_t seed) {
  Random random(seed, 0x7E39);
  const auto draw = [&random] { return static_cast<std::uint32_t>(random.next()); };
  TemplateWorkload workload;
  workload.program.tile = 7;
  orvel_runtime::static_codegen::StaticTemplateRegion region{"encoder_layer", {}};
  std::vector<std::size_t> calls_per_phase(phases);
  for (auto& calls : calls_per_phase) {
    calls = 1 + draw() % 3;
  }
  auto& steps = workload.program.steps;
  for (std::size_t instance = 0; instance < instances; ++instance) {
    const std::size_t first_phase = instance * phases;
    // Half-open phase range: with 4 phases, instance 2 covers 8 up to but excluding 12.
    region.phase_instances.push_back({first_phase, first_phase + phases});
    const auto shift = static_cast<std::uint32_t>(instance) * 0x400;
    for (std::size_t relative = 0; relative < phases; ++relative) {
      const std::size_t phase = first_phase + relative;
      if (relative % 2 == 0) {
        const bool active = draw() % 8 != 0;
        push_step(steps, LoweredTileStep::Exchange{phase, 0,
                                                   row_of(orvel_exchange::sans(active ? 1 : 0))});
        // The size is read before the push, so the third plan lands at 0x52080. The 0x40 spacing
        // leaves room for the twelve 32-bit words of a row.
        workload.plan_addresses.push_back(
            0x52000 + static_cast<std::uint32_t>(workload.plan_addresses.size() * 0x40));
        std::vector<std::uint32_t> plan_row(12);
        for (std::size_t word = 0; word < plan_row.size(); ++word) {
          // Words 0 to 8 are identical in every plan; only the last three vary, and only they
          // consume a draw.
          plan_row[word] = word < 9 ? static_cast<std::uint32_t>(word) : draw() % 1024;
        }
        workload.plan_rows.push_back(std::move(plan_row));
        if (draw() % 3 == 0) {
          workload.plan_patches.emplace_back(orvel_runtime::static_codegen::StaticPlanPatch{
              workload.plan_addresses.back() + 8, 2, 0x78000000 + draw() % 4096});
        } else {
          // An empty entry keeps the patches index-aligned with the plan addresses and rows.
          workload.plan_patches.emplace_back();
        }
        continue;
      }
      // Occasionally drops one call. A position with a count of 1 then reaches 0 and gets an idle
      // step instead, so the phase still has a step.
      const std::size_t calls = calls_per_phase[relative] - (draw() % 6 == 0 ? 1 : 0);
      if (calls == 0) {
        push_step(steps, LoweredTileStep::IdleCompute{orvel_compiler::OpId{phase}, phase});
      }
      for (std::size_t k = 0; k < calls; ++k) {
        const char* operation = (draw() % 10 == 0) ? "add_f16" : "gemm_f16_accumulate";
        const auto base = static_cast<std::uint32_t>(0x54000 + relative * 0x100 + k * 0x20);
        // Only the first call's output moves with the instance, while every call's input does. In
        // instance 2 the shift is 0x800: call 0 writes at 0x80800, later calls at 0x80000.
        push_step(steps, LoweredTileStep::Compute{call(phase, 0x80000 + (k == 0 ? shift : 0),
                                                       base + shift, k, operation)});
      }
    }
  }
  workload.regions.push_back(std::move(region));
  return workload;
}

RunWorkload run_workload(std::size_t steps, std::uint64_t seed) {
  Random random(seed, 0x2E45);
  const auto draw = [&random] { return static_cast<std::uint32_t>(random.next()); };
  RunWorkload workload{{7, {}}, {}};
  auto& program = workload.program;
  std::size_t phase = 0;
  const auto push_exchange = [&] {
    push_step(program.steps, LoweredTileStep::Exchange{
                                 phase++, 0, row_of(orvel_exchange::sans(draw() % 5 ? 1 : 0))});
    // Addresses advance by 4 and start again at 0x52000 after 0x10000 exchanges, so they are not
    // unique in long programs.
    workload.plan_addresses.push_back(
        0x52000 + 4 * static_cast<std::uint32_t>(workload.plan_addresses.size() % 0x10000));
  };
  // The target is checked only between groups, so the program can exceed it: a group adds up to 40
  // pairs plus two closing steps.
  while (program.steps.size() < steps) {
    const std::size_t pairs = 2 + draw() % 39;
    const auto input = static_cast<std::uint32_t>(0x54000 + 0x40 * (draw() % 64));
    for (std::size_t pair = 0; pair < pairs; ++pair) {
      push_exchange();
      push_step(program.steps,
                LoweredTileStep::Compute{call(phase++, 0x80000, input, 0, "gemm_f16_accumulate")});
    }
    // Each ending interrupts the run of like pairs differently: another operation after an
    // exchange, an idle phase, or a compute phase with no exchange before it.
    switch (draw() % 3) {
      case 0:
        push_exchange();
        push_step(program.steps,
                  LoweredTileStep::Compute{call(phase++, 0x80000, input, 1, "add_f16")});
        break;
      case 1:
        // The phase is used twice here, so it is incremented separately afterwards.
        push_step(program.steps, LoweredTileStep::IdleCompute{orvel_compiler::OpId{phase}, phase});
        ++phase;
        break;
      default:
        push_step(program.steps,
                  LoweredTileStep::Compute{call(phase++, 0x80000, input + 4, 0, "add_f16")});
        break;
    }
  }
  return workload;
}

}  // namespace orvel_sample
