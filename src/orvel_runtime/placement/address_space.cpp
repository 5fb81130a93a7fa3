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
  // Rounded ends and the cursor are kept wide: a reservation reaching into the last granule of
  // the u32 range ends at 2^32, where a saturated end would hand its last bytes back as free
  // (and a saturated cursor would start a region before the bounds).
  const auto round_up = [granularity](std::uint32_t value) {
    return (std::uint64_t{value} + granularity - 1) & ~(std::uint64_t{granularity} - 1);
  };
  struct Widened {
    std::uint32_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<Widened> widened;
  widened.reserve(reserved.size());
  for (const AddressRange& range : reserved) {
    widened.push_back(Widened{range.start & ~(granularity - 1U), round_up(range.end)});
  }
  reserved.clear();
  std::sort(widened.begin(), widened.end(),
            [](const Widened& left, const Widened& right) { return left.start < right.start; });
  std::vector<AddressRange> regions;
  std::uint64_t cursor = round_up(bounds.start);
  for (const Widened& range : widened) {
    if (range.end <= cursor || range.start >= bounds.end) {
      continue;
    }
    if (cursor < range.start) {
      // cursor < start, so it fits in 32 bits here.
      regions.push_back(
          AddressRange{static_cast<std::uint32_t>(cursor), std::min(range.start, bounds.end)});
    }
    cursor = std::max(cursor, range.end);
  }
  if (cursor < bounds.end) {
    regions.push_back(AddressRange{static_cast<std::uint32_t>(cursor), bounds.end});
  }
  return regions;
}

}  // namespace orvel_runtime::placement
