// `orvel f143`: raw little-endian float32 files to F143 blocks and back.

#include "orvel_runtime/blocked_data/f143.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvel_runtime/blocked_data/f143_block.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/float32.hpp"
#include "tools/orvel/inputs.hpp"
#include "tools/orvel/output_files.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

namespace blocked_data = orvel_runtime::blocked_data;

// Converts between raw float32 values and blocks made of one scale byte followed by one code byte
// per element. run opens the input and the output, then hands both to encode or decode, which work
// through the file in chunks of whole blocks, so memory use does not grow with the file's length.
// The encoded data holds no block size, so decoding needs the same --block as encoding did. The
// output is committed only after the whole input is converted.
struct F143Options {
  std::string mode;
  std::filesystem::path input;
  std::filesystem::path output;
  std::size_t block = 32;
};

/// About this many input bytes are converted at a time.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

void write_bytes(std::ostream& out, std::span<const std::uint8_t> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A chunk holds whole blocks, so only the last block of the file can be short. With a block of 4,
// 5 values (20 bytes) become 1 + 4 and 1 + 1 bytes, 7 in all.
void encode(InputFile& input, std::ostream& out, std::size_t block) {
  const auto not_whole = [&input](std::uint64_t bytes) {
    input.fail(str_cat(bytes, " bytes is not a whole number of 4-byte float32 values"));
  };
  // A regular file is refused before any conversion; a pipe has no known size and is caught after
  // reading, below.
  if (const auto size = input.size(); size && *size % 4 != 0) {
    not_whole(*size);
  }
  // Blocks of 32 give 8192 per chunk; above 262144 elements the division gives 0, and the minimum
  // of 1 keeps the buffers from being empty.
  const std::size_t blocks_per_chunk = std::max<std::size_t>(1, CHUNK_BYTES / 4 / block);
  std::vector<std::uint8_t> raw(blocks_per_chunk * block * 4);
  std::vector<float> values(blocks_per_chunk * block);
  std::vector<std::uint8_t> encoded(blocks_per_chunk * (block + 1));
  for (;;) {
    const std::size_t count = input.read(raw);
    if (count % 4 != 0) {
      not_whole(input.bytes().load());
    }
    const std::size_t value_count = count / 4;
    for (std::size_t i = 0; i < value_count; ++i) {
      values[i] = load_f32(&raw[i * 4]);
    }
    std::size_t used = 0;
    for (std::size_t start = 0; start < value_count; start += block) {
      const auto block_values =
          std::span<const float>(values).subspan(start, std::min(block, value_count - start));
      const std::int8_t scale = blocked_data::f143_scale(block_values);
      // Keeps the bits of the signed scale: -1 is stored as 255.
      encoded[used] = std::bit_cast<std::uint8_t>(scale);
      checked(blocked_data::f143_encode_block(
          block_values, scale, std::span(encoded).subspan(used + 1, block_values.size())));
      used += 1 + block_values.size();
    }
    write_bytes(out, std::span(encoded).first(used));
    // A short read means the end of the input. When the length is an exact multiple of the chunk,
    // one more pass reads 0 bytes, writes nothing and returns here.
    if (count < raw.size()) {
      return;
    }
  }
}

void decode(InputFile& input, std::ostream& out, std::size_t block) {
  const std::size_t record = block + 1;
  const std::size_t records_per_chunk = std::max<std::size_t>(1, CHUNK_BYTES / record);
  std::vector<std::uint8_t> raw(records_per_chunk * record);
  std::vector<float> values(block);
  std::vector<std::uint8_t> decoded(records_per_chunk * block * 4);
  for (;;) {
    const std::size_t count = input.read(raw);
    // Chunks are whole records, so a remainder of 1 is a lone scale byte at the end: with blocks
    // of 32, a 34-byte file fails at byte 33.
    if (count % record == 1) {
      input.fail(str_cat("the last block, at byte ", input.bytes().load() - 1,
                         ", has its scale byte but no codes"));
    }
    std::size_t used = 0;
    for (std::size_t start = 0; start < count; start += record) {
      const auto scale = std::bit_cast<std::int8_t>(raw[start]);
      // The last record may be short: 7 bytes left with blocks of 32 hold a scale and 6 codes.
      const auto codes = std::span<const std::uint8_t>(raw).subspan(
          start + 1, std::min(record, count - start) - 1);
      const auto block_values = std::span(values).first(codes.size());
      checked(blocked_data::f143_decode_block(codes, scale, block_values));
      for (const float value : block_values) {
        store_f32(value, &decoded[used]);
        used += 4;
      }
    }
    write_bytes(out, std::span(decoded).first(used));
    if (count < raw.size()) {
      return;
    }
  }
}

void run(const F143Options& options, Progress& progress) {
  InputFile input(options.input);
  OutputFiles outputs({options.input});
  std::ostream& out = outputs.open(options.output).stream;
  {
    const Stage stage(
        progress,
        str_cat(options.mode == "encode" ? "encoding " : "decoding ", options.input.string()),
        &input.bytes());
    if (options.mode == "encode") {
      encode(input, out, options.block);
    } else {
      decode(input, out, options.block);
    }
  }
  outputs.commit();
}

}  // namespace

void add_f143(CLI::App& app, Progress& progress) {
  auto options = std::make_shared<F143Options>();
  CLI::App* command = app.add_subcommand(
      "f143", "Convert a raw little-endian float32 file to F143 blocks, or back");
  command->add_option("MODE", options->mode, "encode (float32 to F143) or decode (F143 to float32)")
      ->required()
      ->check(CLI::IsMember({"encode", "decode"}));
  command->add_option("IN", options->input, "The file to convert")->required();
  command->add_option("OUT", options->output, "The converted file")->required();
  // The lower bound matters to encode, which divides by the block size and advances by it; the
  // upper bound limits the buffers, which hold at least one block.
  command
      ->add_option("--block", options->block,
                   "Elements per block, each block sharing one scale (the last may be shorter)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24));
  command->footer(
      "Each block is stored as its scale (one signed byte, the power of two that multiplies its\n"
      "values) followed by one code byte per element; see docs/f143-format.md.\n\n"
      "Example:\n"
      "  orvel f143 encode weights.f32 weights.f143 --block 32\n"
      "  orvel f143 decode weights.f143 weights-back.f32 --block 32");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
