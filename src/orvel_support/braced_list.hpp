#pragma once

/// Braced lists where a function takes a span: `std::span` takes no braced list, so the functions
/// that take a borrowed list also have an overload taking `std::initializer_list`, which forwards
/// through `as_span`.

#include <initializer_list>
#include <span>

namespace orvel_support {

/// The elements of `list` as a span; valid for as long as the list is (the full expression of
/// the call that the braced list is written in).
template <typename T>
constexpr std::span<const T> as_span(std::initializer_list<T> list) {
  return std::span<const T>(list.begin(), list.size());
}

}  // namespace orvel_support
