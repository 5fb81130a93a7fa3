#pragma once

/// Planning of one call position of a template compute phase, and the identity comparison of two
/// compute calls.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/static_codegen/template_records.hpp"

namespace orvel_runtime::static_codegen {

/// A read-only reference to a lowered compute call.
using ComputeCommandRef = std::reference_wrapper<const orvel_compiler::LoweredComputeCommand>;

/// Plans call `command_index` of every instance (`commands`: per instance, its calls of the phase
/// in step order) as one `Compute` step, interning the guard, then the kernel symbol, then each
/// operand in `records`; the interning order decides the record layout. Interning done before a
/// failure stays in `records`.
[[nodiscard]] Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<ComputeCommandRef>> commands, std::size_t command_index,
    TemplateRecords& records, std::string_view template_name, std::size_t relative_phase);

/// Whether two calls are interchangeable: same operation, output address, input addresses and
/// arguments. Shapes, tensors, phases and metadata do not matter.
bool same_compute_abi(const orvel_compiler::LoweredComputeCommand& left,
                      const orvel_compiler::LoweredComputeCommand& right);

}  // namespace orvel_runtime::static_codegen
