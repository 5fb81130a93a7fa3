/*
 * Checks how one call position, shared by several instances of a template, is planned into a
 * single compute step, and which commands count as having the same compute ABI. Each planning test
 * passes one list of command references per instance, plus a TemplateRecords that collects the
 * words that vary, then reads the returned step and the record rows together. Values that agree
 * across instances come back as constants; differing ones become a record column with one word per
 * instance. Failure tests pin the exact message and, where two errors apply, which one wins.
 */
#include "orvel_runtime/static_codegen/compute_steps.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileStep;
using Calls = std::vector<std::vector<ComputeCommandRef>>;
using Values = std::vector<TemplateValue>;
using Words = std::vector<StaticTemplateRecordWord>;

namespace {

// The output 0x80000 and the first input 0x50000 come from the fixture and reappear in the operand
// checks below; `input_address` becomes the second input.
LoweredComputeCommand call(std::uint32_t input_address, std::vector<std::uint32_t> arguments,
                           std::string operation = "gemm_f16_accumulate") {
  return std::get<LoweredTileStep::Compute>(
             compute_with_operation(1, input_address, std::move(arguments), std::move(operation))
                 .value)
      .command;
}

// Replaces the fixture's two inputs with `inputs` copies of one address, so only the counts
// matter. The output stays, which is why a supported call has 1 + inputs + arguments operands.
LoweredComputeCommand with_inputs(std::size_t inputs, std::size_t arguments) {
  auto command = call(0x54000, std::vector<std::uint32_t>(arguments, 8));
  command.input_addresses.assign(inputs, 0x50000);
  return command;
}

// The reference points into `step`, so the result must be a named variable that outlives every use
// of it.
const StaticTemplateStep::Compute& planned(const orvel_runtime::Result<StaticTemplateStep>& step) {
  REQUIRE(step.has_value());
  return std::get<StaticTemplateStep::Compute>(step->value);
}

}  // namespace

TEST_CASE("calls the template cannot express are reported") {
  struct Case {
    std::size_t inputs;
    std::size_t arguments;
    bool supported;
  };
  // At least one input is needed, and inputs plus arguments may reach 7 but not 8: 1 + 6 and 7 + 0
  // pass, while 4 + 4 and 2 + 6 fail. With no input, even a total of 0 or 3 fails.
  for (const auto& c : {Case{4, 4, false}, Case{0, 0, false}, Case{0, 3, false}, Case{1, 6, true},
                        Case{7, 0, true}, Case{2, 6, false}}) {
    CAPTURE(c.inputs);
    CAPTURE(c.arguments);
    const auto command = with_inputs(c.inputs, c.arguments);
    TemplateRecords records(1);
    const auto step =
        plan_template_compute_step(Calls{{std::cref(command)}}, 0, records, "test", 3);
    if (c.supported) {
      CHECK(planned(step).operands.size() == 1 + c.inputs + c.arguments);
    } else {
      CHECK(error_text(step) == "template test has unsupported compute ABI in phase 3 call 0");
    }
  }
}

TEST_CASE("calls whose shapes differ between instances are reported before their support") {
  const auto one = call(0x54000, {1});
  const auto two = call(0x54000, {1, 2});
  TemplateRecords records(2);
  CHECK(error_text(plan_template_compute_step(Calls{{std::cref(one)}, {std::cref(two)}}, 0, records,
                                              "layer", 2)) ==
        "template layer changes compute ABI in phase 2 call 0");

  // A call without inputs is unsupported by itself, yet the mismatch with the one-input call is
  // what gets reported.
  const auto none = with_inputs(0, 0);
  const auto more = with_inputs(1, 0);
  CHECK(error_text(plan_template_compute_step(Calls{{std::cref(none)}, {std::cref(more)}}, 0,
                                              records, "layer", 2)) ==
        "template layer changes compute ABI in phase 2 call 0");
  // Neither failed plan leaves a word behind: both instance rows are still empty.
  CHECK(records.rows() == std::vector<Words>(2));
}

TEST_CASE("a call some instances lack is guarded, and absent operands copy the first call") {
  const auto first = call(0x54000, {});
  const auto other = call(0x58000, {});
  TemplateRecords records(3);
  // Position 1 exists only in the first instance, so the guard column reads 1, 0, 0.
  const auto step = plan_template_compute_step(
      Calls{{std::cref(first), std::cref(other)}, {std::cref(first)}, {}}, 1, records, "t", 0);
  const auto& compute = planned(step);
  CHECK(compute.condition == record(0));
  CHECK_FALSE(compute.kernel.has_value());
  // The two instances without the call take over its addresses, so all three agree and the
  // operands need no record words.
  CHECK(compute.operands == Values{constant(0x80000), constant(0x50000), constant(0x58000)});
  CHECK(records.rows() == std::vector<Words>{{value(1)}, {value(0)}, {value(0)}});

  // Only the second instance has call 0: it is the first active call.
  TemplateRecords pair(2);
  const auto late = plan_template_compute_step(Calls{{}, {std::cref(other)}}, 0, pair, "t", 0);
  CHECK(planned(late).condition == record(0));
  CHECK(planned(late).operands[2] == constant(0x58000));
  CHECK(pair.rows() == std::vector<Words>{{value(0)}, {value(1)}});
}

TEST_CASE("instances calling different operations choose the kernel per instance") {
  const auto gemm = call(0x54000, {});
  const auto add = call(0x54000, {}, "add_f16");
  TemplateRecords records(3);
  const auto step = plan_template_compute_step(Calls{{std::cref(gemm)}, {std::cref(add)}, {}}, 0,
                                               records, "t", 0);
  const auto& compute = planned(step);
  // The step names the operation of the first active call, even though the kernel itself is read
  // from the record.
  CHECK(compute.operation == "gemm_f16_accumulate");
  // The guard is interned before the kernel.
  CHECK(compute.condition == record(0));
  CHECK(compute.kernel == record(1));
  // One row per instance, guard first. The third instance makes no call, so its kernel word is 0
  // rather than a symbol.
  CHECK(records.rows() == std::vector<Words>{{value(1), symbol("tarnwick_gemm_f16_accumulate")},
                                             {value(1), symbol("tarnwick_add_f16")},
                                             {value(0), value(0)}});
}

TEST_CASE("a position that no instance calls is reported") {
  const auto gemm = call(0x54000, {});
  TemplateRecords records(2);
  CHECK(error_text(plan_template_compute_step(Calls{{std::cref(gemm)}, {}}, 1, records, "encoder",
                                              4)) == "template encoder has no call 1 in phase 4");
}

TEST_CASE("interning failures pass through unchanged") {
  const auto gemm = call(0x54000, {});
  const auto moved = call(0x58000, {});
  // Room for one instance while two are planned. The differing input address needs a column of two
  // values, which cannot be interned.
  TemplateRecords records(1);
  const auto step =
      plan_template_compute_step(Calls{{std::cref(gemm)}, {std::cref(moved)}}, 0, records, "t", 0);
  CHECK(error_text(step) == "template record column has 2 values for 1 instances");
}

TEST_CASE("identical compute ABIs ignore everything but operation, addresses and arguments") {
  const auto base = call(0x54000, {64});
  auto other_input = base;
  other_input.input_addresses[1] = 0x54004;
  CHECK_FALSE(same_compute_abi(base, other_input));

  // All of these fields describe the command without changing what is passed to the kernel.
  auto same = base;
  same.phase = 9;
  same.op = orvel_compiler::OpId{9};
  same.metadata = {{"label", "renamed"}};
  same.specialization.shape = {1};
  same.inputs = {orvel_compiler::TensorId{8}};
  CHECK(same_compute_abi(base, same));

  // Each copy differs from `base` in a single field, so each failed comparison can be traced to
  // that field.
  auto other_operation = base;
  other_operation.specialization.operation = "add_f16";
  auto other_output = base;
  other_output.output_address = 0;
  auto other_arguments = base;
  other_arguments.arguments = {64, 1};
  CHECK_FALSE(same_compute_abi(base, other_operation));
  CHECK_FALSE(same_compute_abi(base, other_output));
  CHECK_FALSE(same_compute_abi(base, other_arguments));
}
