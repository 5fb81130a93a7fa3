// Decoding of recorded cycle counters: any host result and any layout either decode to samples
// equal to the little-endian words at their defined offsets, or fail with a defined message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_runtime/profile_layout.hpp"

namespace {

// Sums of offset and block size are taken in 128 bits because they can pass 64: a file_offset of
// 2^64 - 8 plus a 16-byte block would wrap to 8 and seem to fit.
__extension__ using Wide = unsigned __int128;

// Builds the word by shifts, so the result does not depend on the host's byte order or on
// alignment: bytes 01 02 00 00 give 513. The caller must have checked that four bytes exist at
// offset.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  orvel_runtime::ProfileLayout layout;
  const bool huge_offsets = input.take_bool();
  layout.output_offset =
      huge_offsets ? input.take<std::size_t>() : input.take_in_range<std::size_t>(0, 64);
  const auto tile_count = input.take_in_range<std::size_t>(0, 8);
  for (std::size_t t = 0; t < tile_count; ++t) {
    orvel_runtime::ProfileTileLayout tile;
    tile.physical_tile = input.take<std::uint32_t>();
    tile.file_offset = huge_offsets && input.take_bool() ? input.take<std::size_t>()
                                                         : input.take_in_range<std::size_t>(0, 96);
    tile.boundary_samples = input.take_bool();
    const auto steps = input.take_in_range<std::size_t>(0, 12);
    for (std::size_t k = 0; k < steps; ++k) {
      orvel_package::ProfileStep step;
      step.local_index = static_cast<std::uint32_t>(k);
      step.operation = "step";
      tile.steps.push_back(step);
    }
    layout.tiles.push_back(std::move(tile));
  }
  const auto clock_hz = input.take<std::uint64_t>();
  const auto output = input.rest();

  // The expected verdict, computed in wide arithmetic: the first tile in layout order whose
  // block does not fit decides the message.
  std::string expected_error;
  // An offset equal to the size passes and leaves an empty area. Testing this first keeps the
  // subtraction below from wrapping.
  if (layout.output_offset > output.size()) {
    expected_error = "profile output offset exceeds host result";
  } else {
    const auto area_size = static_cast<Wide>(output.size() - layout.output_offset);
    for (const auto& tile : layout.tiles) {
      const auto n = static_cast<Wide>(tile.steps.size());
      // Boundary samples share words between neighbours, so 3 steps take 4 words or 16 bytes,
      // against 24 as start and end pairs. Without steps, a boundary block still takes 4 bytes and
      // a pair block none.
      const auto block = tile.boundary_samples ? (n + 1) * 4 : n * 8;
      if (tile.file_offset + block > area_size) {
        expected_error = "profile tile range exceeds host result";
        break;
      }
    }
  }

  const auto report = layout.decode(output, clock_hz);
  if (!report) {
    ORVEL_FUZZ_CHECK(report.error().message() == expected_error);
    return 0;
  }
  ORVEL_FUZZ_CHECK(expected_error.empty());
  ORVEL_FUZZ_CHECK(report->clock_hz == clock_hz);
  ORVEL_FUZZ_CHECK(report->tiles.size() == layout.tiles.size());
  ORVEL_FUZZ_CHECK(layout.output_offset <= output.size());
  const auto area = output.subspan(layout.output_offset);
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const auto& tile = layout.tiles[t];
    const auto& decoded = report->tiles[t];
    ORVEL_FUZZ_CHECK(decoded.physical_tile == tile.physical_tile);
    ORVEL_FUZZ_CHECK(decoded.samples.size() == tile.steps.size());
    const std::size_t n = tile.steps.size();
    const std::size_t block = tile.boundary_samples ? (n + 1) * 4 : n * 8;
    // Repeats the fit test in plain size_t; comparing file_offset first keeps the subtraction from
    // wrapping, and the reads below rely on both halves.
    ORVEL_FUZZ_CHECK(tile.file_offset <= area.size() && block <= area.size() - tile.file_offset);
    for (std::size_t k = 0; k < n; ++k) {
      // With boundary samples the end word of step k is the start word of step k + 1: step 2 reads
      // bytes 8 and 12 of its block, while as a pair it reads 16 and 20.
      const std::size_t start = tile.file_offset + (tile.boundary_samples ? 4 * k : 8 * k);
      ORVEL_FUZZ_CHECK(decoded.samples[k].start_cycle == word_at(area, start));
      ORVEL_FUZZ_CHECK(decoded.samples[k].end_cycle == word_at(area, start + 4));
      ORVEL_FUZZ_CHECK(decoded.samples[k].step == tile.steps[k]);
    }
  }
  return 0;
}
