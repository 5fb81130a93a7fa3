/*
 * Pins the F143 float-to-byte conversion by exact codes and bit patterns. Scalar encoding and
 * decoding are checked first against hand-worked tables, and the block functions are then held to
 * the scalar ones at every 8-bit scale. A scale s stands for a factor 2^s: encoding divides by it
 * and decoding multiplies by it. The last cases cover how a block's scale is chosen from its
 * values and how quantizing combines that choice with encoding. The edge values are shared, so a
 * value added there is tried at all 256 scales.
 */
#include "orvel_runtime/blocked_data/f143.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::blocked_data;

namespace {

// Builds floats no literal can spell, such as a NaN with a given sign and payload.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
// Comparing bits instead of floats lets a NaN equal itself and tells -0 from +0, which == would
// not do.
std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr float INF = std::numeric_limits<float>::infinity();

/// Values at the format's edges: signs of zero and NaN, saturation, ties, the subnormal range and
/// its boundaries, and float subnormals.
const std::vector<float>& edge_values() {
  // Built on the first call and then shared by reference, so callers must not expect a copy of
  // their own.
  static const std::vector<float> values = {0.0f,
                                            -0.0f,
                                            INF,
                                            -INF,
                                            from_bits(0x7FC00000),
                                            from_bits(0xFFC00000),
                                            from_bits(0x7F800001),
                                            from_bits(0xFFFFFFFF),
                                            1e9f,
                                            -1e9f,
                                            240.0f,
                                            -240.0f,
                                            from_bits(0x436FFFFF),
                                            232.0f,
                                            1.0f,
                                            0x1p-11f,
                                            3 * 0x1p-11f,
                                            -3 * 0x1p-11f,
                                            0x1p-10f,
                                            0x1p-7f,
                                            from_bits(0x3BFFFFFF),
                                            15 * 0x1p-11f,
                                            -0.0001f,
                                            from_bits(0x00000001),
                                            from_bits(0x80000001),
                                            from_bits(0x007FFFFF),
                                            std::numeric_limits<float>::max(),
                                            -std::numeric_limits<float>::max(),
                                            7.25f,
                                            -9.5f};
  return values;
}

}  // namespace

TEST_CASE("encoding at scale 0: signs, NaNs, saturation, ties and underflow") {
  const struct {
    float value;
    std::uint8_t code;
  } cases[] = {
      {INF, 0x7F},
      {-INF, 0xFF},
      {1e9f, 0x7F},
      {-1e9f, 0xFF},
      {240.0f, 0x7F},
      {from_bits(0x436FFFFF), 0x7F},  // just below 240 rounds up to it
      {232.0f, 0x7E},                 // tie between 224 and 240, to even mantissa 6
      {1.0f, 0x40},
      {0.0f, 0x00},
      {-0.0f, 0x00},
      {from_bits(0x7FC00000), 0x80},
      {from_bits(0xFFC00000), 0x80},
      {from_bits(0x7F800001), 0x80},  // signalling NaN
      {0x1p-11f, 0x00},               // half the smallest subnormal: tie, to even 0
      {3 * 0x1p-11f, 0x02},           // tie between 1 and 2, to even 2
      {-3 * 0x1p-11f, 0x82},
      {0x1p-10f, 0x01},
      {15 * 0x1p-11f, 0x08},          // 7.5 steps: tie, to even 8, the smallest normal code
      {from_bits(0x3BFFFFFF), 0x08},  // just below 2^-7 rounds up out of the subnormal range
      {0x1p-7f, 0x08},
      {-0.0001f, 0x00},  // negative underflow is zero, not the NaN code
      {from_bits(0x80000001), 0x00},
  };
  std::vector<float> values;
  std::vector<std::uint8_t> expected;
  for (const auto& c : cases) {
    // The bits are captured because a printed NaN would not reveal which of the NaN inputs failed.
    CAPTURE(bits_of(c.value));
    CHECK(static_cast<int>(f143_from_scaled_f32(c.value)) == c.code);
    // Scale 0 divides by 2^0 = 1, so the scaling entry point must give the same code as the one
    // taking an already scaled value.
    CHECK(static_cast<int>(f143_from_f32(c.value, 0)) == c.code);
    values.push_back(c.value);
    expected.push_back(c.code);
  }
  // 0xAA is not among the expected codes, so an element the block encoder left unwritten would
  // show up in the comparison.
  std::vector<std::uint8_t> codes(values.size(), 0xAA);
  REQUIRE(f143_encode_block(values, 0, codes));
  CHECK(codes == expected);
}

TEST_CASE("the scale divides before encoding") {
  // 480 / 2 is exactly the largest value, 240, while 481 / 2 = 240.5 lies above it and saturates
  // to the same code.
  CHECK(f143_from_f32(480.0f, 1) == 0x7F);
  CHECK(f143_from_f32(481.0f, 1) == 0x7F);
  CHECK(f143_from_f32(1.0f, -7) == 0x78);           // 128
  // Dividing by 2^-32 turns -2^-42 into -2^-10, one subnormal step. The next line gives 3 x 2^-11,
  // or 1.5 steps, which ties to the even code 2.
  CHECK(f143_from_f32(-0x1p-42f, -32) == 0x81);     // smallest subnormal at scale -32
  CHECK(f143_from_f32(3 * 0x1p-43f, -32) == 0x02);  // its tie at scale -32
  CHECK(f143_encode_multiplier(0) == 1.0f);
  CHECK(f143_encode_multiplier(-32) == 0x1p32f);
  // The multiplier is 2^-scale, and 2^-126 is the smallest normal float. One scale further it is
  // zero, not the subnormal 2^-127, and at -128 the value 2^128 exceeds the float range and
  // becomes infinity.
  CHECK(f143_encode_multiplier(126) == 0x1p-126f);
  CHECK(f143_encode_multiplier(127) == 0.0f);
  CHECK(f143_encode_multiplier(-128) == INF);
}

TEST_CASE("decoding landmarks, the NaN pattern and scaling") {
  const struct {
    std::uint8_t code;
    std::int8_t scale;
    std::uint32_t bits;
  } cases[] = {
      {0x00, 0, bits_of(0.0f)},
      {0x01, 0, bits_of(0.0009765625f)},
      {0x07, 0, bits_of(7 * 0x1p-10f)},
      {0x08, 0, bits_of(0.0078125f)},
      {0x56, 0, bits_of(7.0f)},
      {0x7F, 0, bits_of(240.0f)},
      {0xFF, 0, bits_of(-240.0f)},
      {0x81, 0, bits_of(-0x1p-10f)},
      {0x80, 0, 0x7FC00000},
      {0x80, -32, 0x7FC00000},
      {0x7F, 3, bits_of(1920.0f)},
      {0xFF, 31, bits_of(-240.0f * 0x1p31f)},
      {0x01, -32, bits_of(0x1p-42f)},
      {0x00, 31, bits_of(0.0f)},
      // Outside the automatic scales the product rounds like any float product.
      {0x7F, 127, bits_of(INF)},
      {0xFF, 127, bits_of(-INF)},
      {0x01, -128, bits_of(0x1p-138f)},
      {0x81, -128, bits_of(-0x1p-138f)},
      {0x7F, -128, bits_of(240.0f * 0x1p-128f)},
  };
  // Each code is one sign bit, four exponent bits with bias 8 and three mantissa bits. For 0x56
  // the exponent field is 10 and the mantissa 6, giving (1 + 6/8) x 2^2 = 7. Code 0x80, which
  // would be negative zero, is the NaN, and its bits stay the same whatever the scale.
  for (const auto& c : cases) {
    CAPTURE(static_cast<int>(c.code));
    CAPTURE(static_cast<int>(c.scale));
    CHECK(bits_of(f143_to_f32(c.code, c.scale)) == c.bits);
    // No row expects 1.0, so a decoder that reports success without writing is caught.
    float block_value = 1.0f;
    // A block of one element runs the same table through the block decoder, with spans laid over
    // single variables.
    REQUIRE(f143_decode_block(std::span(&c.code, 1), c.scale, std::span(&block_value, 1)));
    CHECK(bits_of(block_value) == c.bits);
  }
  // Unlike the encode multiplier, this power keeps its subnormal results, so decoding at -127 and
  // -128 does not collapse to zero.
  CHECK(f143_pow2(-128) == 0x1p-128f);
  CHECK(f143_pow2(-127) == 0x1p-127f);
  CHECK(f143_pow2(127) == 0x1p127f);
}

TEST_CASE("block conversion equals the scalar functions at every 8-bit scale") {
  const std::vector<float>& values = edge_values();
  std::vector<std::uint8_t> codes(values.size());
  std::vector<std::uint8_t> all_codes(256);
  for (std::size_t code = 0; code < all_codes.size(); ++code) {
    all_codes[code] = static_cast<std::uint8_t>(code);
  }
  std::vector<float> decoded(all_codes.size());
  // The counter is an int because an int8_t could never exceed 127 and the loop would not end.
  for (int s = -128; s <= 127; ++s) {
    const auto scale = static_cast<std::int8_t>(s);
    CAPTURE(s);
    // The output buffers are reused between scales, so a failed call must stop the test; otherwise
    // codes left from the previous scale would be compared.
    REQUIRE(f143_encode_block(values, scale, codes));
    for (std::size_t i = 0; i < values.size(); ++i) {
      CAPTURE(bits_of(values[i]));
      CHECK(codes[i] == f143_from_f32(values[i], scale));
    }
    REQUIRE(f143_decode_block(all_codes, scale, decoded));
    for (std::size_t code = 0; code < all_codes.size(); ++code) {
      CAPTURE(code);
      // Compared as bits because code 0x80 decodes to a NaN, which is unequal to itself.
      CHECK(bits_of(decoded[code]) == bits_of(f143_to_f32(all_codes[code], scale)));
    }
  }
}

TEST_CASE("block conversion rejects spans of different lengths without writing") {
  const std::array<float, 3> values{1.0f, 2.0f, 3.0f};
  // Distinct fill bytes make even a partial write visible: two of the three values would have
  // fitted, yet neither code may change.
  std::array<std::uint8_t, 2> codes{0xAA, 0xBB};
  const auto encoded = f143_encode_block(values, 0, codes);
  REQUIRE_FALSE(encoded);
  CHECK(encoded.error().message() ==
        "F143 block encoding needs one code per value: 3 values, 2 codes");
  CHECK(codes == std::array<std::uint8_t, 2>{0xAA, 0xBB});

  const std::array<std::uint8_t, 1> few_codes{0x40};
  std::array<float, 2> outputs{5.0f, 6.0f};
  const auto decoded = f143_decode_block(few_codes, 0, outputs);
  REQUIRE_FALSE(decoded);
  CHECK(decoded.error().message() ==
        "F143 block decoding needs one value per code: 1 codes, 2 values");
  CHECK(outputs == std::array<float, 2>{5.0f, 6.0f});

  // Two empty spans have equal lengths, so an empty block is a success and not a length error.
  CHECK(f143_encode_block({}, 0, {}));
  CHECK(f143_decode_block({}, 0, {}));
}

TEST_CASE("scale choice ignores non-finite values and clamps") {
  const float nan = from_bits(0x7FC00000);
  const struct {
    std::vector<float> values;
    std::int8_t scale;
  } cases[] = {
      {{}, 0},
      {{0.0f, -0.0f}, 0},
      {{nan, -nan}, 0},
      {{INF, -INF}, 0},
      {{0.0f, nan, INF}, 0},
      {{nan, 1.0f, -INF}, -7},
      {{240.0f}, 0},                 // exactly 240: log2(1) = 0
      {{from_bits(0x43700001)}, 1},  // just above 240 needs the next scale
      {{-120.0f}, -1},
      {{3e38f}, 31},
      {{1e-30f}, -32},
      {{from_bits(0x00000001)}, -32},  // the quotient underflows to zero
  };
  // The expected scale is log2(m / 240) rounded up and clamped to -32..31, where m is the largest
  // finite magnitude. For m = 1 the logarithm is about -7.9, giving -7; 3e38 would need about 120
  // and stops at 31. Blocks that are empty or hold no finite nonzero value get 0.
  for (const auto& c : cases) {
    CAPTURE(c.values.size());
    CHECK(static_cast<int>(f143_scale(c.values)) == c.scale);
  }
}

TEST_CASE("quantizing a block picks its scale and encodes at it") {
  // The largest finite magnitude is 1.0, so the scale is -7 and each value is multiplied by 128.
  // The NaN and the infinity have no say in the scale but still take up a code each, keeping codes
  // and values aligned by index.
  const std::array<float, 5> values{1.0f, -0.5f, from_bits(0x7FC00000), -INF, 0.0009f};
  const F143Block block = f143_quantize_block(values);
  CHECK(block.scale == -7);
  // 128, -64, NaN, -240 (saturated), and 0.0009 x 2^7 = 0.1152 rounded to (1 + 7/8) x 2^-4.
  CHECK(block.codes == std::vector<std::uint8_t>{0x78, 0xF0, 0x80, 0xFF, 0x27});
  CHECK(f143_quantize_block({}) == F143Block{.scale = 0, .codes = {}});
}
