#pragma once

/// A small, fast, non-cryptographic 64-bit hasher (multiply-rotate over 64-bit words) for the
/// library's probe-only hash maps. No output of the library depends on its values.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvel_support {

/// Accumulates 64-bit words into a hash.
class FxHasher {
 public:
  /// Mixes one word into the state.
  constexpr void add(std::uint64_t word) { hash_ = (std::rotl(hash_, 5) ^ word) * SEED; }

  /// The hash of every word added so far.
  constexpr std::uint64_t finish() const { return hash_; }

 private:
  static constexpr std::uint64_t SEED = 0x517cc1b727220a95ULL;
  std::uint64_t hash_ = 0;
};

/// Hash-map hasher over any type with a `std::uint64_t fx_hash(const T&)` found by lookup, or
/// over an integer.
struct FxHash {
  template <typename T>
  std::size_t operator()(const T& value) const {
    if constexpr (requires { static_cast<std::uint64_t>(value); }) {
      FxHasher hasher;
      hasher.add(static_cast<std::uint64_t>(value));
      return static_cast<std::size_t>(hasher.finish());
    } else {
      return static_cast<std::size_t>(fx_hash(value));
    }
  }
};

}  // namespace orvel_support
