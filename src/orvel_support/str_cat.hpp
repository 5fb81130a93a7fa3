#pragma once

/// Message building: every text the library produces is assembled with these two helpers, so
/// that numbers always print the same way (decimal, or lower-case hexadecimal via `hex`).

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvel_support {

namespace detail {

template <typename T>
concept MessageInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <MessageInteger T>
void append_piece(std::string& out, T value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

inline void append_piece(std::string& out, std::string_view text) { out.append(text); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }

}  // namespace detail

/// Concatenates its arguments: integers in decimal, texts and characters as they are.
///
/// Example:
/// @code
/// str_cat("tile address 0x", hex(0x60000u), " on tile ", 3)  // "tile address 0x60000 on tile 3"
/// @endcode
template <typename... Pieces>
std::string str_cat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

/// Lower-case hexadecimal without leading zeros and without a prefix ("0" for zero); message
/// templates keep their own "0x".
inline std::string hex(std::uint64_t value) {
  char buffer[17];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, result.ptr);
}

}  // namespace orvel_support
