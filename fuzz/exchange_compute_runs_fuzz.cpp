// Run compaction against a step-by-step reference scan: long stretches that alternate exchanges
// with the same or slightly different calls, plan-address lists that are too short or too long,
// unaligned plan addresses and cursors near the top of the address space. Every result must equal
// the reference's, error messages included, and every success must keep its structural promises:
// ascending, disjoint runs of at least two pairs, and aligned, disjoint tables inside the area
// between the two cursors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"

using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_runtime::static_codegen::ExchangeComputeRun;
using orvel_runtime::static_codegen::ExchangeComputeRuns;

namespace {

// A row that starts with this word makes its exchange inactive; see active().
constexpr std::uint32_t INACTIVE_WORD = 0x40C00000;
// The first address past the 32-bit range. It needs 64 bits, so that a table starting or ending
// exactly there can be told from one at 0.
constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;

/// A call drawn from a small pool so that neighbouring calls are often interchangeable; the
/// fields that interchangeability ignores (tensors, phase, metadata) vary freely.
LoweredComputeCommand take_call(orvel_fuzz::FuzzInput& input, std::size_t phase) {
  LoweredComputeCommand command;
  command.phase = phase;
  command.op = orvel_compiler::OpId{phase};
  const auto shape = input.take_in_range<std::uint8_t>(0, 15);
  // Shapes 12 to 15 give 0 to 3 inputs, so 13 of the 16 shapes give two, the count a call needs to
  // start a run.
  const std::size_t inputs = shape < 12 ? 2 : shape - 12;  // mostly two, else 0, 1, 2 or 3
  for (std::size_t k = 0; k < inputs; ++k) {
    command.inputs.push_back(orvel_compiler::TensorId{k});
    // Two possible addresses per input, 0x50000 or 0x54000 for the first and 0x51000 or 0x55000
    // for the second, so separately drawn calls often coincide.
    command.input_addresses.push_back(0x50000 + 0x4000 * input.take_in_range<std::uint32_t>(0, 1) +
                                      0x1000 * static_cast<std::uint32_t>(k));
  }
  if (input.take_in_range<std::uint8_t>(0, 7) == 7) {
    // Even an argument of value 0 makes the list non-empty, which keeps the call from starting a
    // run.
    command.arguments.push_back(input.take_in_range<std::uint32_t>(0, 2) * 32);
  }
  command.output_address = 0x80000 + 0x1000 * input.take_in_range<std::uint32_t>(0, 1);
  command.specialization.operation =
      input.take_in_range<std::uint8_t>(0, 7) == 0 ? "add_f16" : "gemm_f16";
  if (input.take_bool()) {
    command.metadata["note"] = "free";
  }
  return command;
}

LoweredTileStep make_exchange(orvel_fuzz::FuzzInput& input, std::size_t phase) {
  // Covers the ways active() can decide: no row, an empty row, a row that starts with
  // INACTIVE_WORD, an arbitrary first word, and by default one that differs from INACTIVE_WORD in
  // the lowest bit alone, which is still active.
  switch (input.take_in_range<int>(0, 7)) {
    case 0:
      return {LoweredTileStep::Exchange{phase, 0, nullptr}};
    case 1:
      return {LoweredTileStep::Exchange{phase, 0,
                                        std::make_shared<const std::vector<std::uint32_t>>()}};
    case 2:
    case 3:
      return {LoweredTileStep::Exchange{
          phase, 0, std::make_shared<const std::vector<std::uint32_t>>(2, INACTIVE_WORD)}};
    case 4:
      return {LoweredTileStep::Exchange{
          phase, 0,
          std::make_shared<const std::vector<std::uint32_t>>(1, input.take<std::uint32_t>())}};
    default:
      return {LoweredTileStep::Exchange{
          phase, 0, std::make_shared<const std::vector<std::uint32_t>>(1, INACTIVE_WORD | 1)}};
  }
}

LoweredTileProgram take_program(orvel_fuzz::FuzzInput& input) {
  LoweredTileProgram program{7, {}};
  const auto segments = input.take_in_range<std::size_t>(0, 8);
  for (std::size_t segment = 0; segment < segments; ++segment) {
    const std::size_t phase = program.steps.size();
    switch (input.take_in_range<int>(0, 7)) {
      case 0:
        // A lone exchange can precede a stretch of pairs, so that the scan meets two exchanges in
        // a row and has to move on by one step to find the start of the run.
        program.steps.push_back(make_exchange(input, phase));
        break;
      case 1:
        program.steps.push_back({LoweredTileStep::Compute{take_call(input, phase)}});
        break;
      case 2:
        program.steps.push_back({LoweredTileStep::IdleCompute{orvel_compiler::OpId{phase}, phase}});
        break;
      default: {
        // A stretch of pairs around one call, some of them changed.
        const auto call = take_call(input, phase);
        const auto pairs = input.take_in_range<std::size_t>(1, 8);
        for (std::size_t pair = 0; pair < pairs; ++pair) {
          program.steps.push_back(make_exchange(input, program.steps.size()));
          auto command = call;
          // The copies differ in phase, which must not keep them from sharing a run.
          command.phase = program.steps.size();
          if (input.take_in_range<std::uint8_t>(0, 15) == 15) {
            // The redrawn call may still be interchangeable with the others; if not, it splits the
            // stretch, possibly into two runs.
            command = take_call(input, program.steps.size());
          }
          program.steps.push_back({LoweredTileStep::Compute{std::move(command)}});
        }
      }
    }
  }
  return program;
}

const LoweredTileStep::Exchange* exchange_of(const LoweredTileStep& step) {
  return std::get_if<LoweredTileStep::Exchange>(&step.value);
}

const LoweredComputeCommand* call_of(const LoweredTileStep& step) {
  const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
  return compute != nullptr ? &compute->command : nullptr;
}

bool interchangeable(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  // The arguments and inputs of the first call bind the whole run: when it has no arguments and
  // two inputs, a call equal to it here has the same.
  return a.specialization.operation == b.specialization.operation &&
         a.output_address == b.output_address && a.input_addresses == b.input_addresses &&
         a.arguments == b.arguments;
}

bool active(const LoweredTileStep::Exchange& exchange) {
  // The order of the tests matters, since front() may not be called on an empty row. Later words
  // of the row have no influence.
  return exchange.row == nullptr || exchange.row->empty() || exchange.row->front() != INACTIVE_WORD;
}

/// The outcome the compaction rules give, computed with 64-bit arithmetic and no shortcuts.
struct Expected {
  std::vector<ExchangeComputeRun> runs;
  std::uint64_t cursor = 0;
  std::string error;
};

Expected reference(const LoweredTileProgram& program, const std::vector<std::uint32_t>& addresses,
                   std::uint32_t cursor_in, bool enabled) {
  Expected expected{{}, cursor_in, {}};
  // Returns before the address list is looked at, so a list that is too long is no error while
  // compaction is off.
  if (!enabled) {
    return expected;
  }
  const auto& steps = program.steps;
  std::vector<std::optional<std::uint32_t>> filed(steps.size());
  std::size_t used = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (exchange_of(steps[i]) != nullptr && used < addresses.size()) {
      // Addresses go to the exchanges in step order, whether or not they end up in a run. For
      // exchange, call, exchange, exchange with two addresses, steps 0 and 2 get one and step 3
      // stays empty.
      filed[i] = addresses[used++];
    }
  }
  // Surplus addresses fail at once, even in a program without runs. Missing ones matter only when
  // a run needs them.
  if (used != addresses.size()) {
    expected.error = "unused exchange plan while finding compact compute runs";
    return expected;
  }
  std::uint64_t cursor = cursor_in;
  // The shortest run takes four steps, index to index + 3. Adding to index, not subtracting from
  // the size, keeps programs of fewer than three steps from wrapping.
  for (std::size_t index = 0; index + 3 < steps.size();) {
    const LoweredComputeCommand* first =
        exchange_of(steps[index]) != nullptr ? call_of(steps[index + 1]) : nullptr;
    if (first == nullptr || !first->arguments.empty() || first->input_addresses.size() != 2) {
      ++index;
      continue;
    }
    // `end` is one past the last pair that matches the first. From index 4, three matching pairs
    // give end 10 and so (10 - 4) / 2 = 3 iterations.
    std::size_t end = index + 2;
    while (end + 1 < steps.size() && exchange_of(steps[end]) != nullptr &&
           call_of(steps[end + 1]) != nullptr &&
           interchangeable(*first, *call_of(steps[end + 1]))) {
      end += 2;
    }
    const std::size_t iterations = (end - index) / 2;
    if (iterations < 2) {
      ++index;
      continue;
    }
    // Rounds up to a word: 0x53005 becomes 0x53008. From 0xFFFFFFFD the result is 2^32, which the
    // next test turns into an error.
    const std::uint64_t table = (cursor + 3) / 4 * 4;
    if (table >= ADDRESS_SPACE) {
      expected.error = "compact exchange/compute run table address overflow";
      return expected;
    }
    ExchangeComputeRun run{index, iterations, static_cast<std::uint32_t>(table), {}};
    for (std::size_t step = index; step < end; step += 2) {
      // The order of the tests decides which message is expected when several apply: the table's
      // start, then the entries step by step, missing before unaligned, and last the table's end.
      if (!filed[step]) {
        expected.error = "compact compute run exchange has no plan address";
        return expected;
      }
      if (*filed[step] % 4 != 0) {
        expected.error = "exchange plan address is not word aligned";
        return expected;
      }
      // A word-aligned address leaves its low bit free to carry the active flag: 0x52020 is stored
      // as 0x52021 for an active exchange.
      run.table_entries.push_back(*filed[step] | (active(*exchange_of(steps[step])) ? 1U : 0U));
    }
    cursor = table + 4 * std::uint64_t{iterations};
    // The end itself must stay below 2^32. Two entries at 0xFFFFFFF8 end exactly there and fail,
    // while at 0xFFFFFFF4 they end at 0xFFFFFFFC and pass.
    if (cursor >= ADDRESS_SPACE) {
      expected.error = "compact exchange/compute run table address overflow";
      return expected;
    }
    expected.runs.push_back(std::move(run));
    index = end;
  }
  // Without a run the cursor comes back exactly as given, not rounded up to a word.
  expected.cursor = cursor;
  return expected;
}

/// The promises of a successful result that hold whatever the reference says.
void check_structure(const LoweredTileProgram& program, const std::vector<std::uint32_t>& addresses,
                     std::uint32_t cursor_in, const ExchangeComputeRuns& result) {
  ORVEL_FUZZ_CHECK(result.cursor >= cursor_in);
  std::size_t next_free_step = 0;
  std::uint64_t next_free_byte = cursor_in;
  for (const auto& run : result.runs) {
    ORVEL_FUZZ_CHECK(run.iterations >= 2);
    ORVEL_FUZZ_CHECK(run.start_step >= next_free_step);
    // Has to hold before the steps of the run are read below, as it keeps those indices inside the
    // program.
    ORVEL_FUZZ_CHECK(run.start_step + 2 * run.iterations <= program.steps.size());
    ORVEL_FUZZ_CHECK(exchange_of(program.steps[run.start_step]) != nullptr);
    ORVEL_FUZZ_CHECK(run.table_entries.size() == run.iterations);
    ORVEL_FUZZ_CHECK(run.table_address % 4 == 0);
    ORVEL_FUZZ_CHECK(run.table_address >= next_free_byte);
    const std::uint64_t table_end = std::uint64_t{run.table_address} + 4 * run.iterations;
    ORVEL_FUZZ_CHECK(table_end <= result.cursor);
    const auto* first = call_of(program.steps[run.start_step + 1]);
    ORVEL_FUZZ_CHECK(first != nullptr && first->arguments.empty() &&
                     first->input_addresses.size() == 2);
    for (std::size_t k = 0; k < run.iterations; ++k) {
      const std::size_t step = run.start_step + 2 * k;
      const auto* exchange = exchange_of(program.steps[step]);
      const auto* call = call_of(program.steps[step + 1]);
      ORVEL_FUZZ_CHECK(exchange != nullptr && call != nullptr && interchangeable(*first, *call));
      // The filed address of an exchange is the one at its ordinal among the exchange steps.
      std::size_t ordinal = 0;
      // Counts the exchanges afresh for each entry, slower than the table in reference() but
      // independent of it.
      for (std::size_t i = 0; i < step; ++i) {
        ordinal += exchange_of(program.steps[i]) != nullptr ? 1 : 0;
      }
      ORVEL_FUZZ_CHECK(ordinal < addresses.size());
      ORVEL_FUZZ_CHECK(run.table_entries[k] ==
                       (addresses[ordinal] | (active(*exchange) ? 1U : 0U)));
    }
    // The next run may not start before this step, nor its table before the end of this one.
    next_free_step = run.start_step + 2 * run.iterations;
    next_free_byte = table_end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  const bool enabled = input.take_in_range<std::uint8_t>(0, 7) != 7;
  std::uint32_t cursor = 0;
  // The draw is subtracted from 3 so that used-up input, which reads as 0, gives the ordinary
  // cursor and not the one near the top of the address space.
  switch (3 - input.take_in_range<int>(0, 3)) {
    case 0:
      cursor = UINT32_MAX - input.take_in_range<std::uint32_t>(0, 80);
      break;
    case 1:
      cursor = input.take<std::uint32_t>();
      break;
    default:
      // Offsets 0 to 7 include all remainders modulo 4, so the tables are tried with and without
      // padding in front.
      cursor = 0x53000 + input.take_in_range<std::uint32_t>(0, 7);
  }
  const auto program = take_program(input);

  std::vector<std::uint32_t> addresses;
  for (const auto& step : program.steps) {
    if (exchange_of(step) == nullptr) {
      continue;
    }
    const auto ordinal = static_cast<std::uint32_t>(addresses.size());
    switch (15 - input.take_in_range<int>(0, 15)) {
      case 0:
        addresses.push_back(0x52000 + 0x20 * ordinal + 2);
        break;
      case 1:
        addresses.push_back(input.take<std::uint32_t>() & ~3U);
        break;
      default:
        // The addresses are 0x20 apart, so an entry taken from the wrong ordinal shows up as a
        // wrong value.
        addresses.push_back(0x52000 + 0x20 * ordinal);
    }
  }
  switch (15 - input.take_in_range<int>(0, 15)) {
    case 0:
      // One address more than there are exchanges, which must be refused when compaction is
      // enabled.
      addresses.push_back(0x60000);
      break;
    case 1:
      // Drops any number of addresses from the end, up to the whole list. That is an error only if
      // a run reaches an exchange left without one.
      addresses.resize(addresses.size() - input.take_in_range<std::size_t>(0, addresses.size()));
      break;
    default:
      break;
  }

  const auto result = orvel_runtime::static_codegen::plan_exchange_compute_runs(program, addresses,
                                                                                cursor, enabled);
  const auto expected = reference(program, addresses, cursor, enabled);
  if (!expected.error.empty()) {
    ORVEL_FUZZ_CHECK(!result.has_value());
    ORVEL_FUZZ_CHECK(result.error().message() == expected.error);
    // A failed result holds no runs or cursor to compare, so the checks below must not be reached.
    return 0;
  }
  ORVEL_FUZZ_CHECK(result.has_value());
  if (!enabled) {
    ORVEL_FUZZ_CHECK(result->runs.empty() && result->cursor == cursor);
  }
  check_structure(program, addresses, cursor, *result);
  ORVEL_FUZZ_CHECK(result->runs == expected.runs);
  ORVEL_FUZZ_CHECK(result->cursor == expected.cursor);
  return 0;
}
