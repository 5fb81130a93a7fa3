#pragma once

/// Raw float32 files: IEEE 754 single-precision values, 4 bytes each, little-endian.

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvel_tool {

/// The value stored at `bytes`.
inline float load_f32(const std::uint8_t* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = std::byteswap(word);
  }
  return std::bit_cast<float>(word);
}

/// Stores `value` at `bytes`.
inline void store_f32(float value, std::uint8_t* bytes) {
  auto word = std::bit_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::big) {
    word = std::byteswap(word);
  }
  std::memcpy(bytes, &word, sizeof word);
}

}  // namespace orvel_tool
