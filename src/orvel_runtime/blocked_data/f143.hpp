#pragma once

/// F143: an 8-bit float (1 sign bit, 4 exponent bits with bias 8, 3 mantissa bits) used in blocks
/// that share one power-of-two scale. Code 0x80 is NaN, there is no infinity and no negative zero,
/// and 240 is both the largest finite magnitude and the saturation value.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "orvel_support/braced_list.hpp"

namespace orvel_runtime::blocked_data {

/// The largest finite F143 magnitude; larger magnitudes, and infinities, encode to it.
inline constexpr float F143_MAX = 240.0f;
/// The code that decodes to NaN, and that every NaN encodes to.
inline constexpr std::uint8_t F143_NAN_CODE = 0x80;
/// The bit pattern of the NaN that decoding returns.
inline constexpr std::uint32_t F143_DECODED_NAN_BITS = 0x7FC00000;
/// The range the automatic scale choice keeps block scales in.
inline constexpr std::int8_t F143_MIN_SCALE = -32;
inline constexpr std::int8_t F143_MAX_SCALE = 31;

/// 2^k in single precision, exact for every k of an 8-bit scale (2^-128 and 2^-127 are
/// subnormal).
float f143_pow2(int k);

/// The multiplier 2^-scale that encoding applies: the single-precision number with biased
/// exponent field 127 - scale and a zero fraction. Scale 127 gives 0 and scale -128 infinity, so
/// those two scales lie outside the encoder's useful range.
float f143_encode_multiplier(std::int8_t scale);

/// The value of `bits` times 2^scale; 0x80 gives the NaN with bit pattern 0x7FC00000. Exact for
/// scales -32 to 31.
float f143_to_f32(std::uint8_t bits, std::int8_t scale);

/// The code of `value` / 2^scale, rounded to nearest with ties to even, saturated to +-240.
std::uint8_t f143_from_f32(float value, std::int8_t scale);

/// The code of a value already divided by its block scale: NaN gives 0x80, zero and underflow
/// give 0x00 whatever the sign, magnitudes of 240 and above (and infinities) saturate.
std::uint8_t f143_from_scaled_f32(float value);

/// The scale of a block: the smallest s in [-32, 31] (by a single-precision log2) that brings the
/// largest finite magnitude to at most 240, so that it lands in the format's top binade. NaNs and
/// infinities are ignored; a block without a nonzero finite value has scale 0.
std::int8_t f143_scale(std::span<const float> values);

/// The scale of a braced list of values, e.g. `f143_scale({0.5f, 1.0f, 2.0f})`.
inline std::int8_t f143_scale(std::initializer_list<float> values) {
  return f143_scale(orvel_support::as_span(values));
}

}  // namespace orvel_runtime::blocked_data
