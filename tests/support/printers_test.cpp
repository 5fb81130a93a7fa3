/*
 * Passes pairs of values to comparison_text and compares the whole returned string, which puts "
 * == " between the printed left and right operands. The first test case prints structs with named
 * fields and their nested kinds, while the second prints standard containers and wrappers around
 * them. Each expected string is spelled out in full, so renaming a field or changing its order
 * breaks these checks.
 */
#include "tests/support/printers.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/static_codegen/exchange_compute_runs.hpp"

using orvel_compiler::Allocation;
using orvel_compiler::AllocationKind;
using orvel_compiler::TensorId;
using orvel_runtime::fail;
using orvel_runtime::RelocationRecord;
using orvel_runtime::Result;
using orvel_runtime::static_codegen::ExchangeComputeRun;
using orvel_runtime::static_codegen::ExchangeComputeRuns;
using orvel_runtime::static_codegen::TemplateValue;
using orvel_test::comparison_text;

// What the runner prints between "values: CHECK( " and " )" when the comparison fails.

TEST_CASE("a failed comparison of two records shows both debug forms") {
  // Addresses written here in hexadecimal print in decimal: 0x60000 becomes 393216 and 0x88000
  // becomes 557056.
  const RelocationRecord moved{TensorId{1}, 0, 0x60000, 0x60040, 0x88000};
  RelocationRecord elsewhere = moved;
  elsewhere.new_start = 0x88100;
  CHECK(comparison_text(moved, elsewhere) ==
        "RelocationRecord { tensor: TensorId(1), tile: 0, old_start: 393216, old_end: 393280, "
        "new_start: 557056 } == RelocationRecord { tensor: TensorId(1), tile: 0, old_start: "
        "393216, old_end: 393280, new_start: 557312 }");

  // The two allocations differ in kind alone, which shows that a kind with a field prints braces
  // and one without prints its bare name.
  const Allocation alias{TensorId{5}, 0, 0x60040, 0x40, 1, 3, {AllocationKind::HomeAlias{{1}}}};
  Allocation home = alias;
  home.kind = {AllocationKind::Home{}};
  CHECK(comparison_text(alias, home) ==
        "Allocation { tensor: TensorId(5), tile: 0, address: 393280, size: 64, live_from: 1, "
        "live_until: 3, kind: HomeAlias { source: TensorId(1) } } == Allocation { tensor: "
        "TensorId(5), tile: 0, address: 393280, size: 64, live_from: 1, live_until: 3, kind: Home "
        "}");

  const ExchangeComputeRuns runs{{ExchangeComputeRun{0, 2, 0x53000, {0x52001, 0x52021}}}, 0x53008};
  CHECK(comparison_text(runs, ExchangeComputeRuns{{}, 0x53000}) ==
        "ExchangeComputeRuns { runs: [ExchangeComputeRun { start_step: 0, iterations: 2, "
        "table_address: 339968, table_entries: [335873, 335905] }], cursor: 339976 } == "
        "ExchangeComputeRuns { runs: [], cursor: 339968 }");

  // The operands need not share a type: the Result prints inside Ok(...), while the plain
  // TemplateValue beside it gets no wrapper.
  const Result<TemplateValue> record = TemplateValue{TemplateValue::Record{37}};
  CHECK(comparison_text(record, TemplateValue{TemplateValue::RecordOffset{15, 1}}) ==
        "Ok(Record(37)) == RecordOffset { slot: 15, offset: 1 }");
  CHECK(comparison_text(record, fail("template t has no instances")) ==
        "Ok(Record(37)) == Err(Error(\"template t has no instances\"))");
}

TEST_CASE("lists, maps, optionals, pairs, arrays, variants and results print their elements") {
  using Entry = std::optional<std::pair<std::string, float>>;
  // The quote inside the string is escaped, and 0.1f prints in short form rather than as its
  // widened double. The `{}` element is an empty optional.
  CHECK(comparison_text(std::vector<Entry>{std::pair<std::string, float>{"a\"b", 0.1f}, {}},
                        std::vector<Entry>{}) == "[Some((\"a\\\"b\", 0.1)), None] == []");
  CHECK(comparison_text(std::map<std::uint16_t, std::uint32_t>{{1, 2}, {3, 4}},
                        std::map<std::uint16_t, std::uint32_t>{{1, 2}}) ==
        "{1: 2, 3: 4} == {1: 2}");
  // Bytes must print as numbers, not characters.
  CHECK(comparison_text(std::array<std::uint8_t, 2>{1, 255}, std::array<std::uint8_t, 2>{}) ==
        "[1, 255] == [0, 0]");
  using Choice = std::variant<std::size_t, std::string>;
  // A variant prints the value it holds, without an index or type name.
  CHECK(comparison_text(Choice{std::size_t{3}}, Choice{std::string("q")}) == "3 == \"q\"");
  CHECK(comparison_text(std::optional<TensorId>{TensorId{2}}, std::nullopt) ==
        "Some(TensorId(2)) == None");
  CHECK(comparison_text(Result<void>{}, fail("no")) == "Ok(()) == Err(Error(\"no\"))");

  // The row is held through a shared pointer, yet its elements are expected, not an address.
  const orvel_compiler::LoweredTileStep exchange{orvel_compiler::LoweredTileStep::Exchange{
      2, 0, std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2})}};
  const orvel_compiler::LoweredTileStep idle{
      orvel_compiler::LoweredTileStep::IdleCompute{orvel_compiler::OpId{4}, 2}};
  CHECK(comparison_text(exchange, idle) ==
        "Exchange { phase: 2, epoch: 0, row: [1, 2] } == IdleCompute { op: OpId(4), phase: 2 }");
}
