#include "orvel_runtime/blocked_data/f143_block.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_kernels.hpp"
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

/// Elements per step of the portable loops. A fixed inner trip count lets the compiler vectorize
/// the step for the baseline instruction set even under its cheapest cost model (the default at
/// -O2), which refuses loops that would need a remainder; the remainder runs element by element.
constexpr std::size_t STEP = 32;

/// out[i] = convert(in[i]) for every element, in steps of STEP elements and then one by one.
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

void encode_portable(const float* values, std::size_t count, float multiplier,
                     std::uint8_t* codes) {
  convert_elements(values, count, codes,
                   [multiplier](float value) { return encode_element(value, multiplier); });
}

void decode_portable(const std::uint8_t* codes, std::size_t count, float power, float* values) {
  convert_elements(codes, count, values,
                   [power](std::uint8_t code) { return decode_element(code, power); });
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVEL_F143_AVX2 1

// The same arithmetic as encode_element and decode_element, eight lanes at a time, written out
// so that each lane's code stays a 32-bit integer until the whole step of 32 is narrowed to bytes
// at once (two saturating packs and one lane permutation), and the constants stay in registers.
// IEEE single precision in every lane, as in the scalar code, so the results are the same.

#define ORVEL_F143_AVX2_TARGET __attribute__((target("avx2")))

/// 0x7FFFF (just under half a unit of the 3-bit mantissa) minus the rebias, shifted into place:
/// (magnitude + NORMAL_BIAS + odd) >> 20 is the normal-range code.
constexpr auto NORMAL_BIAS =
    static_cast<std::int32_t>(0x7FFFF - static_cast<std::int64_t>(EXPONENT_REBIAS << 3 << 20));

// Encoding takes fewer steps than the scalar recasting, with the same results:
// - the magnitude is saturated at 240 by a float minimum, which passes a NaN through, so that the
//   normal-range code is at most 0x7F for every finite or infinite value and at least 0x440 for a
//   NaN;
// - below 2^-7 the normal-range formula gives at most the subnormal code, and from 2^-7 up it
//   gives at least 8, so the choice between the two is a maximum once the subnormal candidate is
//   capped at 8 (above 2^-7 it means nothing, and it is either at least 8 or negative);
// - the codes narrowed with unsigned saturation are bytes, NaNs 0xFF, which a minimum with 0x80
//   makes the NaN code; the scaled values narrowed with signed saturation keep their signs in the
//   same byte positions, and every nonzero code takes its sign (the NaN code has it already). A
//   zero code takes none, so underflow never makes the NaN code.

/// The constants of the encoding loop, kept in registers.
struct EncodeConstants {
  __m256 multiplier;
  __m256 saturation;
  __m256 subnormal_steps;
  __m256i abs_mask;
  __m256i one;
  __m256i bias;
  __m256i smallest_normal_code;
  __m256i sign_bits;
  __m256i order;
};

ORVEL_F143_AVX2_TARGET inline EncodeConstants encode_constants(float multiplier) {
  return EncodeConstants{
      .multiplier = _mm256_set1_ps(multiplier),
      .saturation = _mm256_set1_ps(F143_MAX),
      .subnormal_steps = _mm256_set1_ps(1024.0f),
      .abs_mask = _mm256_set1_epi32(0x7FFFFFFF),
      .one = _mm256_set1_epi32(1),
      .bias = _mm256_set1_epi32(NORMAL_BIAS),
      .smallest_normal_code = _mm256_set1_epi32(8),
      .sign_bits = _mm256_set1_epi8(static_cast<char>(0x80)),
      // The packs work within 128-bit halves; this puts the four groups of each vector back in
      // order.
      .order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7),
  };
}

/// The unsigned code of each lane of `scaled`: at most 0x7F, or at least 0x440 for NaNs.
ORVEL_F143_AVX2_TARGET inline __m256i encode_lanes(__m256 scaled, const EncodeConstants& k) {
  // The minimum takes its second operand when either is NaN, so NaNs pass through.
  const __m256 magnitude = _mm256_min_ps(
      k.saturation, _mm256_castsi256_ps(_mm256_and_si256(_mm256_castps_si256(scaled), k.abs_mask)));
  const __m256i bits = _mm256_castps_si256(magnitude);
  // Rounded to nearest with ties to even and rebiased in one sum; an arithmetic shift keeps the
  // results below the normal range negative.
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 20), k.one);
  const __m256i normal =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(bits, k.bias), odd), 20);
  // magnitude x 1024 (exact) converted with the rounding mode, to nearest with ties to even; a
  // NaN converts to the most negative integer, which the maximum below passes over.
  const __m256i subnormal = _mm256_min_epi32(
      _mm256_cvtps_epi32(_mm256_mul_ps(magnitude, k.subnormal_steps)), k.smallest_normal_code);
  return _mm256_max_epi32(normal, subnormal);
}

ORVEL_F143_AVX2_TARGET void encode_avx2(const float* values, std::size_t count, float multiplier,
                                        std::uint8_t* codes) {
  const EncodeConstants k = encode_constants(multiplier);
  std::size_t i = 0;
  for (; count - i >= 32; i += 32) {
    // The loads in ascending order: left to itself the compiler issues the last first, and the
    // loop then streams from memory at little more than half the speed.
    __m256 a = _mm256_loadu_ps(values + i);
    __asm__ volatile("" : "+x"(a));
    __m256 b = _mm256_loadu_ps(values + i + 8);
    __asm__ volatile("" : "+x"(b));
    __m256 c = _mm256_loadu_ps(values + i + 16);
    __asm__ volatile("" : "+x"(c));
    __m256 d = _mm256_loadu_ps(values + i + 24);
    __asm__ volatile("" : "+x"(d));
    a = _mm256_mul_ps(a, k.multiplier);
    b = _mm256_mul_ps(b, k.multiplier);
    c = _mm256_mul_ps(c, k.multiplier);
    d = _mm256_mul_ps(d, k.multiplier);
    const __m256i bytes = _mm256_min_epu8(
        _mm256_packus_epi16(_mm256_packus_epi32(encode_lanes(a, k), encode_lanes(b, k)),
                            _mm256_packus_epi32(encode_lanes(c, k), encode_lanes(d, k))),
        k.sign_bits);
    const __m256i signs =
        _mm256_packs_epi16(_mm256_packs_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b)),
                           _mm256_packs_epi32(_mm256_castps_si256(c), _mm256_castps_si256(d)));
    const __m256i sign_bits = _mm256_andnot_si256(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256()),
                                                  _mm256_and_si256(signs, k.sign_bits));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + i),
                        _mm256_permutevar8x32_epi32(_mm256_or_si256(bytes, sign_bits), k.order));
  }
  for (; i < count; ++i) {
    codes[i] = encode_element(values[i], multiplier);
  }
}

ORVEL_F143_AVX2_TARGET inline __m256 decode_lanes(__m256i bits, __m256 power) {
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7F));
  const __m256i normal = _mm256_add_epi32(
      _mm256_slli_epi32(magnitude, 20), _mm256_set1_epi32(static_cast<int>(EXPONENT_REBIAS << 23)));
  const __m256i subnormal =
      _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(magnitude), _mm256_set1_ps(0x1p-10f)));
  const __m256i is_subnormal = _mm256_cmpgt_epi32(_mm256_set1_epi32(8), magnitude);
  const __m256 unsigned_value = _mm256_mul_ps(
      _mm256_castsi256_ps(_mm256_blendv_epi8(normal, subnormal, is_subnormal)), power);
  // Rounding to nearest is symmetric, so the sign may be applied after the scaling.
  const __m256i value =
      _mm256_or_si256(_mm256_castps_si256(unsigned_value),
                      _mm256_slli_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x80)), 24));
  const __m256i nan = _mm256_cmpeq_epi32(bits, _mm256_set1_epi32(F143_NAN_CODE));
  return _mm256_castsi256_ps(
      _mm256_blendv_epi8(value, _mm256_set1_epi32(static_cast<int>(F143_DECODED_NAN_BITS)), nan));
}

ORVEL_F143_AVX2_TARGET void decode_avx2(const std::uint8_t* codes, std::size_t count, float power,
                                        float* values) {
  const __m256 factor = _mm256_set1_ps(power);
  std::size_t i = 0;
  for (; count - i >= 32; i += 32) {
    for (std::size_t part = 0; part < 32; part += 8) {
      const __m256i bits =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i + part)));
      _mm256_storeu_ps(values + i + part, decode_lanes(bits, factor));
    }
  }
  for (; i < count; ++i) {
    values[i] = decode_element(codes[i], power);
  }
}

#define ORVEL_F143_AVX512 1

// The compiler's 512-bit shift, extension, conversion and permutation intrinsics start from an
// undefined vector, which its flow analysis reports as (possibly) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Sixteen lanes per vector, four vectors (64 elements) per step. The mask registers let the
// ranges be chosen by merging instead of computing and combining every candidate:
// - the magnitude is saturated at 240 by a float minimum, which passes a NaN through;
// - the normal-range code rounds by adding the bias and, in lanes whose lowest kept mantissa bit
//   is set, one more, then a shift: finite magnitudes give at most 0x7F and NaNs at least 0x80;
// - below 2^-7 the subnormal code replaces it: magnitude + 2^13 rounds, in the addition itself,
//   to a multiple of 2^-10 with ties to even, and its bits minus those of 2^13 are that multiple;
// - the codes narrowed with unsigned saturation are bytes, NaNs 0x80 or more, which a minimum
//   with 0x80 makes the NaN code; the values narrowed with signed saturation keep their signs in
//   the same byte positions, and every nonzero code takes its sign (the NaN code has it already). A
//   zero code takes none, so underflow never makes the NaN code.

#define ORVEL_F143_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

/// vpternlogd function A | (B & C).
constexpr int TERNARY_A_OR_B_AND_C = 0xF8;

/// The constants of the encoding loop, kept in registers. For a block scale s from -119 to 120
/// the loop takes the values as they are, with the thresholds multiplied by 2^s instead: the
/// magnitude saturates at 240 x 2^s, its float exponent is rebiased by s more, and the subnormal
/// step multiplies by 2^-s in its fused addition. That is exact (scaling by 2^s moves only the
/// exponent, and the fused step rounds once, as the scaled value's addition does), NaNs still
/// give at least 0x80, and it saves the multiplication of every value. Other scales multiply the
/// values first.
struct EncodeConstants512 {
  __m512 multiplier;
  __m512 subnormal_factor;
  __m512 saturation;
  __m512 smallest_normal;
  __m512 subnormal_magic;
  __m512i abs_mask;
  __m512i lowest_kept_bit;
  __m512i bias;
  __m512i odd_bias;
  /// 0x80 in every byte: the sign bit of a code, and the NaN code.
  __m512i sign_bits;
  __m512i order;
};

/// The block scales whose thresholds the loop can multiply instead of the values: 2^(s - 7) stays
/// normal, 240 x 2^s finite, and a NaN's rebiased code at least 0x80.
constexpr int UNSCALED_MIN_SCALE = -119;
constexpr int UNSCALED_MAX_SCALE = 120;

/// The block scale of `multiplier` (2^-scale) when the values may stay unscaled, else nothing.
inline std::optional<int> unscaled_scale(float multiplier) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(multiplier);
  const int scale = 127 - static_cast<int>(bits >> 23);
  if ((bits & 0x807FFFFF) != 0 || scale < UNSCALED_MIN_SCALE || scale > UNSCALED_MAX_SCALE) {
    return std::nullopt;
  }
  return scale;
}

/// The constants for values multiplied by `multiplier` first (no `scale`), or for values taken as
/// they are at block scale `scale` (whose multiplier `multiplier` is).
ORVEL_F143_AVX512_TARGET inline EncodeConstants512 encode_constants512(float multiplier,
                                                                       std::optional<int> scale) {
  const auto shift = static_cast<std::uint32_t>(scale.value_or(0)) << 23;  // modulo 2^32
  return EncodeConstants512{
      .multiplier = _mm512_set1_ps(multiplier),
      .subnormal_factor = _mm512_set1_ps(scale ? multiplier : 1.0f),
      .saturation = _mm512_set1_ps(std::bit_cast<float>(SATURATION_BITS + shift)),
      .smallest_normal = _mm512_set1_ps(std::bit_cast<float>(SMALLEST_NORMAL_BITS + shift)),
      .subnormal_magic = _mm512_set1_ps(0x1p13f),
      .abs_mask = _mm512_set1_epi32(0x7FFFFFFF),
      .lowest_kept_bit = _mm512_set1_epi32(1 << 20),
      .bias = _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(NORMAL_BIAS) - shift)),
      .odd_bias =
          _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(NORMAL_BIAS + 1) - shift)),
      .sign_bits = _mm512_set1_epi32(static_cast<int>(0x80808080u)),
      // The packs interleave the four vectors four lanes at a time within each 128-bit lane;
      // this puts the groups of four codes back in element order.
      .order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
  };
}

/// The unsigned code of each lane of `value` (scaled, or as it is with scaled thresholds): at
/// most 0x7F, or at least 0x80 for NaNs.
ORVEL_F143_AVX512_TARGET inline __m512i encode_lanes512(__m512 value, const EncodeConstants512& k) {
  // The minimum takes its second operand when either is NaN, so NaNs pass through.
  const __m512 magnitude = _mm512_min_ps(
      k.saturation, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(value), k.abs_mask)));
  const __m512i bits = _mm512_castps_si512(magnitude);
  const __mmask16 odd = _mm512_test_epi32_mask(bits, k.lowest_kept_bit);
  const __m512i normal = _mm512_srli_epi32(
      _mm512_mask_add_epi32(_mm512_add_epi32(bits, k.bias), odd, bits, k.odd_bias), 20);
  const __mmask16 subnormal = _mm512_cmp_ps_mask(magnitude, k.smallest_normal, _CMP_LT_OQ);
  const __m512 stepped = _mm512_fmadd_ps(magnitude, k.subnormal_factor, k.subnormal_magic);
  return _mm512_mask_sub_epi32(normal, subnormal, _mm512_castps_si512(stepped),
                               _mm512_castps_si512(k.subnormal_magic));
}

/// The 64 codes of four vectors of values, in element order; `Prescaled`: the values are
/// multiplied first.
template <bool Prescaled>
ORVEL_F143_AVX512_TARGET inline __m512i encode_step512(__m512 a, __m512 b, __m512 c, __m512 d,
                                                       const EncodeConstants512& k) {
  if constexpr (Prescaled) {
    a = _mm512_mul_ps(a, k.multiplier);
    b = _mm512_mul_ps(b, k.multiplier);
    c = _mm512_mul_ps(c, k.multiplier);
    d = _mm512_mul_ps(d, k.multiplier);
  }
  const __m512i codes = _mm512_min_epu8(
      _mm512_packus_epi16(_mm512_packus_epi32(encode_lanes512(a, k), encode_lanes512(b, k)),
                          _mm512_packus_epi32(encode_lanes512(c, k), encode_lanes512(d, k))),
      k.sign_bits);
  // Scaling by a power of two keeps the sign, so the values' own signs serve.
  const __m512i signs =
      _mm512_packs_epi16(_mm512_packs_epi32(_mm512_castps_si512(a), _mm512_castps_si512(b)),
                         _mm512_packs_epi32(_mm512_castps_si512(c), _mm512_castps_si512(d)));
  const __m512i signed_codes = _mm512_maskz_mov_epi8(
      _mm512_test_epi8_mask(codes, codes),
      _mm512_ternarylogic_epi32(codes, signs, k.sign_bits, TERNARY_A_OR_B_AND_C));
  return _mm512_permutexvar_epi32(k.order, signed_codes);
}

/// Elements `first` to `first + 16` of the `available` at `values`, those past the end as zeros
/// (and not read).
ORVEL_F143_AVX512_TARGET inline __m512 load_part512(const float* values, std::size_t available,
                                                    std::size_t first) {
  if (available <= first) {
    return _mm512_setzero_ps();
  }
  const std::size_t n = std::min<std::size_t>(available - first, 16);
  return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1), values + first);
}

/// Encodes the `count` (1 to 63) values at `values` in one masked step: lanes past the end read
/// nothing (they encode zeros) and write nothing.
template <bool Prescaled>
ORVEL_F143_AVX512_TARGET inline void encode_part512(const float* values, std::size_t count,
                                                    std::uint8_t* codes,
                                                    const EncodeConstants512& k) {
  const __m512i step = encode_step512<Prescaled>(
      load_part512(values, count, 0), load_part512(values, count, 16),
      load_part512(values, count, 32), load_part512(values, count, 48), k);
  _mm512_mask_storeu_epi8(codes, (std::uint64_t{1} << count) - 1, step);
}

template <bool Prescaled>
ORVEL_F143_AVX512_TARGET void encode_loop512(const float* values, std::size_t count,
                                             std::uint8_t* codes, const EncodeConstants512& k) {
  std::size_t i = 0;
  if (count > 64) {
    // A masked step up to the first 64-byte boundary of the values, so that no load of the loop
    // straddles two cache lines: streaming from memory, that costs as much as the arithmetic.
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(values) % 64;
    i = (64 - misalignment) % 64 / sizeof(float);
    if (i > 0) {
      encode_part512<Prescaled>(values, i, codes, k);
    }
  }
  for (; count - i >= 64; i += 64) {
    const __m512i step = encode_step512<Prescaled>(
        _mm512_loadu_ps(values + i), _mm512_loadu_ps(values + i + 16),
        _mm512_loadu_ps(values + i + 32), _mm512_loadu_ps(values + i + 48), k);
    _mm512_storeu_si512(codes + i, step);
  }
  if (i < count) {
    encode_part512<Prescaled>(values + i, count - i, codes + i, k);
  }
}

ORVEL_F143_AVX512_TARGET void encode_avx512(const float* values, std::size_t count,
                                            float multiplier, std::uint8_t* codes) {
  const std::optional<int> scale = unscaled_scale(multiplier);
  const EncodeConstants512 k = encode_constants512(multiplier, scale);
  if (scale) {
    encode_loop512<false>(values, count, codes, k);
  } else {
    encode_loop512<true>(values, count, codes, k);
  }
}

/// The constants of the decoding loop, kept in registers.
struct DecodeConstants512 {
  __m512 power;
  __m512i magnitude_mask;
  __m512i rebias;
  __m512i smallest_normal_code;
  __m512 subnormal_step;
  __m512i sign_bit;
  __m512i nan_code;
  __m512 nan;
};

ORVEL_F143_AVX512_TARGET inline DecodeConstants512 decode_constants512(float power) {
  return DecodeConstants512{
      .power = _mm512_set1_ps(power),
      .magnitude_mask = _mm512_set1_epi32(0x7F),
      .rebias = _mm512_set1_epi32(static_cast<int>(EXPONENT_REBIAS << 23)),
      .smallest_normal_code = _mm512_set1_epi32(8),
      .subnormal_step = _mm512_set1_ps(0x1p-10f),
      .sign_bit = _mm512_set1_epi32(static_cast<int>(0x80000000u)),
      .nan_code = _mm512_set1_epi32(F143_NAN_CODE),
      .nan = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(F143_DECODED_NAN_BITS))),
  };
}

/// The values of sixteen codes.
ORVEL_F143_AVX512_TARGET inline __m512 decode_lanes512(__m128i packed,
                                                       const DecodeConstants512& k) {
  const __m512i bits = _mm512_cvtepu8_epi32(packed);
  const __m512i magnitude = _mm512_and_si512(bits, k.magnitude_mask);
  // Normal codes: exponent and mantissa move into the float's fields, rebiased; subnormal codes
  // (magnitude < 8) are m x 2^-10.
  __m512 unsigned_value =
      _mm512_castsi512_ps(_mm512_add_epi32(_mm512_slli_epi32(magnitude, 20), k.rebias));
  unsigned_value =
      _mm512_mask_mul_ps(unsigned_value, _mm512_cmplt_epi32_mask(magnitude, k.smallest_normal_code),
                         _mm512_cvtepi32_ps(magnitude), k.subnormal_step);
  // Rounding to nearest is symmetric, so the sign may be applied after the scaling.
  const __m512i value =
      _mm512_ternarylogic_epi32(_mm512_castps_si512(_mm512_mul_ps(unsigned_value, k.power)),
                                _mm512_slli_epi32(bits, 24), k.sign_bit, TERNARY_A_OR_B_AND_C);
  return _mm512_mask_mov_ps(_mm512_castsi512_ps(value), _mm512_cmpeq_epi32_mask(bits, k.nan_code),
                            k.nan);
}

ORVEL_F143_AVX512_TARGET void decode_avx512(const std::uint8_t* codes, std::size_t count,
                                            float power, float* values) {
  const DecodeConstants512 k = decode_constants512(power);
  std::size_t i = 0;
  for (; count - i >= 16; i += 16) {
    _mm512_storeu_ps(
        values + i,
        decode_lanes512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)), k));
  }
  if (i < count) {
    // The last 1 to 15 codes in one masked step.
    const auto mask = static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m128i packed = _mm512_castsi512_si128(_mm512_maskz_loadu_epi8(mask, codes + i));
    _mm512_mask_storeu_ps(values + i, mask, decode_lanes512(packed, k));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

bool avx2_available() {
#ifdef ORVEL_F143_AVX2
  static const bool available = __builtin_cpu_supports("avx2") != 0;
  return available;
#else
  return false;
#endif
}

bool avx512_available() {
#ifdef ORVEL_F143_AVX512
  static const bool available =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return available;
#else
  return false;
#endif
}

void encode_with(F143Kernel kernel, const float* values, std::size_t count, float multiplier,
                 std::uint8_t* codes) {
  switch (kernel) {
#ifdef ORVEL_F143_AVX2
    case F143Kernel::Avx2:
      encode_avx2(values, count, multiplier, codes);
      return;
    case F143Kernel::Avx512:
      encode_avx512(values, count, multiplier, codes);
      return;
#endif
    default:
      encode_portable(values, count, multiplier, codes);
      return;
  }
}

void decode_with(F143Kernel kernel, const std::uint8_t* codes, std::size_t count, float power,
                 float* values) {
  switch (kernel) {
#ifdef ORVEL_F143_AVX2
    case F143Kernel::Avx2:
      decode_avx2(codes, count, power, values);
      return;
    case F143Kernel::Avx512:
      decode_avx512(codes, count, power, values);
      return;
#endif
    default:
      decode_portable(codes, count, power, values);
      return;
  }
}

std::string encode_size_message(std::size_t values, std::size_t codes) {
  return orvel_support::str_cat("F143 block encoding needs one code per value: ", values,
                                " values, ", codes, " codes");
}

std::string decode_size_message(std::size_t codes, std::size_t values) {
  return orvel_support::str_cat("F143 block decoding needs one value per code: ", codes, " codes, ",
                                values, " values");
}

constexpr std::string_view UNAVAILABLE_MESSAGE =
    "this processor does not run the chosen F143 kernel";

}  // namespace

bool f143_kernel_available(F143Kernel kernel) {
  switch (kernel) {
    case F143Kernel::Portable:
      return true;
    case F143Kernel::Avx2:
      return avx2_available();
    case F143Kernel::Avx512:
      return avx512_available();
  }
  return false;
}

F143Kernel f143_selected_kernel() {
  if (avx512_available()) {
    return F143Kernel::Avx512;
  }
  return avx2_available() ? F143Kernel::Avx2 : F143Kernel::Portable;
}

Result<void> f143_encode_block_with(F143Kernel kernel, std::span<const float> values,
                                    std::int8_t scale, std::span<std::uint8_t> codes) {
  if (values.size() != codes.size()) {
    return fail(encode_size_message(values.size(), codes.size()));
  }
  if (!f143_kernel_available(kernel)) {
    return fail(std::string(UNAVAILABLE_MESSAGE));
  }
  encode_with(kernel, values.data(), values.size(), f143_encode_multiplier(scale), codes.data());
  return {};
}

Result<void> f143_decode_block_with(F143Kernel kernel, std::span<const std::uint8_t> codes,
                                    std::int8_t scale, std::span<float> values) {
  if (codes.size() != values.size()) {
    return fail(decode_size_message(codes.size(), values.size()));
  }
  if (!f143_kernel_available(kernel)) {
    return fail(std::string(UNAVAILABLE_MESSAGE));
  }
  decode_with(kernel, codes.data(), codes.size(), f143_pow2(scale), values.data());
  return {};
}

Result<void> f143_encode_block(std::span<const float> values, std::int8_t scale,
                               std::span<std::uint8_t> codes) {
  return f143_encode_block_with(f143_selected_kernel(), values, scale, codes);
}

Result<void> f143_decode_block(std::span<const std::uint8_t> codes, std::int8_t scale,
                               std::span<float> values) {
  return f143_decode_block_with(f143_selected_kernel(), codes, scale, values);
}

F143Block f143_quantize_block(std::span<const float> values) {
  F143Block block{.scale = f143_scale(values), .codes = std::vector<std::uint8_t>(values.size())};
  encode_with(f143_selected_kernel(), values.data(), values.size(),
              f143_encode_multiplier(block.scale), block.codes.data());
  return block;
}

}  // namespace orvel_runtime::blocked_data
