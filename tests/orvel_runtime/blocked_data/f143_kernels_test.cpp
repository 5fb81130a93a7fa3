/*
 * Compares the Portable and Avx2 F143 block kernels with the scalar functions f143_from_f32 and
 * f143_to_f32, which serve as the reference. One helper picks the kernels that can run here,
 * another builds floats crowded around the points where a code changes. The first test case
 * encodes those floats and decodes a run of all byte codes at several scales. The second covers
 * refusals: spans of unequal length, or a kernel the processor lacks, must give an error and leave
 * the output as it was.
 */
#include "orvel_runtime/blocked_data/f143_kernels.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::blocked_data;

namespace {

/// Every kernel this processor runs.
std::vector<F143Kernel> runnable() {
  std::vector<F143Kernel> kernels;
  // Availability is asked before a kernel is used, because a kernel the processor lacks answers
  // with an error, which would fail the REQUIRE calls below.
  for (const F143Kernel kernel : {F143Kernel::Portable, F143Kernel::Avx2}) {
    if (f143_kernel_available(kernel)) {
      kernels.push_back(kernel);
    }
  }
  return kernels;
}

/// Float patterns around each boundary of the format (zero, the subnormal steps and their ties,
/// 2^-7, the ties of the normal range, 232, 240, infinity, NaN), both signs, plus a sweep over all
/// exponents: what each branch-free step of a kernel can get wrong.
std::vector<float> boundary_values() {
  std::vector<std::uint32_t> centres{
      0x00000000, 0x00000001, 0x007FFFFF, 0x3A000000, 0x3A400000, 0x3A800000, 0x3AC00000,
      0x3B000000, 0x3B700000, 0x3BF00000, 0x3C000000, 0x3C080000, 0x3F800000, 0x40E80000,
      0x41080000, 0x43680000, 0x43700000, 0x7F7FFFFF, 0x7F800000, 0x7F800001, 0x7FC00000};
  // The centres above lie on boundaries at scale 0. The sweep puts ties at each exponent, so that
  // the other scales meet some as well; exponent 255 adds more NaN patterns.
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    centres.push_back(exponent << 23);
    // Ties above an even and an odd 3-bit mantissa.
    centres.push_back((exponent << 23) | 0x00080000);
    // The lowest mantissa bit kept is 0x00100000, so 0x00080000 is half a step. With exponent 127
    // at scale 0 the two ties are 1.0625, which goes down to 1, and 1.1875, which goes up to 1.25.
    centres.push_back((exponent << 23) | 0x00180000);
  }
  std::vector<float> values;
  for (const std::uint32_t centre : centres) {
    for (std::uint32_t delta = 0; delta < 5; ++delta) {
      for (const std::uint32_t sign : {0U, 0x80000000U}) {
        // Takes the five patterns from two below the centre to two above it. The unsigned
        // subtraction may wrap: centre 0 with delta 0 gives 0xFFFFFFFE, which the mask turns into
        // the NaN pattern 0x7FFFFFFE before the sign is set.
        values.push_back(std::bit_cast<float>(((centre + delta - 2) & 0x7FFFFFFF) | sign));
      }
    }
  }
  return values;
}

}  // namespace

TEST_CASE("F143 kernels: each one encodes and decodes as the scalar functions") {
  const std::vector<float> values = boundary_values();
  // That is 775 codes: the byte cast below wraps, so each code occurs at least three times, and
  // the 7 left over keep the length from being a multiple of 32.
  std::vector<std::uint8_t> all_codes(256 * 3 + 7);
  for (std::size_t i = 0; i < all_codes.size(); ++i) {
    all_codes[i] = static_cast<std::uint8_t>(i);
  }
  // Without this check the loop below could find no kernel to run and still pass.
  CHECK(f143_kernel_available(F143Kernel::Portable));
  CHECK(f143_kernel_available(f143_selected_kernel()));
  for (const F143Kernel kernel : runnable()) {
    CAPTURE(static_cast<int>(kernel));
    for (const std::int8_t scale : {std::int8_t{0}, std::int8_t{-32}, std::int8_t{31},
                                    std::int8_t{-3}, std::int8_t{126}, std::int8_t{-127}}) {
      CAPTURE(static_cast<int>(scale));
      // Every length up to two vector steps and a bit, so that each element meets both the
      // vector loop and the element-wise tail.
      for (const std::size_t length :
           {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
            std::size_t{70}, values.size()}) {
        CAPTURE(length);
        // Short lengths see just the front of the list, where 70 values are the first seven
        // centres; the full length brings in the rest.
        const std::span<const float> part(values.data(), length);
        std::vector<std::uint8_t> codes(length, 0x55);
        REQUIRE(f143_encode_block_with(kernel, part, scale, codes));
        for (std::size_t i = 0; i < length; ++i) {
          CAPTURE(std::bit_cast<std::uint32_t>(part[i]));
          REQUIRE(codes[i] == f143_from_f32(part[i], scale));
        }
      }
      std::vector<float> decoded(all_codes.size());
      REQUIRE(f143_decode_block_with(kernel, all_codes, scale, decoded));
      for (std::size_t i = 0; i < all_codes.size(); ++i) {
        CAPTURE(i);
        // Bits are compared because a NaN is unequal to itself as a float, while 0 and -0 would
        // count as equal.
        REQUIRE(std::bit_cast<std::uint32_t>(decoded[i]) ==
                std::bit_cast<std::uint32_t>(f143_to_f32(all_codes[i], scale)));
      }
    }
  }
}

TEST_CASE("F143 kernels: mismatched spans and missing kernels are refused without writing") {
  const std::vector<float> values(40, 1.0f);
  std::vector<std::uint8_t> codes(39, 0x55);
  CHECK(f143_encode_block_with(F143Kernel::Portable, values, 0, codes) ==
        orvel_runtime::fail("F143 block encoding needs one code per value: 40 values, 39 codes"));
  std::vector<float> decoded(41, 2.0f);
  const std::vector<std::uint8_t> forty(40, 0x40);
  CHECK(f143_decode_block_with(F143Kernel::Portable, forty, 0, decoded) ==
        orvel_runtime::fail("F143 block decoding needs one value per code: 40 codes, 41 values"));
  CHECK(codes == std::vector<std::uint8_t>(39, 0x55));
  CHECK(decoded == std::vector<float>(41, 2.0f));
  if (!f143_kernel_available(F143Kernel::Avx2)) {
    // The lengths match here, so the refusal must come from the kernel and not from the spans.
    std::vector<std::uint8_t> room(40, 0x55);
    CHECK(f143_encode_block_with(F143Kernel::Avx2, values, 0, room) ==
          orvel_runtime::fail("this processor does not run the chosen F143 kernel"));
    CHECK(room == std::vector<std::uint8_t>(40, 0x55));
  }
}
