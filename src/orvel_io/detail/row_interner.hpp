#pragma once

/// Sharing of exchange rows while reading: equal rows of one document end up as one array.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"

namespace orvel_io::detail {

/// Hands out one shared array per distinct row of words it is given.
class RowInterner {
 public:
  /// The shared row equal to `words`, made from them when it is the first of its kind.
  orvel_compiler::ExchangeRow intern(std::vector<std::uint32_t>&& words);

 private:
  /// Rows by the hash of their words; rows that hash alike share a bucket.
  std::unordered_map<std::uint64_t, std::vector<orvel_compiler::ExchangeRow>> rows_;
};

}  // namespace orvel_io::detail
