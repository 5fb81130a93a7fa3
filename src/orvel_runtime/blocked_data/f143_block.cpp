#include "orvel_runtime/blocked_data/f143_block.hpp"

#include <bit>
#include <cstddef>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::blocked_data {

namespace {

// The element kernels below are the scalar algorithms recast as bit arithmetic and selects, with
// no branch and no table, so that the loops over them vectorize. Each is equal to its scalar
// function for every input; the exhaustive test of every float pattern holds them to that.

constexpr std::uint32_t SMALLEST_NORMAL_BITS = 0x3C000000;  // 2^-7
constexpr std::uint32_t SATURATION_BITS = 0x43700000;       // 240.0
constexpr std::uint32_t INFINITY_BITS = 0x7F800000;
/// 2^23: adding it to a value in [0, 2^23) leaves the value rounded to an integer (to nearest,
/// ties to even, the default rounding mode that all float arithmetic here assumes) in the low
/// fraction bits.
constexpr float ROUNDING_MAGIC = 8388608.0f;
constexpr std::uint32_t ROUNDING_MAGIC_BITS = 0x4B000000;
/// Float exponent field minus F143 exponent field: 127 - 8.
constexpr std::uint32_t EXPONENT_REBIAS = 119;

/// `when_true` if `condition`, else `when_false`, as mask arithmetic.
inline std::uint32_t select(bool condition, std::uint32_t when_true, std::uint32_t when_false) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(condition);
  return (when_true & mask) | (when_false & ~mask);
}

inline std::uint8_t encode_element(float value, float multiplier) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value * multiplier);
  const std::uint32_t sign = (x >> 24) & 0x80;
  const std::uint32_t magnitude = x & 0x7FFFFFFF;
  // Normal range: the top three fraction bits with the exponent above them, rounded to nearest
  // with ties to even by adding just under half a unit plus the unit's lowest bit; a carry out of
  // the mantissa moves into the exponent as it should.
  const std::uint32_t normal =
      ((magnitude + 0x7FFFF + ((magnitude >> 20) & 1)) >> 20) - (EXPONENT_REBIAS << 3);
  // Subnormal range: magnitude x 1024 (exact) rounded to an integer in [0, 8].
  const float steps = std::bit_cast<float>(magnitude) * 1024.0f;
  const std::uint32_t subnormal =
      std::bit_cast<std::uint32_t>(steps + ROUNDING_MAGIC) - ROUNDING_MAGIC_BITS;
  // Every candidate is computed and the choice is made with masks, so that nothing in the loop
  // body depends on a branch. Compared as signed values (the magnitude's top bit is clear),
  // which every vector unit has.
  const auto magnitude_bits = static_cast<std::int32_t>(magnitude);
  std::uint32_t code =
      select(magnitude_bits < static_cast<std::int32_t>(SMALLEST_NORMAL_BITS), subnormal, normal);
  code = select(magnitude_bits >= static_cast<std::int32_t>(SATURATION_BITS), 0x7F, code);
  // Zero and underflow drop the sign: a negative zero would be the NaN code.
  code = select(code == 0, 0, sign | code);
  code = select(magnitude_bits > static_cast<std::int32_t>(INFINITY_BITS), F143_NAN_CODE, code);
  return static_cast<std::uint8_t>(code);
}

inline float decode_element(std::uint8_t code, float power) {
  const std::uint32_t bits = code;
  const std::uint32_t magnitude = bits & 0x7F;
  // Normal codes: exponent and mantissa move into the float's fields, rebiased.
  const float normal = std::bit_cast<float>((magnitude << 20) + (EXPONENT_REBIAS << 23));
  // Subnormal codes (exponent field 0, so magnitude = m < 8): m x 2^-10.
  const float subnormal = static_cast<float>(static_cast<std::int32_t>(magnitude)) * 0x1p-10f;
  const float unsigned_value =
      std::bit_cast<float>(select(magnitude < 8, std::bit_cast<std::uint32_t>(subnormal),
                                  std::bit_cast<std::uint32_t>(normal))) *
      power;
  // Rounding to nearest is symmetric, so the sign may be applied after the scaling.
  const std::uint32_t value_bits =
      std::bit_cast<std::uint32_t>(unsigned_value) | ((bits & 0x80) << 24);
  return std::bit_cast<float>(select(bits == F143_NAN_CODE, F143_DECODED_NAN_BITS, value_bits));
}

/// Elements per step of the conversion loops. A fixed inner trip count lets the compiler
/// vectorize the step even under its cheapest cost model (the default at -O2), which refuses
/// loops that would need a remainder; the remainder runs element by element.
constexpr std::size_t STEP = 32;

/// out[i] = convert(in[i]) for every element, in steps of STEP elements and then one by one.
/// Always inlined, so that each variant of its caller compiles the loop for its own target.
template <typename In, typename Out, typename Convert>
[[gnu::always_inline]] inline void convert_elements(const In* __restrict in, std::size_t count,
                                                    Out* __restrict out, Convert convert) {
  std::size_t i = 0;
  for (; count - i >= STEP; i += STEP) {
    for (std::size_t j = 0; j < STEP; ++j) {
      out[i + j] = convert(in[i + j]);
    }
  }
  for (; i < count; ++i) {
    out[i] = convert(in[i]);
  }
}

// On x86-64 each loop is also built for AVX2 and the loader picks the variant the processor
// runs; the arithmetic is the same IEEE single precision either way, so are the results.
#if defined(__x86_64__) && defined(__linux__)
#define ORVEL_F143_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVEL_F143_TARGET_CLONES
#endif

ORVEL_F143_TARGET_CLONES
void encode_elements(const float* values, std::size_t count, float multiplier,
                     std::uint8_t* codes) {
  convert_elements(values, count, codes,
                   [multiplier](float value) { return encode_element(value, multiplier); });
}

ORVEL_F143_TARGET_CLONES
void decode_elements(const std::uint8_t* codes, std::size_t count, float power, float* values) {
  convert_elements(codes, count, values,
                   [power](std::uint8_t code) { return decode_element(code, power); });
}

}  // namespace

Result<void> f143_encode_block(std::span<const float> values, std::int8_t scale,
                               std::span<std::uint8_t> codes) {
  if (values.size() != codes.size()) {
    return fail(orvel_support::str_cat("F143 block encoding needs one code per value: ",
                                       values.size(), " values, ", codes.size(), " codes"));
  }
  encode_elements(values.data(), values.size(), f143_encode_multiplier(scale), codes.data());
  return {};
}

Result<void> f143_decode_block(std::span<const std::uint8_t> codes, std::int8_t scale,
                               std::span<float> values) {
  if (codes.size() != values.size()) {
    return fail(orvel_support::str_cat("F143 block decoding needs one value per code: ",
                                       codes.size(), " codes, ", values.size(), " values"));
  }
  decode_elements(codes.data(), codes.size(), f143_pow2(scale), values.data());
  return {};
}

F143Block f143_quantize_block(std::span<const float> values) {
  F143Block block{.scale = f143_scale(values), .codes = std::vector<std::uint8_t>(values.size())};
  encode_elements(values.data(), values.size(), f143_encode_multiplier(block.scale),
                  block.codes.data());
  return block;
}

}  // namespace orvel_runtime::blocked_data
