#pragma once

/// Whole-block F143 conversion. Every result is bit for bit the result of the scalar functions of
/// f143.hpp, element by element, for every input and every scale; these run many times faster.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "orvel_support/braced_list.hpp"

namespace orvel_runtime::blocked_data {

/// A block quantized with its own scale: element i represents the value of codes[i] x 2^scale.
struct F143Block {
  std::int8_t scale = 0;
  std::vector<std::uint8_t> codes;

  bool operator==(const F143Block&) const = default;
};

/// codes[i] = f143_from_f32(values[i], scale). Fails, writing nothing, unless both spans have the
/// same length.
[[nodiscard]] Result<void> f143_encode_block(std::span<const float> values, std::int8_t scale,
                                             std::span<std::uint8_t> codes);

/// values[i] = f143_to_f32(codes[i], scale). Fails, writing nothing, unless both spans have the
/// same length.
[[nodiscard]] Result<void> f143_decode_block(std::span<const std::uint8_t> codes, std::int8_t scale,
                                             std::span<float> values);

/// The block's scale, chosen by f143_scale, with the codes of its values at that scale.
F143Block f143_quantize_block(std::span<const float> values);

/// The block of a braced list of values, e.g. `f143_quantize_block({1.0f, -3.0f})`.
inline F143Block f143_quantize_block(std::initializer_list<float> values) {
  return f143_quantize_block(orvel_support::as_span(values));
}

/// `f143_encode_block` of a braced list of values.
[[nodiscard]] inline Result<void> f143_encode_block(std::initializer_list<float> values,
                                                    std::int8_t scale,
                                                    std::span<std::uint8_t> codes) {
  return f143_encode_block(orvel_support::as_span(values), scale, codes);
}

/// `f143_decode_block` of a braced list of codes.
[[nodiscard]] inline Result<void> f143_decode_block(std::initializer_list<std::uint8_t> codes,
                                                    std::int8_t scale, std::span<float> values) {
  return f143_decode_block(orvel_support::as_span(codes), scale, values);
}

}  // namespace orvel_runtime::blocked_data
