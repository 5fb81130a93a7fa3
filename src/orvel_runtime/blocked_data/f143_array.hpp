#pragma once

/// The F143 form of a whole array: the values taken `block` at a time, in order, each block stored
/// as its scale (one signed byte, from -32 to 31) followed by one code byte per value. Every
/// block holds `block` values except the last, which holds the remaining 1 to `block`; there is
/// no header and no padding, so V values take V + ceil(V / block) bytes. This is the file form
/// of docs/f143-format.md.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "orvel_support/braced_list.hpp"

namespace orvel_runtime::blocked_data {

/// Bytes of the F143 form of `value_count` values in blocks of `block`. Fails when `block` is 0
/// or the size passes the address space.
[[nodiscard]] Result<std::size_t> f143_array_size(std::size_t value_count, std::size_t block);

/// Values held by `byte_count` bytes of the F143 form in blocks of `block`. Fails when `block`
/// is 0, or the last block would hold its scale byte but no codes.
[[nodiscard]] Result<std::size_t> f143_array_value_count(std::size_t byte_count, std::size_t block);

/// The F143 form of `values`: each block's scale is f143_scale of its values, its codes those of
/// f143_from_f32 at that scale.
///
/// Example:
/// @code
/// const auto bytes = f143_encode_array({1.0f, 2.0f, -3.0f, 100.0f, 0.5f}, 4);
/// // *bytes == {0xff, 0x48, 0x50, 0xd4, 0x7c, 0xf8, 0x78}
/// const auto values = f143_decode_array(*bytes, 4);  // 1, 2, -3, 96, 0.5
/// @endcode
[[nodiscard]] Result<std::vector<std::uint8_t>> f143_encode_array(std::span<const float> values,
                                                                  std::size_t block);

/// `f143_encode_array` of a braced list of values.
[[nodiscard]] inline Result<std::vector<std::uint8_t>> f143_encode_array(
    std::initializer_list<float> values, std::size_t block) {
  return f143_encode_array(orvel_support::as_span(values), block);
}

/// Writes the F143 form of `values` to `bytes`, which must hold exactly
/// f143_array_size(values.size(), block) bytes; fails, writing nothing, otherwise. Arrays
/// converted piece by piece give the form of the whole when every piece but the last holds whole
/// blocks.
[[nodiscard]] Result<void> f143_encode_array_into(std::span<const float> values, std::size_t block,
                                                  std::span<std::uint8_t> bytes);

/// The values of the F143 form `bytes`: each code times 2^scale of its block. Fails on a scale
/// byte outside -32..31 ("the block at byte 5 has scale 40, outside -32..31") and on a last block
/// without codes ("the last block, at byte 10, has its scale byte but no codes"), with the offset
/// of the scale byte.
[[nodiscard]] Result<std::vector<float>> f143_decode_array(std::span<const std::uint8_t> bytes,
                                                           std::size_t block);

/// `f143_decode_array` of a braced list of bytes.
[[nodiscard]] inline Result<std::vector<float>> f143_decode_array(
    std::initializer_list<std::uint8_t> bytes, std::size_t block) {
  return f143_decode_array(orvel_support::as_span(bytes), block);
}

/// Writes the values of the F143 form `bytes` to `values`, which must hold exactly
/// f143_array_value_count(bytes.size(), block) values; fails, writing nothing, on a bad block or a
/// wrong size. `offset` is the position of `bytes` in the whole form, for the messages; pieces
/// of whole blocks decode as the whole does.
[[nodiscard]] Result<void> f143_decode_array_into(std::span<const std::uint8_t> bytes,
                                                  std::size_t block, std::span<float> values,
                                                  std::uint64_t offset = 0);

}  // namespace orvel_runtime::blocked_data
