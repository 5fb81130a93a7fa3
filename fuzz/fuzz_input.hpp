#pragma once

/// A small structured reader over the fuzzer's bytes: every take succeeds, yielding zeros once the
/// input is used up, so a target can decode records of any shape from any input.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace orvel_fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  /// Whether every byte has been taken.
  bool empty() const { return position_ >= bytes_.size(); }

  /// The next sizeof(T) bytes as a little-endian integer (zero-padded at the end of the input).
  template <std::integral T>
  T take() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<std::uint64_t>(take_byte()) << (8 * i);
    }
    return static_cast<T>(value);
  }

  bool take_bool() { return (take_byte() & 1U) != 0; }

  /// A value in [low, high], inclusive, read from as few bytes as the width of the range needs
  /// (1, 2, 4 or 8), so that records built from many small choices stay short and every mutated
  /// byte changes one of them; `low` when the range is empty.
  template <std::integral T>
  T take_in_range(T low, T high) {
    if (high <= low) {
      return low;
    }
    const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    std::uint64_t raw = 0;
    if (span <= 0xFF) {
      raw = take<std::uint8_t>();
    } else if (span <= 0xFFFF) {
      raw = take<std::uint16_t>();
    } else if (span <= 0xFFFFFFFFULL) {
      raw = take<std::uint32_t>();
    } else {
      raw = take<std::uint64_t>();
    }
    const auto offset = span == UINT64_MAX ? raw : raw % (span + 1);
    return static_cast<T>(static_cast<std::uint64_t>(low) + offset);
  }

  /// One of the values of `choices`, which must not be empty.
  template <typename T>
  const T& pick(std::span<const T> choices) {
    return choices[take_in_range<std::size_t>(0, choices.size() - 1)];
  }

  /// A float from 4 raw bytes: every bit pattern, NaNs and infinities included.
  float take_float() {
    const auto bits = take<std::uint32_t>();
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  /// Up to `max_length` characters.
  std::string take_text(std::size_t max_length) {
    const auto length = take_in_range<std::size_t>(0, max_length);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text.push_back(static_cast<char>(take_byte()));
    }
    return text;
  }

  /// What is left of the input.
  std::span<const std::uint8_t> rest() {
    const auto start = position_ < bytes_.size() ? position_ : bytes_.size();
    position_ = bytes_.size();
    return bytes_.subspan(start);
  }

 private:
  std::uint8_t take_byte() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

/// One of `choices` as an owned text.
template <typename Text, std::size_t N>
std::string take_choice(FuzzInput& input, const std::array<Text, N>& choices) {
  static_assert(N > 0);
  return std::string(choices[input.take_in_range<std::size_t>(0, N - 1)]);
}

/// Stops the fuzzer with a message when an invariant of an operation's result is broken.
[[noreturn]] inline void invariant_failed(const char* what) {
  __builtin_fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

#define ORVEL_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::orvel_fuzz::invariant_failed(#condition))

}  // namespace orvel_fuzz
