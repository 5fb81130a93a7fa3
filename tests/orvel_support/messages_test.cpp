/*
 * Pins the exact output of the text helpers and the range check of the integer cast, using literal
 * strings and edge values such as 65535 against 65536.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "orvel_support/checked_cast.hpp"
#include "orvel_support/debug_text.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/support/printers.hpp"

using orvel_support::checked_cast;
using orvel_support::hex;
using orvel_support::str_cat;

TEST_CASE("str_cat writes integers in decimal and texts as they are") {
  const std::string owned = "owned";
  // The uint8_t must come out as the number 255 and not as a character, while ' ' stays a
  // character.
  CHECK(str_cat("a", std::uint8_t{255}, ' ', std::int64_t{-7}, owned, std::size_t{0}) ==
        "a255 -7owned0");
  CHECK(str_cat() == "");
  CHECK(str_cat(std::numeric_limits<std::uint64_t>::max()) == "18446744073709551615");
}

TEST_CASE("hex is lower case without leading zeros") {
  CHECK(hex(0) == "0");
  CHECK(hex(0x4C000) == "4c000");
  CHECK(hex(0xFFFFFFFFFFFFFFFFULL) == "ffffffffffffffff");
  CHECK(str_cat("0x", hex(0x88140)) == "0x88140");
}

TEST_CASE("checked_cast reports the one conversion message") {
  CHECK(checked_cast<std::uint16_t>(65535U).value() == 65535);
  CHECK(checked_cast<std::uint16_t>(65536U).error() ==
        "out of range integral type conversion attempted");
  CHECK_FALSE(checked_cast<std::uint32_t>(-1).has_value());
  // The lowest int32 is spelled as a subtraction because 2147483648 does not fit an int before the
  // minus applies.
  CHECK(checked_cast<std::int32_t>(std::int64_t{-2147483648LL}).value() == -2147483647 - 1);
}

TEST_CASE("quoted escapes what a debug form must not show raw") {
  CHECK(orvel_support::quoted("a\"b\\c\n") == "\"a\\\"b\\\\c\\n\"");
}
