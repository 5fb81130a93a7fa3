// F143 conversion: every float encodes to the nearest representable value with ties to even
// (saturating at 240, NaN to 0x80, no negative zero), and the block functions equal the scalar
// ones for every element, through the kernel they choose and through each kernel the processor
// runs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_runtime/blocked_data/f143_kernels.hpp"

namespace bd = orvel_runtime::blocked_data;

namespace {

/// The value of a finite code at scale 0, in double.
double code_value(std::uint8_t code) {
  const int e = (code >> 3) & 0xF;
  const int m = code & 7;
  const double magnitude = e == 0 ? std::ldexp(m, -10) : std::ldexp(1.0 + m / 8.0, e - 8);
  return (code & 0x80) != 0 ? -magnitude : magnitude;
}

/// The code nearest to `x` (already scaled), ties to the even code, by search over every code.
std::uint8_t nearest_code(double x) {
  static const auto magnitudes = [] {
    std::array<double, 0x80> table{};
    for (std::size_t code = 0; code < table.size(); ++code) {
      table[code] = code_value(static_cast<std::uint8_t>(code));
    }
    return table;
  }();
  if (std::isnan(x)) {
    return 0x80;
  }
  const double magnitude = std::fabs(x);
  if (magnitude >= 240.0) {
    return std::signbit(x) ? 0xFF : 0x7F;
  }
  // Magnitudes rise with the code, so the nearest code is one of the two around the insertion
  // point; an exact tie goes to the even code.
  const auto above = static_cast<std::size_t>(
      std::lower_bound(magnitudes.begin(), magnitudes.end(), magnitude) - magnitudes.begin());
  std::size_t best = above;
  if (above > 0) {
    const std::size_t below = above - 1;
    const double below_error = magnitude - magnitudes[below];
    const double above_error = magnitudes[above] - magnitude;
    if (below_error < above_error || (below_error == above_error && (below & 1) == 0)) {
      best = below;
    }
  }
  const auto code = static_cast<std::uint8_t>(best);
  return code == 0 || !std::signbit(x) ? code : static_cast<std::uint8_t>(code | 0x80);
}

bool same_bits(float a, float b) {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  const auto scale = input.take_in_range<std::int8_t>(-127, 126);
  const auto count = input.take_in_range<std::size_t>(0, 300);
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(input.take_float());
  }

  std::vector<std::uint8_t> codes(values.size());
  ORVEL_FUZZ_CHECK(bd::f143_encode_block(values, scale, codes).has_value());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto scalar = bd::f143_from_f32(values[i], scale);
    ORVEL_FUZZ_CHECK(codes[i] == scalar);
    ORVEL_FUZZ_CHECK(scalar == nearest_code(std::ldexp(static_cast<double>(values[i]), -scale)));
  }

  std::vector<float> decoded(codes.size());
  if (scale >= -32 && scale <= 31) {
    ORVEL_FUZZ_CHECK(bd::f143_decode_block(codes, scale, decoded).has_value());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      ORVEL_FUZZ_CHECK(same_bits(decoded[i], bd::f143_to_f32(codes[i], scale)));
    }
  }

  // Each kernel on its own, from an offset into the input so that the vector steps and the
  // element-wise tail both see every kind of value. Arbitrary codes decode as the scalar does.
  const std::size_t offset =
      values.empty() ? 0 : input.take_in_range<std::size_t>(0, values.size());
  const std::span<const float> tail = std::span<const float>(values).subspan(offset);
  std::vector<std::uint8_t> arbitrary(tail.size());
  for (std::uint8_t& code : arbitrary) {
    code = input.take<std::uint8_t>();
  }
  for (const auto kernel :
       {bd::F143Kernel::Portable, bd::F143Kernel::Avx2, bd::F143Kernel::Avx512}) {
    std::vector<std::uint8_t> kernel_codes(tail.size(), 0x55);
    const auto encoded = bd::f143_encode_block_with(kernel, tail, scale, kernel_codes);
    ORVEL_FUZZ_CHECK(encoded.has_value() == bd::f143_kernel_available(kernel));
    if (!encoded) {
      continue;
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
      ORVEL_FUZZ_CHECK(kernel_codes[i] == bd::f143_from_f32(tail[i], scale));
    }
    std::vector<float> kernel_values(tail.size());
    ORVEL_FUZZ_CHECK(bd::f143_decode_block_with(kernel, arbitrary, scale, kernel_values));
    for (std::size_t i = 0; i < tail.size(); ++i) {
      ORVEL_FUZZ_CHECK(same_bits(kernel_values[i], bd::f143_to_f32(arbitrary[i], scale)));
    }
  }

  // Mismatched spans are refused, never written past.
  if (!values.empty()) {
    std::vector<std::uint8_t> short_codes(values.size() - 1);
    ORVEL_FUZZ_CHECK(!bd::f143_encode_block(values, scale, short_codes).has_value());
  }

  const auto chosen = bd::f143_scale(values);
  ORVEL_FUZZ_CHECK(chosen >= -32 && chosen <= 31);
  const auto quantized = bd::f143_quantize_block(values);
  ORVEL_FUZZ_CHECK(quantized.scale == chosen);
  ORVEL_FUZZ_CHECK(quantized.codes.size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ORVEL_FUZZ_CHECK(quantized.codes[i] == bd::f143_from_f32(values[i], chosen));
  }
  return 0;
}
