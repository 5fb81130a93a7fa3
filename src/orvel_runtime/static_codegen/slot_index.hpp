#pragma once

/// The hash index behind record interning: slots filed under 64-bit hashes, found again as one
/// chain per hash in filing order.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel_runtime::static_codegen {

/// Hash → the slots filed under exactly that hash, in filing order. Open addressing with linear
/// probing over 8-byte entries, so that the table stays in cache for large templates; each entry
/// holds 32 tag bits and its chain's first slot, and the chain's full hash is kept per first
/// slot. A probe stops at an entry only when both the tag and the full hash agree, so hashes that
/// share a tag or a home position never share a chain, and nothing found depends on where hashes
/// fall. Slots are small indices: storage grows with the largest slot filed.
class SlotIndex {
 public:
  /// No slot: the end of a chain, or a hash with nothing filed under it.
  static constexpr std::uint32_t END = 0xFFFFFFFF;

  /// The first slot filed under `hash`, or `END`.
  std::uint32_t find(std::uint64_t hash) const;

  /// The slot filed after `slot` under the same hash, or `END`; `slot` must have been filed.
  std::uint32_t next(std::uint32_t slot) const { return next_[slot]; }

  /// Files `slot` last under `hash`. Each slot is filed once, and `slot` < `END`.
  void file(std::uint64_t hash, std::uint32_t slot);

  /// The bits of `hash` kept in an entry: both halves folded, so that hashes whose low half
  /// repeats (as a multiplicative hash of one last word gives) still differ in most tags.
  static std::uint32_t tag(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }

 private:
  struct Entry {
    std::uint32_t tag = 0;
    std::uint32_t first = END;
  };
  /// Where the probe for `hash` starts: its high bits.
  std::size_t home(std::uint64_t hash) const;
  /// The position of the entry filed under exactly `hash`, or of the empty entry it would take.
  std::size_t probe(std::uint64_t hash) const;
  void grow();

  std::vector<Entry> entries_;
  /// Per slot, the next slot of its chain.
  std::vector<std::uint32_t> next_;
  /// Per first slot of a chain, its last slot and the full hash it is filed under.
  std::vector<std::uint32_t> last_;
  std::vector<std::uint64_t> hashes_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace orvel_runtime::static_codegen
