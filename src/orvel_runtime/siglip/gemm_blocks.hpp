#pragma once

/// The width of the output blocks of a blocked matrix multiply: each tile computes one block of
/// `row_block_rows` x w outputs at a time, and the weight slice of a block, `inner_block_columns`
/// x w elements, travels in a single exchange transfer.

#include <cstdint>

#include "orvel_compiler/gemm.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_runtime::siglip {

/// The block widths a GEMM kernel supports, and the width the automatic choice starts from.
inline constexpr std::uint16_t GEMM_OUTPUT_BLOCK_WIDTHS[] = {32, 64, 128};
inline constexpr std::uint16_t DEFAULT_GEMM_OUTPUT_BLOCK_COLUMNS = 64;

/// `requested` != 0: that width, if it is supported, divides `columns` and its weight slice fits
/// one transfer. `requested` == 0: among the supported widths whose slice fits, the one that fills
/// at least three quarters of the tile slots of its waves in the fewest waves (more, narrower
/// blocks on a tie), never more waves than the default 64; 64 when none qualifies. Fails when the
/// chosen width's weight slice would not fit one transfer.
[[nodiscard]] Result<std::uint16_t> choose_gemm_output_block_columns(
    std::uint16_t rows, std::uint16_t row_block_rows, std::uint16_t inner_block_columns,
    std::uint16_t columns, std::uint16_t tile_count, orvel_compiler::GemmDataType data_type,
    std::uint16_t requested);

}  // namespace orvel_runtime::siglip
