// The kinds and numbers that relocation failures carry beside their messages.

#include <sstream>
#include <vector>

#include "orvel_runtime/relocation.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime;
using orvel_compiler::LIVE_FOREVER;
using orvel_support::AddressRange;
using orvel_test::home;

namespace {

constexpr ExecutableReservation ELEMENT_AT_0x60000{AddressRange{0x60000, 0x64000}, {}};

// Three logical tiles on physical tiles 0, 2 and 64; tiles 0 and 1 reserve [0x60000, 0x64000).
struct Fixture {
  orvel_exchange::Topology topology{{0, 2, 64}};
  // One entry per logical tile, found by index. The third is empty, so tile 2 reserves nothing.
  std::vector<ExecutableReservation> reservations{ELEMENT_AT_0x60000, ELEMENT_AT_0x60000, {}};
  ExecutableGraph graph;

  // The schedule counts the same three tiles as the topology and the reservations, so that each
  // case below can upset one thing by itself.
  Fixture() { graph.schedule.tile_count = 3; }

  // Runs the relocation and hands back its error. The REQUIRE_FALSE stops the test if the
  // relocation succeeds, before an error that does not exist is read. Since the call works on the
  // fixture's own graph, each case starts from a new Fixture.
  Error failure() {
    const auto moved =
        relocate_transient_allocations_for_executables(graph, topology, reservations);
    REQUIRE_FALSE(moved.has_value());
    return moved.error();
  }
};

}  // namespace

TEST_CASE("relocation failures say which of its ways failed, and on what") {
  {
    Fixture f;
    f.graph.schedule.allocations = {home(6, 2, 0x60000, 0x40, 0, 2)};
    // Drops the entry for tile 2, where the allocation lives. The error must give the logical
    // number 2, not the physical tile 64 behind it.
    f.reservations.resize(2);
    const Error error = f.failure();
    CHECK(error.kind() == ErrorKind::MissingReservation);
    CHECK(error.detail().tile == std::optional<std::uint16_t>{2});
    CHECK(error.message() == "measured executable reservations have no entry for tile 2");
  }
  {
    Fixture f;
    // Tensors 1 and 7 both lie in the reserved range of tile 1. Tensor 9 fills [0x88000, 0xE8000)
    // during phase 5, when tensor 7 is live, but not during the phases of tensor 1. So the failure
    // must name tensor 7, whose 0x40 bytes are the 64 in the message.
    f.graph.schedule.allocations = {home(1, 1, 0x60000, 0x100, 0, 2),
                                    home(7, 1, 0x60200, 0x40, 5, 6),
                                    home(9, 1, 0x88000, 0x60000, 5, 6)};
    const Error error = f.failure();
    CHECK(error.kind() == ErrorKind::NoRoom);
    CHECK(error.detail().tensor == std::optional<std::size_t>{7});
    CHECK(error.detail().tile == std::optional<std::uint16_t>{1});
    REQUIRE(error.detail().compile_error.has_value());
    CHECK(error.detail().compile_error->message() ==
          "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation");
    // The outer message is the relocation's own sentence followed by the full text of the inner
    // compile error.
    CHECK(error.message() ==
          "cannot relocate transient tensor 7 on tile 1 for measured executable placement: "
          "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation");
  }
  {
    Fixture f;
    f.reservations[1] = {AddressRange{0xFFFFC000, 0xFFFFFFFF}, {}};
    // The end, 0xFFFFFFF0 + 0x20, is 0x100000010 and does not fit in 32 bits; wrapped, it would be
    // 0x10, below the start.
    f.graph.schedule.allocations = {home(4, 1, 0xFFFFFFF0, 0x20, 0, 2)};
    const Error error = f.failure();
    CHECK(error.kind() == ErrorKind::RangeOverflow);
    CHECK(error.detail().tensor == std::optional<std::size_t>{4});
    CHECK(error.detail().tile == std::optional<std::uint16_t>{1});
    CHECK(error.message() == "allocation relocation range overflow");
  }
  {
    Fixture f;
    // Physical tile 65 is not among 0, 2 and 64. It therefore has no logical number, and the
    // detail carries the physical one alone.
    f.graph.host_inputs = {orvel_package::Binding{"x", "u32", {1}, {{65, 0x60000, 0, 4}}}};
    const Error error = f.failure();
    CHECK(error.kind() == ErrorKind::UnknownPhysicalTile);
    CHECK(error.detail().physical_tile == std::optional<std::uint32_t>{65});
    CHECK_FALSE(error.detail().tile.has_value());
    CHECK(error.message() == "host binding references a physical tile outside the topology");
  }
  {
    Fixture f;
    // The ranges share [0x70080, 0x70100) while both tensors are live, so the schedule is already
    // invalid before anything moves.
    f.graph.schedule.allocations = {home(1, 2, 0x70000, 0x100, 0, LIVE_FOREVER),
                                    home(2, 2, 0x70080, 0x100, 1, 3)};
    const Error error = f.failure();
    CHECK(error.kind() == ErrorKind::InvalidSchedule);
    REQUIRE(error.detail().compile_error.has_value());
    const auto overlap = error.detail().compile_error->memory_failure();
    REQUIRE(overlap.has_value());
    CHECK(overlap->kind == orvel_compiler::MemoryFailureKind::Overlap);
    // These numbers are positions in the allocation list, not tensor numbers, which are 2 and 1
    // here.
    CHECK(overlap->allocation == 1);
    CHECK(overlap->other_allocation == 0);
    CHECK(overlap->tile == 2);
    CHECK(error.message() == error.detail().compile_error->message());
  }
  {
    Fixture f;
    // The indices up to 65535 still fit in 16 bits, but the count of 65536 does not.
    f.topology.logical_to_physical.assign(65536, 0);
    const Error error = f.failure();
    CHECK(error.kind() == ErrorKind::IntegerConversion);
    CHECK(error.message() == "out of range integral type conversion attempted");
  }
}

// Equality looks at the text alone, so comparing whole errors would not notice a wrong kind; that
// is why the cases above check kind() separately.
TEST_CASE("an error prints its message; the runner shows its kind") {
  const Error plain("template t has no instances");
  const Error kinded("allocation relocation range overflow", {.kind = ErrorKind::RangeOverflow});
  std::ostringstream out;
  out << plain << '|' << kinded;
  CHECK(out.str() == "template t has no instances|allocation relocation range overflow");
  // An error built without a kind shows just its text in the debug form.
  CHECK(orvel_test::debug_form(plain) == "Error(\"template t has no instances\")");
  CHECK(orvel_test::debug_form(kinded) ==
        "Error(RangeOverflow, \"allocation relocation range overflow\")");
  CHECK(to_string(kinded) == kinded.message());
  // Equal texts are equal errors, whatever the kind.
  CHECK(kinded == Error("allocation relocation range overflow"));
  CHECK_FALSE(plain == kinded);
}
