#pragma once

// The lane allocator that places a generated tile's memory. Internal to the generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvel_sample::detail {

/// Bump placement of lanes of power-of-two widths in [start, end); a lane takes a new tenant from
/// the phase its last tenant dies, so tenants of one lane never meet.
class LaneAllocator {
 public:
  LaneAllocator(std::uint32_t start, std::uint32_t end) : cursor_(start), end_(end) {}

  /// Exact-size space for the rest of the program.
  std::optional<std::uint32_t> forever(std::uint32_t size);

  /// Space for `size` bytes over phases [from, until); `until` = LIVE_FOREVER asks `forever`.
  /// A lane of the size's class or the next is reused first, then a new lane is cut, then a lane
  /// of any larger class is reused.
  std::optional<std::uint32_t> during(std::uint32_t size, std::size_t from, std::size_t until);

 private:
  /// The smallest lane is 64 bytes, the largest 2^25.
  static constexpr std::size_t MIN_CLASS_BITS = 6;
  static constexpr std::size_t CLASSES = 20;

  struct Lane {
    std::uint32_t address = 0;
    std::size_t free_from = 0;
  };

  /// The class of the narrowest lane that holds `size` bytes, the widest class at most.
  static std::size_t size_class(std::uint32_t size);

  /// A lane of class `c` free from `from`, now taken until `until`.
  std::optional<std::uint32_t> reuse(std::size_t c, std::size_t from, std::size_t until);

  std::array<std::vector<Lane>, CLASSES> lanes_;
  std::uint32_t cursor_;
  std::uint32_t end_;
};

}  // namespace orvel_sample::detail
