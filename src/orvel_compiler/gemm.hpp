#pragma once

/// Element types of a matrix multiply.

#include <cstdint>
#include <variant>

namespace orvel_compiler {

/// Element types of a matrix multiply; the scales are power-of-two block scales.
struct GemmDataType {
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  struct F8F143 {
    std::int8_t input_scale = 0;
    std::int8_t weight_scale = 0;
    bool operator==(const F8F143&) const = default;
  };
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  std::variant<F16, F16F8Weights, F8F143, F32> value;

  /// Bytes of one weight element: 2, 1, 1 and 4.
  std::uint32_t weight_element_bytes() const {
    constexpr std::uint32_t BYTES[] = {2, 1, 1, 4};
    return BYTES[value.index()];
  }

  bool operator==(const GemmDataType&) const = default;
};

}  // namespace orvel_compiler
