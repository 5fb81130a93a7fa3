/*
 * Keeps one shared copy of each distinct row, found by hash and then by comparison.
 */
#include "orvel_io/detail/row_interner.hpp"

#include <memory>
#include <utility>

#include "orvel_support/fx_hash.hpp"

namespace orvel_io::detail {

orvel_compiler::ExchangeRow RowInterner::intern(std::vector<std::uint32_t>&& words) {
  orvel_support::FxHasher hasher;
  hasher.add(words.size());
  for (const std::uint32_t word : words) {
    hasher.add(word);
  }
  auto& bucket = rows_[hasher.finish()];
  // Different rows can share a hash, so the full words decide; an empty bucket falls through to
  // insertion.
  for (const auto& row : bucket) {
    if (*row == words) {
      return row;
    }
  }
  bucket.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
  return bucket.back();
}

}  // namespace orvel_io::detail
