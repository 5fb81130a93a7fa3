/*
 * Converts float arrays to and from a byte stream of blocks, each led by its own scale byte. The
 * size functions fix the layout arithmetic and reject a zero block length. The allocating
 * functions use them to size a vector and then hand it to the matching "into" function, which
 * checks the sizes again because it can also be called directly. The "into" functions walk the
 * blocks in order and leave the element arithmetic to the block encoder and decoder. Errors travel
 * back as Result values, and no state is kept between calls.
 */
#include "orvel_runtime/blocked_data/f143_array.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "orvel_runtime/blocked_data/f143.hpp"
#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::blocked_data {

using orvel_support::str_cat;

namespace {

constexpr std::string_view BLOCK_MESSAGE = "the F143 block length must be at least 1";

/// Bytes of one whole block: its scale and `block` codes. A block length of SIZE_MAX counts as
/// SIZE_MAX bytes, which no array in memory fills, so that the sum cannot wrap to 0.
std::size_t record_bytes(std::size_t block) {
  return block == std::numeric_limits<std::size_t>::max() ? block : block + 1;
}

/// Values held by `byte_count` bytes that start at `offset` of the whole form.
Result<std::size_t> value_count(std::size_t byte_count, std::size_t block, std::uint64_t offset) {
  if (block == 0) {
    return fail(std::string(BLOCK_MESSAGE));
  }
  // At least 2 for a nonzero block, so a remainder of 1 can only be a lone scale byte.
  const std::size_t record = record_bytes(block);
  const std::size_t rest = byte_count % record;
  if (rest == 1) {
    return fail(str_cat("the last block, at byte ", offset + byte_count - 1,
                        ", has its scale byte but no codes"));
  }
  // The remainder includes its own scale byte, hence the minus 1. With blocks of 4, 7 bytes are
  // one record of 5 and a rest of 2, giving 4 + 1 = 5 values.
  return byte_count / record * block + (rest == 0 ? 0 : rest - 1);
}

}  // namespace

Result<std::size_t> f143_array_size(std::size_t value_count, std::size_t block) {
  if (block == 0) {
    return fail(std::string(BLOCK_MESSAGE));
  }
  // Rounds up through the remainder because adding block - 1 first could wrap for a huge block
  // length. No values give no blocks, so an empty array takes 0 bytes.
  const std::size_t blocks = value_count / block + (value_count % block != 0 ? 1 : 0);
  // Compares before adding, since the sum itself could wrap to a small size.
  if (value_count > std::numeric_limits<std::size_t>::max() - blocks) {
    return fail(str_cat("the F143 form of ", value_count, " values does not fit in memory"));
  }
  return value_count + blocks;
}

Result<std::size_t> f143_array_value_count(std::size_t byte_count, std::size_t block) {
  return value_count(byte_count, block, 0);
}

Result<std::vector<std::uint8_t>> f143_encode_array(std::span<const float> values,
                                                    std::size_t block) {
  const auto size = f143_array_size(values.size(), block);
  if (!size) {
    return std::unexpected(size.error());
  }
  std::vector<std::uint8_t> bytes(*size);
  if (auto encoded = f143_encode_array_into(values, block, bytes); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  return bytes;
}

Result<void> f143_encode_array_into(std::span<const float> values, std::size_t block,
                                    std::span<std::uint8_t> bytes) {
  const auto size = f143_array_size(values.size(), block);
  if (!size) {
    return std::unexpected(size.error());
  }
  if (*size != bytes.size()) {
    return fail(str_cat("the F143 form of ", values.size(), " values in blocks of ", block,
                        " takes ", *size, " bytes, not ", bytes.size()));
  }
  std::size_t used = 0;
  // The size check above has already rejected a block of 0, with which this loop would never
  // advance.
  for (std::size_t start = 0; start < values.size(); start += block) {
    const auto block_values = values.subspan(start, std::min(block, values.size() - start));
    const std::int8_t scale = f143_scale(block_values);
    // Keeps the two's complement bits, so scale -1 is stored as 0xFF and decoding can cast it
    // back.
    bytes[used] = std::bit_cast<std::uint8_t>(scale);
    const auto codes = bytes.subspan(used + 1, block_values.size());
    if (auto encoded = f143_encode_block(block_values, scale, codes); !encoded) {
      return encoded;  // cannot happen: the lengths agree
    }
    // Five values in blocks of 4 put scales at bytes 0 and 5, and leave this at 7, the checked
    // size.
    used += 1 + block_values.size();
  }
  return {};
}

Result<std::vector<float>> f143_decode_array(std::span<const std::uint8_t> bytes,
                                             std::size_t block) {
  const auto count = f143_array_value_count(bytes.size(), block);
  if (!count) {
    return std::unexpected(count.error());
  }
  std::vector<float> values(*count);
  if (auto decoded = f143_decode_array_into(bytes, block, values); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return values;
}

Result<void> f143_decode_array_into(std::span<const std::uint8_t> bytes, std::size_t block,
                                    std::span<float> values, std::uint64_t offset) {
  const auto count = value_count(bytes.size(), block, offset);
  if (!count) {
    return std::unexpected(count.error());
  }
  if (*count != values.size()) {
    return fail(str_cat(bytes.size(), " bytes of F143 blocks of ", block, " hold ", *count,
                        " values, not ", values.size()));
  }
  const std::size_t record = record_bytes(block);
  // Every scale first, so that a bad block leaves `values` untouched.
  for (std::size_t start = 0; start < bytes.size(); start += record) {
    // f143_scale clamps to this same range, so encoded arrays pass this check.
    const auto scale = std::bit_cast<std::int8_t>(bytes[start]);
    if (scale < F143_MIN_SCALE || scale > F143_MAX_SCALE) {
      return fail(str_cat("the block at byte ", offset + start, " has scale ", int{scale},
                          ", outside ", int{F143_MIN_SCALE}, "..", int{F143_MAX_SCALE}));
    }
  }
  std::size_t used = 0;
  for (std::size_t start = 0; start < bytes.size(); start += record) {
    // The last record may be short: with blocks of 4 and 7 bytes, the record at byte 5 has min(5,
    // 2) - 1 = 1 code.
    const auto codes = bytes.subspan(start + 1, std::min(record, bytes.size() - start) - 1);
    const auto scale = std::bit_cast<std::int8_t>(bytes[start]);
    if (auto decoded = f143_decode_block(codes, scale, values.subspan(used, codes.size()));
        !decoded) {
      return decoded;  // cannot happen: the lengths agree
    }
    used += codes.size();
  }
  return {};
}

}  // namespace orvel_runtime::blocked_data
