/*
 * Sizes the blocks of counter readings in a host result and decodes them into a report. The
 * decoder narrows the result to the profile area, asks the sizing function for each tile's block
 * length, checks that the block fits, and then reads two u32 values per step. An error at one tile
 * discards the report built so far.
 */
#include "orvel_runtime/profile_layout.hpp"

#include <limits>

namespace orvel_runtime {

namespace {

constexpr std::size_t INDEX_MAX = std::numeric_limits<std::size_t>::max();

/// The little-endian u32 at `bytes[offset]`, whatever the host's byte order.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Bytes are widened before the shift; otherwise they promote to signed int, and a top byte of
  // 128 or more would reach the sign bit.
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8U |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16U |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24U;
}

}  // namespace

Result<std::size_t> profile_sample_block_size(std::size_t step_count, bool boundary_samples) {
  if (boundary_samples) {
    // The equality test comes first because INDEX_MAX + 1 wraps to 0, which would pass the second
    // test.
    if (step_count == INDEX_MAX || step_count + 1 > INDEX_MAX / 4) {
      return fail("profile sample size overflow");
    }
    return (step_count + 1) * 4;
  }
  if (step_count > INDEX_MAX / 8) {
    return fail("profile sample size overflow");
  }
  return step_count * 8;
}

Result<orvel_package::ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                                           std::uint64_t clock_hz) const {
  // An offset equal to the size passes and leaves an empty area, where only a zero-byte block
  // fits.
  if (output_offset > output.size()) {
    return fail("profile output offset exceeds host result");
  }
  const auto area = output.subspan(output_offset);

  orvel_package::ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (const auto& tile : tiles) {
    const auto size = profile_sample_block_size(tile.steps.size(), tile.boundary_samples);
    if (!size) {
      return std::unexpected(size.error());
    }
    // Compared without forming file_offset + size, which may not fit in an index.
    if (*size > area.size() || tile.file_offset > area.size() - *size) {
      return fail("profile tile range exceeds host result");
    }
    const auto block = area.subspan(tile.file_offset, *size);
    // With stride 4, step 1 reads bytes 4-7 and 8-11, and step 2 starts at 8 again; with stride 8,
    // step 1 reads 8-11 and 12-15.
    const std::size_t stride = tile.boundary_samples ? 4 : 8;

    orvel_package::TileProfile profile;
    profile.physical_tile = tile.physical_tile;
    profile.samples.reserve(tile.steps.size());
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      const std::size_t start = k * stride;
      profile.samples.push_back(
          {tile.steps[k], read_u32(block, start), read_u32(block, start + 4)});
    }
    report.tiles.push_back(std::move(profile));
  }
  return report;
}

}  // namespace orvel_runtime
