/*
 * Pins the printed forms, small queries and copy behaviour of the compiler's record types. Each
 * case builds its values directly and needs no other set-up. The exact strings matter beyond these
 * cases: the debug form of an AllocationKind, for example, appears inside the overlap messages of
 * schedule validation.
 */
#include <memory>
#include <sstream>
#include <vector>

#include "orvel_compiler/compile_error.hpp"
#include "orvel_compiler/gemm.hpp"
#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/memory.hpp"
#include "orvel_compiler/schedule.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;

TEST_CASE("debug forms of identifiers and allocation kinds") {
  CHECK(debug_string(TensorId{3}) == "TensorId(3)");
  CHECK(debug_string(AllocationKind{AllocationKind::Home{}}) == "Home");
  CHECK(debug_string(AllocationKind{AllocationKind::HomeAlias{TensorId{2}}}) ==
        "HomeAlias { source: TensorId(2) }");
  CHECK(debug_string(AllocationKind{AllocationKind::ExchangeStaging{5}}) ==
        "ExchangeStaging { phase: 5 }");
  // Streaming must give the same text as debug_string.
  std::ostringstream out;
  out << TensorId{7};
  CHECK(out.str() == "TensorId(7)");
}

TEST_CASE("only staging buffers have no home address") {
  CHECK(AllocationKind{AllocationKind::Home{}}.has_home_address());
  CHECK(AllocationKind{AllocationKind::HomeAlias{TensorId{1}}}.has_home_address());
  CHECK_FALSE(AllocationKind{AllocationKind::ExchangeStaging{0}}.has_home_address());
}

TEST_CASE("weight element bytes follow the data type, whatever the scales") {
  CHECK(GemmDataType{GemmDataType::F16{}}.weight_element_bytes() == 2);
  CHECK(GemmDataType{GemmDataType::F16F8Weights{-4}}.weight_element_bytes() == 1);
  CHECK(GemmDataType{GemmDataType::F8F143{-3, 2}}.weight_element_bytes() == 1);
  CHECK(GemmDataType{GemmDataType::F32{}}.weight_element_bytes() == 4);
}

TEST_CASE("compile errors display, debug and expose their cause") {
  const auto memory = memory_error("no arena can hold a 64-byte SRAM allocation");
  CHECK(to_string(memory) == "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation");
  CHECK(debug_string(memory) == "Memory(\"no arena can hold a 64-byte SRAM allocation\")");
  CHECK_FALSE(memory.cause().has_value());

  const CompileError graph{CompileError::Graph{"cycle"}};
  CHECK(to_string(graph) == "invalid graph: cycle");
  CHECK(debug_string(graph) == "Graph(\"cycle\")");

  // The texts are built in layers: CompileError puts its own prefix before the text of the wrapped
  // ExchangeError, and cause() hands back the inner error. The memory error above wraps nothing,
  // so its cause is empty.
  const orvel_exchange::ExchangeError tile{orvel_exchange::ExchangeError::Tile{5}};
  const CompileError exchange{CompileError::Exchange{tile}};
  CHECK(to_string(exchange) == "exchange lowering failed: logical tile 5 is out of range");
  CHECK(debug_string(exchange) == "Exchange(Tile(5))");
  CHECK(exchange.cause() == tile);
}

TEST_CASE("a low arena fills from its base") {
  CHECK(MemoryArena::low(0x88000, 0xE8000) == MemoryArena{0x88000, 0xE8000, MemoryPlacement::Low});
}

TEST_CASE("copying an exchange step shares its row, copying a compute step copies its command") {
  const auto row =
      std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2});
  const LoweredTileStep exchange{LoweredTileStep::Exchange{4, 1, row}};
  const LoweredTileStep copy = exchange;
  // Comparing addresses shows that both steps hold the same array. The vector is const, so neither
  // step can change the words under the other.
  CHECK(std::get<LoweredTileStep::Exchange>(copy.value).row.get() == row.get());
  CHECK(copy == exchange);
  CHECK(copy.phase() == 4);

  LoweredComputeCommand command;
  command.phase = 7;
  command.specialization.operation = "add_f16";
  const LoweredTileStep compute{LoweredTileStep::Compute{command}};
  // The copy is edited and the original must keep add_f16: commands are held by value, so changing
  // one step cannot alter another.
  LoweredTileStep changed = compute;
  std::get<LoweredTileStep::Compute>(changed.value).command.specialization.operation = "gelu";
  CHECK(std::get<LoweredTileStep::Compute>(compute.value).command.specialization.operation ==
        "add_f16");
  CHECK(compute.phase() == 7);
  CHECK(LoweredTileStep{LoweredTileStep::IdleCompute{OpId{2}, 9}}.phase() == 9);
}

TEST_CASE("only a row starting with the idle word is inactive") {
  using Row = std::vector<std::uint32_t>;
  // An empty row and a null one have no first word to compare and are reported as active, so
  // active does not mean that there are words to read.
  CHECK_FALSE(exchange_row_active(std::make_shared<const Row>(Row{0x40C00000U, 5})));
  CHECK(exchange_row_active(std::make_shared<const Row>(Row{5, 0x40C00000U})));
  CHECK(exchange_row_active(std::make_shared<const Row>(Row{})));
  CHECK(exchange_row_active(nullptr));
}
