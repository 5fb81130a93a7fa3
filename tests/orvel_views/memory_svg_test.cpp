// The memory pictures: well-formed XML (checked by xmllint), one mark per region or tile with
// its tooltip, every mark inside its plot, and the peaks the board is coloured by.

#include "orvel_views/memory_svg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_runtime/memory_peak.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_sample/board.hpp"
#include "tests/support/printers.hpp"

namespace orvel_runtime {
// The runner prints a peak as its two fields.
inline std::ostream& operator<<(std::ostream& out, const PeakUse& peak) {
  // The operator has to stand in the namespace of PeakUse, because argument-dependent lookup
  // searches there when the test runner prints a failed comparison.
  return out << "PeakUse { bytes: " << peak.bytes << ", phase: " << peak.phase << " }";
}
}  // namespace orvel_runtime

namespace {

using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;
using orvel_runtime::PeakUse;

// As the end of a live range, this value means that the region is never freed.
constexpr std::size_t FOREVER = std::numeric_limits<std::size_t>::max();

/// Whether xmllint reads `svg` as well-formed XML.
bool well_formed(const std::string& svg) {
  // The process id keeps test processes running at once apart, and the counter keeps the calls
  // within one process apart.
  static int counter = 0;
  const auto path =
      std::filesystem::temp_directory_path() /
      ("orvel-views-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".svg");
  {
    // The inner scope closes the stream, and so flushes it, before xmllint opens the file.
    std::ofstream out(path, std::ios::binary);
    out << svg;
  }
  // The quotes keep a temporary directory with spaces in its name as one shell argument.
  const std::string command = "xmllint --noout '" + path.string() + "'";
  // The status is 0 when xmllint accepts the file. If the program is not installed, the shell
  // returns a nonzero status, so the check fails instead of passing unnoticed.
  const int status = std::system(command.c_str());
  std::filesystem::remove(path);
  return status == 0;
}

// Counts every position where the piece starts, overlapping ones included, since the search
// resumes one character further on.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

// A rectangle in SVG coordinates: x and y are its top left corner, and y grows downwards.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // An inner box without width or height is refused, so a mark that would be invisible fails the
  // test. The small tolerance absorbs rounding in the sums for the right and bottom edges; the
  // left and top edges are compared directly.
  bool holds(const Box& inner) const {
    return inner.width > 0 && inner.height > 0 && inner.x >= x && inner.y >= y &&
           inner.x + inner.width <= x + width + 1e-9 && inner.y + inner.height <= y + height + 1e-9;
  }
};

/// The value of attribute `name` in the tag starting at `at`.
double attribute(const std::string& svg, std::size_t at, const std::string& name) {
  // The tag's end bounds the search: an attribute that is absent, or found in a later tag, fails
  // the REQUIRE below.
  const auto end = svg.find('>', at);
  // The leading space stops a search for "x" from matching the end of a longer name such as "rx".
  const auto found = svg.find(" " + name + "=\"", at);
  REQUIRE(found < end);
  // The 3 skips the space, the equals sign and the opening quote. stod stops by itself at the
  // closing quote, so the 32 characters need not end with the number.
  return std::stod(svg.substr(found + name.size() + 3, 32));
}

/// The boxes of the first `<rect` at or after each occurrence of `start`.
std::vector<Box> boxes(const std::string& svg, const std::string& start) {
  std::vector<Box> out;
  for (auto at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
    // When the start text is itself a rect tag, this finds the same position. For a region's group
    // it steps over the title to the rect behind it. If no rect follows, the REQUIRE in attribute
    // fails.
    const auto rect = svg.find("<rect", at);
    out.push_back({attribute(svg, rect, "x"), attribute(svg, rect, "y"),
                   attribute(svg, rect, "width"), attribute(svg, rect, "height")});
  }
  return out;
}

/// The numbers of every path of class "forever", written "M x y L x y L x y Z".
std::vector<std::vector<double>> forever_corners(const std::string& svg) {
  std::vector<std::vector<double>> out;
  const std::string start = "<path class=\"forever\" d=\"";
  for (auto at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
    const auto from = at + start.size();
    std::istringstream path(svg.substr(from, svg.find('"', from) - from));
    std::vector<double> numbers;
    std::string word;
    while (path >> word) {
      if (word == "Z") {
        continue;
      }
      // A letter is expected joined to its number: "M10 5 L12 5 L11 9 Z" gives 10, 5, 12, 5, 11,
      // 9. A letter standing alone would leave stod an empty string, and it would throw.
      numbers.push_back(
          std::stod(word.front() == 'M' || word.front() == 'L' ? word.substr(1) : word));
    }
    out.push_back(numbers);
  }
  return out;
}

// The live range is half open: the region is live in phase from and no longer live in phase until.
MemoryRegion region(std::uint32_t address, std::uint32_t size, std::string category,
                    std::string name, std::optional<std::size_t> tensor, std::size_t from,
                    std::size_t until) {
  return {address, size, std::move(category), std::move(name), tensor, from, until};
}

/// Tile 0: a home with an alias inside it, a staging buffer, a weight that lives forever, a
/// region of another category below the memory window with a name that is not valid UTF-8, and
/// an empty region. Tile 1 holds one home.
MemoryProfile fixture() {
  // The window runs from 0x4C000 for 0x9C000 bytes, so it ends at 0xE8000. At phase 2 tile 0 has
  // 0x1000 + 0x800 + 0x4000 = 0x5800 bytes live, its peak; the alias adds nothing.
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  profile.tiles.push_back(
      {0,
       0,
       {region(0x60000, 0x1000, "home", "left <&> \"weights\"", 1, 0, 4),
        region(0x60400, 0x100, "home_alias", "view", 2, 1, 3),
        region(0x61000, 0x800, "exchange_staging", "exchange staging tensor 5", 5, 2, 3),
        region(0x70000, 0x4000, "home", "encoder.weight", 3, 0, FOREVER),
        region(0x40000, 0x100, "scratch", "bad \xff\x02 name", std::nullopt, 3, 4),
        region(0x80000, 0, "home", "empty", 6, 5, 6)}});
  profile.tiles.push_back({1, 65, {region(0x90000, 0x2000, "home", "one", 9, 0, 2)}});
  return profile;
}

}  // namespace

TEST_CASE("the peak of a tile counts each live byte once, at the first phase it is reached") {
  struct Case {
    const char* name;
    std::vector<MemoryRegion> regions;
    PeakUse peak;
  };
  // In the case of overlapping ranges, 0x300 bytes are live at phase 2 (0x100 + 0x200) and again
  // at phase 5, and the earlier phase is the one reported. With nothing to count, the peak is 0
  // bytes at phase 0.
  const Case cases[] = {
      {"nothing live", {region(0x60000, 0x100, "home", "a", 1, 3, 3)}, {0, 0}},
      {"aliases not counted",
       {region(0x60000, 0x100, "home", "a", 1, 0, 4),
        region(0x60000, 0x80, "home_alias", "b", 2, 0, 4)},
       {0x100, 0}},
      {"an end and a start at one phase do not meet",
       {region(0x60000, 0x100, "home", "a", 1, 0, 2), region(0x60000, 0x100, "home", "b", 2, 2, 4)},
       {0x100, 0}},
      {"overlapping live ranges add up",
       {region(0x60000, 0x100, "home", "a", 1, 0, 3),
        region(0x61000, 0x200, "exchange_staging", "b", 2, 2, 3),
        region(0x62000, 0x300, "home", "c", 3, 5, FOREVER)},
       {0x300, 2}},
      {"a region that lives forever",
       {region(0x60000, 0x100, "home", "a", 1, 4, FOREVER),
        region(0x61000, 0x100, "home", "b", 2, 7, 9)},
       {0x200, 7}},
      {"empty regions", {region(0x60000, 0, "home", "a", 1, 0, 9)}, {0, 0}},
      {"the whole fixture tile", fixture().tiles[0].regions, {0x5800, 2}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CHECK(orvel_runtime::peak_use(TileMemory{0, 0, c.regions}) == c.peak);
  }
}

TEST_CASE("a tile's picture draws every region inside the plot, with its tooltip") {
  const auto profile = fixture();
  const auto svg = orvel_views::tile_memory_svg(profile, 0);
  REQUIRE(svg.has_value());
  CHECK(well_formed(*svg));
  // The picture must carry no script and no link or reference to another resource.
  CHECK(svg->find("<script") == std::string::npos);
  CHECK(svg->find("href") == std::string::npos);

  const auto plot = boxes(*svg, "<rect class=\"plot\"");
  REQUIRE(plot.size() == 1);
  CHECK(count(*svg, "<g class=\"region\"><title>") == 6);
  const auto marks = boxes(*svg, "<g class=\"region\">");
  REQUIRE(marks.size() == 6);
  // This covers the two awkward regions as well: the empty one must still get a visible mark, and
  // the one at 0x40000 must lie in the plot although the window starts at 0x4C000.
  for (const Box& mark : marks) {
    CHECK(plot[0].holds(mark));
  }
  // The region that lives forever runs to the right edge and ends in its mark.
  const auto corners = forever_corners(*svg);
  const std::size_t forever_marks = corners.size();
  for (const auto& numbers : corners) {
    // Three corners of two coordinates each: x values at even positions, y values at odd ones.
    REQUIRE(numbers.size() == 6);
    for (std::size_t point = 0; point < 3; ++point) {
      CHECK(numbers[2 * point] >= plot[0].x);
      CHECK(numbers[2 * point] <= plot[0].x + plot[0].width);
      CHECK(numbers[2 * point + 1] >= plot[0].y);
      CHECK(numbers[2 * point + 1] <= plot[0].y + plot[0].height);
    }
  }
  CHECK(forever_marks == 1);
  CHECK(std::any_of(marks.begin(), marks.end(), [&](const Box& mark) {
    return std::abs(mark.x + mark.width - (plot[0].x + plot[0].width)) < 1e-9;
  }));

  // Tooltips: name, category and tensor, address range and size, live range.
  CHECK(svg->find("<title>left &lt;&amp;&gt; &quot;weights&quot;\nhome, tensor 1\n0x60000..0x61000 "
                  "(4,096 bytes)\nlive in phases 0..4</title>") != std::string::npos);
  CHECK(svg->find("<title>encoder.weight\nhome, tensor 3\n0x70000..0x74000 (16,384 bytes)\nlive "
                  "from phase 0 to the end</title>") != std::string::npos);
  // Two different characters are replaced by U+FFFD here: 0xFF can't occur in UTF-8, and 0x02 is
  // valid UTF-8 but not allowed in XML 1.0. Without a tensor the second line is the category
  // alone.
  CHECK(svg->find("<title>bad \xEF\xBF\xBD\xEF\xBF\xBD name\nscratch\n0x40000..0x40100 (256 "
                  "bytes)\nlive in phases 3..4</title>") != std::string::npos);
  // Aliases are outlined, after every other region.
  const auto alias = svg->find("<title>view\n");
  REQUIRE(alias != std::string::npos);
  // SVG paints later elements over earlier ones, so an alias drawn before its home would be
  // covered by it. The alias is second in the fixture, so drawing follows a different order from
  // the profile's.
  CHECK(svg->find("<g class=\"region\">", alias) == std::string::npos);
  CHECK(svg->find("fill=\"none\" stroke=\"#f28e2b\"", alias) != std::string::npos);

  // Heading, hexadecimal address ticks, phase ticks and the legend.
  CHECK(svg->find("Tile 0 (physical 0, row 0, column 0): 6 regions") != std::string::npos);
  // 22,528 / 638,976 is 3.5%.
  CHECK(svg->find("peak 22,528 bytes live at phase 2 (3.5% of the 638,976 bytes from 0x4c000 to "
                  "0xe8000)") != std::string::npos);
  for (const char* tick : {">0x50000<", ">0x90000<", ">0xe0000<", ">0<", ">6<"}) {
    CHECK(svg->find(tick) != std::string::npos);
  }
  // The phase axis stops at 6, the largest finite end in the tile, which belongs to the empty
  // region. The region that lives forever must not stretch it.
  CHECK(svg->find(">7<") == std::string::npos);
  // The first four counts add up to the six regions. The last one counts encoder.weight a second
  // time, as it is already among the three homes.
  for (const char* legend :
       {"home (3)", "exchange staging (1)", "alias, outlined over its home (1)", "other (1)",
        "lives to the end (1)"}) {
    CHECK(svg->find(legend) != std::string::npos);
  }
}

TEST_CASE("a tile not in the profile has no picture") {
  const auto svg = orvel_views::tile_memory_svg(fixture(), 7);
  REQUIRE_FALSE(svg.has_value());
  CHECK(svg.error().message() == "logical tile 7 is not in the memory profile (2 tiles)");
  // With the tiles swapped, logical tile 0 is at index 1. It must be found by its number, not by
  // its position in the list.
  MemoryProfile shuffled = fixture();
  std::swap(shuffled.tiles[0], shuffled.tiles[1]);
  const auto found = orvel_views::tile_memory_svg(shuffled, 0);
  REQUIRE(found.has_value());
  CHECK(found->find("Tile 0 (physical 0") != std::string::npos);
}

TEST_CASE("the board's picture colours one cell per tile and outlines the ten fullest") {
  // Twelve tiles, tile k with a home of k × 0x800 bytes of 0x8000; tile 12 on a row beyond the
  // board's 23; tiles 3 and 4 equally full.
  MemoryProfile profile{0x4C000, 0x8000, {}};
  for (std::uint16_t k = 0; k < 12; ++k) {
    // Multiples of 70 spread the tiles over rows and columns of 64. Physical tile 1500 is 23 × 64
    // + 28, so row 23, column 28.
    const auto physical = static_cast<std::uint16_t>(k == 11 ? 1500 : k * 70);
    const std::uint32_t size = k == 3 ? 4 * 0x800 : k * 0x800U;
    profile.tiles.push_back({k, physical, {region(0x60000, size, "home", "h", k, 0, 1)}});
  }
  // The loop gave tile 11 0x5800 bytes; filling all 0x8000 puts it at the top of the colour scale.
  profile.tiles[11].regions[0].size = 0x8000;
  const std::string svg = orvel_views::board_memory_svg(profile);
  CHECK(well_formed(svg));
  CHECK(svg.find("<script") == std::string::npos);

  const auto grid = boxes(svg, "<rect class=\"grid\"");
  REQUIRE(grid.size() == 1);
  const auto cells = boxes(svg, "<rect class=\"tile\"");
  REQUIRE(cells.size() == 12);
  for (const Box& cell : cells) {
    CHECK(grid[0].holds(cell));
  }
  CHECK(count(svg, "\"><title>tile ") == 12);
  // A full board has rows 0 to 22, so the grid must grow by one row to hold tile 1500.
  CHECK(svg.find("on the board of 24 × 64 physical tiles") != std::string::npos);
  // Empty, half full and full on the scale.
  CHECK(svg.find("fill=\"#ffffcc\"><title>tile 0 (physical 0, row 0, column 0)\npeak 0 bytes "
                 "live at phase 0\n0.0% of tile memory, 1 regions</title>") != std::string::npos);
  CHECK(svg.find("fill=\"#800026\"><title>tile 11 (physical 1500, row 23, column 28)") !=
        std::string::npos);
  // Tile 8 holds 8 × 0x800 = 0x4000 bytes, half of 0x8000.
  CHECK(svg.find("fill=\"#fd8d3c\"><title>tile 8 ") != std::string::npos);

  CHECK(count(svg, "<rect class=\"fullest\"") == 10);
  // Equal peaks are ranked by tile number, so tile 3 comes before tile 4. The tenth place goes to
  // tile 2, which leaves out tiles 0 and 1.
  const std::vector<std::string> listed{
      "1. 100.0%  tile 11 (physical 1500)", "2. 62.5%  tile 10 (physical 700)",
      "8. 25.0%  tile 3 (physical 210)", "9. 25.0%  tile 4 (physical 280)",
      "10. 12.5%  tile 2 (physical 140)"};
  std::size_t at = 0;
  for (const auto& line : listed) {
    const auto found = svg.find(">" + line + "<");
    CHECK(found != std::string::npos);
    // Each line must be found no earlier than the one before it, which checks the order of the
    // list.
    CHECK(found >= at);
    at = found;
  }
  // The closing bracket directly after the physical number is the list's form; a cell's tooltip
  // continues with its row and column.
  CHECK(svg.find("tile 1 (physical 70)<") == std::string::npos);
}

TEST_CASE("pictures of a whole generated board") {
  const auto board = orvel_sample::generate_board({});
  REQUIRE(board.has_value());
  const auto profile = orvel_runtime::allocator_memory_profile(board->graph);
  REQUIRE(profile.has_value());
  const std::string svg = orvel_views::board_memory_svg(*profile);
  CHECK(well_formed(svg));
  // One cell for each of the board's 23 × 64 tiles.
  CHECK(count(svg, "<rect class=\"tile\"") == 1472);
  CHECK(count(svg, "<rect class=\"fullest\"") == 10);
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{1471}}) {
    const auto tile_svg = orvel_views::tile_memory_svg(*profile, tile);
    REQUIRE(tile_svg.has_value());
    CHECK(well_formed(*tile_svg));
    // The picture is looked up by logical number but the profile by index, so this also relies on
    // the generated profile listing its tiles in logical order.
    CHECK(count(*tile_svg, "<g class=\"region\"><title>") == profile->tiles[tile].regions.size());
  }
}

TEST_CASE("the pictures stream the same text as their string forms") {
  const MemoryProfile profile = fixture();
  std::ostringstream board;
  orvel_views::write_board_memory_svg(board, profile);
  CHECK(board.str() == orvel_views::board_memory_svg(profile));
  std::ostringstream tile;
  REQUIRE(orvel_views::write_tile_memory_svg(tile, profile, 0).has_value());
  CHECK(tile.str() == *orvel_views::tile_memory_svg(profile, 0));
  std::ostringstream missing;
  const auto refused = orvel_views::write_tile_memory_svg(missing, profile, 7);
  REQUIRE_FALSE(refused.has_value());
  CHECK(refused.error().message() == "logical tile 7 is not in the memory profile (2 tiles)");
  // A refused tile must leave the stream untouched, so the lookup has to come before the first
  // write.
  CHECK(missing.str().empty());
}
