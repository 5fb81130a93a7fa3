#include "orvel_io/json_pieces.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_tiles.hpp"
#include "orvel_sample/board.hpp"
#include "tests/support/printers.hpp"

using orvel_io::JsonPieces;
using orvel_runtime::TileProfileSteps;

namespace {

using Tiles = std::vector<TileProfileSteps>;

/// The document of `value` from pieces of the runs that end at `ends` (ascending, the last one
/// the list's size), each run formatted on a thread of its own.
template <typename T>
std::string joined_on_threads(const T& value, const std::vector<std::size_t>& ends) {
  std::vector<std::string> pieces(ends.size());
  std::vector<std::thread> threads;
  for (std::size_t run = 0; run < ends.size(); ++run) {
    const std::size_t first = run == 0 ? 0 : ends[run - 1];
    threads.emplace_back(
        [&, run, first] { pieces[run] = JsonPieces<T>::elements(value, first, ends[run]); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::string text = JsonPieces<T>::head();
  for (const std::string& piece : pieces) {
    text += piece;
  }
  return text + JsonPieces<T>::tail();
}

/// The ends of `runs` runs of neighbours sharing `count` elements as evenly as they go.
std::vector<std::size_t> even_runs(std::size_t count, std::size_t runs) {
  std::vector<std::size_t> ends;
  for (std::size_t run = 0; run < runs; ++run) {
    ends.push_back(count * (run + 1) / runs);
  }
  return ends;
}

Tiles board_tiles(std::uint16_t tiles) {
  auto board = orvel_sample::generate_board(
      {.tiles = tiles, .allocations_per_tile = 40, .phases = 18, .seed = 3});
  REQUIRE(board.has_value());
  auto steps = orvel_runtime::profile_steps_of_tiles(board->graph.schedule, board->programs,
                                                     orvel_runtime::ProfileGranularity::Step);
  REQUIRE(steps.has_value());
  return std::move(*steps);
}

/// Where two texts first differ ("" when they are equal), short enough to read in a failure.
std::string first_difference(const std::string& got, const std::string& expected) {
  if (got == expected) {
    return "";
  }
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
    ++at;
  }
  return "byte " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": got \"" +
         got.substr(at, 40) + "\", expected \"" + expected.substr(at, 40) + "\"";
}

/// `text` is the document of `tiles` as `write_json` writes it, and reads back as them.
void check_document(const Tiles& tiles, const std::string& text) {
  CHECK(first_difference(text, orvel_io::to_json(tiles)) == "");
  const auto read = orvel_io::read_json<Tiles>(text);
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  CHECK((*read == tiles));
}

}  // namespace

TEST_CASE("document pieces: the frame and runs of hand-made lists, byte for byte") {
  using Regions = std::vector<orvel_runtime::StaticProfileRegion>;
  using RegionPieces = JsonPieces<Regions>;
  CHECK(RegionPieces::head() == R"({"orvel":"static-profile-regions","version":1,"value":[)");
  CHECK(RegionPieces::tail() == "]}");
  CHECK(JsonPieces<Tiles>::head() == R"({"orvel":"tile-profile-steps","version":1,"value":[)");

  const Regions regions = {
      {"embedding", {0, 1}},
      {"layer \"1\"", {1, 18}},
      {"rest", {18, std::numeric_limits<std::size_t>::max()}},
  };
  const std::string first = R"({"name":"embedding","phases":{"start":0,"end":1}})";
  const std::string second = R"({"name":"layer \"1\"","phases":{"start":1,"end":18}})";
  const std::string third = R"({"name":"rest","phases":{"start":18,"end":null}})";
  CHECK(RegionPieces::elements(regions, 0, 0) == "");
  CHECK(RegionPieces::elements(regions, 0, 1) == first);
  CHECK(RegionPieces::elements(regions, 0, 2) == first + "," + second);
  CHECK(RegionPieces::elements(regions, 1, 1) == "");
  CHECK(RegionPieces::elements(regions, 1, 2) == "," + second);
  CHECK(RegionPieces::elements(regions, 1, 3) == "," + second + "," + third);
  CHECK(RegionPieces::elements(regions, 3, 3) == "");
  // A run that reaches past the list ends with it.
  CHECK(RegionPieces::elements(regions, 2, 4) == "," + third);
  CHECK(RegionPieces::elements(regions, 5, 9) == "");
  CHECK(RegionPieces::elements(regions, 2, 1) == "");
  // Appended to what a buffer holds, and a buffer used again.
  std::string buffer = "[";
  RegionPieces::append_elements(buffer, regions, 0, 1);
  CHECK(buffer == "[" + first);
  RegionPieces::append_elements(buffer, regions, 1, 1);
  CHECK(buffer == "[" + first);
  buffer.clear();
  RegionPieces::append_elements(buffer, regions, 2, 3);
  CHECK(buffer == "," + third);

  CHECK(joined_on_threads(regions, {1, 1, 3}) ==
        R"({"orvel":"static-profile-regions","version":1,"value":[)" + first + "," + second + "," +
            third + "]}");
  CHECK(joined_on_threads(Tiles{}, {0}) ==
        R"({"orvel":"tile-profile-steps","version":1,"value":[]})");
  CHECK(joined_on_threads(Tiles{}, {0, 0, 0}) ==
        R"({"orvel":"tile-profile-steps","version":1,"value":[]})");
  CHECK(
      joined_on_threads(Tiles{{3, {}, {}}, {1, {}, {}}}, {1, 2}) ==
      R"({"orvel":"tile-profile-steps","version":1,"value":[{"tile":3,"steps":[],"boundaries":[]},{"tile":1,"steps":[],"boundaries":[]}]})");
}

TEST_CASE("document pieces: runs of a generated board on several threads give the whole document") {
  const Tiles tiles = board_tiles(5);
  REQUIRE(tiles.size() == 5);
  for (const std::size_t runs :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{8}}) {
    CAPTURE(runs);
    check_document(tiles, joined_on_threads(tiles, even_runs(tiles.size(), runs)));
  }
  // Empty runs at the start, between and at the end.
  check_document(tiles, joined_on_threads(tiles, {0, 2, 2, 2, 5, 5}));
  check_document(tiles, joined_on_threads(tiles, {0, 0, 5}));

  const Tiles one(tiles.begin(), tiles.begin() + 1);
  check_document(one, joined_on_threads(one, {1}));
  check_document(one, joined_on_threads(one, {0, 1, 1}));

  // Any list-valued kind: the programs of the same board.
  auto board =
      orvel_sample::generate_board({.tiles = 3, .allocations_per_tile = 40, .phases = 18});
  REQUIRE(board.has_value());
  CHECK(first_difference(joined_on_threads(board->programs, {1, 1, 3}),
                         orvel_io::to_json(board->programs)) == "");
}
