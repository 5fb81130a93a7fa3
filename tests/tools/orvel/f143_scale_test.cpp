// `orvel f143 decode` refuses scale bytes outside the range the file format allows.

#include <string>

#include "tests/tools/orvel/command_runner.hpp"

using namespace orvel_test;

TEST_CASE("orvel f143 decode: a scale byte outside -32..31 is refused with its offset") {
  const fs::path folder = scratch_folder("f143-scale");
  // Blocks of 2: scales 31 and -32 are the edges of the range; 32 (0x20) and -33 (0xdf) lie
  // outside it. Each file's bad block is its second, at byte 3.
  write_file(folder / "edges.f143", std::string("\x1f\x40\x40\xe0\x40", 5));
  write_file(folder / "above.f143", std::string("\x00\x40\x40\x20\x40", 5));
  write_file(folder / "below.f143", std::string("\x00\x40\x40\xdf\x40", 5));
  write_file(folder / "kept.f32", "kept");
  CHECK(orvel(folder, {"f143", "decode", "edges.f143", "edges.f32", "--block", "2"}) ==
        Run{0, "", ""});
  // 2^31, 2^31, 2^-32 as little-endian float32.
  CHECK(read_file(folder / "edges.f32") == std::string("\x00\x00\x00\x4f\x00\x00\x00\x4f"
                                                       "\x00\x00\x80\x2f",
                                                       12));
  CHECK(orvel(folder, {"f143", "decode", "above.f143", "kept.f32", "--block", "2"}) ==
        Run{2, "", "above.f143: the block at byte 3 has scale 32, outside -32..31\n"});
  CHECK(orvel(folder, {"f143", "decode", "below.f143", "kept.f32", "--block", "2"}) ==
        Run{2, "", "below.f143: the block at byte 3 has scale -33, outside -32..31\n"});
  CHECK(read_file(folder / "kept.f32") == "kept");
}

TEST_CASE("orvel f143 decode: the offset counts from the start of the file, past 1 MiB") {
  const fs::path folder = scratch_folder("f143-scale-far");
  // Blocks of 1 (two bytes each): the bad scale is in the block at byte 2^21, in the third chunk.
  std::string bytes(std::size_t{1} << 22, '\0');
  bytes[std::size_t{1} << 21] = '\x7f';
  write_file(folder / "far.f143", bytes);
  CHECK(orvel(folder, {"f143", "decode", "far.f143", "far.f32", "--block", "1"}) ==
        Run{2, "", "far.f143: the block at byte 2097152 has scale 127, outside -32..31\n"});
  CHECK_FALSE(fs::exists(folder / "far.f32"));
}
