// The F143 form of whole arrays: scale byte then codes, per block.

#include "orvel_runtime/blocked_data/f143_array.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::blocked_data;

TEST_CASE("the documented example array, both ways") {
  // Two blocks of 4 and 1 values; 100 is stored as 200 x 2^-1, a tie rounded to 192.
  const auto bytes = f143_encode_array({1.0f, 2.0f, -3.0f, 100.0f, 0.5f}, 4);
  // Seven bytes: a scale and four codes for the full block, then a scale and one code for the
  // last, which is not padded.
  CHECK(bytes == std::vector<std::uint8_t>{0xFF, 0x48, 0x50, 0xD4, 0x7C, 0xF8, 0x78});
  const auto values = f143_decode_array(*bytes, 4);
  // The form loses precision: 200 lies halfway between the neighbouring values 192 and 208, so 100
  // comes back as 192 / 2 = 96. The other values return exactly.
  CHECK(values == std::vector<float>{1.0f, 2.0f, -3.0f, 96.0f, 0.5f});
  CHECK(f143_encode_array({}, 4) == std::vector<std::uint8_t>{});
  CHECK(f143_decode_array({}, 4) == std::vector<float>{});
}

TEST_CASE("sizes of the F143 form: one scale byte per started block") {
  struct Case {
    std::size_t values;
    std::size_t block;
    std::size_t bytes;
  };
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 2}, Case{4, 4, 5}, Case{5, 4, 7}, Case{8, 4, 10},
                       Case{9, 4, 12}, Case{3, 100, 4}}) {
    CAPTURE(c.values);
    CAPTURE(c.block);
    // The size is the values plus one byte per started block: 9 values in blocks of 4 start 3
    // blocks, so 12 bytes.
    CHECK(f143_array_size(c.values, c.block) == c.bytes);
    // The inverse: 12 bytes in groups of 4 + 1 start 3 groups, and 12 - 3 gives back 9 values.
    CHECK(f143_array_value_count(c.bytes, c.block) == c.values);
  }
  const auto huge = std::numeric_limits<std::size_t>::max();
  // Adding the scale byte to this block length would wrap to zero, yet the answer must be one
  // block of 9 values.
  CHECK(f143_array_value_count(10, huge) == 9U);
  // With blocks of 1 each value takes two bytes, which is more than the size type can count.
  CHECK(f143_array_size(huge, 1).error().message() ==
        "the F143 form of 18446744073709551615 values does not fit in memory");
  // A block length of zero is reported as an error in both directions, as there is nothing to
  // divide by.
  CHECK(f143_array_size(3, 0).error().message() == "the F143 block length must be at least 1");
  CHECK(f143_array_value_count(3, 0).error().message() ==
        "the F143 block length must be at least 1");
  // A last block of its scale alone: 5 + 1 bytes in blocks of 4.
  CHECK(f143_array_value_count(6, 4).error().message() ==
        "the last block, at byte 5, has its scale byte but no codes");
}

TEST_CASE("decoding refuses scales outside -32..31 with the offset of the block") {
  struct Case {
    std::int8_t scale;
    bool valid;
  };
  for (const Case c : {Case{-32, true}, Case{31, true}, Case{-33, false}, Case{32, false},
                       Case{-128, false}, Case{127, false}}) {
    // Converted to int because an 8-bit integer may print as a character.
    CAPTURE(int{c.scale});
    // The bad scale sits in the second block, at byte 3.
    const std::vector<std::uint8_t> bytes{0x00, 0x38, 0x40, std::bit_cast<std::uint8_t>(c.scale),
                                          0x38};
    // No decoded value here is -1, so an element that was not written can be recognized.
    std::vector<float> values(3, -1.0f);
    // The 1000 is where these bytes start in a larger array. It only shifts offsets in messages:
    // byte 3 here is reported as 1003.
    const auto decoded = f143_decode_array_into(bytes, 2, values, 1000);
    if (c.valid) {
      REQUIRE(decoded.has_value());
      CHECK(values == std::vector<float>{0.5f, 1.0f, std::ldexp(0.5f, c.scale)});
    } else {
      CHECK(decoded.error().message() == orvel_support::str_cat("the block at byte 1003 has scale ",
                                                                int{c.scale}, ", outside -32..31"));
      // The first block is valid, yet its two values are not written either: the scales are
      // checked before any output.
      CHECK(values == std::vector<float>(3, -1.0f));  // nothing written
    }
  }
  CHECK(f143_decode_array({0x20, 0x38}, 2).error().message() ==
        "the block at byte 0 has scale 32, outside -32..31");
  CHECK(f143_decode_array({0x00, 0x38, 0x40, 0x00}, 2).error().message() ==
        "the last block, at byte 3, has its scale byte but no codes");
}

TEST_CASE("pieces of whole blocks convert as the whole array does") {
  std::vector<float> values;
  for (int i = 0; i < 23; ++i) {
    // Gives values from -2.5 to 3.5 times powers of two from 2^-5 to 2^5, so the blocks hold quite
    // different magnitudes.
    values.push_back(std::ldexp(static_cast<float>(i % 7) - 2.5f, i % 11 - 5));
  }
  // The last value of the second block, so one block has to encode a NaN beside ordinary numbers.
  values[9] = std::numeric_limits<float>::quiet_NaN();
  const auto whole = f143_encode_array(values, 5);
  REQUIRE(whole.has_value());
  // Independently: each block is its scale, then f143_from_f32 of each value at it.
  std::vector<std::uint8_t> expected;
  for (std::size_t start = 0; start < values.size(); start += 5) {
    // The block starting at 20 has only 23 - 20 = 3 values left.
    const auto block = std::span(values).subspan(start, std::min<std::size_t>(5, 23 - start));
    const std::int8_t scale = f143_scale(block);
    expected.push_back(std::bit_cast<std::uint8_t>(scale));
    for (const float value : block) {
      expected.push_back(f143_from_f32(value, scale));
    }
  }
  CHECK(*whole == expected);

  std::vector<std::uint8_t> pieces(whole->size());
  // Ten values are two whole blocks and take 10 + 2 = 12 bytes; the other 13 take 13 + 3 = 16. A
  // cut inside a block would add a scale byte and change the result.
  REQUIRE(f143_encode_array_into(std::span(values).first(10), 5, std::span(pieces).first(12)));
  REQUIRE(f143_encode_array_into(std::span(values).subspan(10), 5, std::span(pieces).subspan(12)));
  CHECK(pieces == *whole);
  // The output must have exactly the required size, 23 + 5 = 28 bytes.
  CHECK(f143_encode_array_into(values, 5, std::span(pieces).first(27)).error().message() ==
        "the F143 form of 23 values in blocks of 5 takes 28 bytes, not 27");

  std::vector<float> back(23);
  REQUIRE(f143_decode_array_into(std::span(*whole).first(12), 5, std::span(back).first(10)));
  REQUIRE(
      f143_decode_array_into(std::span(*whole).subspan(12), 5, std::span(back).subspan(10), 12));
  const auto decoded = f143_decode_array(*whole, 5);
  REQUIRE(decoded.has_value());
  for (std::size_t i = 0; i < back.size(); ++i) {
    CAPTURE(i);
    // Compares bit patterns because a NaN is not equal to itself.
    CHECK(std::bit_cast<std::uint32_t>(back[i]) == std::bit_cast<std::uint32_t>((*decoded)[i]));
    // Value i is code i % 5 of block i / 5, whose scale byte is at 6 x (i / 5).
    const auto scale = std::bit_cast<std::int8_t>(expected[i / 5 * 6]);
    // For i = 7 the block is 1, its scale is at byte 6 and the code at 7 + 1 + 1 = 9.
    CHECK(std::bit_cast<std::uint32_t>(back[i]) ==
          std::bit_cast<std::uint32_t>(f143_to_f32(expected[i + i / 5 + 1], scale)));
  }
  CHECK(f143_decode_array_into(*whole, 5, std::span(back).first(22)).error().message() ==
        "28 bytes of F143 blocks of 5 hold 23 values, not 22");
}
