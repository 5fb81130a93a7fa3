/*
 * Checks how raw host result bytes become a report of start and end values per tile and step, and
 * how large each tile's block is. A layout gives the byte offset of the profile area, and each
 * tile gives its own offset inside that area. A block holds 32-bit little-endian values in one of
 * two forms: a start and an end per step, or one shared boundary more than there are steps. Error
 * cases go through `decode_error`, so that success and failure can both be compared as text.
 */
#include "orvel_runtime/profile_layout.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_runtime::ProfileLayout;
using orvel_runtime::ProfileTileLayout;
using Bytes = std::vector<std::uint8_t>;

// The index also goes into the metadata, so a decoder that attaches samples to the wrong step
// fails the comparison.
ProfileStep step(std::uint32_t index) {
  return {index, index, 0, "step", ProfileStepKind::Compute, "k", {{"n", std::to_string(index)}}};
}

/// The little-endian bytes of `values`.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes bytes;
  for (const std::uint32_t value : values) {
    // Shifting instead of copying memory puts the lowest byte first whatever the byte order of the
    // machine running the test.
    for (unsigned shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  return bytes;
}

// Success becomes the marker "<decoded>", which lets tables of cases hold passing and failing
// layouts side by side.
std::string decode_error(const ProfileLayout& layout, const Bytes& output) {
  const auto report = layout.decode(output, 1);
  return report ? "<decoded>" : report.error().message();
}

}  // namespace

TEST_CASE("a layout without tiles needs only its offset") {
  const ProfileLayout layout{4, {}};
  // The result may be longer than the layout needs: 4 bytes just reach the offset, 9 leave a tail
  // that is ignored, and 3 end before it.
  CHECK(layout.decode(Bytes(4), 99) == orvel_package::ProfileReport{99, {}});
  CHECK(layout.decode(Bytes(9), 99) == orvel_package::ProfileReport{99, {}});
  CHECK(decode_error(layout, Bytes(3)) == "profile output offset exceeds host result");
  CHECK(decode_error(ProfileLayout{0, {}}, Bytes{}) == "<decoded>");
}

TEST_CASE("a tile without steps needs no bytes in pair form and one value in boundary form") {
  const ProfileLayout pairs{2, {{5, 0, {}, false}}};
  CHECK(pairs.decode(Bytes(2), 1) == orvel_package::ProfileReport{1, {{5, {}}}});
  // With no steps the boundary form still has its first value, so the block takes 4 bytes and must
  // end at 2 + 0 + 4 = 6.
  const ProfileLayout boundary{2, {{5, 0, {}, true}}};
  CHECK(boundary.decode(Bytes(6), 1) == orvel_package::ProfileReport{1, {{5, {}}}});
  CHECK(decode_error(boundary, Bytes(5)) == "profile tile range exceeds host result");
}

TEST_CASE("pair samples read a start and an end per step, as recorded") {
  // The tile's block starts 4 bytes into the profile area, which starts at byte 2.
  Bytes output{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const Bytes block = words({10, 20, 0xFFFFFFF0U, 5});
  output.insert(output.end(), block.begin(), block.end());
  output.push_back(0xEE);
  const ProfileLayout layout{2, {{3, 4, {step(0), step(1)}, false}}};
  // The second step ends at 5, below its start of 0xFFFFFFF0. Both values are reported as they
  // stand, without being ordered or subtracted.
  const orvel_package::ProfileReport expected{
      7, {{3, {{step(0), 10, 20}, {step(1), 0xFFFFFFF0U, 5}}}}};
  CHECK(layout.decode(output, 7) == expected);
}

TEST_CASE("tiles are decoded in layout order from blocks anywhere in the area") {
  // The values lie at bytes 0, 4, 8 and 12. Tile 9 starts at 8 and reads the last two, tile 4
  // reads the first three, and tile 6 reads the pair at 4, so blocks may even overlap. The four
  // different bytes of the last value expose a wrong byte order.
  const Bytes output = words({1, 2, 3, 0x04030201U});
  const ProfileLayout layout{
      0, {{9, 8, {step(0)}, true}, {4, 0, {step(0), step(1)}, true}, {6, 4, {step(0)}, false}}};
  const orvel_package::ProfileReport expected{0,
                                              {{9, {{step(0), 3, 0x04030201U}}},
                                               {4, {{step(0), 1, 2}, {step(1), 2, 3}}},
                                               {6, {{step(0), 2, 3}}}}};
  CHECK(layout.decode(output, 0) == expected);
}

TEST_CASE("a block past the end of the host result fails, even by one byte") {
  const std::size_t index_max = std::numeric_limits<std::size_t>::max();
  // These 24 bytes leave 23 for an area starting at byte 1. Two steps take 12 bytes in boundary
  // form, so offset 11 ends exactly at 23 and offset 12 is one too far.
  const Bytes output(1 + 24 - 1);
  const std::vector<ProfileStep> two{step(0), step(1)};
  struct Case {
    ProfileLayout layout;
    std::string message;
  };
  // The index limits guard against wrapping: (index_max - 7) + 8 would come out as 0 and seem to
  // fit if the sum were not checked. In the last case the tile would not fit either, but the
  // offset error comes first.
  const std::vector<Case> cases{
      // Block [8, 32) of the area at byte 1: one byte short.
      {{1, {{0, 0, {step(0)}, false}, {1, 8, two, false}}},
       "profile tile range exceeds host result"},
      {{1, {{0, 12, two, true}}}, "profile tile range exceeds host result"},
      {{1, {{0, 11, two, true}}}, "<decoded>"},
      // An end that does not fit in an index.
      {{0, {{0, index_max, {step(0)}, false}}}, "profile tile range exceeds host result"},
      {{0, {{0, index_max - 7, {step(0)}, false}}}, "profile tile range exceeds host result"},
      // The first bad tile is reported, later ones are not looked at.
      {{24, {{0, 0, {}, true}, {0, index_max, {}, false}}},
       "profile tile range exceeds host result"},
      {{25, {{0, 0, {}, true}}}, "profile output offset exceeds host result"},
  };
  for (const auto& c : cases) {
    CHECK(decode_error(c.layout, output) == c.message);
  }
}

TEST_CASE("block sizes are checked against the range of an index") {
  const std::size_t index_max = std::numeric_limits<std::size_t>::max();
  CHECK(orvel_runtime::profile_sample_block_size(0, true) == 4U);
  CHECK(orvel_runtime::profile_sample_block_size(0, false) == 0U);
  CHECK(orvel_runtime::profile_sample_block_size(3, true) == 16U);
  CHECK(orvel_runtime::profile_sample_block_size(3, false) == 24U);
  // These are the largest counts that fit: pairs take count * 8 bytes, boundaries (count + 1) * 4.
  CHECK(orvel_runtime::profile_sample_block_size(index_max / 8, false) == index_max / 8 * 8);
  CHECK(orvel_runtime::profile_sample_block_size(index_max / 4 - 1, true) == index_max / 4 * 4);
  // One step more overflows the multiplication. For `index_max` in boundary form, adding the extra
  // boundary already overflows.
  for (const auto& [count, boundary] :
       std::vector<std::pair<std::size_t, bool>>{{index_max / 8 + 1, false},
                                                 {index_max / 4, true},
                                                 {index_max, true},
                                                 {index_max, false}}) {
    const auto size = orvel_runtime::profile_sample_block_size(count, boundary);
    REQUIRE_FALSE(size.has_value());
    CHECK(size.error().message() == "profile sample size overflow");
  }
}
