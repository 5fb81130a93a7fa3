/*
 * Checks the mapping from logical to physical tiles and the small encodings beside it. The formula
 * is tested on chosen tiles, and the table that Topology::kx4() returns is then tested as a whole
 * for its size and for using each physical tile once. The last cases fix the idle word and the two
 * texts of each ExchangeError.
 */
#include "orvel_exchange/topology.hpp"

#include <vector>

#include "orvel_exchange/exchange_error.hpp"
#include "tests/support/printers.hpp"

using orvel_exchange::ExchangeError;
using orvel_exchange::Topology;

TEST_CASE("kx4 maps the documented logical tiles") {
  // Several rows sit where the pattern turns. Tiles 44 and 45 map to 1408 and 1410, 46 and 47 turn
  // round to 1409 and 1411, and 48 maps to 1345, which is 64 below 1409.
  const struct {
    std::uint16_t logical;
    std::uint16_t physical;
  } cases[] = {{0, 0},     {1, 2},     {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
               {47, 1411}, {48, 1345}, {91, 3}, {92, 4}, {93, 6},    {1471, 63}};
  for (const auto& c : cases) {
    CAPTURE(c.logical);
    CHECK(orvel_exchange::kx4_logical_to_physical(c.logical) == c.physical);
  }
  // Past the board the formula still yields a value.
  CHECK(orvel_exchange::kx4_logical_to_physical(65535) < 4260);
}

TEST_CASE("kx4 is a bijection onto the board's physical tiles") {
  const auto topology = Topology::kx4();
  REQUIRE(topology.tile_count() == 1472);
  std::vector<int> seen(1472, 0);
  for (const auto physical : topology.logical_to_physical) {
    // This must stop the test before the value is used as an index into seen.
    REQUIRE(physical < 1472);
    ++seen[physical];
  }
  for (const int count : seen) {
    CHECK(count == 1);
  }
  CHECK(topology.physical(0).value() == 0);
  CHECK(topology.physical(46).value() == 1409);
  CHECK(topology.physical(1471).value() == 63);
}

TEST_CASE("physical rejects tiles outside the topology") {
  const auto topology = Topology::kx4();
  const auto result = topology.physical(1472);
  REQUIRE_FALSE(result.has_value());
  CHECK(result.error() == ExchangeError{ExchangeError::Tile{1472}});
  CHECK(to_string(result.error()) == "logical tile 1472 is out of range");
  CHECK(debug_string(result.error()) == "Tile(1472)");
  CHECK_FALSE(Topology{}.physical(0).has_value());
}

TEST_CASE("sans builds the idle word with a selector") {
  CHECK(orvel_exchange::sans(0) == 0x40C00000U);
  CHECK(orvel_exchange::sans(255) == 0x40C000FFU);
}

TEST_CASE("exchange errors display and debug as defined") {
  using E = ExchangeError;
  // An address is displayed in hexadecimal but debugged in decimal: 0x4c000 is 311296.
  const struct {
    ExchangeError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {{E::Tile{5}}, "logical tile 5 is out of range", "Tile(5)"},
      {{E::DuplicateTile{}}, "exchange endpoints must be distinct", "DuplicateTile"},
      {{E::Count{0}}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {{E::Count{5000}}, "exchange count 5000 is outside 1..=4148", "Count(5000)"},
      {{E::ReceiverSet{}}, "invalid multicast receiver set", "ReceiverSet"},
      {{E::Schedule{"too many epochs"}},
       "exchange schedule is not encodable: too many epochs",
       "Schedule(\"too many epochs\")"},
      {{E::Address{0x4C000}}, "tile address 0x4c000 is not encodable", "Address(311296)"},
      {{E::Address{1234}}, "tile address 0x4d2 is not encodable", "Address(1234)"},
      {{E::HostPacket{}}, "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    CHECK(to_string(c.error) == c.display);
    CHECK(debug_string(c.error) == c.debug);
  }
  // Ties the constant to the upper bound in the Count message: 4148 words of 4 bytes are 16592
  // bytes.
  CHECK(orvel_exchange::MAX_TRANSFER_WORDS * 4 == 16592);
}
