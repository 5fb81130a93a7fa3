#pragma once

/// Checked integer narrowing: every conversion whose failure the system reports reads the same.

#include <concepts>
#include <expected>
#include <string_view>
#include <utility>

namespace orvel_support {

/// The text of every failed integer conversion.
inline constexpr std::string_view INTEGER_CONVERSION_MESSAGE =
    "out of range integral type conversion attempted";

/// Converts `value` to `To`, or yields `INTEGER_CONVERSION_MESSAGE` when it does not fit.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::expected<To, std::string_view> checked_cast(From value) {
  if (!std::in_range<To>(value)) {
    return std::unexpected(INTEGER_CONVERSION_MESSAGE);
  }
  return static_cast<To>(value);
}

}  // namespace orvel_support
