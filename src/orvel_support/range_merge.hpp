#pragma once

/// Sorting and merging of address ranges, shared by the allocators and the packers.

#include <algorithm>
#include <vector>

#include "orvel_support/range.hpp"

namespace orvel_support {

/// Sorts `ranges` by (start, end) and merges every range that overlaps or touches the one kept
/// before it, so that the result is ascending and separated by at least one free byte.
inline void sort_and_merge(std::vector<AddressRange>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (std::size_t next = 0; next < ranges.size(); ++next) {
    if (kept > 0 && ranges[kept - 1].end >= ranges[next].start) {
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, ranges[next].end);
    } else {
      ranges[kept++] = ranges[next];
    }
  }
  ranges.resize(kept);
}

}  // namespace orvel_support
