/*
 * Places tile memory with a cursor that only moves up; phase-bound space is shared by giving an
 * existing lane a later tenant. Permanent and phase-bound requests draw on the same remaining
 * range, and a failed request leaves the state unchanged.
 */
#include "orvel_sample/lane_allocator.hpp"

#include "orvel_compiler/schedule.hpp"

namespace orvel_sample::detail {

std::optional<std::uint32_t> LaneAllocator::forever(std::uint32_t size) {
  // Comparing with the remaining space avoids the 32-bit wraparound that `cursor_ + size` could
  // hit.
  if (size > end_ - cursor_) {
    return std::nullopt;
  }
  const std::uint32_t address = cursor_;
  cursor_ += size;
  return address;
}

std::optional<std::uint32_t> LaneAllocator::during(std::uint32_t size, std::size_t from,
                                                   std::size_t until) {
  if (until == orvel_compiler::LIVE_FOREVER) {
    return forever(size);
  }
  const std::size_t wanted = size_class(size);
  // For 100 bytes, class 1, this tries lanes of 128 and then 256 bytes before cutting a new one.
  for (std::size_t c = wanted; c < CLASSES && c <= wanted + 1; ++c) {
    if (auto address = reuse(c, from, until)) {
      return address;
    }
  }
  const std::uint32_t width = std::uint32_t{1} << (wanted + MIN_CLASS_BITS);
  if (width <= end_ - cursor_) {
    lanes_[wanted].push_back(Lane{cursor_, until});
    cursor_ += width;
    return lanes_[wanted].back().address;
  }
  for (std::size_t c = wanted + 2; c < CLASSES; ++c) {
    if (auto address = reuse(c, from, until)) {
      return address;
    }
  }
  return std::nullopt;
}

std::size_t LaneAllocator::size_class(std::uint32_t size) {
  std::size_t c = 0;
  while (c + 1 < CLASSES && (std::uint64_t{1} << (c + MIN_CLASS_BITS)) < size) {
    ++c;
  }
  return c;
}

std::optional<std::uint32_t> LaneAllocator::reuse(std::size_t c, std::size_t from,
                                                  std::size_t until) {
  for (Lane& lane : lanes_[c]) {
    // Equality is enough because `until` is exclusive: a tenant over [2, 5) leaves the lane to one
    // starting at 5.
    if (lane.free_from <= from) {
      lane.free_from = until;
      return lane.address;
    }
  }
  return std::nullopt;
}

}  // namespace orvel_sample::detail
