/*
 * Plans template bodies for one tile by walking the instances of a region side by side, phase by
 * phase, and storing whatever differs between them as record columns. `plan_static_templates`
 * files the exchange lists by step and then runs `plan_region` for each region. That maps phases
 * to steps, classifies each phase, plans it into the shared `TemplateRecords`, and lets `lay_out`
 * assign addresses once the records are complete. The memory cursor and the end of the last
 * region's steps pass by reference from region to region, so regions must come in ascending step
 * order. The first failure is returned to the caller and no partial plan is kept.
 */
#include "orvel_runtime/static_codegen/static_templates.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvel_runtime/static_codegen/compute_steps.hpp"
#include "orvel_runtime/static_codegen/step_ranges.hpp"
#include "orvel_runtime/static_codegen/template_records.hpp"
#include "orvel_support/checked_cast.hpp"
#include "orvel_support/debug_text.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::static_codegen {

namespace {

using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_support::IndexRange;
using orvel_support::str_cat;

constexpr std::uint32_t WORD_BYTES = 4;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

/// The cursor aligned upward to a whole word; a cursor within 3 bytes of 2^32 fails with
/// `overflow` rather than wrapping.
Result<std::uint32_t> align_word(std::uint32_t cursor, std::string_view overflow) {
  // The test comes before the addition because unsigned arithmetic would wrap silently. The
  // largest cursor accepted is 0xFFFFFFFC, which is already aligned.
  if (cursor > U32_MAX - (WORD_BYTES - 1)) {
    return fail(std::string(overflow));
  }
  // Masking works because the word size is a power of two: 5 becomes 8 & ~3 = 8, and 8 becomes 11
  // & ~3 = 8.
  return (cursor + WORD_BYTES - 1) & ~(WORD_BYTES - 1);
}

/// The cursor after `words` 32-bit words, failing with `size_overflow` when their byte count
/// does not fit 32 bits and with `address_overflow` when the end passes 2^32.
Result<std::uint32_t> advance_words(std::uint32_t cursor, std::size_t words,
                                    std::string_view size_overflow,
                                    std::string_view address_overflow) {
  // At most 1073741823 words pass, which keeps both the narrowing cast and the multiplication
  // below exact.
  if (words > U32_MAX / WORD_BYTES) {
    return fail(std::string(size_overflow));
  }
  const auto bytes = static_cast<std::uint32_t>(words) * WORD_BYTES;
  // Compares with the room left instead of the sum, which could wrap. From 0xFFFFFFF8 one word
  // fits, while two words would end at exactly 2^32 and fail, since that end has no 32-bit value.
  if (bytes > U32_MAX - cursor) {
    return fail(std::string(address_overflow));
  }
  return cursor + bytes;
}

/// The exchange inputs filed under the index of the `Exchange` step they belong to.
class ExchangeInputs {
 public:
  // Keeps spans and copies none of the lists, so the caller's data must outlive this object. Only
  // the step-to-ordinal table is owned.
  ExchangeInputs(const LoweredTileProgram& program, std::span<const std::uint32_t> addresses,
                 std::span<const std::vector<std::uint32_t>> rows,
                 std::span<const std::optional<StaticPlanPatch>> patches)
      : ordinals_(program.steps.size(), NONE),
        addresses_(addresses),
        rows_(rows),
        patches_(patches) {
    for (std::size_t step = 0; step < program.steps.size(); ++step) {
      if (std::holds_alternative<LoweredTileStep::Exchange>(program.steps[step].value)) {
        // Steps Exchange, Compute, Exchange get the ordinals 0, `NONE`, 1, so the second exchange
        // reads entry 1 of each list.
        ordinals_[step] = exchanges_++;
      }
    }
  }

  /// The first left-over list, in the order addresses, rows, patches.
  Result<void> check_all_used() const {
    // Only surplus entries are caught here. A list that is too short shows up later: a missing
    // address or row fails in `plan_exchange_phase`, while a missing patch counts as no patch.
    if (addresses_.size() > exchanges_) {
      return fail("unused exchange plan while planning static templates");
    }
    if (rows_.size() > exchanges_) {
      return fail("unused exchange plan row while planning static templates");
    }
    if (patches_.size() > exchanges_) {
      return fail("unused exchange plan patch while planning static templates");
    }
    return {};
  }

  // The single bounds test covers two cases, since `NONE` is at least as large as the size of the
  // list: the step is not an exchange, or the list ends before it.
  std::optional<std::uint32_t> address(std::size_t step) const {
    const std::size_t ordinal = ordinals_[step];
    return ordinal < addresses_.size() ? std::optional(addresses_[ordinal]) : std::nullopt;
  }

  // The pointer refers to the caller's row, and is null under the same two conditions as
  // `address`.
  const std::vector<std::uint32_t>* row(std::size_t step) const {
    const std::size_t ordinal = ordinals_[step];
    return ordinal < rows_.size() ? &rows_[ordinal] : nullptr;
  }

  // Null also stands for an entry that exists but holds no patch, so callers can't tell that from
  // a list that is too short.
  const StaticPlanPatch* patch(std::size_t step) const {
    const std::size_t ordinal = ordinals_[step];
    if (ordinal >= patches_.size()) {
      return nullptr;
    }
    const auto& patch = patches_[ordinal];
    return patch.has_value() ? &*patch : nullptr;
  }

 private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  std::vector<std::size_t> ordinals_;
  std::size_t exchanges_ = 0;
  std::span<const std::uint32_t> addresses_;
  std::span<const std::vector<std::uint32_t>> rows_;
  std::span<const std::optional<StaticPlanPatch>> patches_;
};

/// What one template plans from: the program, its filed exchange inputs and the records.
struct TemplateContext {
  // Every member but the name is a reference, and the name is a view, so a context must not
  // outlive the `plan_region` call that builds it. `steps` is the body of the plan being filled.
  const LoweredTileProgram& program;
  const ExchangeInputs& inputs;
  TemplateRecords& records;
  std::string_view name;
  std::vector<StaticTemplateStep>& steps;
};

// Calls `pick` once per instance in ascending order to build a column, then leaves it to
// `TemplateRecords::values` whether that becomes an immediate, a shared word or a record column.
template <typename Pick>
Result<TemplateValue> intern_values(TemplateRecords& records, std::size_t instances, Pick pick) {
  std::vector<std::uint32_t> column(instances);
  for (std::size_t instance = 0; instance < instances; ++instance) {
    column[instance] = pick(instance);
  }
  return records.values(column);
}

// Pairs the steps at the same offset in every instance's range and emits one template step per
// offset. It relies on `classify` having found every range non-empty and made of exchanges only.
Result<void> plan_exchange_phase(const TemplateContext& context,
                                 std::span<const IndexRange> phase_steps, std::size_t phase) {
  const std::size_t instances = phase_steps.size();
  const std::size_t epochs = phase_steps.front().end - phase_steps.front().start;
  // One body serves all instances, so each must have the same number of epochs: ranges [4, 6) and
  // [10, 13) hold 2 and 3 steps and fail.
  if (std::ranges::any_of(phase_steps,
                          [&](IndexRange range) { return range.end - range.start != epochs; })) {
    return fail(
        str_cat("template ", context.name, " changes exchange epoch count in phase ", phase));
  }
  std::vector<std::size_t> step_index(instances);
  std::vector<const StaticPlanPatch*> patches(instances);
  std::vector<const std::vector<std::uint32_t>*> rows(instances);
  for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
    for (std::size_t instance = 0; instance < instances; ++instance) {
      // With ranges [4, 6) and [10, 12), epoch 1 pairs step 5 of the first instance with step 11
      // of the second.
      step_index[instance] = phase_steps[instance].start + epoch;
      patches[instance] = context.inputs.patch(step_index[instance]);
    }
    StaticTemplateStep::Exchange step;

    // If no instance has a patch, the offset stays absent, the comparison below finds nothing, and
    // all three sender fields remain unset.
    const auto first_patch = std::ranges::find_if(patches, [](const auto* patch) { return patch; });
    if (first_patch != patches.end()) {
      step.sender_word_offset = (*first_patch)->word_offset;
    }
    // Instances without a patch don't count as a difference. Offsets 3, none, 3 keep the fixed
    // offset, while 3, none, 5 need a per-instance address.
    const bool dynamic_sender_offset = std::ranges::any_of(patches, [&](const auto* patch) {
      return patch != nullptr && patch->word_offset != step.sender_word_offset;
    });
    if (dynamic_sender_offset) {
      // An instance without a patch contributes address 0, and the instruction column below gives
      // it 0 as well.
      auto address = intern_values(context.records, instances, [&](std::size_t instance) {
        return patches[instance] != nullptr ? patches[instance]->word_address : 0U;
      });
      if (!address) {
        return std::unexpected(std::move(address.error()));
      }
      step.sender_address = *address;
    }
    if (step.sender_word_offset) {
      auto instruction = intern_values(context.records, instances, [&](std::size_t instance) {
        return patches[instance] != nullptr ? patches[instance]->instruction : 0U;
      });
      if (!instruction) {
        return std::unexpected(std::move(instruction.error()));
      }
      step.sender_instruction = *instruction;
    }

    // Rows may differ in length, so the longest one sets the number of words compared.
    std::size_t plan_word_count = 0;
    for (std::size_t instance = 0; instance < instances; ++instance) {
      rows[instance] = context.inputs.row(step_index[instance]);
      if (rows[instance] == nullptr) {
        return fail("template exchange has no normalized row");
      }
      plan_word_count = std::max(plan_word_count, rows[instance]->size());
    }
    std::vector<std::uint32_t> words(instances);
    for (std::size_t word = 0; word < plan_word_count; ++word) {
      for (std::size_t instance = 0; instance < instances; ++instance) {
        const auto& row = *rows[instance];
        // Words past the end of a shorter row read as 0. Rows {7, 9} and {7} agree on word 0, and
        // word 1 gives the column {9, 0}.
        words[instance] = word < row.size() ? row[word] : 0U;
      }
      // No unequal neighbours means the whole column is uniform, and such a word is left out of
      // the step. With a single instance, `plan_words` therefore stays empty.
      if (std::ranges::adjacent_find(words, std::not_equal_to<>{}) == words.end()) {
        continue;
      }
      // The index is narrowed only for words that differ, so a row longer than 65536 words fails
      // only if a difference lies beyond that range.
      const auto index = orvel_support::checked_cast<std::uint16_t>(word);
      if (!index) {
        return fail(std::string(index.error()));
      }
      auto value = context.records.values(words);
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      step.plan_words.push_back({*index, *value});
    }

    std::vector<std::uint32_t> addresses(instances);
    for (std::size_t instance = 0; instance < instances; ++instance) {
      const auto address = context.inputs.address(step_index[instance]);
      if (!address) {
        return fail("template exchange has no plan address");
      }
      addresses[instance] = *address;
    }
    // New columns take slots in the order of these interning calls, so moving one call ahead of
    // another can change the record layout.
    auto plan_address = context.records.values(addresses);
    if (!plan_address) {
      return std::unexpected(std::move(plan_address.error()));
    }
    step.plan_address = *plan_address;

    auto active = intern_values(context.records, instances, [&](std::size_t instance) {
      // `std::get` throws on any other kind of step. The classification of the phase guarantees an
      // exchange here.
      const auto& exchange =
          std::get<LoweredTileStep::Exchange>(context.program.steps[step_index[instance]].value);
      return orvel_compiler::exchange_row_active(exchange.row) ? 1U : 0U;
    });
    if (!active) {
      return std::unexpected(std::move(active.error()));
    }
    step.active = *active;
    context.steps.push_back({std::move(step)});
  }
  return {};
}

// Lines up the k-th compute command of every instance as one call position, so instances may have
// different numbers of commands.
Result<void> plan_compute_phase(const TemplateContext& context,
                                std::span<const IndexRange> phase_steps, std::size_t phase) {
  std::vector<std::vector<ComputeCommandRef>> commands(phase_steps.size());
  std::size_t command_count = 0;
  for (std::size_t instance = 0; instance < phase_steps.size(); ++instance) {
    for (std::size_t index = phase_steps[instance].start; index < phase_steps[instance].end;
         ++index) {
      // Steps that are neither exchange nor compute also reach this point, because `classify` only
      // rules out exchanges. They add no command.
      if (const auto* compute =
              std::get_if<LoweredTileStep::Compute>(&context.program.steps[index].value)) {
        // Stores a reference to the command inside `program`, not a copy.
        commands[instance].push_back(std::cref(compute->command));
      }
    }
    command_count = std::max(command_count, commands[instance].size());
  }
  // An idle step still goes into the body, so a phase without commands is represented there too.
  if (command_count == 0) {
    context.steps.push_back({StaticTemplateStep::Idle{}});
    return {};
  }
  // With 2 commands in one instance and 1 in another, two steps are planned. At k = 1 only the
  // first instance has a command, the case for which a step carries a condition.
  for (std::size_t k = 0; k < command_count; ++k) {
    auto step = plan_template_compute_step(commands, k, context.records, context.name, phase);
    if (!step) {
      return std::unexpected(std::move(step.error()));
    }
    context.steps.push_back(std::move(*step));
  }
  return {};
}

// `Compute` really means that no instance has an exchange step, which includes phases without any
// step. `Mixed` covers both instances that disagree and a single instance that holds both kinds.
enum class PhaseKind : std::uint8_t { Exchange, Compute, Mixed };

PhaseKind classify(const LoweredTileProgram& program, std::span<const IndexRange> phase_steps) {
  bool exchange = true;
  bool compute = true;
  for (const IndexRange range : phase_steps) {
    // An empty range rules out `Exchange` but not `Compute`. One instance with an exchange beside
    // one without steps therefore gives `Mixed`, while all ranges empty give `Compute` and end as
    // an idle step.
    exchange = exchange && range.start < range.end;
    for (std::size_t index = range.start; index < range.end; ++index) {
      const bool is_exchange =
          std::holds_alternative<LoweredTileStep::Exchange>(program.steps[index].value);
      exchange = exchange && is_exchange;
      compute = compute && !is_exchange;
    }
  }
  return exchange ? PhaseKind::Exchange : compute ? PhaseKind::Compute : PhaseKind::Mixed;
}

/// Maps and checks the instances of `region`: their step ranges and the per-phase split of each.
struct RegionSteps {
  std::vector<IndexRange> instance_steps;
  // Indexed by instance, then by phase counted from the start of that instance, not by global
  // phase number.
  std::vector<std::vector<IndexRange>> instance_phase_steps;
};

// `previous_end` is where the preceding region's steps stopped. Steps may lie unused between two
// regions, but not between two instances of the same region.
Result<RegionSteps> region_steps(const LoweredTileProgram& program,
                                 const StaticTemplateRegion& region, std::size_t previous_end) {
  const auto& instances = region.phase_instances;
  if (instances.empty()) {
    return fail(str_cat("template ", region.name, " has no instances"));
  }
  RegionSteps steps;
  steps.instance_steps.reserve(instances.size());
  for (const IndexRange phases : instances) {
    auto range = phase_range_to_step_range(program, phases);
    if (!range) {
      return std::unexpected(std::move(range.error()));
    }
    steps.instance_steps.push_back(*range);
  }
  const auto& ranges = steps.instance_steps;
  // The test is on step ranges, not phase ranges: [4, 8) and [8, 12) pass, [4, 8) and [9, 12)
  // fail.
  const bool gap_or_overlap =
      std::ranges::adjacent_find(ranges, [](IndexRange left, IndexRange right) {
        return left.end != right.start;
      }) != ranges.end();
  if (ranges.front().start < previous_end || gap_or_overlap) {
    return fail(str_cat("template ", region.name,
                        " instances must be ordered, contiguous, and non-overlapping"));
  }
  // Equal counts let `plan_region` use one phase number to index the split of every instance.
  const auto phase_count = [](IndexRange phases) { return phases.end - phases.start; };
  const std::size_t count = phase_count(instances.front());
  if (count == 0 || std::ranges::any_of(instances, [&](IndexRange phases) {
        return phase_count(phases) != count;
      })) {
    return fail(str_cat("template ", region.name, " instances have different phase counts"));
  }
  steps.instance_phase_steps.reserve(instances.size());
  for (std::size_t instance = 0; instance < instances.size(); ++instance) {
    auto split = phase_step_ranges(program, ranges[instance], instances[instance]);
    if (!split) {
      return std::unexpected(std::move(split.error()));
    }
    steps.instance_phase_steps.push_back(std::move(*split));
  }
  return steps;
}

/// Places the resident record and the patch storage of `plan` from `cursor`; returns the cursor
/// after the last patch area.
Result<std::uint32_t> lay_out(StaticTemplatePlan& plan, std::uint32_t cursor, bool cyclic) {
  const auto& records = plan.records;
  const std::size_t record_words = records.front().size();
  // The primary part takes the extra word of an odd length: 7 words split into 3 + 1 = 4 and 3.
  const auto split =
      orvel_support::checked_cast<std::uint16_t>(record_words / 2 + record_words % 2);
  if (!split) {
    return fail(std::string(split.error()));
  }
  plan.record_split = *split;

  // The empty entry keeps patch i at index i for record i. It also passes through the placement
  // loop below, so `patch_addresses` lines up with `patches`.
  plan.patches.emplace_back();
  const auto add_patch = [&](std::size_t from, std::size_t to) -> Result<void> {
    auto patch = template_record_patch(records[from], records[to]);
    if (!patch) {
      return std::unexpected(std::move(patch.error()));
    }
    plan.patches.push_back(std::move(*patch));
    return {};
  };
  for (std::size_t instance = 1; instance < records.size(); ++instance) {
    if (auto added = add_patch(instance - 1, instance); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // Three records give the entries empty, 0 to 1 and 1 to 2, and the cyclic form adds 2 to 0 as a
  // fourth. With a single record, the added patch goes from record 0 to itself.
  if (cyclic) {
    if (auto added = add_patch(records.size() - 1, 0); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }

  constexpr std::string_view RECORD_OVERFLOW = "static template record address overflow";
  // Each call moves the captured cursor, so the order of calls is the order in memory. From cursor
  // 10, a part of 4 words lands at 12 and leaves 28, where a second part of 3 words starts and
  // leaves 40.
  const auto place_record_part = [&](std::size_t words) -> Result<std::uint32_t> {
    auto address = align_word(cursor, RECORD_OVERFLOW);
    if (!address) {
      return address;
    }
    auto end = advance_words(*address, words, RECORD_OVERFLOW, RECORD_OVERFLOW);
    if (!end) {
      return std::unexpected(std::move(end.error()));
    }
    cursor = *end;
    return address;
  };
  const auto primary = place_record_part(*split);
  if (!primary) {
    return std::unexpected(primary.error());
  }
  const auto secondary = place_record_part(record_words - *split);
  if (!secondary) {
    return std::unexpected(secondary.error());
  }
  // Room is reserved for one record only, however many instances there are, so each list repeats a
  // single address.
  plan.record_addresses.assign(records.size(), *primary);
  plan.record_secondary_addresses.assign(records.size(), *secondary);

  constexpr std::string_view PATCH_OVERFLOW = "static template patch address overflow";
  // The groups depend only on the record length and the split, so one set serves every patch.
  const auto groups = template_patch_ranges(record_words, *split);
  plan.patch_addresses.reserve(plan.patches.size());
  for (const auto& patch : plan.patches) {
    auto& addresses = plan.patch_addresses.emplace_back();
    addresses.reserve(groups.size());
    for (const IndexRange group : groups) {
      const auto address = align_word(cursor, PATCH_OVERFLOW);
      if (!address) {
        return std::unexpected(address.error());
      }
      addresses.push_back(*address);
      // The size depends on the patch as well as the group, so areas of the same group in
      // different patches can differ in length.
      const auto end = advance_words(*address, template_patch_storage_words_range(group, patch),
                                     "static template patch size overflow", PATCH_OVERFLOW);
      if (!end) {
        return std::unexpected(end.error());
      }
      cursor = *end;
    }
  }
  return cursor;
}

// `previous_end` and `cursor` are both read and advanced here, which ties each region to the one
// planned before it.
Result<StaticTemplatePlan> plan_region(const LoweredTileProgram& program,
                                       const ExchangeInputs& inputs,
                                       const StaticTemplateRegion& region,
                                       std::size_t& previous_end, std::uint32_t& cursor,
                                       bool cyclic) {
  auto mapped = region_steps(program, region, previous_end);
  if (!mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  const std::size_t instances = region.phase_instances.size();
  const std::size_t phase_count =
      region.phase_instances.front().end - region.phase_instances.front().start;
  TemplateRecords records(instances);
  StaticTemplatePlan plan;
  const TemplateContext context{program, inputs, records, region.name, plan.steps};
  std::vector<IndexRange> phase_steps(instances);
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    for (std::size_t instance = 0; instance < instances; ++instance) {
      // Picks the same phase out of every instance's split, giving the side-by-side view the phase
      // planners work on.
      phase_steps[instance] = mapped->instance_phase_steps[instance][phase];
    }
    Result<void> planned;
    switch (classify(program, phase_steps)) {
      case PhaseKind::Exchange:
        planned = plan_exchange_phase(context, phase_steps, phase);
        break;
      case PhaseKind::Compute:
        planned = plan_compute_phase(context, phase_steps, phase);
        break;
      case PhaseKind::Mixed:
        planned = fail(str_cat("template ", region.name, " changes phase kind in phase ", phase));
        break;
    }
    if (!planned) {
      return std::unexpected(std::move(planned.error()));
    }
  }
  // Must be read before `instance_steps` is moved into the plan below.
  previous_end = mapped->instance_steps.back().end;

  plan.name = region.name;
  plan.instance_steps = std::move(mapped->instance_steps);
  // Taken only after the last phase, since any phase can add a column and so lengthen every
  // record. `lay_out` needs the final length.
  plan.records = records.rows();
  plan.shared = records.shared();
  auto end = lay_out(plan, cursor, cyclic);
  if (!end) {
    return std::unexpected(std::move(end.error()));
  }
  cursor = *end;
  return plan;
}

std::string debug_string(const std::optional<TemplateValue>& value) {
  return value ? str_cat("Some(", debug_string(*value), ")") : std::string("None");
}

std::string debug_string(std::span<const TemplateValue> values) {
  std::string out = "[";
  for (std::size_t index = 0; index < values.size(); ++index) {
    out += str_cat(index == 0 ? "" : ", ", debug_string(values[index]));
  }
  return out + "]";
}

}  // namespace

Result<StaticTemplatePlans> plan_static_templates(
    const LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor, bool cyclic) {
  // Ordinals count all exchanges of the program, so an exchange outside every region still takes
  // up one entry in each list.
  const ExchangeInputs inputs(program, plan_addresses, plan_rows, plan_patches);
  if (auto used = inputs.check_all_used(); !used) {
    return std::unexpected(std::move(used.error()));
  }
  // An instance without an end would be planned phase by phase until memory runs out.
  for (const auto& region : regions) {
    // All regions are checked before the first is planned, so an unbounded range in a later region
    // is reported ahead of any planning error in an earlier one.
    const auto& instances = region.phase_instances;
    if (const auto unbounded = std::ranges::find_if(instances, is_unbounded);
        unbounded != instances.end()) {
      const auto position = static_cast<std::size_t>(unbounded - instances.begin());
      return fail(str_cat("template ", region.name, " instance ", position,
                          " has an unbounded phase range"));
    }
  }
  StaticTemplatePlans result;
  result.plans.reserve(regions.size());
  std::size_t previous_end = 0;
  for (const auto& region : regions) {
    auto plan = plan_region(program, inputs, region, previous_end, cursor, cyclic);
    if (!plan) {
      return std::unexpected(std::move(plan.error()));
    }
    result.plans.push_back(std::move(*plan));
  }
  // The cursor was advanced in place by each region. Without regions it comes back exactly as
  // passed in, not even aligned.
  result.cursor = cursor;
  return result;
}

std::string debug_string(const StaticTemplateStep& step) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::decay_t<decltype(alternative)>;
        // Chosen at compile time for each alternative. The last branch takes everything that is
        // neither `Exchange` nor `Compute`, so a new alternative would print as `Idle` until it
        // gets a branch of its own.
        if constexpr (std::is_same_v<Alternative, StaticTemplateStep::Exchange>) {
          std::string words = "[";
          for (std::size_t index = 0; index < alternative.plan_words.size(); ++index) {
            const auto& word = alternative.plan_words[index];
            words += str_cat(index == 0 ? "" : ", ", "(", word.word, ", ", debug_string(word.value),
                             ")");
          }
          words += "]";
          const auto& offset = alternative.sender_word_offset;
          return str_cat("Exchange { sender_word_offset: ",
                         offset ? str_cat("Some(", *offset, ")") : std::string("None"),
                         ", sender_address: ", debug_string(alternative.sender_address),
                         ", sender_instruction: ", debug_string(alternative.sender_instruction),
                         ", plan_words: ", words,
                         ", plan_address: ", debug_string(alternative.plan_address),
                         ", active: ", debug_string(alternative.active), " }");
        } else if constexpr (std::is_same_v<Alternative, StaticTemplateStep::Compute>) {
          return str_cat("Compute { operation: ", orvel_support::quoted(alternative.operation),
                         ", operands: ", debug_string(alternative.operands),
                         ", kernel: ", debug_string(alternative.kernel),
                         ", condition: ", debug_string(alternative.condition), " }");
        } else {
          return std::string("Idle");
        }
      },
      step.value);
}

std::ostream& operator<<(std::ostream& out, const StaticTemplateStep& step) {
  return out << debug_string(step);
}

}  // namespace orvel_runtime::static_codegen
