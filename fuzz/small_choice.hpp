#pragma once

/// Choices that take one byte of the fuzzer's input where one byte is enough, so that records
/// built from many small choices stay short and every byte the fuzzer mutates changes one of them.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"

namespace orvel_fuzz {

/// A value in [low, high]: from one byte when the range holds at most 256 values, else as
/// `FuzzInput::take_in_range`; `low` when the range is empty.
template <std::integral T>
T in_range(FuzzInput& input, T low, T high) {
  if (high <= low) {
    return low;
  }
  const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (span > 0xFF) {
    return input.take_in_range(low, high);
  }
  const auto offset = std::uint64_t{input.take<std::uint8_t>()} % (span + 1);
  return static_cast<T>(static_cast<std::uint64_t>(low) + offset);
}

/// One of `choices` as an owned text.
template <typename Text, std::size_t N>
std::string take_choice(FuzzInput& input, const std::array<Text, N>& choices) {
  static_assert(N > 0);
  return std::string(choices[in_range<std::size_t>(input, 0, N - 1)]);
}

}  // namespace orvel_fuzz
