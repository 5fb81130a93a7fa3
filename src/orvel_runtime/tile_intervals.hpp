#pragma once

/// The occupied byte ranges of one tile's allocations inside an address window, found by phase
/// range without looking at the allocations that are not live then.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvel_support/range.hpp"

namespace orvel_runtime {

/// The byte ranges that one tile's allocations occupy inside a window, clipped to it, indexed by
/// the allocations' phase ranges. Finding the ranges live during a phase range costs about the
/// logarithm of the allocation count plus the number found; moving an allocation costs the
/// logarithm. Allocations are named by their position in the list given at construction.
class TileIntervals {
 public:
  /// One allocation: its phase range and its bytes [address, end).
  struct Entry {
    std::size_t live_from = 0;
    std::size_t live_until = 0;
    std::uint32_t address = 0;
    std::uint32_t end = 0;
  };

  TileIntervals() = default;
  TileIntervals(std::span<const Entry> entries, orvel_support::AddressRange window);

  /// Replaces the index with one of `entries`, keeping the memory already held.
  void assign(std::span<const Entry> entries, orvel_support::AddressRange window);

  std::size_t size() const { return rank_of_.size(); }

  /// The allocation at `position` now occupies [address, end).
  void move(std::size_t position, std::uint32_t address, std::uint32_t end);

  /// Appends to `out`, in no particular order, the non-empty clipped byte ranges of the
  /// allocations whose phase range meets [live_from, live_until): live_from < their live_until
  /// and their live_from < live_until. Empty and inverted phase ranges obey the same two
  /// comparisons.
  void collect(std::size_t live_from, std::size_t live_until,
               std::vector<orvel_support::AddressRange>& out) const;

 private:
  /// Ranks per leaf of the tree, scanned together.
  static constexpr std::size_t BLOCK = 16;

  orvel_support::AddressRange window_;
  /// Rank: the position of an allocation in ascending order of `live_from` (ties by position).
  std::vector<std::size_t> rank_of_;
  /// By rank: the phase range, the clipped range, and `live_until` of an allocation whose
  /// clipped range is non-empty, else 0, which no query accepts (padded to whole blocks).
  std::vector<std::size_t> live_from_;
  std::vector<std::size_t> entry_until_;
  std::vector<std::size_t> live_until_;
  std::vector<orvel_support::AddressRange> clipped_;
  /// Leaves (from index `leaves_`, one per block of ranks): the largest `live_until_` of the
  /// block; each inner node holds its children's maximum.
  std::size_t leaves_ = 1;
  std::vector<std::size_t> latest_end_;
  /// Sorting space, kept for the next `assign`: (live_from, position) pairs and counts.
  std::vector<std::pair<std::size_t, std::size_t>> order_;
  std::vector<std::size_t> counts_;
};

}  // namespace orvel_runtime
