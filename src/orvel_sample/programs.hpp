#pragma once

/// Generated tile programs for the static code-generation planners: a program of repeated
/// template instances with its exchange plans, and a program of long exchange/compute runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"

namespace orvel_sample {

/// One tile's program with what `plan_static_templates` takes besides it.
struct TemplateWorkload {
  orvel_compiler::LoweredTileProgram program;
  /// Per exchange step, in step order: its plan's address, normalised row and patch.
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::vector<std::uint32_t>> plan_rows;
  std::vector<std::optional<orvel_runtime::static_codegen::StaticPlanPatch>> plan_patches;
  /// One region, "encoder_layer", whose instances are the repetitions.
  std::vector<orvel_runtime::static_codegen::StaticTemplateRegion> regions;
  bool operator==(const TemplateWorkload&) const = default;
};

/// `instances` repetitions of `phases` phases on tile 7: exchange and compute phases in turn,
/// one to three calls per compute phase (a call now and then missing, an idle phase where none
/// is left), one exchange in eight inactive, a patch on one plan in three, and output and input
/// addresses that move from one instance to the next.
TemplateWorkload template_workload(std::size_t instances, std::size_t phases,
                                   std::uint64_t seed = 11);

/// One tile's program with the plan address of each exchange step, for
/// `plan_exchange_compute_runs`.
struct RunWorkload {
  orvel_compiler::LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  bool operator==(const RunWorkload&) const = default;
};

/// At least `steps` steps on tile 7: runs of 2 to 40 identical exchange/compute pairs, each run
/// followed by an irregular call, a call with an argument or an idle phase.
RunWorkload run_workload(std::size_t steps, std::uint64_t seed = 5);

}  // namespace orvel_sample
