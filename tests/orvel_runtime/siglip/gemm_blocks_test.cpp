#include "orvel_runtime/siglip/gemm_blocks.hpp"

#include <cstdint>
#include <string>

#include "tests/support/printers.hpp"

using orvel_compiler::GemmDataType;
using orvel_runtime::siglip::choose_gemm_output_block_columns;

namespace {

const GemmDataType F16{GemmDataType::F16{}};
const GemmDataType F32{GemmDataType::F32{}};
const GemmDataType F8{GemmDataType::F8F143{-3, 2}};

struct Case {
  std::uint16_t rows;
  std::uint16_t row_block_rows;
  std::uint16_t inner_block_columns;
  std::uint16_t columns;
  std::uint16_t tile_count;
  GemmDataType data_type;
  std::uint16_t requested;
};

auto choose(const Case& c) {
  return choose_gemm_output_block_columns(c.rows, c.row_block_rows, c.inner_block_columns,
                                          c.columns, c.tile_count, c.data_type, c.requested);
}

}  // namespace

TEST_CASE("GEMM output block widths that are chosen") {
  const struct {
    Case input;
    std::uint16_t width;
  } cases[] = {
      // 64: 4,104 blocks in 3 saturated waves; 32 needs 6 waves; 128 does not fit.
      {{4096, 18, 128, 1152, 1472, F16, 0}, 64},
      // 64: 576 blocks, unsaturated; 32: 1,152 blocks in one saturated wave.
      {{512, 16, 64, 1152, 1472, F16, 0}, 32},
      // 128: 1,152 blocks in one saturated wave against 2 waves for 64 and 4 for 32.
      {{2048, 16, 64, 1152, 1472, F16, 0}, 128},
      // The same shape with 4-byte weights: 128 x 64 x 4 no longer fits, 64 does.
      {{2048, 16, 64, 1152, 1472, F32, 0}, 64},
      // Nothing saturates: the default stays.
      {{16, 16, 64, 1152, 1472, F16, 0}, 64},
      // No columns: every width ties with the default.
      {{16, 16, 64, 0, 1472, F16, 0}, 64},
      // Inner 256 with 2-byte weights: only 32 fits, and it saturates.
      {{512, 16, 256, 1152, 1472, F16, 0}, 32},
      // A requested width is returned without any saturation test.
      {{512, 16, 64, 1152, 1472, F16, 64}, 64},
      {{512, 16, 64, 1152, 1472, F16, 128}, 128},
      // 129 x 128 x 1 = 16,512 bytes fits; the automatic-only inputs may be zero.
      {{512, 0, 129, 1152, 0, F8, 128}, 128},
  };
  for (const auto& c : cases) {
    CAPTURE(c.input.rows);
    CAPTURE(c.input.inner_block_columns);
    CAPTURE(c.input.requested);
    const auto width = choose(c.input);
    REQUIRE(width);
    CHECK(*width == c.width);
  }
}

TEST_CASE("GEMM output block widths that are rejected") {
  const struct {
    Case input;
    std::string message;
  } cases[] = {
      {{4096, 18, 128, 1000, 1472, F16, 0}, "GEMM output columns 1000 are not divisible by 64"},
      {{4096, 18, 128, 1152, 1472, F16, 96},
       "GEMM output block width 96 must be supported, divide 1152, and fit one weight transfer"},
      {{4096, 18, 128, 1088, 1472, F16, 128},
       "GEMM output block width 128 must be supported, divide 1088, and fit one weight transfer"},
      {{4096, 18, 128, 1152, 1472, F16, 128},
       "GEMM output block width 128 must be supported, divide 1152, and fit one weight transfer"},
      {{512, 16, 130, 1152, 1472, F8, 128},
       "GEMM output block width 128 must be supported, divide 1152, and fit one weight transfer"},
      {{4096, 0, 128, 1152, 1472, F16, 0}, "GEMM row block rows and tile count must be nonzero"},
      {{4096, 18, 128, 1152, 0, F16, 0}, "GEMM row block rows and tile count must be nonzero"},
      // Only 32 fits (16,384 bytes) and it does not saturate; the default 64 would not fit.
      {{16, 16, 256, 1152, 1472, F16, 0},
       "no GEMM output block width fits one weight transfer for 256 inner block columns"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.message);
    const auto width = choose(c.input);
    REQUIRE_FALSE(width);
    CHECK(width.error().message() == c.message);
  }
}
