#pragma once

/// The half-open ranges shared by every module: byte addresses inside one tile's memory, and
/// indices (phases, steps, slots).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace orvel_support {

/// Half-open byte range [start, end) inside one tile's memory.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const AddressRange&) const = default;
  auto operator<=>(const AddressRange&) const = default;
};

/// Half-open range [start, end) of phase, step or slot indices.
struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const IndexRange&) const = default;
  auto operator<=>(const IndexRange&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const AddressRange& range) {
  return out << "(" << range.start << ", " << range.end << ")";
}

inline std::ostream& operator<<(std::ostream& out, const IndexRange& range) {
  return out << range.start << ".." << range.end;
}

}  // namespace orvel_support
