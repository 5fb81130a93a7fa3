#pragma once

/// The conversion loops behind the F143 block functions. The block functions pick the fastest
/// loop the processor runs; these entry points run a chosen one, so that each can be held to the
/// scalar functions on its own.

#include <cstdint>
#include <span>

#include "orvel_runtime/error.hpp"

namespace orvel_runtime::blocked_data {

enum class F143Kernel : std::uint8_t {
  /// Plain C++, built for the baseline instruction set.
  Portable,
  /// 256-bit integer and float vectors, 32 elements per step (x86-64 only).
  Avx2,
  /// 512-bit vectors with mask registers, 64 elements per step, the last part of a block in one
  /// masked step (x86-64 with AVX-512 F and BW only).
  Avx512,
};

/// Whether this processor runs `kernel`.
bool f143_kernel_available(F143Kernel kernel);

/// The kernel that the block functions use on this processor.
F143Kernel f143_selected_kernel();

/// `f143_encode_block` through `kernel`. Fails, writing nothing, unless both spans have the same
/// length and the processor runs the kernel.
[[nodiscard]] Result<void> f143_encode_block_with(F143Kernel kernel, std::span<const float> values,
                                                  std::int8_t scale, std::span<std::uint8_t> codes);

/// `f143_decode_block` through `kernel`. Fails, writing nothing, unless both spans have the same
/// length and the processor runs the kernel.
[[nodiscard]] Result<void> f143_decode_block_with(F143Kernel kernel,
                                                  std::span<const std::uint8_t> codes,
                                                  std::int8_t scale, std::span<float> values);

}  // namespace orvel_runtime::blocked_data
