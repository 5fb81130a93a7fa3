/*
 * Finds stretches of a tile program where an exchange alternates with an identical compute call,
 * and lays out one address table per stretch. Plan addresses are first assigned to the exchange
 * steps in order, then a forward scan extends each candidate pair as far as it repeats. Tables are
 * placed one after another from the cursor, which is returned past the last one. Any failure
 * discards the runs found so far.
 */
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"

#include <limits>
#include <optional>
#include <string>

#include "orvel_runtime/static_codegen/compute_steps.hpp"
#include "orvel_support/checked_cast.hpp"

namespace orvel_runtime::static_codegen {

namespace {

using orvel_compiler::LoweredComputeCommand;
using orvel_compiler::LoweredTileStep;

constexpr std::uint32_t WORD_BYTES = 4;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
/// Input addresses of the fixed compute ABI of a compacted run.
constexpr std::size_t RUN_INPUT_ADDRESSES = 2;

const LoweredTileStep::Exchange* as_exchange(const LoweredTileStep& step) {
  return std::get_if<LoweredTileStep::Exchange>(&step.value);
}

const LoweredComputeCommand* as_compute(const LoweredTileStep& step) {
  const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value);
  return compute != nullptr ? &compute->command : nullptr;
}

/// The end (exclusive) of the run of exchange/compute pairs starting at `index` whose calls are
/// interchangeable with `first`.
std::size_t run_end(std::span<const LoweredTileStep> steps, std::size_t index,
                    const LoweredComputeCommand& first) {
  // The caller has already checked the pair at `index`. The search extends by whole pairs only:
  // for exchange, compute, exchange, compute, exchange with matching calls, the end is 4 and the
  // last exchange stays outside.
  std::size_t end = index + 2;
  while (end + 1 < steps.size() && as_exchange(steps[end]) != nullptr) {
    const auto* command = as_compute(steps[end + 1]);
    if (command == nullptr || !same_compute_abi(first, *command)) {
      break;
    }
    end += 2;
  }
  return end;
}

}  // namespace

Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const orvel_compiler::LoweredTileProgram& program,
    std::span<const std::uint32_t> plan_addresses, std::uint32_t cursor, bool enabled) {
  ExchangeComputeRuns result{{}, cursor};
  if (!enabled) {
    return result;
  }
  const std::span<const LoweredTileStep> steps = program.steps;
  std::vector<std::optional<std::uint32_t>> filed(steps.size());
  std::size_t next_address = 0;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    // An exchange beyond the supplied addresses stays empty here, which becomes an error only if
    // it ends up in a run. Surplus addresses fail below.
    if (as_exchange(steps[index]) != nullptr && next_address < plan_addresses.size()) {
      filed[index] = plan_addresses[next_address++];
    }
  }
  if (next_address < plan_addresses.size()) {
    return fail("unused exchange plan while finding compact compute runs");
  }

  std::size_t index = 0;
  // The shortest run is two pairs, so a start needs four steps from `index` on.
  while (index + 3 < steps.size()) {
    const auto* first =
        as_exchange(steps[index]) != nullptr ? as_compute(steps[index + 1]) : nullptr;
    if (first == nullptr || !first->arguments.empty() ||
        first->input_addresses.size() != RUN_INPUT_ADDRESSES) {
      ++index;
      continue;
    }
    const std::size_t end = run_end(steps, index, *first);
    const std::size_t iterations = (end - index) / 2;
    if (iterations < 2) {
      ++index;
      continue;
    }
    // Checked before rounding up, because adding 3 could wrap the cursor to a low address.
    if (cursor > U32_MAX - (WORD_BYTES - 1)) {
      return fail("compact exchange/compute run table address overflow");
    }
    // Rounds up to a multiple of 4: a cursor of 10 gives a table at 12. With 3 iterations the
    // table takes 12 bytes and the cursor moves to 24.
    ExchangeComputeRun run{index, iterations, (cursor + WORD_BYTES - 1) & ~(WORD_BYTES - 1), {}};
    run.table_entries.reserve(iterations);
    for (std::size_t exchange = index; exchange < end; exchange += 2) {
      const auto address = filed[exchange];
      if (!address) {
        return fail("compact compute run exchange has no plan address");
      }
      // Alignment leaves the low bits zero, so bit 0 can carry the active flag without altering
      // the address: 0x1000 is stored as 0x1001 when active.
      if (*address % WORD_BYTES != 0) {
        return fail("exchange plan address is not word aligned");
      }
      const bool active = orvel_compiler::exchange_row_active(as_exchange(steps[exchange])->row);
      run.table_entries.push_back(*address | (active ? 1U : 0U));
    }
    const auto entries = orvel_support::checked_cast<std::uint32_t>(run.table_entries.size());
    if (!entries) {
      return fail(std::string(entries.error()));
    }
    // Guards the multiplication below against wrapping; the next check guards the addition.
    if (*entries > U32_MAX / WORD_BYTES) {
      return fail("compact exchange/compute run table size overflow");
    }
    const std::uint32_t bytes = *entries * WORD_BYTES;
    if (bytes > U32_MAX - run.table_address) {
      return fail("compact exchange/compute run table address overflow");
    }
    cursor = run.table_address + bytes;
    result.runs.push_back(std::move(run));
    // Continues after the run, so runs never overlap.
    index = end;
  }
  result.cursor = cursor;
  return result;
}

}  // namespace orvel_runtime::static_codegen
