// Every F143 kernel the processor runs, of each vector width, at every place a vector step can
// start and stop: each length up to three 64-element steps and more, starting at every offset
// within a cache line, with the special values at every lane. Codes and values outside the
// spans must stay as they were (the last step of the wide kernel is a masked one).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/blocked_data/f143_kernels.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::blocked_data;

namespace {

constexpr F143Kernel ALL_KERNELS[] = {F143Kernel::Portable, F143Kernel::Avx2, F143Kernel::Avx512};

std::vector<F143Kernel> runnable() {
  std::vector<F143Kernel> kernels;
  for (const F143Kernel kernel : ALL_KERNELS) {
    if (f143_kernel_available(kernel)) {
      kernels.push_back(kernel);
    }
  }
  return kernels;
}

/// Values with their codes at scale 0, worked out by hand from the format's definition.
struct Known {
  std::uint32_t bits;
  std::uint8_t code;
};

constexpr Known KNOWN[] = {
    {0x00000000, 0x00},  // +0
    {0x80000000, 0x00},  // -0: no negative zero
    {0x00000001, 0x00},  // smallest float subnormal
    {0x807FFFFF, 0x00},  // largest negative float subnormal
    {0x3A000000, 0x00},  // 2^-11, half the smallest F143 subnormal: a tie, to even 0
    {0xBA000000, 0x00},  // its negation: zero, not the NaN code
    {0x3A000001, 0x01},  // just above the tie
    {0x3A800000, 0x01},  // 2^-10, the smallest subnormal
    {0xBA800000, 0x81}, {0x3AC00000, 0x02},  // 3 x 2^-11, a tie, to even 2
    {0xBAC00000, 0x82}, {0x3B200000, 0x02},  // 5 x 2^-11, a tie, to even 2
    {0x3BF00000, 0x08},  // 15 x 2^-11, a tie between 7 and 8: to even 8, the smallest normal
    {0x3BEFFFFF, 0x07}, {0x3C000000, 0x08},  // 2^-7, the smallest normal
    {0x3F800000, 0x40},                      // 1
    {0xBF800000, 0xC0},                      // -1
    {0x40E80000, 0x56},                      // 7.25, a tie, to even mantissa 6
    {0x40F00000, 0x57},                      // 7.5
    {0x40F80000, 0x58},                      // 7.75, a tie carried into the next exponent
    {0x41080000, 0x58},                      // 8.5, a tie, to even mantissa 0
    {0x41180000, 0x5A},                      // 9.5, a tie, to even mantissa 2
    {0x43600000, 0x7E},                      // 224
    {0x43680000, 0x7E},                      // 232, a tie between 224 and 240, to even mantissa 6
    {0x43680001, 0x7F}, {0x43700000, 0x7F},  // 240, the largest finite
    {0xC3700000, 0xFF},                      // -240
    {0x43780000, 0x7F},                      // 248 saturates
    {0x7F7FFFFF, 0x7F},                      // largest finite float
    {0xFF7FFFFF, 0xFF}, {0x7F800000, 0x7F},  // +infinity
    {0xFF800000, 0xFF},                      // -infinity
    {0x7F800001, 0x80},                      // signalling NaN
    {0x7FC00000, 0x80},                      // quiet NaN
    {0xFFC00000, 0x80},                      // negative NaN
    {0xFFFFFFFF, 0x80},
};

/// Scales on both sides of each limit of the wide kernel's ways: the automatic range, the
/// thresholds that stay finite and normal when scaled (-119 to 120), and the extremes.
constexpr std::int8_t SCALES[] = {0, -3, -32, 31, -119, -120, 120, 121, -127, 126};

/// The known values in a repeating pattern longer than any vector step, so that each one meets
/// every lane of every step.
std::vector<float> pattern(std::size_t length) {
  std::vector<float> values(length);
  for (std::size_t i = 0; i < length; ++i) {
    values[i] = std::bit_cast<float>(KNOWN[(i * 7) % std::size(KNOWN)].bits);
  }
  return values;
}

}  // namespace

TEST_CASE("F143 kernel paths: the hand-worked codes, through every kernel and at every scale") {
  for (const std::int8_t scale : SCALES) {
    CAPTURE(static_cast<int>(scale));
    // The known values times 2^scale, where that is exact, have the known codes at that scale.
    std::vector<float> values;
    std::vector<std::uint8_t> expected;
    for (const Known& known : KNOWN) {
      const float value = std::bit_cast<float>(known.bits);
      const float scaled = std::ldexp(value, scale);
      if (std::isnan(value) || std::ldexp(scaled, -scale) == value) {
        values.push_back(scaled);
        expected.push_back(known.code);
      }
    }
    REQUIRE(values.size() >= 20);
    // Three times over, so that the wide kernel sees them in its loop and in its masked steps.
    for (std::size_t copy = 0, size = values.size(); copy < 2 * size; ++copy) {
      values.push_back(values[copy]);
      expected.push_back(expected[copy]);
    }
    for (const F143Kernel kernel : runnable()) {
      CAPTURE(static_cast<int>(kernel));
      std::vector<std::uint8_t> codes(values.size(), 0x55);
      REQUIRE(f143_encode_block_with(kernel, values, scale, codes));
      for (std::size_t i = 0; i < values.size(); ++i) {
        CAPTURE(std::bit_cast<std::uint32_t>(values[i]));
        CHECK(static_cast<int>(codes[i]) == static_cast<int>(expected[i]));
      }
    }
  }
}

TEST_CASE("F143 kernel paths: every length and start encodes as the scalar function") {
  constexpr std::size_t MAX_LENGTH = 3 * 64 + 17;
  constexpr std::size_t MAX_OFFSET = 17;  // a whole cache line of floats and one more
  constexpr std::size_t GUARD = 70;       // more than one wide step past the end
  const std::vector<float> known = pattern(MAX_OFFSET + MAX_LENGTH);
  // 64-byte aligned storage, so that offset 0 is the start of a cache line.
  std::vector<float> storage(known.size() + 16);
  const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) % 64 / sizeof(float);
  float* const base = storage.data() + (16 - misalignment) % 16;
  for (const F143Kernel kernel : runnable()) {
    CAPTURE(static_cast<int>(kernel));
    for (const std::int8_t scale : SCALES) {
      CAPTURE(static_cast<int>(scale));
      // The pattern brought to the scale, so that its ties and boundaries meet every scale.
      std::transform(known.begin(), known.end(), base,
                     [scale](float value) { return std::ldexp(value, scale); });
      for (std::size_t offset = 0; offset <= MAX_OFFSET; ++offset) {
        CAPTURE(offset);
        for (std::size_t length = 0; length <= MAX_LENGTH; ++length) {
          CAPTURE(length);
          const std::span<const float> part(base + offset, length);
          // The codes start at an offset of their own, with guards on both sides.
          std::vector<std::uint8_t> out(GUARD + length + GUARD, 0x55);
          const std::span<std::uint8_t> codes(out.data() + GUARD - offset % 3, length);
          REQUIRE(f143_encode_block_with(kernel, part, scale, codes));
          for (std::size_t i = 0; i < length; ++i) {
            CAPTURE(i);
            REQUIRE(static_cast<int>(codes[i]) == static_cast<int>(f143_from_f32(part[i], scale)));
          }
          for (std::size_t j = 0; j < out.size(); ++j) {
            if (&out[j] < codes.data() || &out[j] >= codes.data() + length) {
              CAPTURE(j);
              REQUIRE(out[j] == 0x55);
            }
          }
        }
      }
    }
  }
}

TEST_CASE("F143 kernel paths: every length and start decodes as the scalar function") {
  constexpr std::size_t MAX_LENGTH = 2 * 16 + 64 + 3;
  constexpr std::size_t GUARD = 20;
  std::vector<std::uint8_t> all(256 + MAX_LENGTH);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i * 37);  // every code, in an order that mixes them
  }
  constexpr std::uint32_t UNTOUCHED = 0x12345678;
  for (const F143Kernel kernel : runnable()) {
    CAPTURE(static_cast<int>(kernel));
    for (const std::int8_t scale : {std::int8_t{-32}, std::int8_t{0}, std::int8_t{31}}) {
      CAPTURE(static_cast<int>(scale));
      for (std::size_t start = 0; start < 256; start += 5) {
        CAPTURE(start);
        for (std::size_t length = 0; length <= MAX_LENGTH; ++length) {
          CAPTURE(length);
          const std::span<const std::uint8_t> codes(all.data() + start, length);
          std::vector<float> out(GUARD + length + GUARD, std::bit_cast<float>(UNTOUCHED));
          const std::span<float> values(out.data() + GUARD - start % 16, length);
          REQUIRE(f143_decode_block_with(kernel, codes, scale, values));
          for (std::size_t i = 0; i < length; ++i) {
            CAPTURE(static_cast<int>(codes[i]));
            REQUIRE(std::bit_cast<std::uint32_t>(values[i]) ==
                    std::bit_cast<std::uint32_t>(f143_to_f32(codes[i], scale)));
          }
          for (std::size_t j = 0; j < out.size(); ++j) {
            if (&out[j] < values.data() || &out[j] >= values.data() + length) {
              CAPTURE(j);
              REQUIRE(std::bit_cast<std::uint32_t>(out[j]) == UNTOUCHED);
            }
          }
        }
      }
    }
  }
}

TEST_CASE("F143 kernel paths: the block functions take the widest kernel the processor runs") {
  const F143Kernel widest = f143_kernel_available(F143Kernel::Avx512) ? F143Kernel::Avx512
                            : f143_kernel_available(F143Kernel::Avx2) ? F143Kernel::Avx2
                                                                      : F143Kernel::Portable;
  CHECK(static_cast<int>(f143_selected_kernel()) == static_cast<int>(widest));
  if (!f143_kernel_available(F143Kernel::Avx512)) {
    MESSAGE("this processor does not run the AVX-512 kernel; its paths are not checked");
    const std::vector<float> values(3, 1.0f);
    std::vector<std::uint8_t> codes(3, 0x55);
    CHECK(f143_encode_block_with(F143Kernel::Avx512, values, 0, codes) ==
          orvel_runtime::fail("this processor does not run the chosen F143 kernel"));
    CHECK(codes == std::vector<std::uint8_t>(3, 0x55));
    std::vector<float> decoded(3, 2.0f);
    CHECK(f143_decode_block_with(F143Kernel::Avx512, codes, 0, decoded) ==
          orvel_runtime::fail("this processor does not run the chosen F143 kernel"));
    CHECK(decoded == std::vector<float>(3, 2.0f));
  }
}
