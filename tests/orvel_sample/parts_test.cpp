// The parts of the board generator: the lane allocator against a direct check of every pair of
// tenants, the phase plan, and the calls of the model with the board's columns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_sample/lane_allocator.hpp"
#include "orvel_sample/model.hpp"
#include "orvel_sample/phase_plan.hpp"
#include "orvel_sample/random.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_compiler::LIVE_FOREVER;
using orvel_sample::detail::LaneAllocator;
using Address = std::optional<std::uint32_t>;

struct Tenant {
  std::uint32_t address;
  std::uint32_t size;
  std::size_t from;
  std::size_t until;
};

}  // namespace

TEST_CASE("lanes are reused once their tenant dies, and cut while there is room") {
  LaneAllocator lanes(0x1000, 0x1000 + 0x200);
  CHECK(lanes.during(100, 0, 2) == Address{0x1000});
  // Same class, alive at the same time: a new 128-byte lane.
  CHECK(lanes.during(65, 1, 3) == Address{0x1080});
  // The first lane's tenant is gone from phase 2.
  CHECK(lanes.during(128, 2, 4) == Address{0x1000});
  // A 64-byte request takes a lane of its class or the next one up first.
  CHECK(lanes.during(64, 3, 5) == Address{0x1080});
  // 0x100 of room left: a 256-byte lane fits exactly, the next does not.
  CHECK(lanes.during(256, 0, 3) == Address{0x1100});
  CHECK(lanes.during(1, 0, 9) == std::nullopt);
  // With no room to cut, a free lane of a larger class serves.
  CHECK(lanes.during(1, 3, 10) == Address{0x1100});
}

TEST_CASE("space for the rest of the program is packed exactly, up to the last byte") {
  LaneAllocator lanes(0x100, 0x200);
  CHECK(lanes.forever(0x40) == Address{0x100});
  CHECK(lanes.during(0x30, 0, LIVE_FOREVER) == Address{0x140});
  CHECK(lanes.forever(0x91) == std::nullopt);
  CHECK(lanes.forever(0x90) == Address{0x170});
  CHECK(lanes.forever(0) == Address{0x200});
  CHECK(lanes.forever(1) == std::nullopt);
}

TEST_CASE("no two tenants of the lanes meet, at sizes where lanes of every class are cut") {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    CAPTURE(seed);
    orvel_sample::Random random(seed, 0, 0x1A4E);
    constexpr std::uint32_t START = 0x68000;
    constexpr std::uint32_t END = 0xD8000;
    LaneAllocator lanes(START, END);
    std::vector<Tenant> tenants;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
      const auto size = static_cast<std::uint32_t>(random.chance(1, 20) ? random.between(1, 0x8000)
                                                                        : random.between(1, 0x900));
      const std::size_t from = static_cast<std::size_t>(random.below(200));
      const std::size_t until = random.chance(1, 30)
                                    ? LIVE_FOREVER
                                    : from + static_cast<std::size_t>(random.between(1, 12));
      const auto address = lanes.during(size, from, until);
      if (!address) {
        ++refused;
        continue;
      }
      CHECK(*address >= START);
      CHECK(std::uint64_t{*address} + size <= END);
      tenants.push_back({*address, size, from, until});
    }
    CHECK(refused > 0);
    CHECK(tenants.size() > 500);
    for (std::size_t a = 0; a < tenants.size(); ++a) {
      for (std::size_t b = a + 1; b < tenants.size(); ++b) {
        const Tenant& x = tenants[a];
        const Tenant& y = tenants[b];
        const bool share_bytes = x.address < y.address + y.size && y.address < x.address + x.size;
        const bool share_phases = x.from < y.until && y.from < x.until;
        if (share_bytes && share_phases) {
          FAIL_CHECK("tenants " << a << " and " << b << " meet at " << x.address);
        }
      }
    }
  }
}

TEST_CASE("the phase plan puts each operation after the exchange that feeds it") {
  const auto plan = orvel_sample::detail::make_plan(19);
  // The embedding; then a layer: norm, qkv, scores and output each after an exchange, the
  // residual without one, and so on; the fifth exchange takes two epochs. The next layer's
  // first exchange ends the plan, and starts its region.
  CHECK(plan.epochs ==
        std::vector<std::size_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 2, 0, 1, 0, 0, 1, 0, 0, 1});
  CHECK(plan.op_phase == std::vector<std::size_t>{0, 2, 4, 6, 8, 9, 11, 13, 14, 16, 17});
  CHECK(plan.op_exchange[0] == orvel_sample::detail::NONE);
  CHECK(plan.op_exchange[1] == 1);
  CHECK(plan.op_exchange[5] == orvel_sample::detail::NONE);
  CHECK(plan.region_starts == std::vector<std::size_t>{0, 1, 18});
  CHECK(plan.ops == 11);
  CHECK(plan.layers == 1);
}

TEST_CASE("matrix products number their output blocks by the board's rows and columns") {
  using orvel_sample::detail::call_metadata;
  // Operation 2 is the first layer's qkv projection; tile 130 is in row 2, column 2.
  CHECK(call_metadata(2, 1, 130) == orvel_compiler::Metadata{{"label", "layer 0 qkv projection"},
                                                             {"layer", "0"},
                                                             {"output_block_column", "2"},
                                                             {"output_block_row", "7"}});
  CHECK(call_metadata(2, 0, 63) == orvel_compiler::Metadata{{"label", "layer 0 qkv projection"},
                                                            {"layer", "0"},
                                                            {"output_block_column", "63"},
                                                            {"output_block_row", "0"}});
  CHECK(call_metadata(0, 0, 64) ==
        orvel_compiler::Metadata{{"label", "embedding lookup"}, {"layer", "0"}});
  CHECK(call_metadata(11, 0, 1) ==
        orvel_compiler::Metadata{{"label", "layer 1 attention norm"}, {"layer", "1"}});
}
