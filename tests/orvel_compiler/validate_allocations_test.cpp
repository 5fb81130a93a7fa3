#include <expected>
#include <string>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "tests/orvel_compiler/allocation_fixture.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;
using orvel_test::home;
using orvel_test::home_alias;
using orvel_test::staging;

namespace {

KernelCommand call(std::string operation, std::string role, std::size_t output,
                   std::vector<std::size_t> inputs) {
  KernelCommand command;
  command.output = TensorId{output};
  for (const std::size_t input : inputs) {
    command.inputs.push_back(TensorId{input});
  }
  command.specialization.operation = std::move(operation);
  command.specialization.role = std::move(role);
  return command;
}

Phase exchange() { return Phase{Phase::Exchange{}}; }
Phase compute(std::vector<KernelCommand> commands) {
  return Phase{Phase::Compute{OpId{0}, std::move(commands)}};
}

// Two tiles; phase 1 computes tensors 2 and 3 from 1, phase 3 computes 4 from 3.
Schedule schedule_with(std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {exchange(),
                     compute({call("matmul", "qkv", 2, {1}), call("add_f16", "", 3, {2, 1})}),
                     exchange(), compute({call("gelu", "mlp", 4, {3})})};
  schedule.allocations = std::move(allocations);
  return schedule;
}

std::expected<void, CompileError> failure(std::string text) {
  return std::unexpected(memory_error(std::move(text)));
}

struct FailureCase {
  std::vector<Allocation> allocations;
  std::string message;
};

void check_failures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    CAPTURE(c.message);
    CHECK(schedule_with(c.allocations).validate_allocations() == failure(c.message));
  }
}

}  // namespace

TEST_CASE("validation accepts allocations that never meet") {
  const std::vector<std::vector<Allocation>> valid{
      // The end at phase 2 is processed before the start at phase 2.
      {home(1, 0, 0x60000, 0x100, 0, 2), home(2, 0, 0x60080, 0x100, 2, 6)},
      // Aliases occupy nothing of their own.
      {home(1, 0, 0x60000, 0x100, 0, 4), home_alias(5, 1, 0, 0x60040, 0x40, 1, 3)},
      // An alias backed only by another alias of its source (which backs itself).
      {home_alias(1, 1, 0, 0x60000, 0x100, 0, 9), home_alias(5, 1, 0, 0x60040, 0x40, 1, 3)},
      // An alias that is its own source backs itself.
      {home_alias(5, 5, 1, 0x60000, 0x40, 0, 3)},
      // Zero sizes and empty phase ranges occupy nothing, even unbacked aliases.
      {home(1, 0, 0x60000, 0x100, 0, 4), home(2, 0, 0x60000, 0, 0, 4),
       home(3, 0, 0x60000, 0x100, 3, 3), home(4, 0, 0x60000, 0x100, 4, 1),
       home_alias(6, 9, 0, 0x60000, 0x100, 2, 2)},
      // The same bytes on different tiles, and neighbours that only touch.
      {home(1, 0, 0x60000, 0x100, 0, 4), home(1, 1, 0x60000, 0x100, 0, 4),
       home(2, 0, 0x60100, 0x100, 0, 4), home(3, 0, 0x5FF00, 0x100, 0, LIVE_FOREVER)},
      // Staging buffers live in turn at the same address.
      {staging(7, 0, 0, 0x60000, 0x100, 0, 1), staging(8, 2, 0, 0x60000, 0x100, 1, 3)},
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    CAPTURE(i);
    CHECK(schedule_with(valid[i]).validate_allocations().has_value());
  }
}

TEST_CASE("validation names overlapping live allocations with their kinds and uses") {
  const std::vector<FailureCase> cases{
      {{home(1, 0, 0x60000, 0x100, 0, 4), home(2, 0, 0x60080, 0x100, 2, 6)},
       "live tensors 2 (Home; 1:matmul:qkv, 1:add_f16:) and 1 (Home; 1:matmul:qkv, 1:add_f16:) "
       "overlap on tile 0: 0x60080..0x60180 at phases 2..6 and 0x60000..0x60100 at phases 0..4"},
      // Never-ending ranges print the largest index; the later start is named first.
      {{home(1, 0, 0x60000, 0x100, 0, LIVE_FOREVER), staging(2, 4, 0, 0x600F0, 0x10, 5, 7)},
       "live tensors 2 (ExchangeStaging { phase: 4 }; 1:matmul:qkv, 1:add_f16:) and 1 (Home; "
       "1:matmul:qkv, 1:add_f16:) overlap on tile 0: 0x600f0..0x60100 at phases 5..7 and "
       "0x60000..0x60100 at phases 0..18446744073709551615"},
      // A conflict above the new allocation (next), on tile 1, with an unused tensor.
      {{home(9, 1, 0x60100, 0x100, 0, 5), home(3, 1, 0x60000, 0x101, 1, 2)},
       "live tensors 3 (Home; 1:add_f16:, 3:gelu:mlp) and 9 (Home; ) overlap on tile 1: "
       "0x60000..0x60101 at phases 1..2 and 0x60100..0x60200 at phases 0..5"},
      // The previous entry wins over the next one when both conflict.
      {{home(1, 0, 0x60000, 0x100, 0, 5), home(2, 0, 0x60200, 0x100, 0, 5),
        home(4, 0, 0x600F0, 0x200, 1, 2)},
       "live tensors 4 (Home; 3:gelu:mlp) and 1 (Home; 1:matmul:qkv, 1:add_f16:) overlap on "
       "tile 0: 0x600f0..0x602f0 at phases 1..2 and 0x60000..0x60100 at phases 0..5"},
  };
  check_failures(cases);
}

TEST_CASE("validation lists only the first three uses of a tensor") {
  Schedule schedule =
      schedule_with({home(1, 0, 0x60000, 0x100, 0, 4), home(2, 0, 0x60000, 0x100, 1, 4)});
  schedule.phases.push_back(compute({call("copy", "x", 1, {1}), call("copy", "y", 5, {1})}));
  CHECK(schedule.validate_allocations() ==
        failure("live tensors 2 (Home; 1:matmul:qkv, 1:add_f16:) and 1 (Home; 1:matmul:qkv, "
                "1:add_f16:, 4:copy:x) overlap on tile 0: 0x60000..0x60100 at phases 1..4 and "
                "0x60000..0x60100 at phases 0..4"));
}

TEST_CASE("validation reports an alias outside every home of its source") {
  const std::vector<FailureCase> cases{
      {{home(1, 0, 0x60000, 0x100, 1, 4), home(1, 1, 0x70000, 0x100, 0, 9),
        home_alias(5, 1, 0, 0x60040, 0x40, 0, 3)},
       "tensor 5 alias 0x60040..0x60080@0..3 on tile 0 is not backed by source tensor 1 "
       "(local: 0x60000..0x60100@1..4 Home; global: tile0:0x60000..0x60100@1..4 Home, "
       "tile1:0x70000..0x70100@0..9 Home)"},
      // Candidates include aliases and are listed whatever their size; staging is global only.
      {{staging(1, 2, 0, 0x60000, 0x200, 0, 9), home(1, 0, 0x60000, 0x80, 0, 9),
        home_alias(1, 1, 0, 0x60000, 0x40, 0, 9), home_alias(5, 1, 0, 0x60070, 0x20, 1, 2)},
       "tensor 5 alias 0x60070..0x60090@1..2 on tile 0 is not backed by source tensor 1 "
       "(local: 0x60000..0x60080@0..9 Home, 0x60000..0x60040@0..9 HomeAlias { source: "
       "TensorId(1) }; global: tile0:0x60000..0x60200@0..9 ExchangeStaging { phase: 2 }, "
       "tile0:0x60000..0x60080@0..9 Home, tile0:0x60000..0x60040@0..9 HomeAlias { "
       "source: TensorId(1) })"},
      {{home_alias(5, 3, 1, 0x60000, 0x40, 0, 3)},
       "tensor 5 alias 0x60000..0x60040@0..3 on tile 1 is not backed by source tensor 3 "
       "(local: ; global: )"},
  };
  check_failures(cases);
}

TEST_CASE("validation checks tile and address range first, in allocation order") {
  const std::vector<FailureCase> cases{
      {{home(1, 2, 0x60000, 0x100, 0, 4)},
       "tensor 1 is allocated on tile 2, outside the 2-tile schedule"},
      {{home(1, 0, 0xFFFFFF00, 0x100, 0, 4)}, "tensor 1 allocation address overflows on tile 0"},
      // An empty phase range does not spare the check; a zero size at the top fits.
      {{home(3, 0, 0xFFFFFFFF, 0, 0, 0), home(1, 0, 0xFFFFFFFF, 1, 5, 5)},
       "tensor 1 allocation address overflows on tile 0"},
      // An earlier alias failure comes before a later tile failure.
      {{home_alias(5, 3, 1, 0x60000, 0x40, 0, 3), home(1, 7, 0, 1, 0, 1)},
       "tensor 5 alias 0x60000..0x60040@0..3 on tile 1 is not backed by source tensor 3 "
       "(local: ; global: )"},
      // Bounds come before the overlap sweep, whatever the order of the allocations.
      {{home(1, 0, 0x60000, 0x100, 0, 4), home(2, 0, 0x60000, 0x100, 0, 4), home(3, 5, 0, 1, 0, 1)},
       "tensor 3 is allocated on tile 5, outside the 2-tile schedule"},
  };
  check_failures(cases);
}
