// Static template planning over random tile programs made of a few blocks of repeated work: each
// block's instances share a shape of exchange and compute phases, and differ in the ways a
// template must absorb (row activity, plan rows and patches, call addresses shifted by small or
// large amounts, operations, missing calls). Some inputs are then broken on purpose (wrong list
// lengths, shuffled or overlapping regions, mismatched phases, unordered steps).
//
// A failure must carry one of the defined messages, and an input that was not broken may fail only
// when its cursor lies near the top of the address space. A success is checked against the
// program itself: every template value reads back each instance's quantity from the records and
// shared words, the patches turn each record into the next, and the records and patch areas are
// laid out exactly, region after region, between the two cursors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"

using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_runtime::static_codegen::StaticPlanPatch;
using orvel_runtime::static_codegen::StaticTemplatePatch;
using orvel_runtime::static_codegen::StaticTemplatePatchValue;
using orvel_runtime::static_codegen::StaticTemplatePlan;
using orvel_runtime::static_codegen::StaticTemplatePlans;
using orvel_runtime::static_codegen::StaticTemplateRecordWord;
using orvel_runtime::static_codegen::StaticTemplateRegion;
using orvel_runtime::static_codegen::StaticTemplateStep;
using orvel_runtime::static_codegen::TemplateValue;
using orvel_support::IndexRange;
using Word = StaticTemplateRecordWord;
using Column = std::vector<Word>;

namespace {

// Builds a tile program from blocks of repeated phases, plans templates for it, and judges the
// outcome by whether the generator broke the input. The generator appends steps and regions to one
// shared case and clears its sound flag whenever a choice could make planning fail. Exchange
// addresses, rows and patches are drawn last, because they are matched to exchange steps by final
// program order. After a success, each region is checked in turn for step ranges, template body,
// record patches and memory layout, and the end of one plan's area becomes the cursor of the next.
constexpr std::uint32_t INACTIVE_WORD = 0x40C00000;
/// Cursors at or above this may run out of address space on a sound input.
constexpr std::uint32_t HIGH_CURSOR = 0xFFFF0000;

// ---------------------------------------------------------------------------------------------
// Input generation

struct Case {
  LoweredTileProgram program{7, {}};
  // This list, the rows and the patches run in parallel: entry k belongs to the k-th exchange step
  // of the program, counted over all regions. Only a deliberate length change breaks that.
  std::vector<std::uint32_t> addresses;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::optional<StaticPlanPatch>> patches;
  // Each region holds half-open phase ranges, one per instance. The ranges count phases, not
  // steps.
  std::vector<StaticTemplateRegion> regions;
  // Where the first plan's area may begin; it need not be a multiple of 4.
  std::uint32_t cursor = 0;
  // When set, the plan needs one more patch, which turns the last record back into the first.
  bool cyclic = false;
  /// Nothing was broken on purpose: the planning must succeed unless the cursor is high.
  bool sound = true;
};

/// True for one byte value in 16; an exhausted input (zeros) never breaks anything.
bool rarely(orvel_fuzz::FuzzInput& input) { return input.take_in_range<std::uint8_t>(0, 15) == 15; }

/// How one quantity of a call moves from instance to instance.
std::uint32_t vary(orvel_fuzz::FuzzInput& input, std::uint32_t base, std::size_t instance) {
  // Apart from the random case, instance 0 keeps the base. For base 0x50000, instance 2 gets
  // 0x50080, 0x90000 or 0x40000. The steps fall on both sides of the signed 16-bit limit for
  // narrow patches: 0x20000 is too large, and -0x8000 is the lowest step that fits. Small bases
  // wrap when reduced: 1 - 0x8000 is 0xFFFF8001, which takes a whole replacement word.
  const auto i = static_cast<std::uint32_t>(instance);
  switch (input.take_in_range<int>(0, 7)) {
    case 0:
      return base + 0x40 * i;
    case 1:
      return base + 0x20000 * i;
    case 2:
      return base - 0x8000 * i;
    case 3:
      return input.take<std::uint32_t>();
    default:
      return base;
  }
}

// Draws the call that the instances will share. With one output, at most three inputs and at most
// three arguments, an unbroken call has no more than seven values.
LoweredComputeCommand take_base_call(orvel_fuzz::FuzzInput& input, Case& c) {
  LoweredComputeCommand call;
  auto inputs = input.take_in_range<std::size_t>(1, 3);
  auto arguments = input.take_in_range<std::size_t>(0, 3);
  if (rarely(input)) {  // no input address, or more than seven value registers
    // Either no inputs with the arguments already drawn, or four inputs and four arguments, which
    // with the output make nine values.
    inputs = input.take_bool() ? 0 : 4;
    arguments = inputs == 0 ? arguments : 4;
    c.sound = false;
  }
  call.output_address = 0x80000 + 0x1000 * input.take_in_range<std::uint32_t>(0, 3);
  for (std::size_t k = 0; k < inputs; ++k) {
    call.inputs.push_back(orvel_compiler::TensorId{k});
    call.input_addresses.push_back(0x50000 + 0x4000 * static_cast<std::uint32_t>(k));
  }
  // The pool covers both sides of the limit used in check_value: if the same in each instance, 1
  // and 64 must be constants, while 0x100000 is the first value that must be a shared word.
  static constexpr std::uint32_t argument_pool[] = {1, 64, 0x100000, 0x3F800000};
  for (std::size_t k = 0; k < arguments; ++k) {
    call.arguments.push_back(argument_pool[input.take_in_range<std::size_t>(0, 3)]);
  }
  call.specialization.operation = input.take_bool() ? "gemm_f16_accumulate" : "add_f16";
  return call;
}

/// Instance `instance`'s version of `base`: the same shape unless broken on purpose.
LoweredComputeCommand instance_call(orvel_fuzz::FuzzInput& input, const LoweredComputeCommand& base,
                                    std::size_t instance, std::size_t phase, Case& c) {
  // Changes values but keeps the operand counts, since the counts must agree between instances.
  // The phase is the instance's own, not the one relative to the block.
  auto call = base;
  call.phase = phase;
  call.op = orvel_compiler::OpId{phase};
  call.output_address = vary(input, base.output_address, instance);
  for (auto& address : call.input_addresses) {
    address = vary(input, address, instance);
  }
  for (auto& argument : call.arguments) {
    argument = vary(input, argument, instance);
  }
  // A different operation is legal here: the template must then select the kernel per instance.
  if (rarely(input)) {
    call.specialization.operation = "mul_f16";
  }
  // An extra argument changes the operand count, which templates cannot absorb, so the input no
  // longer counts as sound.
  if (rarely(input) && rarely(input)) {
    call.arguments.push_back(2);
    c.sound = false;
  }
  return call;
}

// Covers the forms that check_exchange tells apart. A missing row, an empty row and a first word
// of 0x40C00001 are active; a row that starts with INACTIVE_WORD itself is inactive.
std::shared_ptr<const std::vector<std::uint32_t>> take_row(orvel_fuzz::FuzzInput& input) {
  switch (input.take_in_range<int>(0, 7)) {
    case 0:
      return nullptr;
    case 1:
      return std::make_shared<const std::vector<std::uint32_t>>();
    case 2:
    case 3:
      return std::make_shared<const std::vector<std::uint32_t>>(2, INACTIVE_WORD);
    default:
      return std::make_shared<const std::vector<std::uint32_t>>(1, INACTIVE_WORD | 1);
  }
}

/// The shape of one relative phase of a block.
struct PhaseShape {
  bool exchange = false;
  // Set only for exchange phases; a compute phase leaves it at zero and fills the calls instead.
  std::size_t epochs = 0;
  std::vector<LoweredComputeCommand> calls;
};

// Draws the phase shapes once, then emits them for each instance with small differences. The phase
// counter is shared with the caller and only grows, so blocks never reuse a phase number. Finally
// the region may be broken, with the sound flag updated to match.
void add_block(orvel_fuzz::FuzzInput& input, Case& c, std::size_t& next_phase, std::string name) {
  auto& steps = c.program.steps;
  if (rarely(input)) {  // a stray step before the block, outside every region
    steps.push_back({LoweredTileStep::IdleCompute{orvel_compiler::OpId{0}, next_phase++}});
  }
  const auto instances = input.take_in_range<std::size_t>(1, 4);
  const auto phases = input.take_in_range<std::size_t>(1, 3);
  std::vector<PhaseShape> shapes(phases);
  for (auto& shape : shapes) {
    shape.exchange = input.take_bool();
    if (shape.exchange) {
      shape.epochs = input.take_in_range<std::size_t>(1, 2);
    } else {
      const auto calls = input.take_in_range<std::size_t>(0, 3);
      for (std::size_t k = 0; k < calls; ++k) {
        shape.calls.push_back(take_base_call(input, c));
      }
    }
  }

  StaticTemplateRegion region{std::move(name), {}};
  std::vector<std::vector<std::vector<const LoweredComputeCommand*>>> lined_up(phases);
  for (std::size_t instance = 0; instance < instances; ++instance) {
    // Remembered so that the region gets this instance's own phase range, and so that an instance
    // without steps can be noticed below.
    const std::size_t start = next_phase;
    const std::size_t steps_before = steps.size();
    for (std::size_t r = 0; r < phases; ++r) {
      const std::size_t phase = start + r;
      const auto& shape = shapes[r];
      // Takes two rare draws, so about one in 256. It gives this instance a different kind of
      // phase from its siblings, which a template cannot express.
      const bool swap_kind = rarely(input) && rarely(input);
      c.sound = c.sound && !swap_kind;
      // True for an exchange that was not swapped and for a compute phase that was. An exchange
      // swapped the other way has no calls and falls through to the idle choice below.
      if (shape.exchange != swap_kind) {
        const std::size_t epochs = shape.epochs + (rarely(input) ? 1 : 0);
        c.sound = c.sound && epochs == shape.epochs;
        // At least one step is emitted, because a compute shape swapped to an exchange has zero
        // epochs.
        for (std::size_t e = 0; e < std::max<std::size_t>(epochs, 1); ++e) {
          steps.push_back({LoweredTileStep::Exchange{phase, e, take_row(input)}});
        }
        continue;
      }
      bool any_call = false;
      for (const auto& base : shape.calls) {
        // Skipping is legal: the template guards the call with a condition. It also shifts later
        // calls forward by one position, which is why the shapes are compared again further down.
        if (rarely(input)) {  // this instance skips the call
          continue;
        }
        steps.push_back({LoweredTileStep::Compute{instance_call(input, base, instance, phase, c)}});
        any_call = true;
      }
      // A phase without calls gets either an idle step or nothing at all. The extra byte is read
      // only when no call was emitted.
      if (!any_call && !input.take_bool()) {
        steps.push_back({LoweredTileStep::IdleCompute{orvel_compiler::OpId{phase}, phase}});
      }
    }
    // An instance whose phases are all empty maps to no steps, and the planner has to reject such
    // a range.
    c.sound = c.sound && steps.size() > steps_before;
    region.phase_instances.push_back({start, start + phases});
    next_phase = start + phases;
    if (rarely(input)) {  // a phase between instances: harmless when empty
      if (input.take_bool()) {
        steps.push_back({LoweredTileStep::IdleCompute{orvel_compiler::OpId{0}, next_phase}});
        // A step between two instances leaves a gap between their step ranges. After the last
        // instance it lies outside the region and does no harm.
        c.sound = c.sound && instance + 1 == instances;
      }
      ++next_phase;
    }
  }

  // Calls are lined up by position within a phase: skipped calls can line up calls of different
  // shapes, which the planner must reject.
  for (std::size_t r = 0; r < phases && c.sound; ++r) {
    // Gathers the calls of relative phase r per instance. The pointers refer into the program's
    // step list, which must not grow while they are in use.
    std::vector<std::vector<const LoweredComputeCommand*>> per_instance;
    for (const auto& range : region.phase_instances) {
      auto& calls = per_instance.emplace_back();
      for (const auto& step : steps) {
        const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
        if (compute != nullptr && compute->command.phase == range.start + r) {
          calls.push_back(&compute->command);
        }
      }
    }
    // Three positions suffice, since a shape has at most three calls and skipping only removes
    // some.
    for (std::size_t k = 0; k < 3; ++k) {
      const LoweredComputeCommand* first = nullptr;
      for (const auto& calls : per_instance) {
        if (k >= calls.size()) {
          continue;
        }
        // The first instance with a call at this position sets the expected counts. If one
        // instance issues calls A and B and the next skips A, position 0 compares A with B.
        first = first != nullptr ? first : calls[k];
        c.sound = c.sound && calls[k]->input_addresses.size() == first->input_addresses.size() &&
                  calls[k]->arguments.size() == first->arguments.size();
      }
    }
  }

  // Regions broken on purpose: empty, overlapping, out of order, of differing phase counts, or
  // out of the program's range.
  const auto breakage = 31 - input.take_in_range<int>(0, 31);
  auto& instance_phases = region.phase_instances;
  // The draw is subtracted from 31, so an exhausted input of zeros gives 31 and breaks nothing;
  // only 0 to 5 change the region.
  switch (breakage) {
    case 0:
      instance_phases.clear();
      break;
    case 1:
      instance_phases.push_back(instance_phases.front());
      break;
    case 2:
      std::swap(instance_phases.front(), instance_phases.back());
      break;
    case 3:
      // Makes the phase counts differ when there are several instances, or lets a lone instance
      // claim the phase after its own.
      instance_phases.back().end += 1;
      break;
    case 4:
      instance_phases.back().end = instance_phases.back().start;
      break;
    case 5:
      // These phases lie far beyond any that the few blocks can reach, so no step matches them.
      instance_phases.back() = {1000, 1000 + phases};
      break;
    default:
      break;
  }
  // Cleared for every breakage, even one without effect, such as swapping the ends of a region
  // with a single instance. That is allowed, because an unsound input may still succeed.
  c.sound = c.sound && breakage > 5;
  c.regions.push_back(std::move(region));
}

// The order of the draws matters: steps are built and possibly swapped before the exchange lists
// are filled, so the lists follow the final order of the steps.
Case take_case(orvel_fuzz::FuzzInput& input) {
  Case c;
  c.cyclic = input.take_bool();
  // Subtracted from 3 so that a zero input chooses the ordinary cursor.
  switch (3 - input.take_in_range<int>(0, 3)) {
    case 0:
      // At most 0x200 bytes below the end of the address space, so that even a small plan can
      // overflow.
      c.cursor = UINT32_MAX - input.take_in_range<std::uint32_t>(0, 0x200);
      break;
    case 1:
      c.cursor = input.take<std::uint32_t>();
      break;
    default:
      // The low bits vary, so the planner has to round the cursor up to a word.
      c.cursor = 0x53000 + input.take_in_range<std::uint32_t>(0, 7);
  }
  std::size_t next_phase = input.take_in_range<std::size_t>(0, 2);
  const auto blocks = input.take_in_range<std::size_t>(0, 2);
  for (std::size_t block = 0; block < blocks; ++block) {
    add_block(input, c, next_phase, "r" + std::to_string(block));
  }
  // The later steps now belong to the earlier region, so the ranges go backwards through the
  // program.
  if (c.regions.size() == 2 && rarely(input)) {
    std::swap(c.regions.front(), c.regions.back());
    c.sound = false;
  }
  auto& steps = c.program.steps;
  if (steps.size() >= 2 && rarely(input)) {
    // Swapping neighbours across a phase boundary leaves the steps out of phase order.
    const auto at = input.take_in_range<std::size_t>(0, steps.size() - 2);
    std::swap(steps[at], steps[at + 1]);
    // Harmless within a phase unless it reorders calls, which may line up differing shapes.
    const auto is_call = [](const LoweredTileStep& step) {
      return std::holds_alternative<LoweredTileStep::Compute>(step.value);
    };
    c.sound = c.sound && steps[at].phase() == steps[at + 1].phase() &&
              !(is_call(steps[at]) && is_call(steps[at + 1]));
  }

  for (const auto& step : steps) {
    if (!std::holds_alternative<LoweredTileStep::Exchange>(step.value)) {
      continue;
    }
    const auto ordinal = static_cast<std::uint32_t>(c.addresses.size());
    // Either one address used by many exchanges or one that depends on the ordinal, 0x20 bytes
    // apart, giving both uniform and varying plan addresses.
    const std::uint32_t address = input.take_bool() ? 0x52000 : 0x52000 + 0x20 * ordinal;
    c.addresses.push_back(address);
    // The rows may differ in length between instances; the shorter ones then count as padded with
    // zeros.
    auto& row = c.rows.emplace_back(input.take_in_range<std::size_t>(0, 3));
    static constexpr std::uint32_t row_pool[] = {1, 2, 0x100000, 0xFFFFFFFF};
    for (auto& word : row) {
      word = row_pool[input.take_in_range<std::size_t>(0, 3)];
    }
    auto& patch = c.patches.emplace_back();
    if (input.take_bool()) {
      const auto offset = input.take_in_range<std::uint16_t>(0, 2);
      // The patched word lies 4 bytes per offset after the plan address: address 0x52020 with
      // offset 2 gives 0x52028. The offset is drawn without regard to the row's length.
      patch = StaticPlanPatch{address + 4U * offset, offset,
                              0x78000000U | input.take_in_range<std::uint32_t>(0, 3)};
    }
  }
  // Changes a list by one entry, so exchanges and entries no longer match up. An empty list can
  // only grow.
  const auto lengthen_or_shorten = [&](auto& list, auto extra) {
    if (rarely(input)) {
      c.sound = false;
      if (input.take_bool() || list.empty()) {
        list.push_back(extra);
      } else {
        list.pop_back();
      }
    }
  };
  lengthen_or_shorten(c.addresses, 0x60000U);
  lengthen_or_shorten(c.rows, std::vector<std::uint32_t>{});
  lengthen_or_shorten(c.patches, std::optional<StaticPlanPatch>{});
  return c;
}

// ---------------------------------------------------------------------------------------------
// Failure messages

bool is_number(std::string_view text) {
  // Digits only: an empty text, a sign or a space is refused, so a malformed number in a message
  // is caught.
  return !text.empty() && std::ranges::all_of(text, [](char ch) { return ch >= '0' && ch <= '9'; });
}

/// Whether `tail` is `before` + number + `between` + number (or just `before` + number when
/// `between` is empty).
bool numbered(std::string_view tail, std::string_view before, std::string_view between) {
  if (!tail.starts_with(before)) {
    return false;
  }
  tail.remove_prefix(before.size());
  if (between.empty()) {
    return is_number(tail);
  }
  // Splits at the first separator. For " changes compute ABI in phase 2 call 1" the rest is "2
  // call 1", and " call " separates the two numbers.
  const auto at = tail.find(between);
  return at != std::string_view::npos && is_number(tail.substr(0, at)) &&
         is_number(tail.substr(at + between.size()));
}

// These are the failures allowed to a sound input, and then only with a high cursor.
bool overflow_message(std::string_view message) {
  return message == "static template record address overflow" ||
         message == "static template patch size overflow" ||
         message == "static template patch address overflow";
}

bool defined_message(std::string_view message, const std::vector<StaticTemplateRegion>& regions) {
  static constexpr std::string_view fixed[] = {
      "unused exchange plan while planning static templates",
      "unused exchange plan row while planning static templates",
      "unused exchange plan patch while planning static templates",
      "template exchange has no normalized row",
      "template exchange has no plan address",
      "static template phase range is empty",
      "static template phase range does not map to contiguous tile steps",
      "static template steps are not ordered by phase",
      "out of range integral type conversion attempted",
  };
  // The fixed texts are tried first, as they belong to no region; other messages must start with
  // the name of one of this input's regions.
  if (overflow_message(message) || std::ranges::find(fixed, message) != std::end(fixed)) {
    return true;
  }
  for (const auto& region : regions) {
    const std::string prefix = "template " + region.name;
    if (!message.starts_with(prefix)) {
      continue;
    }
    // What follows the region name must match as a whole, so extra text at the end is refused as
    // well.
    const auto tail = message.substr(prefix.size());
    if (tail == " has no instances" ||
        tail == " instances must be ordered, contiguous, and non-overlapping" ||
        tail == " instances have different phase counts" ||
        numbered(tail, " changes phase kind in phase ", "") ||
        numbered(tail, " changes exchange epoch count in phase ", "") ||
        numbered(tail, " changes compute ABI in phase ", " call ") ||
        numbered(tail, " has unsupported compute ABI in phase ", " call ")) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Checks of a successful plan against the program

Word value_word(std::uint32_t value) { return Word{Word::Value{value}}; }

/// The word `value` gives in `instance`; absent when it names a missing slot or index, or adds an
/// offset to a symbol or past 32 bits.
std::optional<Word> read_back(const StaticTemplatePlan& plan, const TemplateValue& value,
                              std::size_t instance) {
  // Expects one record per instance, which check_plans confirms before any value is read.
  const auto& record = plan.records[instance];
  if (const auto* constant = std::get_if<TemplateValue::Constant>(&value.value)) {
    return value_word(constant->value);
  }
  if (const auto* slot = std::get_if<TemplateValue::Record>(&value.value)) {
    return slot->slot < record.size() ? std::optional(record[slot->slot]) : std::nullopt;
  }
  if (const auto* shifted = std::get_if<TemplateValue::RecordOffset>(&value.value)) {
    if (shifted->slot >= record.size()) {
      return std::nullopt;
    }
    const auto* base = std::get_if<Word::Value>(&record[shifted->slot].value);
    // The sum is taken in 64 bits so that leaving the 32-bit range shows: 0xFFFFFFF0 plus 0x20
    // gives 0x100000010, hence no word. A symbol as base yields -1 and is refused the same way.
    const std::int64_t sum = base != nullptr ? std::int64_t{base->value} + shifted->offset : -1;
    if (sum < 0 || sum > INT64_C(0xFFFFFFFF)) {
      return std::nullopt;
    }
    return value_word(static_cast<std::uint32_t>(sum));
  }
  // The one kind left is a shared word, whose index is the same for all instances.
  const auto index = std::get<TemplateValue::Shared>(value.value).index;
  return index < plan.shared.size() ? std::optional(plan.shared[index]) : std::nullopt;
}

/// `value` reproduces `column` in every instance, and costs no record word when the column is
/// the same everywhere.
void check_value(const StaticTemplatePlan& plan, const TemplateValue& value, const Column& column) {
  // The column holds one expected word per instance and must not be empty, since its first word is
  // read below.
  for (std::size_t instance = 0; instance < column.size(); ++instance) {
    const auto word = read_back(plan, value, instance);
    ORVEL_FUZZ_CHECK(word.has_value() && *word == column[instance]);
  }
  // With a single instance each column is uniform, so none of its values may use a record slot.
  const bool uniform = std::ranges::all_of(column, [&](const Word& w) { return w == column[0]; });
  if (uniform) {
    const auto* literal = std::get_if<Word::Value>(&column[0].value);
    // Small literals must be constants: 0xFFFFF is still one, while 0x100000 must be shared. A
    // uniform symbol must be shared whatever it names.
    if (literal != nullptr && literal->value < 0x100000) {
      ORVEL_FUZZ_CHECK(std::holds_alternative<TemplateValue::Constant>(value.value));
    } else {
      ORVEL_FUZZ_CHECK(std::holds_alternative<TemplateValue::Shared>(value.value));
    }
  } else {
    // A varying column must come from the record, either directly or as an offset from another
    // slot.
    ORVEL_FUZZ_CHECK(std::holds_alternative<TemplateValue::Record>(value.value) ||
                     std::holds_alternative<TemplateValue::RecordOffset>(value.value));
  }
}

template <typename Pick>
Column column_of(std::size_t instances, Pick pick) {
  Column column;
  for (std::size_t instance = 0; instance < instances; ++instance) {
    column.push_back(value_word(pick(instance)));
  }
  return column;
}

/// The exchange inputs of each step, filed by the step's ordinal among the exchange steps.
struct Filed {
  // Held by reference, so the case must outlive this object.
  const Case& c;
  // Has an entry for each step of the program, but only those of exchange steps may be used as
  // list positions.
  std::vector<std::size_t> ordinal;

  // Counts the exchanges before each step: the sequence exchange, compute, exchange gives 0, 1, 1.
  explicit Filed(const Case& c) : c(c), ordinal(c.program.steps.size(), 0) {
    std::size_t next = 0;
    for (std::size_t step = 0; step < ordinal.size(); ++step) {
      ordinal[step] = next;
      next += std::holds_alternative<LoweredTileStep::Exchange>(c.program.steps[step].value);
    }
  }
  std::uint32_t address(std::size_t step) const {
    // A successful plan implies that each planned exchange had an address, so a missing one is a
    // failure of the check rather than a default.
    ORVEL_FUZZ_CHECK(ordinal[step] < c.addresses.size());
    return c.addresses[ordinal[step]];
  }
  const std::vector<std::uint32_t>& row(std::size_t step) const {
    ORVEL_FUZZ_CHECK(ordinal[step] < c.rows.size());
    return c.rows[ordinal[step]];
  }
  std::optional<StaticPlanPatch> patch(std::size_t step) const {
    // Unlike addresses and rows, a missing entry here simply means no patch.
    return ordinal[step] < c.patches.size() ? c.patches[ordinal[step]] : std::nullopt;
  }
};

// Compares one template exchange with the program steps it stands for. The list of positions holds
// one step per instance, all at the same relative phase and epoch.
void check_exchange(const StaticTemplatePlan& plan, const StaticTemplateStep& step,
                    const std::vector<std::size_t>& at, const Filed& filed,
                    const LoweredTileProgram& program) {
  const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step.value);
  ORVEL_FUZZ_CHECK(exchange != nullptr);
  const std::size_t n = at.size();
  std::vector<std::optional<StaticPlanPatch>> patches;
  std::optional<std::uint16_t> first_offset;
  for (const std::size_t index : at) {
    patches.push_back(filed.patch(index));
    // The first instance with a patch sets the offset written into the template; instances without
    // one have no say.
    if (patches.back() && !first_offset) {
      first_offset = patches.back()->word_offset;
    }
  }
  // A per-instance sender address is needed only when two patches use different offsets. An
  // instance without a patch does not make it dynamic.
  const bool dynamic = std::ranges::any_of(
      patches, [&](const auto& patch) { return patch && patch->word_offset != *first_offset; });
  ORVEL_FUZZ_CHECK(exchange->sender_word_offset == first_offset);
  ORVEL_FUZZ_CHECK(exchange->sender_address.has_value() == dynamic);
  if (dynamic) {
    // An instance without a patch contributes address 0, and likewise instruction 0 below.
    check_value(plan, *exchange->sender_address, column_of(n, [&](std::size_t i) {
                  return patches[i] ? patches[i]->word_address : 0U;
                }));
  }
  ORVEL_FUZZ_CHECK(exchange->sender_instruction.has_value() == first_offset.has_value());
  if (first_offset) {
    check_value(plan, *exchange->sender_instruction, column_of(n, [&](std::size_t i) {
                  return patches[i] ? patches[i]->instruction : 0U;
                }));
  }
  std::size_t longest = 0;
  for (const std::size_t index : at) {
    longest = std::max(longest, filed.row(index).size());
  }
  // Position in the plan's list of varying words. Uniform words must not be listed, so this falls
  // behind the word index.
  std::size_t listed = 0;
  for (std::size_t w = 0; w < longest; ++w) {
    // Rows {1, 2} and {1} give column 1, 1 for word 0, which is left out, and column 2, 0 for word
    // 1, which must be listed.
    const auto column = column_of(n, [&](std::size_t i) {
      const auto& row = filed.row(at[i]);
      return w < row.size() ? row[w] : 0U;
    });
    const bool uniform = std::ranges::all_of(column, [&](const Word& x) { return x == column[0]; });
    if (uniform) {
      continue;
    }
    ORVEL_FUZZ_CHECK(listed < exchange->plan_words.size());
    ORVEL_FUZZ_CHECK(exchange->plan_words[listed].word == w);
    check_value(plan, exchange->plan_words[listed].value, column);
    ++listed;
  }
  // Refuses entries beyond the varying words just found.
  ORVEL_FUZZ_CHECK(listed == exchange->plan_words.size());
  check_value(plan, exchange->plan_address,
              column_of(n, [&](std::size_t i) { return filed.address(at[i]); }));
  check_value(plan, exchange->active, column_of(n, [&](std::size_t i) {
                const auto& row =
                    std::get<LoweredTileStep::Exchange>(program.steps[at[i]].value).row;
                // Only a row that is present, non-empty and begins with the inactive word turns
                // the exchange off.
                return row == nullptr || row->empty() || row->front() != INACTIVE_WORD ? 1U : 0U;
              }));
}

// Numbers the values as output, inputs, then arguments. With two inputs and one argument, 0 is the
// output, 1 and 2 are the inputs, and 3 is the argument. The index must be below the total, as
// nothing checks it here.
std::uint32_t operand(const LoweredComputeCommand& call, std::size_t k) {
  if (k == 0) {
    return call.output_address;
  }
  if (k - 1 < call.input_addresses.size()) {
    return call.input_addresses[k - 1];
  }
  return call.arguments[k - 1 - call.input_addresses.size()];
}

// Takes one call per instance, null where the instance skips it. At least one must be present,
// because the first real call is dereferenced as the model for operation and operand count.
void check_compute(const StaticTemplatePlan& plan, const StaticTemplateStep& step,
                   const std::vector<const LoweredComputeCommand*>& calls) {
  const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step.value);
  ORVEL_FUZZ_CHECK(compute != nullptr);
  const std::size_t n = calls.size();
  const auto* first = *std::ranges::find_if(calls, [](const auto* call) { return call; });
  ORVEL_FUZZ_CHECK(compute->operation == first->specialization.operation);
  // A condition may exist only if some instance lacks the call; otherwise it would be needless
  // work in the template.
  const bool guarded = std::ranges::any_of(calls, [](const auto* call) { return !call; });
  ORVEL_FUZZ_CHECK(compute->condition.has_value() == guarded);
  if (guarded) {
    check_value(plan, *compute->condition,
                column_of(n, [&](std::size_t i) { return calls[i] ? 1U : 0U; }));
  }
  // A kernel value is required exactly when two present calls differ in operation. The comparison
  // ignores skipped instances.
  const bool dynamic = std::ranges::any_of(calls, [&](const auto* call) {
    return call && call->specialization.operation != first->specialization.operation;
  });
  ORVEL_FUZZ_CHECK(compute->kernel.has_value() == dynamic);
  if (dynamic) {
    Column symbols;
    for (const auto* call : calls) {
      // A skipped instance has no kernel and expects 0, so this column can mix symbols with a
      // plain value.
      symbols.push_back(call ? Word{Word::Symbol{"tarnwick_" + call->specialization.operation}}
                             : value_word(0));
    }
    check_value(plan, *compute->kernel, symbols);
  }
  const std::size_t operands = 1 + first->input_addresses.size() + first->arguments.size();
  ORVEL_FUZZ_CHECK(compute->operands.size() == operands);
  for (std::size_t k = 0; k < operands; ++k) {
    check_value(plan, compute->operands[k], column_of(n, [&](std::size_t i) {
                  // A skipped instance borrows the operands of the first real call, which adds no
                  // variation. If the only call writes to 0x80000, the column is 0x80000 for both
                  // instances and must stay a constant.
                  return operand(calls[i] ? *calls[i] : *first, k);
                }));
  }
}

/// The body of `plan` walks the instances' phases in step with the program.
void check_body(const Case& c, const StaticTemplateRegion& region, const StaticTemplatePlan& plan,
                const Filed& filed) {
  // Consumes the plan's steps in order while walking the relative phases; each phase yields one
  // step per epoch, one per call position, or a single idle step. Equal phase counts across
  // instances are assumed, since the first one sets the loop.
  const auto& program = c.program;
  const std::size_t n = region.phase_instances.size();
  const std::size_t phases = region.phase_instances[0].end - region.phase_instances[0].start;
  std::size_t next = 0;
  for (std::size_t r = 0; r < phases; ++r) {
    std::vector<std::vector<std::size_t>> at(n);
    // Stays true only if each instance has steps in this phase and all of them are exchanges; an
    // empty phase counts as compute.
    bool exchange = true;
    for (std::size_t i = 0; i < n; ++i) {
      const auto range = plan.instance_steps[i];
      for (std::size_t index = range.start; index < range.end; ++index) {
        if (program.steps[index].phase() == region.phase_instances[i].start + r) {
          at[i].push_back(index);
          exchange = exchange &&
                     std::holds_alternative<LoweredTileStep::Exchange>(program.steps[index].value);
        }
      }
      exchange = exchange && !at[i].empty();
    }
    if (exchange) {
      for (std::size_t e = 0; e < at[0].size(); ++e) {
        std::vector<std::size_t> epoch;
        for (std::size_t i = 0; i < n; ++i) {
          // Without equal epoch counts the same position would not exist in each instance.
          ORVEL_FUZZ_CHECK(at[i].size() == at[0].size());
          epoch.push_back(at[i][e]);
        }
        ORVEL_FUZZ_CHECK(next < plan.steps.size());
        check_exchange(plan, plan.steps[next++], epoch, filed, program);
      }
      continue;
    }
    std::vector<std::vector<const LoweredComputeCommand*>> calls(n);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::size_t index : at[i]) {
        // A phase that is not purely exchange may not contain any, as a template step has one kind
        // for all instances.
        ORVEL_FUZZ_CHECK(
            !std::holds_alternative<LoweredTileStep::Exchange>(program.steps[index].value));
        if (const auto* compute =
                std::get_if<LoweredTileStep::Compute>(&program.steps[index].value)) {
          calls[i].push_back(&compute->command);
        }
      }
      count = std::max(count, calls[i].size());
    }
    // Idle or empty in each instance: the plan keeps exactly one idle step for the phase.
    if (count == 0) {
      ORVEL_FUZZ_CHECK(next < plan.steps.size());
      ORVEL_FUZZ_CHECK(std::holds_alternative<StaticTemplateStep::Idle>(plan.steps[next++].value));
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::vector<const LoweredComputeCommand*> column;
      for (std::size_t i = 0; i < n; ++i) {
        // An instance with fewer calls gets null in the late positions, even if it was an earlier
        // call that it skipped.
        column.push_back(k < calls[i].size() ? calls[i][k] : nullptr);
      }
      ORVEL_FUZZ_CHECK(next < plan.steps.size());
      check_compute(plan, plan.steps[next++], column);
    }
  }
  // Catches steps at the end of the plan that no phase accounts for.
  ORVEL_FUZZ_CHECK(next == plan.steps.size());
}

/// Applies `patch` to `record`: entries ascend, change their slot, and take the narrow form
/// exactly when both words are values a signed 16-bit step apart.
Column apply(Column record, const StaticTemplatePatch& patch, const Column& target) {
  // Works on its own copy of the record, so the plan's stays intact; the caller compares the
  // result with the target to find slots the patch missed.
  std::optional<std::size_t> previous;
  for (const auto& entry : patch) {
    ORVEL_FUZZ_CHECK(!previous || entry.slot > *previous);
    ORVEL_FUZZ_CHECK(entry.slot < record.size() && entry.slot < target.size());
    previous = entry.slot;
    auto& word = record[entry.slot];
    // Entries that would leave the slot as it is are refused, since they would only take up space.
    ORVEL_FUZZ_CHECK(!(word == target[entry.slot]));
    const auto* old_value = std::get_if<Word::Value>(&word.value);
    const auto* new_value = std::get_if<Word::Value>(&target[entry.slot].value);
    // The difference is taken in 64 bits to keep its sign. From 0x50000, a change to 0x48000 is
    // -32768 and narrow, while 0x58000 is +32768 and needs a whole word. Symbols are never narrow.
    const bool narrow = old_value != nullptr && new_value != nullptr &&
                        std::int64_t{new_value->value} - std::int64_t{old_value->value} >= -32768 &&
                        std::int64_t{new_value->value} - std::int64_t{old_value->value} <= 32767;
    if (const auto* delta = std::get_if<StaticTemplatePatchValue::Delta>(&entry.value.value)) {
      ORVEL_FUZZ_CHECK(narrow);
      const std::int64_t sum = std::int64_t{old_value->value} + delta->delta;
      ORVEL_FUZZ_CHECK(sum >= 0 && sum <= INT64_C(0xFFFFFFFF));
      word = value_word(static_cast<std::uint32_t>(sum));
    } else {
      ORVEL_FUZZ_CHECK(!narrow);
      word = std::get<StaticTemplatePatchValue::Word>(entry.value.value).word;
    }
  }
  return record;
}

// Rounds the quotient up: 33 slots need 2 groups of 32. The divisor must not be zero.
std::size_t ceil_div(std::size_t value, std::size_t divisor) {
  return (value + divisor - 1) / divisor;
}

// Rounds the middle up to a multiple of 32 slots from the start, capped at the end. For 100 slots
// the halves hold 64 and 36; for 20 the first takes all; for a single slot n / 2 is 0, so the
// first half is empty.
std::pair<IndexRange, IndexRange> halves(std::size_t start, std::size_t end) {
  const std::size_t n = end - start;
  const std::size_t mid = start + std::min(ceil_div(n / 2, 32) * 32, n);
  return {{start, mid}, {mid, end}};
}

/// Words of storage a patch group takes: the span's segment bits, a fixed word, one bit per
/// change, packed deltas and whole replacement words.
std::size_t storage_words(IndexRange group, const StaticTemplatePatch& patch) {
  std::size_t narrow = 0;
  std::size_t wide = 0;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (const auto& entry : patch) {
    // The patch covers the whole record, so entries in the other three groups are passed over
    // here.
    if (entry.slot < group.start || entry.slot >= group.end) {
      continue;
    }
    const bool is_delta =
        std::holds_alternative<StaticTemplatePatchValue::Delta>(entry.value.value);
    narrow += is_delta ? 1 : 0;
    wide += is_delta ? 0 : 1;
    const std::size_t relative = entry.slot - group.start;
    first = first ? std::min(*first, relative) : relative;
    last = std::max(last, relative);
  }
  if (!first) {
    // A group without changes takes no storage, not even its fixed word.
    return 0;
  }
  // The span runs in segments of 32 slots from the first change to the last, cut off at the
  // group's end. In a group of 40 slots with deltas at 33 and 35 and a whole word at 39, the span
  // is 40 - 32 = 8, and the total is 1 + 1 + 1 + 1 + 1 = 5 words.
  const std::size_t span =
      std::min(ceil_div(last + 1, 32) * 32, group.end - group.start) - *first / 32 * 32;
  return ceil_div(span, 32) + 1 + ceil_div(narrow + wide, 32) + ceil_div(narrow, 2) + wide;
}

/// Checks the records, patches and layout of `plan`, placed from `cursor`; returns the end of
/// its area.
std::uint64_t check_layout(const Case& c, const StaticTemplatePlan& plan, std::uint64_t cursor) {
  // Rebuilds the expected layout from the cursor: one record area, then the groups of each patch
  // in order. The addresses are kept in 64 bits, so passing the 32-bit limit is seen at the end
  // instead of wrapping.
  const std::size_t n = plan.records.size();
  ORVEL_FUZZ_CHECK(n >= 1);
  const std::size_t length = plan.records[0].size();
  for (const auto& record : plan.records) {
    ORVEL_FUZZ_CHECK(record.size() == length);
  }
  // The primary half gets the odd slot: a record of 5 words splits into 3 and 2.
  const std::size_t split = ceil_div(length, 2);
  ORVEL_FUZZ_CHECK(plan.record_split == split);

  // Patch i turns record i - 1 into record i, so the first is empty and a cyclic plan has one at
  // the end that leads back to record 0.
  ORVEL_FUZZ_CHECK(plan.patches.size() == n + (c.cyclic ? 1 : 0));
  ORVEL_FUZZ_CHECK(plan.patches[0].empty());
  for (std::size_t i = 1; i < n; ++i) {
    ORVEL_FUZZ_CHECK(apply(plan.records[i - 1], plan.patches[i], plan.records[i]) ==
                     plan.records[i]);
  }
  if (c.cyclic) {
    ORVEL_FUZZ_CHECK(apply(plan.records[n - 1], plan.patches[n], plan.records[0]) ==
                     plan.records[0]);
  }

  // Rounds up to a word boundary, so a cursor of 0x53001 gives 0x53004.
  const std::uint64_t primary = (cursor + 3) / 4 * 4;
  ORVEL_FUZZ_CHECK(plan.record_addresses.size() == n &&
                   plan.record_secondary_addresses.size() == n);
  for (std::size_t i = 0; i < n; ++i) {
    // All instances share one address, because a single record in memory is patched from one
    // instance to the next.
    ORVEL_FUZZ_CHECK(plan.record_addresses[i] == primary);
    ORVEL_FUZZ_CHECK(plan.record_secondary_addresses[i] == primary + 4 * split);
  }
  // Space for one record only, however many instances there are.
  std::uint64_t end = primary + 4 * length;
  const auto [first_primary, second_primary] = halves(0, split);
  const auto [first_secondary, second_secondary] = halves(split, length);
  const IndexRange groups[] = {first_primary, second_primary, first_secondary, second_secondary};
  ORVEL_FUZZ_CHECK(plan.patch_addresses.size() == plan.patches.size());
  for (std::size_t p = 0; p < plan.patches.size(); ++p) {
    ORVEL_FUZZ_CHECK(plan.patch_addresses[p].size() == 4);
    for (std::size_t g = 0; g < 4; ++g) {
      // Groups follow each other without gaps; an empty one still has an address, equal to that of
      // the group after it.
      ORVEL_FUZZ_CHECK(plan.patch_addresses[p][g] == end);
      end += 4 * storage_words(groups[g], plan.patches[p]);
    }
  }
  ORVEL_FUZZ_CHECK(end <= UINT32_MAX);
  return end;
}

void check_plans(const Case& c, const StaticTemplatePlans& result) {
  ORVEL_FUZZ_CHECK(result.plans.size() == c.regions.size());
  const Filed filed(c);
  std::uint64_t cursor = c.cursor;
  std::size_t previous_end = 0;
  std::uint64_t previous_area_end = c.cursor;
  // Decides how strict the step check below may be, since only a program in phase order can be
  // held to exact ranges.
  const bool ordered = std::ranges::is_sorted(
      c.program.steps, {}, [](const LoweredTileStep& step) { return step.phase(); });
  for (std::size_t k = 0; k < c.regions.size(); ++k) {
    const auto& region = c.regions[k];
    const auto& plan = result.plans[k];
    ORVEL_FUZZ_CHECK(plan.name == region.name);
    // The plan returned here leaves the address of the shared words at zero.
    ORVEL_FUZZ_CHECK(plan.shared_address == 0);
    // Compares each pair once, so a word used by several values must be stored a single time.
    for (std::size_t a = 0; a < plan.shared.size(); ++a) {
      for (std::size_t b = a + 1; b < plan.shared.size(); ++b) {
        ORVEL_FUZZ_CHECK(!(plan.shared[a] == plan.shared[b]));
      }
    }
    // Each instance covers exactly the steps of its phases, contiguous with its neighbours.
    const std::size_t n = region.phase_instances.size();
    ORVEL_FUZZ_CHECK(plan.instance_steps.size() == n && plan.records.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto phases = region.phase_instances[i];
      const auto range = plan.instance_steps[i];
      ORVEL_FUZZ_CHECK(range.start < range.end && range.end <= c.program.steps.size());
      // The first instance may start later than the previous region's end, leaving room for a
      // stray step; later instances must begin exactly where the one before them ended.
      ORVEL_FUZZ_CHECK(range.start >= (i == 0 ? previous_end : plan.instance_steps[i - 1].end));
      ORVEL_FUZZ_CHECK(i == 0 || range.start == plan.instance_steps[i - 1].end);
      // Scans the whole program rather than just the range, so a step of these phases left outside
      // the range is found too.
      for (std::size_t index = 0; index < c.program.steps.size(); ++index) {
        const std::size_t phase = c.program.steps[index].phase();
        const bool inside = phases.start <= phase && phase < phases.end;
        // Bisection cannot see every disorder, so an unordered program only keeps the steps of
        // each instance inside its phases.
        ORVEL_FUZZ_CHECK(range.start <= index && index < range.end ? inside : !inside || !ordered);
      }
    }
    previous_end = plan.instance_steps.back().end;
    check_body(c, region, plan, filed);

    // The end is already word-aligned, so only the first plan can need padding.
    const std::uint64_t end = check_layout(c, plan, cursor);
    // The plan's area lies above the input cursor and after the previous plan's area.
    ORVEL_FUZZ_CHECK(plan.record_addresses[0] >= previous_area_end);
    ORVEL_FUZZ_CHECK(end >= plan.record_addresses[0]);
    previous_area_end = end;
    cursor = end;
  }
  // Without any region the cursor comes back unchanged, not even rounded up.
  ORVEL_FUZZ_CHECK(result.cursor == cursor);
  ORVEL_FUZZ_CHECK(result.cursor >= c.cursor);
}

}  // namespace

// A failure must have a known message, and on a sound input it must be an address overflow with a
// high cursor. An unsound input is allowed to succeed, but its plan then has to pass the same
// checks as any other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  const auto c = take_case(input);
  const auto result = orvel_runtime::static_codegen::plan_static_templates(
      c.program, c.addresses, c.rows, c.patches, c.regions, c.cursor, c.cyclic);
  if (!result) {
    const auto& message = result.error().message();
    ORVEL_FUZZ_CHECK(defined_message(message, c.regions));
    ORVEL_FUZZ_CHECK(!c.sound || (overflow_message(message) && c.cursor >= HIGH_CURSOR));
    return 0;
  }
  check_plans(c, *result);
  return 0;
}
