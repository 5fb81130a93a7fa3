#include "orvel_runtime/blocked_data/f143.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

namespace orvel_runtime::blocked_data {

namespace {

constexpr std::uint8_t SIGN_BIT = 0x80;
constexpr std::uint8_t SATURATED_MAGNITUDE = 0x7F;
/// 2^-7, the smallest normal F143 magnitude.
constexpr float SMALLEST_NORMAL = 0.0078125f;
constexpr std::uint32_t FLOAT_MAGNITUDE_MASK = 0x7FFFFFFF;
constexpr std::uint32_t FLOAT_INFINITY_BITS = 0x7F800000;

/// Round to nearest with ties to even of a value in [0, 8], independent of the floating-point
/// rounding mode. Every step is exact: the floor, the difference to it and the comparisons.
int round_half_to_even(float x) {
  const float floor = std::floor(x);
  const float fraction = x - floor;
  const int whole = static_cast<int>(floor);
  if (fraction > 0.5f || (fraction == 0.5f && whole % 2 != 0)) {
    return whole + 1;
  }
  return whole;
}

}  // namespace

float f143_pow2(int k) {
  if (k >= -126) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(k + 127) << 23);
  }
  // Subnormal: the single fraction bit 2^(k + 149) of 2^-149.
  return std::bit_cast<float>(std::uint32_t{1} << static_cast<unsigned>(k + 149));
}

float f143_encode_multiplier(std::int8_t scale) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(127 - scale) << 23);
}

float f143_to_f32(std::uint8_t bits, std::int8_t scale) {
  if (bits == F143_NAN_CODE) {
    return std::bit_cast<float>(F143_DECODED_NAN_BITS);
  }
  const float sign = (bits & SIGN_BIT) != 0 ? -1.0f : 1.0f;
  const int e = (bits >> 3) & 0xF;
  const int m = bits & 7;
  const float v = e != 0 ? (1.0f + static_cast<float>(m) / 8.0f) * f143_pow2(e - 8)
                         : static_cast<float>(m) * f143_pow2(-10);
  return sign * v * f143_pow2(scale);
}

std::uint8_t f143_from_f32(float value, std::int8_t scale) {
  return f143_from_scaled_f32(value * f143_encode_multiplier(scale));
}

std::uint8_t f143_from_scaled_f32(float value) {
  const std::uint8_t sign = std::signbit(value) ? SIGN_BIT : 0;
  const float magnitude = std::fabs(value);
  if (std::isnan(magnitude)) {
    return F143_NAN_CODE;
  }
  if (magnitude == 0.0f) {
    return 0x00;
  }
  if (std::isinf(magnitude) || magnitude >= F143_MAX) {
    return sign | SATURATED_MAGNITUDE;
  }
  if (magnitude < SMALLEST_NORMAL) {
    // magnitude * 1024 < 8, so the rounded mantissa is at most 8: the code 0x08 of the smallest
    // normal number, which is where rounding up out of the subnormal range belongs.
    const auto m = static_cast<std::uint8_t>(round_half_to_even(magnitude * 1024.0f));
    if (m == 0) {
      // Underflow is zero whatever the sign: a negative zero would be the NaN code.
      return 0x00;
    }
    return sign | m;
  }
  const int exponent =
      static_cast<int>((std::bit_cast<std::uint32_t>(magnitude) >> 23) & 0xFF) - 127;
  int encoded = exponent + 8;
  // The quotient, the subtraction and the product are exact; the rounded value is in [0, 8].
  int m = round_half_to_even((magnitude / f143_pow2(exponent) - 1.0f) * 8.0f);
  if (m == 8) {
    m = 0;
    encoded += 1;
  }
  if (encoded > 15) {
    return sign | SATURATED_MAGNITUDE;
  }
  return static_cast<std::uint8_t>(sign | (encoded << 3) | m);
}

std::int8_t f143_scale(std::span<const float> values) {
  // Non-negative floats order like their bit patterns, so the largest finite magnitude is an
  // integer maximum over the magnitudes' bits, with NaNs and infinities counted as zero. The
  // maximum is kept per lane of a fixed-width step, without branches, so that the loop vectorizes
  // (a fixed inner trip count suits even the compiler's cheapest cost model).
  constexpr std::size_t LANES = 16;
  std::array<std::uint32_t, LANES> lanes{};
  const auto finite_magnitude = [](float value) {
    const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(value) & FLOAT_MAGNITUDE_MASK;
    return magnitude < FLOAT_INFINITY_BITS ? magnitude : 0;
  };
  std::size_t i = 0;
  for (; values.size() - i >= LANES; i += LANES) {
    for (std::size_t j = 0; j < LANES; ++j) {
      lanes[j] = std::max(lanes[j], finite_magnitude(values[i + j]));
    }
  }
  for (; i < values.size(); ++i) {
    lanes[0] = std::max(lanes[0], finite_magnitude(values[i]));
  }
  const std::uint32_t largest = *std::ranges::max_element(lanes);
  const float maximum = std::bit_cast<float>(largest);
  if (maximum == 0.0f) {
    return 0;
  }
  const float scale = std::ceil(std::log2(maximum / F143_MAX));
  return static_cast<std::int8_t>(
      std::clamp(scale, static_cast<float>(F143_MIN_SCALE), static_cast<float>(F143_MAX_SCALE)));
}

}  // namespace orvel_runtime::blocked_data
