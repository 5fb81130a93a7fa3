#pragma once

/// Where each profiled tile leaves its cycle-counter readings in the host result, and their
/// decoding into a profile report.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_runtime {

/// One tile's block of little-endian u32 counter readings.
struct ProfileTileLayout {
  /// Copied into the report.
  std::uint32_t physical_tile = 0;
  /// Offset of the block from the start of the profile area.
  std::size_t file_offset = 0;
  /// The tile's profile steps in execution order.
  std::vector<orvel_package::ProfileStep> steps;
  /// True: N + 1 readings, adjacent steps share one. False: a start and an end per step.
  bool boundary_samples = false;

  bool operator==(const ProfileTileLayout&) const = default;
};

/// The profile area of a host result: where it starts and the blocks of the tiles in it.
struct ProfileLayout {
  /// Offset of the profile area within the host result.
  std::size_t output_offset = 0;
  /// In the order the report lists them.
  std::vector<ProfileTileLayout> tiles;

  /// Pairs every tile's steps with the readings of its block. Readings are reported as read: no
  /// subtraction, no wrap-around correction. Stops at the first tile whose block does not fit.
  /// The report's steps share the layout's texts and metadata lists (no characters are copied),
  /// and stay valid after the layout is gone.
  [[nodiscard]] Result<orvel_package::ProfileReport> decode(std::span<const std::uint8_t> output,
                                                            std::uint64_t clock_hz) const;

  bool operator==(const ProfileLayout&) const = default;
};

/// Bytes of the block of a tile with `step_count` steps: (N + 1) × 4 with boundary samples, else
/// N × 8. Fails with "profile sample size overflow" when that does not fit in an index.
[[nodiscard]] Result<std::size_t> profile_sample_block_size(std::size_t step_count,
                                                            bool boundary_samples);

}  // namespace orvel_runtime
