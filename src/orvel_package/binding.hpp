#pragma once

/// Host bindings: named tensors exchanged with the host, and where their bytes live.

#include <cstdint>
#include <string>
#include <vector>

namespace orvel_package {

/// One contiguous piece of a binding's data in one tile's memory.
struct RegionSlice {
  /// PHYSICAL tile number holding the piece.
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  /// Offset of the piece within the binding's host-side data.
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  bool operator==(const RegionSlice&) const = default;
};

/// A named tensor exchanged with the host.
///
/// Example: 4 KiB of "left" at 0xA0000 on physical tile 1409.
/// @code
/// const orvel_package::Binding left{"left", "f32", {1024}, {{1409, 0xA0000, 0, 4096}}};
/// @endcode
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  bool operator==(const Binding&) const = default;
};

}  // namespace orvel_package
