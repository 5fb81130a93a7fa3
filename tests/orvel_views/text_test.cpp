// Numbers as people read them, and record texts made safe for XML and terminals.

#include "orvel_views/text.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/printers.hpp"

TEST_CASE("numbers carry thousands separators and percentages one rounded decimal") {
  CHECK(orvel_views::grouped(0) == "0");
  CHECK(orvel_views::grouped(999) == "999");
  CHECK(orvel_views::grouped(1000) == "1,000");
  CHECK(orvel_views::grouped(638976) == "638,976");
  CHECK(orvel_views::grouped(std::numeric_limits<std::uint64_t>::max()) ==
        "18,446,744,073,709,551,615");

  CHECK(orvel_views::percent(1, 8) == "12.5%");
  CHECK(orvel_views::percent(1, 2000) == "0.1%");  // 0.05% rounds half up
  CHECK(orvel_views::percent(1, 2001) == "0.0%");
  CHECK(orvel_views::percent(3, 3) == "100.0%");
  CHECK(orvel_views::percent(5, 0) == "0.0%");
  CHECK(orvel_views::percent(std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::uint64_t>::max() / 2) == "200.0%");
}

TEST_CASE("texts become valid XML and safe terminal text") {
  struct Case {
    std::string text;
    std::string xml;
    std::string display;
  };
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
    orvel_views::append_xml(xml, c.text);
    CHECK(xml == c.xml);
    CHECK(orvel_views::display_text(c.text) == c.display);
  }
  CHECK(orvel_views::display_width("caf\xC3\xA9 \xF0\x9F\x98\x80") == 6);
  CHECK(orvel_views::display_width("") == 0);
}
