#pragma once

/// The number of members of an aggregate, found at compile time by brace-initialising it with
/// more and more placeholders that convert to anything: the largest count that compiles is the
/// number of members. Field descriptions are checked against it (fields.hpp).

#include <cstddef>
#include <type_traits>
#include <utility>

namespace orvel_io::detail {

/// Stands for any member in a brace initialiser. Only named in unevaluated operands.
struct AnyMember {
  std::size_t index;
  template <typename T>
  operator T&() const&& noexcept;  // NOLINT(google-explicit-constructor): converts by design
};

template <typename T, std::size_t... I>
constexpr bool brace_initialisable(std::index_sequence<I...> /*members*/) {
  return requires { T{AnyMember{I}...}; };
}

/// The number of members of aggregate `T`: the largest N such that `T{a1, …, aN}` is valid,
/// searched up to `LIMIT`.
template <typename T, std::size_t N = 0, std::size_t LIMIT = 64>
constexpr std::size_t member_count() {
  static_assert(std::is_aggregate_v<T>, "a described record is an aggregate");
  if constexpr (N < LIMIT && brace_initialisable<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1, LIMIT>();
  } else {
    return N;
  }
}

}  // namespace orvel_io::detail
