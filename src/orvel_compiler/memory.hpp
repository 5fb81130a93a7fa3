#pragma once

/// SRAM arenas and allocation constraints.

#include <cstdint>

namespace orvel_compiler {

/// Direction an arena is filled in.
enum class MemoryPlacement : std::uint8_t {
  Low = 0,   ///< from the base upwards
  High = 1,  ///< from the limit downwards
};

/// An address window [base, limit) of tile memory.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  MemoryPlacement placement = MemoryPlacement::Low;

  /// An arena filled from its base upwards.
  static constexpr MemoryArena low(std::uint32_t base, std::uint32_t limit) {
    return MemoryArena{base, limit, MemoryPlacement::Low};
  }

  bool operator==(const MemoryArena&) const = default;
};

/// The window, alignment (a power of two) and direction one allocation is searched in.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;

  bool operator==(const MemoryConstraint&) const = default;
};

}  // namespace orvel_compiler
