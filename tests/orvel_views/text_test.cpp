// Numbers as people read them, and record texts made safe for XML and terminals.

#include "orvel_views/text.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "orvel_views/svg.hpp"
#include "tests/support/printers.hpp"

// Covers the edges of both formats. The largest 64-bit value has 20 digits, so its first group
// holds only two, "18". For percentages the part comes first and the whole second, and the result
// is rounded to a tenth of a percent.
TEST_CASE("numbers carry thousands separators and percentages one rounded decimal") {
  CHECK(orvel_views::grouped(0) == "0");
  CHECK(orvel_views::grouped(999) == "999");
  CHECK(orvel_views::grouped(1000) == "1,000");
  CHECK(orvel_views::grouped(638976) == "638,976");
  CHECK(orvel_views::grouped(std::numeric_limits<std::uint64_t>::max()) ==
        "18,446,744,073,709,551,615");

  CHECK(orvel_views::percent(1, 8) == "12.5%");
  CHECK(orvel_views::percent(1, 2000) == "0.1%");  // 0.05% rounds half up
  // 1 / 2001 is 0.04997...%, just below the half, so it rounds down where 1 / 2000 rounds up.
  CHECK(orvel_views::percent(1, 2001) == "0.0%");
  CHECK(orvel_views::percent(3, 3) == "100.0%");
  // A whole of zero gives "0.0%" instead of a division by zero.
  CHECK(orvel_views::percent(5, 0) == "0.0%");
  // The part times 1,000 does not fit in 64 bits, so this value exposes an intermediate product
  // that wraps.
  CHECK(orvel_views::percent(std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::uint64_t>::max() / 2) == "200.0%");
}

TEST_CASE("texts become valid XML and safe terminal text") {
  // One input with its two expected forms. They differ on purpose: XML escapes markup and keeps
  // tab and newline, while the terminal form leaves markup alone and replaces both of those.
  struct Case {
    std::string text;
    std::string xml;
    std::string display;
  };
  // \xEF\xBF\xBD is U+FFFD, the replacement character. Malformed input gets one for each bad byte,
  // so the three bytes \xED\xA0\x80 give three, while a well-formed control such as \xC2\x9B gives
  // one for its two bytes. The NUL case passes its length because a plain literal would end before
  // the NUL.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;", "a<b>&\"c'"},
      {"tab\tline\n", "tab\tline\n", "tab\xEF\xBF\xBDline\xEF\xBF\xBD"},
      {"bell\x07 esc\x1b", "bell\xEF\xBF\xBD esc\xEF\xBF\xBD", "bell\xEF\xBF\xBD esc\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      // A stray continuation byte, an overlong form, an encoded surrogate, a cut sequence.
      {"\x80x\xC0\xAFy\xED\xA0\x80z\xE2\x9C",
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBDy"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"
       "\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD"
       "\xEF\xBF\xBD"},
      // U+FFFE is no XML character; DEL and the C1 controls are neither XML text nor terminal
      // text, the characters on either side of them are.
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBE"},
      {"\xC2\x9B", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"~\x7F<\xC2\x80\xC2\x9F\xC2\xA0", "~\xEF\xBF\xBD&lt;\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xA0",
       "~\xEF\xBF\xBD<\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xA0"},
      {std::string("nul\0", 4), "nul\xEF\xBF\xBD", "nul\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    std::string xml;
    // The function appends to its argument, so each case starts from an empty string.
    orvel_views::append_xml(xml, c.text);
    CHECK(xml == c.xml);
    CHECK(orvel_views::display_text(c.text) == c.display);
  }
  // Ten bytes but six code points: c, a, f, é, the space and the emoji, each counted as one.
  CHECK(orvel_views::display_width("caf\xC3\xA9 \xF0\x9F\x98\x80") == 6);
  CHECK(orvel_views::display_width("") == 0);
}

TEST_CASE("microseconds carry three rounded decimals and thousands separators") {
  struct Case {
    std::uint64_t cycles;
    std::uint64_t clock_hz;
    const char* text;
  };
  // Each text is cycles * 1,000,000 / clock_hz rounded to a thousandth. The largest count at 1 Hz
  // gives about 1.8e25 microseconds, more than 64 bits hold, and must still print every digit.
  const Case cases[] = {
      {0, 1, "0.000"},
      {2'283'951, 1'850'000'000, "1,234.568"},  // 1,234.5681 microseconds
      {1'850, 1'850'000'001, "1.000"},          // 0.99999999946 rounds up to a whole one
      {1, 3, "333,333.333"},
      {2, 3, "666,666.667"},
      {1'999'999'999, 2'000'000'000, "1,000,000.000"},  // 999,999.9995 carries into a second
      {1'999'999'998, 2'000'000'000, "999,999.999"},
      {3'999'999'999, 2'000'000'000, "2,000,000.000"},  // the carry after a whole second
      {3'000'000'001, 2'000'000'000, "1,500,000.001"},  // 1,500,000.0005 rounds half up
      {4'294'967'306, 1'850'000'000, "2,321,603.949"},
      {std::numeric_limits<std::uint64_t>::max(), 1, "18,446,744,073,709,551,615,000,000.000"},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       "1,000,000.000"},
      {1, std::numeric_limits<std::uint64_t>::max(), "0.000"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CHECK(orvel_views::grouped_microseconds(c.cycles, c.clock_hz) == c.text);
  }
}

TEST_CASE("a tile is labelled by both its numbers, and by its place on the board") {
  // The arguments are the logical tile, then the physical one.
  CHECK(orvel_views::tile_label(1327, 1274) == "tile 1327 (physical 1274)");
  const orvel_views::PhysicalTileNames kx4(orvel_exchange::Topology::kx4());
  CHECK(kx4.label(1274) == "tile 1327 (physical 1274)");
  // A row holds 64 tiles: 1274 = 19 * 64 + 58, hence row 19, column 58.
  CHECK(kx4.located_label(1274) == "tile 1327 (physical 1274, row 19, column 58)");
  CHECK(kx4.label(0) == "tile 0 (physical 0)");
  CHECK(kx4.located_label(1471) == "tile 1427 (physical 1471, row 22, column 63)");
  // No logical tile of kx4 lies on 1472, so the label falls back to the physical number alone. The
  // position still follows from that number: 23 * 64 + 0.
  CHECK(kx4.label(1472) == "physical tile 1472");
  CHECK(kx4.located_label(1472) == "physical tile 1472 (row 23, column 0)");
  // A number far beyond the table must give no name rather than an index outside it.
  CHECK(kx4.logical(4294967295U) == std::nullopt);
  // A topology that places two logical tiles on one physical tile names the lower; physical
  // tiles it leaves out have no name.
  const orvel_views::PhysicalTileNames odd(orvel_exchange::Topology{{5, 9, 5}});
  CHECK(odd.logical(5) == 0);
  CHECK(odd.logical(9) == 1);
  CHECK(odd.logical(0) == std::nullopt);
  CHECK(odd.label(6) == "physical tile 6");
  const orvel_views::PhysicalTileNames none(orvel_exchange::Topology{});
  CHECK(none.label(0) == "physical tile 0");
}

TEST_CASE("picture texts escape markup and replace DEL and other control characters") {
  std::string out;
  // The last two replacements stand for \x1F and for the two-byte control \xC2\x85. Only the end
  // of the element is searched for, so the attributes before the text are left open.
  orvel_views::svg::text(out, 1, 2, "a\x7F<b>&\"c'\x1F\xC2\x85", "");
  CHECK(out.find(">a\xEF\xBF\xBD&lt;b&gt;&amp;&quot;c&apos;\xEF\xBF\xBD\xEF\xBF\xBD</text>") !=
        std::string::npos);
  out.clear();
  orvel_views::svg::title(out, "\x7F\x7F");
  CHECK(out == "<title>\xEF\xBF\xBD\xEF\xBF\xBD</title>");
  out.clear();
  orvel_views::svg::attribute(out, "data-name", "x\x7Fy");
  CHECK(out == " data-name=\"x\xEF\xBF\xBDy\"");
}

TEST_CASE("changes are signed percentages of their base") {
  // The base comes first: (1296 - 1000) / 1000 is +29.6%. The size is rounded before the sign is
  // chosen, so a change that rounds to nothing carries no sign, and a drop of exactly 0.05%
  // becomes -0.1%.
  CHECK(orvel_views::percent_change(1000, 1296) == "+29.6%");
  CHECK(orvel_views::percent_change(650, 300) == "-53.8%");
  CHECK(orvel_views::percent_change(5, 5) == "0.0%");
  CHECK(orvel_views::percent_change(2001, 2002) == "0.0%");  // 0.0499...% rounds to none
  CHECK(orvel_views::percent_change(2000, 2001) == "+0.1%");  // 0.05% rounds half up
  CHECK(orvel_views::percent_change(2000, 1999) == "-0.1%");
  CHECK(orvel_views::percent_change(1, 0) == "-100.0%");
  CHECK(orvel_views::percent_change(1, 3) == "+200.0%");
}

TEST_CASE("tables align text left and numbers right, as wide as their widest cell") {
  constexpr orvel_views::TableColumn COLUMNS[] = {{"n", true}, {"name", false}, {"cycles", true}};
  // Widths count characters, not bytes: "café au lait" is 12 wide although it takes 13 bytes, so
  // its rule has 12 dashes. The third column takes its width of 9 from "1,234,567".
  CHECK(orvel_views::text_table(COLUMNS, {{"1", "caf\xC3\xA9 au lait", "7"},
                                          {"10", "x", "1,234,567"}}) ==
        " n  name             cycles\n"
        "--  ------------  ---------\n"
        " 1  caf\xC3\xA9 au lait          7\n"
        "10  x             1,234,567\n");
  // Without rows the headers alone set the widths, and the header and rule are still printed.
  CHECK(orvel_views::text_table(COLUMNS, {}) == "n  name  cycles\n-  ----  ------\n");
}
