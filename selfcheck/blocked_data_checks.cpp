// Registered checks of the F143 block format.
#include <array>
#include <cmath>
#include <cstdint>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::blocked_data;

// Checks the one-byte encoding of floats under a power-of-two block scale in both directions:
// chosen floats against known codes, then codes decoded and encoded again at each scale from -32
// to 31. The last check derives a scale from a block and tests that its largest value fills the
// range up to 240.
TEST_CASE("blocked_data::tests::f143_encoding_matches_documented_rounding_examples") {
  CHECK(f143_from_f32(7.0f, 0) == 0x56);
  // Codes just below 8 are 0.5 apart, so 7.25 lies halfway between 0x56 (7.0) and 0x57 (7.5); the
  // tie goes to the even code.
  CHECK(f143_from_f32(7.25f, 0) == 0x56);
  CHECK(f143_from_f32(7.5f, 0) == 0x57);
  CHECK(f143_from_f32(7.75f, 0) == 0x58);
  CHECK(f143_from_f32(8.0f, 0) == 0x58);
  CHECK(f143_from_f32(8.5f, 0) == 0x58);
  CHECK(f143_from_f32(9.0f, 0) == 0x59);
  CHECK(f143_from_f32(9.5f, 0) == 0x5A);
}

TEST_CASE("blocked_data::tests::finite_f143_values_round_trip_for_every_scale") {
  for (int scale = -32; scale <= 31; ++scale) {
    for (int code = 0; code <= 0xFF; ++code) {
      if (code == 0x80) {
        continue;
      }
      CAPTURE(scale);
      CAPTURE(code);
      const auto bits = static_cast<std::uint8_t>(code);
      const auto block_scale = static_cast<std::int8_t>(scale);
      REQUIRE(f143_from_f32(f143_to_f32(bits, block_scale), block_scale) == bits);
    }
  }
}

TEST_CASE("blocked_data::tests::negative_underflow_encodes_zero_instead_of_nanoo") {
  CHECK(f143_from_f32(-0.0001f, 0) == 0x00);
}

TEST_CASE("blocked_data::tests::selected_scale_uses_the_available_normal_range") {
  const struct {
    float value;
    std::int8_t scale;
  } cases[] = {{0.001f, -17}, {0.1f, -11}, {1.0f, -7}, {100.0f, -1}, {10000.0f, 6}};
  for (const auto& c : cases) {
    CAPTURE(c.value);
    const std::array<float, 2> block{c.value, -c.value};
    const std::int8_t scale = f143_scale(block);
    const float scaled = c.value * std::ldexp(1.0f, -scale);
    CHECK(scaled <= 240.0f);
    // The scale must be the smallest that fits: 0.1 gives 204.8 at -11 but 409.6 at -12. At the
    // floor of -32 a smaller result is accepted.
    CHECK((scale == -32 || scaled > 120.0f));
    CHECK(scale == c.scale);
  }
}
