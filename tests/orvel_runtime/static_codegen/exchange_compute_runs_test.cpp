/*
 * Checks the search for runs of repeated exchange/compute pairs that can be replaced by one
 * compact run with a table of plan addresses. The planner walks the steps while taking one plan
 * address per exchange, and places each run's table at a cursor that it returns for the next user
 * of the memory. A run records its first step, its number of pairs, its table address and the
 * table entries. The tests cover where runs start and stop, which address errors count, and the
 * arithmetic at the top of the 32-bit address space.
 */
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"

#include <cstdint>
#include <vector>

#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::OpId;
using Addresses = std::vector<std::uint32_t>;
using Runs = std::vector<ExchangeComputeRun>;

namespace {

/// `pairs` exchange/compute pairs with the same call, every exchange active.
LoweredTileProgram pairs(std::size_t count) {
  LoweredTileProgram program{7, {}};
  for (std::size_t pair = 0; pair < count; ++pair) {
    // Exchanges get the even phases and computes the odd ones, so step index and phase are equal
    // here.
    program.steps.push_back(exchange(2 * pair, true));
    program.steps.push_back(compute(2 * pair + 1, 0x54000, {}));
  }
  return program;
}

// Word-aligned plan addresses 0x20 apart, one for each exchange in step order: 0x52000, 0x52020,
// 0x52040 and so on.
Addresses plans(std::size_t count) {
  Addresses addresses;
  for (std::uint32_t plan = 0; plan < count; ++plan) {
    addresses.push_back(0x52000 + 0x20 * plan);
  }
  return addresses;
}

}  // namespace

// The two pairs call with different inputs, so neither can extend the other. No table is placed,
// hence 0x53002 comes back without being rounded up.
TEST_CASE("a single exchange/compute pair is left alone and the cursor stays unaligned") {
  auto program = pairs(1);
  program.steps.push_back(exchange(2, true));
  program.steps.push_back(compute(3, 0x58000, {}));
  const auto runs = plan_exchange_compute_runs(program, plans(2), 0x53002, true);
  REQUIRE(runs.has_value());
  CHECK(runs->runs.empty());
  CHECK(runs->cursor == 0x53002);

  // Fewer than four steps never make a run.
  const LoweredTileProgram short_program{
      7, {exchange(0, true), compute(1, 0x54000, {}), exchange(2, true)}};
  CHECK(plan_exchange_compute_runs(short_program, plans(2), 0x53002, true)->runs.empty());
}

TEST_CASE("runs end at an irregular call, an idle step or two calls in a row") {
  auto program = pairs(3);
  // Steps 6 .. 7: a call with other inputs; 8: idle; then a fresh run of two pairs.
  program.steps.push_back(exchange(6, true));
  program.steps.push_back(compute(7, 0x58000, {}));
  program.steps.push_back({LoweredTileStep::IdleCompute{OpId{8}, 8}});
  program.steps.push_back(exchange(9, false));
  program.steps.push_back(compute(10, 0x58000, {}));
  // Two computes share phase 10, so from here on step indices run one ahead of phases: the fresh
  // run starts at step 12, which has phase 11.
  program.steps.push_back(compute(10, 0x58000, {}));
  program.steps.push_back(exchange(11, true));
  program.steps.push_back(compute(12, 0x58000, {}));
  program.steps.push_back(exchange(13, true));
  program.steps.push_back(compute(14, 0x58000, {}));
  const auto runs = plan_exchange_compute_runs(program, plans(7), 0x53000, true);
  REQUIRE(runs.has_value());
  // Every exchange uses up a plan address, also outside runs, so the second run takes the sixth
  // and seventh: 0x520A0 and 0x520C0. Table entries are these addresses plus 1. Three words from
  // 0x53000 put the second table at 0x5300C, and its two words end at 0x53014.
  CHECK(runs->runs ==
        Runs{{0, 3, 0x53000, {0x52001, 0x52021, 0x52041}}, {12, 2, 0x5300C, {0x520A1, 0x520C1}}});
  CHECK(runs->cursor == 0x53014);
}

TEST_CASE("plan addresses of a run must be present and word aligned") {
  const auto program = pairs(2);
  CHECK(
      error_text(plan_exchange_compute_runs(program, Addresses{0x52000, 0x52002}, 0x53000, true)) ==
      "exchange plan address is not word aligned");
  CHECK(error_text(plan_exchange_compute_runs(program, Addresses{0x52000}, 0x53000, true)) ==
        "compact compute run exchange has no plan address");

  // Outside a run, neither matters.
  auto unrolled = pairs(1);
  unrolled.steps.push_back(exchange(2, true));
  unrolled.steps.push_back(compute(3, 0x54000, {64}));
  const auto runs =
      plan_exchange_compute_runs(unrolled, Addresses{0x52000, 0x52002}, 0x53000, true);
  REQUIRE(runs.has_value());
  CHECK(runs->runs.empty());
  CHECK(plan_exchange_compute_runs(unrolled, Addresses{}, 0x53000, true).has_value());
}

TEST_CASE("left-over plan addresses fail only when compaction is enabled") {
  const auto program = pairs(2);
  CHECK(error_text(plan_exchange_compute_runs(program, plans(3), 0x53000, true)) ==
        "unused exchange plan while finding compact compute runs");
  // With compaction off, the third address goes unnoticed and the unaligned cursor is returned as
  // given.
  const auto disabled = plan_exchange_compute_runs(program, plans(3), 0x53001, false);
  REQUIRE(disabled.has_value());
  CHECK(disabled->runs.empty());
  CHECK(disabled->cursor == 0x53001);
}

TEST_CASE("run tables never wrap past the end of the address space") {
  const auto program = pairs(2);
  // Rounding 0xFFFFFFFD up to a word boundary already gives 2^32.
  CHECK(error_text(plan_exchange_compute_runs(program, plans(2), 0xFFFFFFFD, true)) ==
        "compact exchange/compute run table address overflow");
  // The start rounds up to 0xFFFFFFFC, which is valid, but the table's 8 bytes then run past the
  // end.
  CHECK(error_text(plan_exchange_compute_runs(program, plans(2), 0xFFFFFFF9, true)) ==
        "compact exchange/compute run table address overflow");
  // A table may not end at 2^32 itself: the cursor after it must be an address.
  CHECK(error_text(plan_exchange_compute_runs(program, plans(2), 0xFFFFFFF8, true)) ==
        "compact exchange/compute run table address overflow");
  // The highest start that fits: 0xFFFFFFF1 rounds up to 0xFFFFFFF4, and 8 bytes later the cursor
  // is 0xFFFFFFFC.
  const auto last = plan_exchange_compute_runs(program, plans(2), 0xFFFFFFF1, true);
  REQUIRE(last.has_value());
  CHECK(last->runs == Runs{{0, 2, 0xFFFFFFF4, {0x52001, 0x52021}}});
  CHECK(last->cursor == 0xFFFFFFFC);
}
