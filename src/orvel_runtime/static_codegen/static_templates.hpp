#pragma once

/// Planning of static templates for one tile: repeated work, each repetition a range of global
/// phases, folded into one template body with per-instance records, the patches that turn one
/// record into the next, and their place in tile memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime::static_codegen {

/// A template to plan: its name and the phase range of each instance, in instance order.
struct StaticTemplateRegion {
  std::string name;
  std::vector<orvel_support::IndexRange> phase_instances;

  bool operator==(const StaticTemplateRegion&) const = default;
};

/// A word of the normalized exchange plan row that differs between instances.
struct StaticTemplatePlanWord {
  /// Index of the word within the plan row.
  std::uint16_t word = 0;
  TemplateValue value;

  bool operator==(const StaticTemplatePlanWord&) const = default;
};

/// One step of a template body.
struct StaticTemplateStep {
  /// One epoch of one exchange phase.
  struct Exchange {
    /// Word offset of the first instance's plan patch; absent when no instance has one.
    std::optional<std::uint16_t> sender_word_offset;
    /// Per-instance address of the patched word; present only when the word offsets differ.
    std::optional<TemplateValue> sender_address;
    /// Per-instance patch instruction (0 without a patch); present with `sender_word_offset`.
    std::optional<TemplateValue> sender_instruction;
    /// The plan-row words that differ between instances, by ascending index.
    std::vector<StaticTemplatePlanWord> plan_words;
    /// Where the instance's exchange plan lies.
    TemplateValue plan_address;
    /// 1 for an instance that takes part in the exchange, 0 for one that does not.
    TemplateValue active;

    bool operator==(const Exchange&) const = default;
  };
  /// One call position of a compute phase.
  struct Compute {
    /// Operation of the first instance that makes the call.
    std::string operation;
    /// The output address, the input addresses, then the arguments.
    std::vector<TemplateValue> operands;
    /// Per-instance kernel symbol; absent when every calling instance runs the same operation.
    std::optional<TemplateValue> kernel;
    /// Per-instance 0/1 guard; absent when every instance makes the call.
    std::optional<TemplateValue> condition;

    bool operator==(const Compute&) const = default;
  };
  /// A compute phase in which no instance makes a call.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };

  std::variant<Exchange, Compute, Idle> value;

  bool operator==(const StaticTemplateStep&) const = default;
};

/// The plan of one template.
struct StaticTemplatePlan {
  std::string name;
  /// Per instance, the range of the tile's lowered steps it covers.
  std::vector<orvel_support::IndexRange> instance_steps;
  /// Per instance, the address of the primary record part (the same for every instance).
  std::vector<std::uint32_t> record_addresses;
  /// Per instance, the address of the secondary record part: primary + 4 × `record_split`.
  std::vector<std::uint32_t> record_secondary_addresses;
  /// Record words in the primary part.
  std::uint16_t record_split = 0;
  /// The instance records.
  std::vector<std::vector<StaticTemplateRecordWord>> records;
  /// Per patch, the addresses of its four patch-group storage areas, in group order.
  std::vector<std::vector<std::uint32_t>> patch_addresses;
  /// Entry 0 is empty; entry i is the patch from record i − 1 to record i; a cyclic plan adds the
  /// patch from the last record back to record 0.
  std::vector<StaticTemplatePatch> patches;
  /// Always 0: placing the shared words is left to the consumer of the plan.
  std::uint32_t shared_address = 0;
  std::vector<StaticTemplateRecordWord> shared;
  /// The template body.
  std::vector<StaticTemplateStep> steps;

  bool operator==(const StaticTemplatePlan&) const = default;
};

/// The plans of every region and the first byte after what was placed.
struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> plans;
  std::uint32_t cursor = 0;

  bool operator==(const StaticTemplatePlans&) const = default;
};

/// Plans the templates `regions` (in ascending step order) for one tile. The three exchange lists
/// hold, per `Exchange` step in step order, its plan address, normalized plan row and optional
/// plan patch. Records and patch storage are placed from `cursor` upward, region after region;
/// `cyclic` adds the patch from the last record back to the first. After the exchange lists are
/// checked and before any region is planned, an instance range that never ends fails. An error
/// discards all plans.
[[nodiscard]] Result<StaticTemplatePlans> plan_static_templates(
    const orvel_compiler::LoweredTileProgram& program,
    std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor, bool cyclic);

/// Debug form of a template step, e.g. Compute { operation: "add_f16", operands: [Constant(1)],
/// kernel: None, condition: Some(Record(3)) }.
std::string debug_string(const StaticTemplateStep& step);
std::ostream& operator<<(std::ostream& out, const StaticTemplateStep& step);

}  // namespace orvel_runtime::static_codegen

namespace orvel_runtime {
/// Regions are named by the runtime library as a whole.
using static_codegen::StaticTemplateRegion;
}  // namespace orvel_runtime
