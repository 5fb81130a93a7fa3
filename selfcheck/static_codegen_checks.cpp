// Registered checks of static template planning and exchange/compute run compaction.
#include <cstdint>
#include <optional>
#include <vector>

#include "orvel_runtime/static_codegen/compute_steps.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_runtime/static_codegen/template_records.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_support::IndexRange;
using Word = StaticTemplateRecordWord;

// Three near misses in one program: the first two computes differ in input address, the second and
// third in arguments, and the last two are alike but take an argument. A repeated compute
// therefore has to be free of arguments as well as identical to be folded into a run.
TEST_CASE("static_codegen::tests::leaves_irregular_or_argument_taking_calls_unrolled") {
  const LoweredTileProgram program{
      7,
      {exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x58000, {}),
       exchange(4, true), compute(5, 0x58000, {64}), exchange(6, true), compute(7, 0x58000, {64})}};
  const std::vector<std::uint32_t> plans{0x52000, 0x52020, 0x52040, 0x52060};
  const auto runs = plan_exchange_compute_runs(program, plans, 0x53000, true);
  // REQUIRE ends the case on failure, so the dereferences below never touch an empty result.
  REQUIRE(runs.has_value());
  CHECK(runs->runs.empty());
  // With no run there is no table, so the cursor comes back exactly as it was passed in.
  CHECK(runs->cursor == 0x53000);
}

// The three computes differ only in phase and op, while the exchanges differ in plan address and
// in whether the tile takes part. Those differences go into a table with one word per iteration,
// so they do not break the run.
TEST_CASE("static_codegen::tests::plans_fixed_compute_abi_run_with_per_exchange_table") {
  const LoweredTileProgram program{
      7,
      {exchange(0, true), compute(1, 0x54000, {}), exchange(2, false), compute(3, 0x54000, {}),
       exchange(4, true), compute(5, 0x54000, {})}};
  const std::vector<std::uint32_t> plans{0x52000, 0x52020, 0x52040};
  const auto runs = plan_exchange_compute_runs(program, plans, 0x53002, true);
  REQUIRE(runs.has_value());
  REQUIRE(runs->runs.size() == 1);
  const auto& run = runs->runs.front();
  CHECK(run.start_step == 0);
  CHECK(run.iterations == 3);
  // The start cursor 0x53002 is not word aligned, so the table has to begin at the next multiple
  // of 4, 0x53004.
  CHECK(run.table_address % 4 == 0);
  REQUIRE(run.table_entries.size() == 3);
  // Plan addresses here are even, which leaves bit 0 of each table word free for the active flag.
  // The address is compared with that bit masked off, and the flag is checked separately below.
  for (std::size_t entry = 0; entry < 3; ++entry) {
    CHECK((run.table_entries[entry] & ~1U) == plans[entry]);
  }
  CHECK((run.table_entries[0] & 1U) == 1U);
  // The second exchange is built inactive, so its entry stays 0x52020, while the active first one
  // becomes 0x52000 | 1 = 0x52001.
  CHECK((run.table_entries[1] & 1U) == 0U);
  CHECK((run.table_entries[2] & 1U) == 1U);
  // Three entries of 4 bytes make 12, which moves the cursor from 0x53004 to 0x53010.
  CHECK(runs->cursor - run.table_address == 12);
  CHECK(run.table_address == 0x53004);
  CHECK(run.table_entries == std::vector<std::uint32_t>{0x52001, 0x52020, 0x52041});
  CHECK(runs->cursor == 0x53010);
}

// The same program is planned twice and only the last argument changes, so any difference in the
// result comes from that flag.
TEST_CASE("static_codegen::tests::profiling_can_disable_compaction_without_changing_plan_extent") {
  const LoweredTileProgram program{
      7, {exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x54000, {})}};
  const std::vector<std::uint32_t> plans{0x52000, 0x52020};

  // With the flag off the planner still succeeds; it reports no runs and reserves no table space.
  const auto disabled = plan_exchange_compute_runs(program, plans, 0x53000, false);
  REQUIRE(disabled.has_value());
  CHECK(disabled->runs.empty());
  CHECK(disabled->cursor == 0x53000);

  const auto enabled = plan_exchange_compute_runs(program, plans, 0x53000, true);
  REQUIRE(enabled.has_value());
  REQUIRE(enabled->runs.size() == 1);
  // Two iterations are enough for a run. The cursor is already aligned, so the table starts right
  // at 0x53000 and its two words end at 0x53008.
  CHECK(enabled->runs.front() == ExchangeComputeRun{0, 2, 0x53000, {0x52001, 0x52021}});
  CHECK(enabled->cursor == 0x53008);
}

// A column that equals an earlier one plus a fixed offset can be expressed through that column
// instead of being stored. Both halves use the same offset, 0x20000, and only the number of
// instances differs, so the choice depends on how many stored words the reuse avoids.
TEST_CASE("static_codegen::tests::template_affine_reuse_requires_net_sram_savings") {
  TemplateRecords pair(2);
  CHECK(pair.values(std::vector<std::uint32_t>{1, 2}) == record(0));
  // A second column costs just one more word in each of two rows, so it is stored as slot 1 rather
  // than derived from slot 0.
  CHECK(pair.values(std::vector<std::uint32_t>{0x20001, 0x20002}) == record(1));

  TemplateRecords many(27);
  std::vector<std::uint32_t> numbers;
  std::vector<std::uint32_t> shifted;
  for (std::uint32_t n = 1; n <= 27; ++n) {
    numbers.push_back(n);
    shifted.push_back(n + 0x20000);
  }
  CHECK(many.values(numbers) == record(0));
  // Here a second column would cost 27 words, so slot 0 is reused with the offset 0x20000 =
  // 131072.
  CHECK(many.values(shifted) == record_offset(0, 131072));
}

TEST_CASE("static_codegen::tests::template_compute_accepts_three_inputs_with_three_arguments") {
  auto first_step = compute(3, 0x54000, {8, 64, 1024});
  // This is a reference into first_step, and the command list below refers to it in turn, so
  // first_step must outlive the planning call.
  auto& first = std::get<LoweredTileStep::Compute>(first_step.value).command;
  first.inputs.push_back(orvel_compiler::TensorId{4});
  first.input_addresses.push_back(0x58000);
  // The copy is taken after the third input is added, so both instances carry the same inputs and
  // arguments and differ only in output address.
  auto second = first;
  second.output_address += 0x1000;

  const std::vector<std::vector<ComputeCommandRef>> commands{{std::cref(first)},
                                                             {std::cref(second)}};
  TemplateRecords records(2);
  const auto step = plan_template_compute_step(commands, 0, records, "test", 3);
  REQUIRE(step.has_value());
  const auto* planned = std::get_if<StaticTemplateStep::Compute>(&step->value);
  REQUIRE(planned != nullptr);
  // One output address, three input addresses and three arguments, in that order, give seven
  // operands. Only the output differs between the instances, so it alone takes a record slot and
  // the rest are constants.
  CHECK(planned->operands.size() == 7);
  CHECK(planned->operands == std::vector<TemplateValue>{record(0), constant(0x50000),
                                                        constant(0x54000), constant(0x58000),
                                                        constant(8), constant(64), constant(1024)});
  // Both instances run the same operation and both have a command at this position, so neither a
  // per-instance kernel nor a condition is needed.
  CHECK_FALSE(planned->kernel.has_value());
  CHECK_FALSE(planned->condition.has_value());
  CHECK(planned->operation == "gemm_f16_accumulate");
  CHECK(records.rows() == std::vector<std::vector<Word>>{{value(0x80000)}, {value(0x81000)}});
}

// The expected span counts from the start of the group, not from slot 0: slots 131 and 134 lie 67
// and 70 slots into a group that starts at 64, and both fall in [64, 96). The rest of the 192-slot
// group holds no patched slot and is left out.
TEST_CASE("static_codegen::tests::template_patch_span_omits_empty_segment_groups") {
  const StaticTemplatePatch patch{delta(131, 4), replace(134, value(9))};
  const IndexRange group{64, 256};
  CHECK(template_patch_group_span(group, patch) == IndexRange{64, 96});
  CHECK(template_patch_storage_words_range(group, patch) == 5);
}

// Each call passes one value per instance, and the answer says where a template can find it. The
// order of calls matters, because later columns are matched against those already stored.
TEST_CASE("static_codegen::tests::template_records_intern_repeated_instance_columns") {
  TemplateRecords records(3);
  CHECK(records.values(std::vector<std::uint32_t>{10, 20, 30}) == record(0));
  CHECK(records.values(std::vector<std::uint32_t>{10, 20, 30}) == record(0));
  // Every value is one above slot 0, so no new column is stored; compare the larger offset with
  // only two instances, which does get its own slot.
  CHECK(records.values(std::vector<std::uint32_t>{11, 21, 31}) == record_offset(0, 1));
  // A value equal in all instances is kept once in the shared words, so the rows checked below
  // still hold a single word each.
  CHECK(records.values(std::vector<std::uint32_t>(3, 0x3F800000)) == shared_word(0));
  CHECK(records.rows() == std::vector<std::vector<Word>>{{value(10)}, {value(20)}, {value(30)}});
  CHECK(records.shared() == std::vector<Word>{value(0x3F800000)});
}

// The two instances have different numbers of steps: phases 0 to 2 cover an exchange and two
// computes, phases 2 to 4 an exchange and one compute. The template takes the longer shape, and
// the shorter instance skips the step it lacks.
TEST_CASE("static_codegen::tests::templates_align_rotated_tile_work_by_global_phase") {
  const LoweredTileProgram program{
      7,
      {exchange(0, true), compute_with_operation(1, 0x54000, {}, "gemm_f16_accumulate"),
       compute_with_operation(1, 0x58000, {}, "add_f16"), exchange(2, false),
       compute_with_operation(3, 0x5C000, {}, "add_f16")}};
  const std::vector<std::optional<StaticPlanPatch>> patches{StaticPlanPatch{0x52004, 1, 0x78001238},
                                                            std::nullopt};
  const std::vector<std::vector<std::uint32_t>> rows{{1, 2, 3}, {1, 2, 4}};
  const std::vector<std::uint32_t> addresses{0x52000, 0x52020};
  const std::vector<StaticTemplateRegion> regions{{"encoder_layer", {{0, 2}, {2, 4}}}};

  // The second instance's add runs in the gemm position, with its kernel from slot 4 and its input
  // address from slot 5. The last step is conditional on slot 3, which is 1 for the first instance
  // and 0 for the second. That slot already holds the exchange's active flag, and the equal column
  // is reused.
  const std::vector<StaticTemplateStep> expected_steps{
      {StaticTemplateStep::Exchange{
          1, std::nullopt, record(0), {{2, record(1)}}, record(2), record(3)}},
      {StaticTemplateStep::Compute{"gemm_f16_accumulate",
                                   {constant(0x80000), constant(0x50000), record(5)},
                                   record(4),
                                   std::nullopt}},
      {StaticTemplateStep::Compute{"add_f16",
                                   {constant(0x80000), constant(0x50000), constant(0x58000)},
                                   std::nullopt,
                                   record(3)}}};
  // Only what differs is recorded: of the plan rows {1, 2, 3} and {1, 2, 4}, just word 2 gets a
  // slot. The second instance has no sender patch, so its slot 0 is 0.
  const std::vector<std::vector<Word>> expected_records{
      {value(0x78001238), value(3), value(0x52000), value(1),
       symbol("tarnwick_gemm_f16_accumulate"), value(0x54000)},
      {value(0), value(4), value(0x52020), value(0), symbol("tarnwick_add_f16"), value(0x5C000)}};
  // A delta is a signed 16-bit amount. Slot 5 grows by 0x5C000 - 0x54000 = 32768, one more than
  // the largest delta, so it needs a whole replacement word; symbols cannot be expressed as deltas
  // at all.
  const StaticTemplatePatch forward{replace(0, value(0)),
                                    delta(1, 1),
                                    delta(2, 32),
                                    delta(3, -1),
                                    replace(4, symbol("tarnwick_add_f16")),
                                    replace(5, value(0x5C000))};
  // Going back, slot 5 changes by -32768, which just fits a delta, so this patch is not a mirror
  // image of the forward one.
  const StaticTemplatePatch backward{replace(0, value(0x78001238)),
                                     delta(1, -1),
                                     delta(2, -32),
                                     delta(3, 1),
                                     replace(4, symbol("tarnwick_gemm_f16_accumulate")),
                                     delta(5, -32768)};

  for (const bool cyclic : {true, false}) {
    CAPTURE(cyclic);
    const auto planned =
        plan_static_templates(program, addresses, rows, patches, regions, 0x53002, cyclic);
    REQUIRE(planned.has_value());
    REQUIRE(planned->plans.size() == 1);
    const auto& plan = planned->plans.front();

    // The properties any correct plan has.
    CHECK(plan.name == "encoder_layer");
    CHECK(plan.instance_steps == std::vector<IndexRange>{{0, 3}, {3, 5}});
    REQUIRE(plan.steps.size() == 3);
    const auto* exchange_step = std::get_if<StaticTemplateStep::Exchange>(&plan.steps[0].value);
    REQUIRE(exchange_step != nullptr);
    CHECK(exchange_step->sender_word_offset == std::optional<std::uint16_t>(1));
    CHECK_FALSE(exchange_step->sender_address.has_value());
    CHECK(exchange_step->sender_instruction.has_value());
    CHECK(exchange_step->plan_words.size() == 1);
    CHECK(std::holds_alternative<TemplateValue::Record>(exchange_step->plan_address.value));
    CHECK(std::holds_alternative<TemplateValue::Record>(exchange_step->active.value));
    const auto* gemm = std::get_if<StaticTemplateStep::Compute>(&plan.steps[1].value);
    REQUIRE(gemm != nullptr);
    CHECK(gemm->kernel.has_value());
    CHECK_FALSE(gemm->condition.has_value());
    const auto* add = std::get_if<StaticTemplateStep::Compute>(&plan.steps[2].value);
    REQUIRE(add != nullptr);
    CHECK(add->condition.has_value());
    REQUIRE(plan.records.size() == 2);
    CHECK(plan.records[0].size() == plan.records[1].size());
    REQUIRE(plan.record_secondary_addresses.size() == 2);
    CHECK(planned->cursor > plan.record_secondary_addresses[0]);
    // Entry 0 is the empty patch of the first instance and entry 1 leads to the second. A cyclic
    // plan adds one more that restores the first record, so the sequence can start again.
    const std::size_t patch_count = cyclic ? 3 : 2;
    REQUIRE(plan.patch_addresses.size() == patch_count);
    for (const auto& group_addresses : plan.patch_addresses) {
      CHECK(group_addresses.size() == 4);
    }
    REQUIRE(plan.patches.size() == patch_count);
    CHECK(plan.patches[0].empty());
    CHECK(verify_template_patch(plan.records[0], plan.records[1], plan.patches[1]) == "");
    if (cyclic) {
      CHECK(verify_template_patch(plan.records[1], plan.records[0], plan.patches[2]) == "");
    }

    // The complete result.
    CHECK(plan.steps == expected_steps);
    CHECK(plan.records == expected_records);
    CHECK(plan.shared.empty());
    CHECK(plan.shared_address == 0);
    CHECK(plan.record_split == 3);
    // Both instances share one record location, which the patches rewrite in place. The cursor
    // 0x53002 rounds up to 0x53004; three words reach 0x53010, where the second part starts, and
    // three more end at 0x5301C.
    CHECK(plan.record_addresses == std::vector<std::uint32_t>{0x53004, 0x53004});
    CHECK(plan.record_secondary_addresses == std::vector<std::uint32_t>{0x53010, 0x53010});
    CHECK(template_patch_ranges(6, plan.record_split) ==
          std::array<IndexRange, 4>{IndexRange{0, 3}, {3, 3}, {3, 6}, {6, 6}});
    CHECK(plan.patches[1] == forward);
    // Each patch has one address per group of the record split, and an empty group repeats the
    // address of the next one. The forward patch takes 20 bytes for slots 0 to 2 and 24 for slots
    // 3 to 5, ending at 0x53048; the backward one takes 20 and 20, ending at 0x53070.
    std::vector<std::vector<std::uint32_t>> expected_addresses{
        {0x5301C, 0x5301C, 0x5301C, 0x5301C}, {0x5301C, 0x53030, 0x53030, 0x53048}};
    if (cyclic) {
      CHECK(plan.patches[2] == backward);
      expected_addresses.push_back({0x53048, 0x5305C, 0x5305C, 0x53070});
    }
    CHECK(plan.patch_addresses == expected_addresses);
    CHECK(planned->cursor == (cyclic ? 0x53070U : 0x53048U));
  }
}
