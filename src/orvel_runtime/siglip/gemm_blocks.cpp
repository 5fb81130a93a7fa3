/*
 * Chooses how many output columns each block of a matrix multiply covers, weighing transfer size
 * against how well the blocks fill the tiles. An explicit request is only checked and returned.
 * Otherwise the default width is scored first, and each usable width is scored with `occupancy`
 * and compared with the best so far. A final size check covers the default, which enters the
 * comparison untested.
 */
#include "orvel_runtime/siglip/gemm_blocks.hpp"

#include <algorithm>
#include <cstdint>

#include "orvel_exchange/exchange_error.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::siglip {

namespace {

/// Bytes one exchange transfer carries.
constexpr std::uint32_t WEIGHT_TRANSFER_BYTES = orvel_exchange::MAX_TRANSFER_WORDS * 4;

/// inner x width x element bytes, with a product that overflows u32 counting as not fitting.
bool fits_one_transfer(std::uint32_t inner_block_columns, std::uint32_t width,
                       std::uint32_t element_bytes) {
  // The short-circuit order matters: bytes is computed only from an element count that did not
  // overflow.
  std::uint32_t elements = 0;
  std::uint32_t bytes = 0;
  return !__builtin_mul_overflow(inner_block_columns, width, &elements) &&
         !__builtin_mul_overflow(elements, element_bytes, &bytes) && bytes <= WEIGHT_TRANSFER_BYTES;
}

// Avoids the usual numerator + denominator - 1, which could wrap. The denominator must be nonzero.
std::uint32_t ceil_div(std::uint32_t numerator, std::uint32_t denominator) {
  return numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
}

/// How a width spreads over the tiles. With u16 inputs none of the products below can exceed
/// u32: blocks < 2^27, and tile_count x waves < blocks + tile_count.
struct Occupancy {
  std::uint32_t width = 0;
  std::uint32_t blocks = 0;
  std::uint32_t waves = 0;
  bool saturated = false;
};

Occupancy occupancy(std::uint32_t width, std::uint32_t row_shards, std::uint32_t columns,
                    std::uint32_t tile_count) {
  // The division is exact because callers pass widths that divide columns. For 1152 columns, 10
  // row shards and 100 tiles, width 64 gives 18 * 10 = 180 blocks in 2 waves, saturated since 720
  // >= 600; width 128 gives 90 blocks in 1 wave, saturated since 360 >= 300, and wins if its slice
  // fits.
  const std::uint32_t blocks = columns / width * row_shards;
  const std::uint32_t waves = ceil_div(blocks, tile_count);
  return {.width = width,
          .blocks = blocks,
          .waves = waves,
          .saturated = blocks * 4 >= tile_count * waves * 3};
}

}  // namespace

Result<std::uint16_t> choose_gemm_output_block_columns(
    std::uint16_t rows, std::uint16_t row_block_rows, std::uint16_t inner_block_columns,
    std::uint16_t columns, std::uint16_t tile_count, orvel_compiler::GemmDataType data_type,
    std::uint16_t requested) {
  const std::uint32_t element_bytes = data_type.weight_element_bytes();
  const auto usable = [&](std::uint32_t width) {
    return columns % width == 0 && fits_one_transfer(inner_block_columns, width, element_bytes);
  };

  if (requested != 0) {
    // Membership is tested before `usable`. This path returns before the zero checks below, as it
    // divides by neither row_block_rows nor tile_count.
    if (std::ranges::find(GEMM_OUTPUT_BLOCK_WIDTHS, requested) !=
            std::end(GEMM_OUTPUT_BLOCK_WIDTHS) &&
        usable(requested)) {
      return requested;
    }
    return fail(orvel_support::str_cat("GEMM output block width ", requested,
                                       " must be supported, divide ", columns,
                                       ", and fit one weight transfer"));
  }

  // Guarantees that the default width divides the columns, which `occupancy` relies on.
  if (columns % 64 != 0) {
    return fail(
        orvel_support::str_cat("GEMM output columns ", columns, " are not divisible by 64"));
  }
  if (row_block_rows == 0 || tile_count == 0) {
    return fail("GEMM row block rows and tile count must be nonzero");
  }
  const std::uint32_t row_shards = ceil_div(rows, row_block_rows);
  Occupancy best = occupancy(DEFAULT_GEMM_OUTPUT_BLOCK_COLUMNS, row_shards, columns, tile_count);
  // Kept apart from best, which changes in the loop, so the wave limit stays that of the default.
  const std::uint32_t baseline_waves = best.waves;
  for (const std::uint16_t width : GEMM_OUTPUT_BLOCK_WIDTHS) {
    if (!usable(width)) {
      continue;
    }
    const Occupancy candidate = occupancy(width, row_shards, columns, tile_count);
    if (!candidate.saturated || candidate.waves > baseline_waves) {
      continue;
    }
    // An unsaturated best gives way to any candidate that got this far. With 640 columns, 1 row
    // shard and 21 tiles, width 64 makes 10 blocks (40 < 63) and loses to width 32 with 20 blocks
    // (80 >= 63), both in one wave.
    if (best.saturated && (candidate.waves > best.waves ||
                           (candidate.waves == best.waves && candidate.blocks <= best.blocks))) {
      continue;
    }
    best = candidate;
  }
  // Only widths that fit replace the default, so this rejects a default that does not.
  if (!fits_one_transfer(inner_block_columns, best.width, element_bytes)) {
    return fail(orvel_support::str_cat("no GEMM output block width fits one weight transfer for ",
                                       inner_block_columns, " inner block columns"));
  }
  return static_cast<std::uint16_t>(best.width);
}

}  // namespace orvel_runtime::siglip
