/*
 * Checks the planning of whole template regions, where consecutive phase ranges of a tile program
 * become instances of one shared list of steps. Inputs are validated first, then instances are
 * mapped to step ranges, their phases are matched by position relative to the instance start, and
 * values that differ go into per-instance record rows. Records and the patches between them are
 * laid out from a cursor that each region hands on to the next. Many tests give a program with two
 * faults at once, because the order in which errors are reported is part of what is checked.
 */
#include "orvel_runtime/static_codegen/static_templates.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::OpId;
using orvel_support::IndexRange;
using Addresses = std::vector<std::uint32_t>;
using Rows = std::vector<std::vector<std::uint32_t>>;
using Patches = std::vector<std::optional<StaticPlanPatch>>;
using Regions = std::vector<StaticTemplateRegion>;
using Values = std::vector<TemplateValue>;
using Words = std::vector<StaticTemplateRecordWord>;

namespace {

/// The exchange inputs of a program, defaulting to one plan per exchange step with a one-word
/// row and no patch.
struct Inputs {
  // The three lists run in parallel: entry n belongs to the n-th exchange step of the whole
  // program, not of a region or instance.
  Addresses addresses;
  Rows rows;
  Patches patches;
};

// Addresses start at 0x52000 and rise by 0x20, so with identical rows and no patches, the plan
// address is the only one of these inputs that differs between exchanges.
Inputs default_inputs(const LoweredTileProgram& program) {
  Inputs inputs;
  for (const auto& step : program.steps) {
    if (std::holds_alternative<LoweredTileStep::Exchange>(step.value)) {
      inputs.addresses.push_back(0x52000 +
                                 0x20 * static_cast<std::uint32_t>(inputs.addresses.size()));
      inputs.rows.push_back({7});
      inputs.patches.emplace_back();
    }
  }
  return inputs;
}

// The default cursor is word aligned; tests that care about rounding pass their own.
orvel_runtime::Result<StaticTemplatePlans> plan(const LoweredTileProgram& program,
                                                const Inputs& inputs, const Regions& regions,
                                                std::uint32_t cursor = 0x53000,
                                                bool cyclic = false) {
  return plan_static_templates(program, inputs.addresses, inputs.rows, inputs.patches, regions,
                               cursor, cyclic);
}

LoweredTileStep idle(std::size_t phase) {
  return {LoweredTileStep::IdleCompute{OpId{phase}, phase}};
}

// Sets the row held by the step itself, which is separate from the plan row in `Inputs`. The
// activity word follows from this one, while the plan words come from the other.
LoweredTileStep exchange_row(std::size_t phase, std::size_t epoch, std::vector<std::uint32_t> row) {
  return {LoweredTileStep::Exchange{
      phase, epoch, std::make_shared<const std::vector<std::uint32_t>>(std::move(row))}};
}

/// Steps of phases 0, 1, 1, 2, 3, as in the rotated-tile program.
LoweredTileProgram rotated_program() {
  // Phase 1 holds two steps, so phases and step indices drift apart: phases 0 to 2 cover steps 0
  // to 3, and phases 2 to 4 cover steps 3 to 5, end excluded.
  return {7,
          {exchange(0, true), compute_with_operation(1, 0x54000, {}, "gemm_f16_accumulate"),
           compute_with_operation(1, 0x58000, {}, "add_f16"), exchange(2, false),
           compute_with_operation(3, 0x5C000, {}, "add_f16")}};
}

/// One exchange step per phase 0 .. `phases` − 1.
LoweredTileProgram exchanges(std::size_t phases) {
  LoweredTileProgram program{7, {}};
  for (std::size_t phase = 0; phase < phases; ++phase) {
    program.steps.push_back(exchange(phase, true));
  }
  return program;
}

}  // namespace

TEST_CASE("left-over exchange inputs fail before any region is looked at") {
  const auto program = exchanges(2);
  // A region without instances is itself an error, so seeing any other message proves that the
  // exchange lists were checked earlier.
  const Regions no_instances{{"empty", {}}};
  struct Case {
    Inputs inputs;
    const char* message;
  };
  // The first case has all three lists too long, the second has two and the third one, which fixes
  // the order: addresses, then rows, then patches.
  const Case cases[]{
      {{{1, 2, 3}, {{1}, {2}, {3}}, {std::nullopt, std::nullopt, std::nullopt}},
       "unused exchange plan while planning static templates"},
      {{{1, 2}, {{1}, {2}, {3}}, {std::nullopt, std::nullopt, std::nullopt}},
       "unused exchange plan row while planning static templates"},
      {{{1, 2}, {{1}, {2}}, {std::nullopt, std::nullopt, std::nullopt}},
       "unused exchange plan patch while planning static templates"},
  };
  for (const auto& c : cases) {
    CHECK(error_text(plan(program, c.inputs, no_instances)) == c.message);
  }
  CHECK(error_text(plan(program, default_inputs(program), no_instances)) ==
        "template empty has no instances");
  // Short lists are not an error by themselves.
  const auto planned = plan(program, Inputs{}, Regions{});
  REQUIRE(planned.has_value());
  CHECK(planned->plans.empty());
  CHECK(planned->cursor == 0x53000);
}

TEST_CASE("instances must be ordered, contiguous and after the previous region") {
  const auto program = rotated_program();
  const auto inputs = default_inputs(program);
  // Phase 2 lies between the two instances and belongs to neither.
  CHECK(error_text(plan(program, inputs, Regions{{"encoder_layer", {{0, 2}, {3, 5}}}})) ==
        "template encoder_layer instances must be ordered, contiguous, and non-overlapping");
  // Region b has only one instance, but it starts at phase 1, inside the first instance of region
  // a.
  CHECK(error_text(plan(program, inputs, Regions{{"a", {{0, 2}, {2, 4}}}, {"b", {{1, 2}}}})) ==
        "template b instances must be ordered, contiguous, and non-overlapping");
  CHECK(error_text(plan(program, inputs, Regions{{"swapped", {{2, 4}, {0, 2}}}})) ==
        "template swapped instances must be ordered, contiguous, and non-overlapping");
  // Mapping errors come first and pass through.
  CHECK(error_text(plan(program, inputs, Regions{{"late", {{0, 2}, {7, 9}}}})) ==
        "static template phase range does not map to contiguous tile steps");
  CHECK(error_text(plan(program, inputs, Regions{{"empty", {{0, 2}, {2, 2}}}})) ==
        "static template phase range is empty");
}

TEST_CASE("an instance range that never ends fails before any region is planned") {
  const auto program = rotated_program();
  const auto inputs = default_inputs(program);
  // As the end of a range this value means no end at all, so it cannot be turned into a number of
  // phases.
  constexpr std::size_t NEVER = orvel_compiler::LIVE_FOREVER;
  CHECK(error_text(plan(program, inputs, Regions{{"tail", {{2, NEVER}}}})) ==
        "template tail instance 0 has an unbounded phase range");
  // Ahead of the errors that earlier regions, or the region itself, would give.
  CHECK(error_text(plan(program, inputs,
                        Regions{{"empty", {}}, {"rest", {{0, 2}, {2, NEVER}, {4, NEVER}}}})) ==
        "template rest instance 1 has an unbounded phase range");
  // Left-over exchange inputs are still reported first.
  auto extra = inputs;
  extra.addresses.push_back(0x52100);
  CHECK(error_text(plan(program, extra, Regions{{"tail", {{2, NEVER}}}})) ==
        "unused exchange plan while planning static templates");
}

TEST_CASE("instances with different phase counts or epoch counts fail") {
  const auto program = exchanges(5);
  CHECK(error_text(plan(program, default_inputs(program), Regions{{"t", {{0, 2}, {2, 5}}}})) ==
        "template t instances have different phase counts");

  // Phase 0 has epochs 0 and 1 while phase 1 has only epoch 0. The phase in the message counts
  // from the start of the instance.
  const LoweredTileProgram epochs{
      7, {exchange_row(0, 0, {1}), exchange_row(0, 1, {1}), exchange_row(1, 0, {1})}};
  CHECK(error_text(plan(epochs, default_inputs(epochs), Regions{{"t", {{0, 1}, {1, 2}}}})) ==
        "template t changes exchange epoch count in phase 0");
}

TEST_CASE("a phase that mixes kinds across or within instances fails") {
  const LoweredTileProgram across{7, {exchange(0, true), compute(1, 0x54000, {})}};
  CHECK(error_text(plan(across, default_inputs(across), Regions{{"t", {{0, 1}, {1, 2}}}})) ==
        "template t changes phase kind in phase 0");
  // Both instances have two steps in their second phase, so the step count alone would not tell
  // them apart: the first mixes an exchange with a compute, the second has two exchanges. Their
  // idle first phases match, so the error names phase 1.
  const LoweredTileProgram within{7,
                                  {idle(0), exchange(1, true), compute(1, 0x54000, {}), idle(2),
                                   exchange(3, true), exchange(3, true)}};
  CHECK(error_text(plan(within, default_inputs(within), Regions{{"t", {{0, 2}, {2, 4}}}})) ==
        "template t changes phase kind in phase 1");
  // An exchange phase needs a step in every instance: here instance 1 has none in phase 2.
  const auto gapped =
      LoweredTileProgram{7, {exchange(0, true), exchange(1, true), exchange(3, true)}};
  CHECK(error_text(plan(gapped, default_inputs(gapped), Regions{{"t", {{0, 2}, {2, 4}}}})) ==
        "template t changes phase kind in phase 0");
}

TEST_CASE("compute phases without calls become idle steps") {
  // Instance 1 has no step at all in its relative phase 0.
  const LoweredTileProgram program{7, {idle(0), exchange(1, true), exchange(3, false)}};
  const auto planned = plan(program, default_inputs(program), Regions{{"t", {{0, 2}, {2, 4}}}});
  REQUIRE(planned.has_value());
  const auto& steps = planned->plans.front().steps;
  REQUIRE(steps.size() == 2);
  CHECK(steps[0] == StaticTemplateStep{StaticTemplateStep::Idle{}});
  // No patch and equal plan rows leave the first fields empty; only the plan address and the
  // activity differ and take a record word each.
  CHECK(steps[1] == StaticTemplateStep{StaticTemplateStep::Exchange{
                        std::nullopt, std::nullopt, std::nullopt, {}, record(0), record(1)}});
  // These are step ranges, not phase ranges: the second instance spans two phases but owns only
  // step 2.
  CHECK(planned->plans.front().instance_steps == std::vector<IndexRange>{{0, 2}, {2, 3}});
  CHECK(planned->plans.front().records ==
        std::vector<Words>{{value(0x52000), value(1)}, {value(0x52020), value(0)}});
}

TEST_CASE("a single instance makes no record words and empty patches at the aligned cursor") {
  // With just one instance every value agrees with itself, so all operands become constants and
  // the record has no words.
  const LoweredTileProgram program{7, {exchange(0, true), compute(1, 0x54000, {8})}};
  for (const bool cyclic : {false, true}) {
    CAPTURE(cyclic);
    const auto planned =
        plan(program, default_inputs(program), Regions{{"one", {{0, 2}}}}, 0x53001, cyclic);
    REQUIRE(planned.has_value());
    const auto& only = planned->plans.front();
    // One instance with an empty row, which is not the same as having no rows.
    CHECK(only.records == std::vector<Words>{{}});
    CHECK(only.record_split == 0);
    CHECK(only.record_addresses == Addresses{0x53004});
    CHECK(only.record_secondary_addresses == Addresses{0x53004});
    // The cyclic plan has one patch more, and each patch has four addresses. Empty patches take no
    // space, so all of them sit at 0x53004, the cursor 0x53001 rounded up to a word.
    CHECK(only.patches == std::vector<StaticTemplatePatch>(cyclic ? 2 : 1));
    CHECK(only.patch_addresses ==
          std::vector<std::vector<std::uint32_t>>(cyclic ? 2 : 1, Addresses(4, 0x53004)));
    CHECK(planned->cursor == 0x53004);
    CHECK(only.shared.empty());
    CHECK(only.steps ==
          std::vector<StaticTemplateStep>{
              {StaticTemplateStep::Exchange{
                  std::nullopt, std::nullopt, std::nullopt, {}, constant(0x52000), constant(1)}},
              {StaticTemplateStep::Compute{
                  "gemm_f16_accumulate",
                  {constant(0x80000), constant(0x50000), constant(0x54000), constant(8)},
                  std::nullopt,
                  std::nullopt}}});
  }
}

TEST_CASE("exchange steps intern sender, plan words, plan address and activity in order") {
  // Three instances, one exchange each: an empty row (active), an inactive row, and a longer row.
  const LoweredTileProgram program{
      7, {exchange_row(0, 0, {}), exchange_row(1, 0, {0x40C00000, 9}), exchange_row(2, 0, {5})}};
  // Only the second and third exchanges have a patch, and only the third plan has a word 2.
  const Inputs inputs{
      {0x52000, 0x52100, 0x52200},
      {{1, 2}, {1, 3}, {1, 2, 5}},
      {std::nullopt, StaticPlanPatch{0x52104, 1, 0x600000}, StaticPlanPatch{0x5220C, 3, 0x700000}}};
  const auto planned = plan(program, inputs, Regions{{"x", {{0, 1}, {1, 2}, {2, 3}}}});
  REQUIRE(planned.has_value());
  const auto& only = planned->plans.front();
  // Plan word 0 is 1 in all three rows and needs no record. Word 1 reads 2, 3, 2 and becomes
  // record 2; word 2 exists only in the last row and becomes record 3.
  CHECK(only.steps ==
        std::vector<StaticTemplateStep>{{StaticTemplateStep::Exchange{
            1, record(0), record(1), {{1, record(2)}, {2, record(3)}}, record(4), record(5)}}});
  // Missing entries are filled with zeros: the first instance has no patch, so its first two words
  // are 0, and the two shorter plan rows give 0 for word 2.
  CHECK(only.records ==
        std::vector<Words>{
            {value(0), value(0), value(2), value(0), value(0x52000), value(1)},
            {value(0x52104), value(0x600000), value(3), value(0), value(0x52100), value(0)},
            {value(0x5220C), value(0x700000), value(2), value(5), value(0x52200), value(1)}});
}

TEST_CASE("exchange steps without a row or plan address fail") {
  const auto program = exchanges(2);
  // The second instance reaches the second exchange, which is what turns the short lists into
  // errors.
  const Regions regions{{"t", {{0, 1}, {1, 2}}}};
  CHECK(error_text(plan(program, Inputs{{1, 2}, {{1}}, {}}, regions)) ==
        "template exchange has no normalized row");
  CHECK(error_text(plan(program, Inputs{{1}, {{1}, {2}}, {}}, regions)) ==
        "template exchange has no plan address");
}

TEST_CASE("compute errors pass through with the relative phase") {
  // The calls sit in phases 1 and 3 of the program, but both are phase 1 of their instance, and
  // that is the number reported.
  const LoweredTileProgram program{
      7, {exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x54000, {1})}};
  CHECK(error_text(plan(program, default_inputs(program), Regions{{"t", {{0, 2}, {2, 4}}}})) ==
        "template t changes compute ABI in phase 1 call 0");
}

TEST_CASE("regions follow each other in memory") {
  const auto program = exchanges(4);
  const auto planned =
      plan(program, default_inputs(program),
           Regions{{"a", {{0, 1}, {1, 2}}}, {"b", {{2, 3}, {3, 4}}}}, 0x53000, true);
  REQUIRE(planned.has_value());
  REQUIRE(planned->plans.size() == 2);
  const auto& a = planned->plans[0];
  const auto& b = planned->plans[1];
  // One record word (the plan address) at 0x53000; each non-empty patch takes 4 words.
  CHECK(a.record_split == 1);
  // Both instances read the same record address. The secondary address lies `record_split` words
  // further on, here one word or 4 bytes.
  CHECK(a.record_addresses == Addresses{0x53000, 0x53000});
  CHECK(a.record_secondary_addresses == Addresses{0x53004, 0x53004});
  // The first group is empty and takes no room. The other two hold 16 bytes each, so the region
  // ends at 0x53024, where the next one begins.
  CHECK(a.patch_addresses ==
        std::vector<std::vector<std::uint32_t>>{Addresses(4, 0x53004),
                                                {0x53004, 0x53004, 0x53014, 0x53014},
                                                {0x53014, 0x53014, 0x53024, 0x53024}});
  CHECK(b.record_addresses == Addresses{0x53024, 0x53024});
  CHECK(b.instance_steps == std::vector<IndexRange>{{2, 3}, {3, 4}});
  // Exchange inputs are counted across the whole program, so this region gets the third and fourth
  // plan addresses.
  CHECK(b.records == std::vector<Words>{{value(0x52040)}, {value(0x52060)}});
  // One record word takes the cursor from 0x53024 to 0x53028, and two patches of 16 bytes bring it
  // to 0x53048.
  CHECK(planned->cursor == 0x53048);
}

TEST_CASE("record and patch storage never wrap past the end of the address space") {
  const auto program = rotated_program();
  const Inputs inputs{{0x52000, 0x52020},
                      {{1, 2, 3}, {1, 2, 4}},
                      {StaticPlanPatch{0x52004, 1, 0x78001238}, std::nullopt}};
  const Regions regions{{"encoder_layer", {{0, 2}, {2, 4}}}};
  // Rounding 0xFFFFFFFE up to a word boundary leaves the address space before any word is placed.
  CHECK(error_text(plan(program, inputs, regions, 0xFFFFFFFE)) ==
        "static template record address overflow");
  // The start is aligned, but 24 record bytes from 0xFFFFFFF0 would end 8 bytes past 2^32.
  CHECK(error_text(plan(program, inputs, regions, 0xFFFFFFF0)) ==
        "static template record address overflow");
  // The 24 record bytes end at 0xFFFFFFF8; the first patch group needs 20 more.
  CHECK(error_text(plan(program, inputs, regions, 0xFFFFFFE0)) ==
        "static template patch address overflow");
  // A single instance places an empty record and empty patches even at 2^32 − 4.
  const auto single = plan(program, inputs, Regions{{"one", {{0, 4}}}}, 0xFFFFFFFC);
  REQUIRE(single.has_value());
  // Nothing is stored, so the cursor does not move and remains a valid address.
  CHECK(single->cursor == 0xFFFFFFFC);
}
