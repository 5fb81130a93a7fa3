// `orvel f143`: raw little-endian float32 files to F143 blocks and back.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvel_runtime/blocked_data/f143_array.hpp"
#include "orvel_support/str_cat.hpp"
#include "tools/orvel/commands.hpp"
#include "tools/orvel/float32.hpp"
#include "tools/orvel/inputs.hpp"
#include "tools/orvel/output_files.hpp"

namespace orvel_tool {

using orvel_support::str_cat;

namespace {

namespace blocked_data = orvel_runtime::blocked_data;

// The parser limits `mode` to the two words and `block` to 1 through 2^24. `run` can therefore
// take anything but "encode" as decoding, and the divisions by `block` never meet a zero.
struct F143Options {
  std::string mode;
  std::filesystem::path input;
  std::filesystem::path output;
  std::size_t block = 32;
};

/// About this many input bytes are converted at a time.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

// Does not look at the state of the stream. A write that failed stays recorded there for the
// commit to report.
void write_bytes(std::ostream& out, std::span<const std::uint8_t> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Converts chunk by chunk through buffers that are allocated once. Where the size is known
// beforehand, a length that is not a multiple of four is refused before any work; otherwise the
// loop finds it at the last, short read.
void encode(InputFile& input, std::ostream& out, std::size_t block) {
  const auto not_whole = [&input](std::uint64_t bytes) {
    input.fail(str_cat(bytes, " bytes is not a whole number of 4-byte float32 values"));
  };
  if (const auto size = input.size(); size && *size % 4 != 0) {
    not_whole(*size);
  }
  // Whole blocks per chunk, so that the chunks' forms join into the form of the whole file.
  const std::size_t blocks_per_chunk = std::max<std::size_t>(1, CHUNK_BYTES / 4 / block);
  // A block of 32 gives 8,192 blocks and a buffer of exactly 1 MiB. A block larger than a chunk
  // still gets room for one whole block, so 2^24 elements take 64 MiB here.
  std::vector<std::uint8_t> raw(blocks_per_chunk * block * 4);
  std::vector<float> values(blocks_per_chunk * block);
  std::vector<std::uint8_t> encoded(checked(blocked_data::f143_array_size(values.size(), block)));
  for (;;) {
    const std::size_t count = input.read(raw);
    // The buffer is a multiple of four bytes, so only the read that reaches the end of the input
    // can fail this.
    if (count % 4 != 0) {
      not_whole(input.bytes().load());
    }
    const auto chunk = std::span(values).first(count / 4);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = load_f32(&raw[i * 4]);
    }
    // Sized anew for each chunk because the last may end in a short block: 70 values in blocks of
    // 32 take 3 scale bytes and 70 codes, 73 bytes.
    const auto bytes =
        std::span(encoded).first(checked(blocked_data::f143_array_size(chunk.size(), block)));
    checked(blocked_data::f143_encode_array_into(chunk, block, bytes));
    write_bytes(out, bytes);
    // A read that does not fill the buffer marks the end. Input that ends exactly with a chunk
    // takes one more turn with a count of zero.
    if (count < raw.size()) {
      return;
    }
  }
}

void decode(InputFile& input, std::ostream& out, std::size_t block) {
  // Whole blocks per chunk, so that each chunk decodes as its part of the whole file does.
  const std::size_t record = block + 1;
  // A block of 32 makes records of 33 bytes, 31,775 of them to a chunk, so a full read is
  // 1,048,575 bytes.
  const std::size_t records_per_chunk = std::max<std::size_t>(1, CHUNK_BYTES / record);
  std::vector<std::uint8_t> raw(records_per_chunk * record);
  std::vector<float> values(records_per_chunk * block);
  std::vector<std::uint8_t> decoded(values.size() * 4);
  for (;;) {
    const std::size_t count = input.read(raw);
    // The counter already includes this read, so taking it off gives the position of the chunk in
    // the file. The decoder receives it because it sees one chunk at a time and could not
    // otherwise tell where in the file an error lies.
    const std::uint64_t offset = input.bytes().load() - count;
    const auto bytes = std::span<const std::uint8_t>(raw).first(count);
    // A length that gives no value count leaves the chunk empty, and the decoder is called all the
    // same so that its message explains the failure.
    const auto value_count = blocked_data::f143_array_value_count(count, block);
    const auto chunk = std::span(values).first(value_count ? *value_count : 0);
    if (const auto done = blocked_data::f143_decode_array_into(bytes, block, chunk, offset);
        !done) {
      input.fail(done.error().message());
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      store_f32(chunk[i], &decoded[i * 4]);
    }
    write_bytes(out, std::span(decoded).first(chunk.size() * 4));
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
    // The scope ends this stage before the commit, so the commit is not counted as part of the
    // conversion.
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
  // The block size is not taken from the input when decoding, so the same value must be given as
  // for encoding.
  command
      ->add_option("--block", options->block,
                   "Elements per block, each block sharing one scale (the last may be shorter)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24));
  command->footer(
      "Each block is stored as its scale (one signed byte from -32 to 31, the power of two that\n"
      "multiplies its values) followed by one code byte per element; see docs/f143-format.md.\n\n"
      "Example:\n"
      "  orvel f143 encode weights.f32 weights.f143 --block 32\n"
      "  orvel f143 decode weights.f143 weights-back.f32 --block 32");
  command->callback([options, &progress] { run(*options, progress); });
}

}  // namespace orvel_tool
