// Registered checks of the SigLIP schedule rewrites.
#include <cstdint>
#include <variant>
#include <vector>

#include "orvel_compiler/gemm.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_exchange/exchange_error.hpp"
#include "orvel_runtime/siglip/gemm_blocks.hpp"
#include "orvel_runtime/siglip/residual_fusion.hpp"
#include "tests/orvel_runtime/siglip/fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;
using namespace orvel_runtime::siglip;
using orvel_runtime::siglip::testing::command;

// Checks two schedule decisions: how wide a GEMM output block may be, and how a residual add at
// the end of a schedule is merged into the layer norm that follows it. The merge takes two calls
// in a fixed order. The first removes the add from the schedule and hands it back; once the norm
// has been appended, the second puts the add into it.
TEST_CASE("siglip::tests::automatic_output_blocks_respect_weight_transfer_capacity") {
  const GemmDataType f16{GemmDataType::F16{}};
  const auto width = choose_gemm_output_block_columns(4096, 18, 128, 1152, 1472, f16, 0);
  REQUIRE(width.has_value());
  CHECK(*width == 64);
  const std::uint32_t bytes = std::uint32_t{*width} * 128 * f16.weight_element_bytes();
  CHECK(bytes == 16384);
  CHECK(bytes <= orvel_exchange::MAX_TRANSFER_WORDS * 4);
  // 128 divides 1152 exactly, nine times, but doubles the weights to 32768 bytes. A requested
  // width that does not qualify is an error and is not replaced by a smaller one.
  const auto requested = choose_gemm_output_block_columns(4096, 18, 128, 1152, 1472, f16, 128);
  REQUIRE_FALSE(requested.has_value());
  CHECK(requested.error().message() ==
        "GEMM output block width 128 must be supported, divide 1152, and fit one weight transfer");
}

TEST_CASE("siglip::tests::terminal_residual_add_fuses_into_following_layer_norm") {
  Schedule schedule;
  schedule.tile_count = 1;
  for (std::size_t tensor = 1; tensor <= 4; ++tensor) {
    schedule.allocations.push_back({.tensor = TensorId{tensor},
                                    .tile = 0,
                                    .address = static_cast<std::uint32_t>(0x60000 + 256 * tensor),
                                    .size = 32,
                                    .live_from = 0,
                                    .live_until = LIVE_FOREVER,
                                    .kind = {AllocationKind::Home{}}});
  }
  schedule.phases.push_back({Phase::Exchange{}});
  schedule.phases.push_back({Phase::Compute{OpId{1}, {command("add_f16", 1, {1, 2})}}});

  auto deferred = defer_terminal_residual_add(schedule);
  // The result has two layers: the outer one reports an error, the inner one whether there was an
  // add to defer. Both must hold a value before the double dereference below.
  REQUIRE(deferred.has_value());
  REQUIRE(deferred->has_value());
  // The exchange in front of the add is removed along with it, which leaves the schedule empty.
  CHECK(schedule.phases.empty());

  schedule.phases.push_back({Phase::Exchange{}});
  schedule.phases.push_back(
      {Phase::Compute{OpId{1}, {command("layer_norm_affine_f16", 4, {1, 3})}}});
  const auto fused = fuse_deferred_residual_into_layer_norm(schedule, 0, std::move(**deferred));
  REQUIRE(fused.has_value());

  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[1].value);
  REQUIRE_MESSAGE(compute != nullptr, "expected fused compute phase");
  REQUIRE_FALSE(compute->commands.empty());
  CHECK(compute->commands[0].specialization.operation == "add_layer_norm_affine_f16");
  // The norm read tensors 1 and 3. Tensor 1, the sum, is replaced by the two operands of the add,
  // 1 and 2, and tensor 3 follows.
  CHECK(compute->commands[0].inputs ==
        std::vector<TensorId>{TensorId{1}, TensorId{2}, TensorId{3}});
}
