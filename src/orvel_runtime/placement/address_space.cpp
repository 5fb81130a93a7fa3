#include "orvel_runtime/placement/address_space.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "orvel_runtime/error.hpp"

namespace orvel_runtime::placement {

using orvel_support::AddressRange;

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  const std::uint32_t mask = alignment - 1U;
  const std::uint32_t bumped = value > std::numeric_limits<std::uint32_t>::max() - mask
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : value + mask;
  return bumped & ~mask;
}

void AddressSpace::reserve(AddressRange range) {
  if (range.start < range.end) {
    reserved.push_back(range);
  }
}

std::vector<AddressRange> AddressSpace::free_regions(std::uint32_t granularity) && {
  if (!std::has_single_bit(granularity)) {
    throw InternalError("assertion failed: granularity.is_power_of_two()");
  }
  for (AddressRange& range : reserved) {
    range.start &= ~(granularity - 1U);
    range.end = align_up(range.end, granularity);
  }
  std::sort(
      reserved.begin(), reserved.end(),
      [](const AddressRange& left, const AddressRange& right) { return left.start < right.start; });
  std::vector<AddressRange> regions;
  std::uint32_t cursor = align_up(bounds.start, granularity);
  for (const AddressRange& range : reserved) {
    if (range.end <= cursor || range.start >= bounds.end) {
      continue;
    }
    if (cursor < range.start) {
      regions.push_back(AddressRange{cursor, std::min(range.start, bounds.end)});
    }
    cursor = std::max(cursor, range.end);
  }
  if (cursor < bounds.end) {
    regions.push_back(AddressRange{cursor, bounds.end});
  }
  reserved.clear();
  return regions;
}

}  // namespace orvel_runtime::placement
