/*
 * Pins down which texts the JSON syntax checks accept, where they report the first error and in
 * which words, and how far one value reaches inside a longer text. Both wrappers pass the optional
 * error through describe, so tests compare strings that carry offset and reason together.
 */
#include "orvel_io/detail/json_syntax.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/printers.hpp"

using orvel_io::SyntaxError;

namespace {

/// "offset: reason", or "none": readable in a failed comparison.
std::string describe(const std::optional<SyntaxError>& error) {
  return error ? std::to_string(error->offset) + ": " + error->reason : "none";
}

std::string find_syntax_error(std::string_view text) {
  return describe(orvel_io::find_syntax_error(text));
}

std::string skip(std::string_view text, std::size_t& offset) {
  return describe(orvel_io::skip_json_value(text, offset));
}

}  // namespace

TEST_CASE("valid JSON of every shape has no syntax error, however deep") {
  // The last entry nests 200000 arrays, enough to exhaust a typical stack if each level took a
  // function call.
  const std::vector<std::string> valid = {
      "0",
      "-0.5e+3",
      "1E-2",
      R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")",
      "\"\xF0\x9F\x98\x80\"",
      "[]",
      "{}",
      " [1, {\"a\": [true, false, null]}, \"\"] \n",
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const std::string& text : valid) {
    CAPTURE(text.substr(0, 40));
    CHECK(find_syntax_error(text) == "none");
  }
}

TEST_CASE("the first offending byte of a text and what is wrong there") {
  struct Case {
    std::string text;
    SyntaxError error;
  };
  // Offsets count bytes from zero. A bad number or literal is reported at its first byte, as in
  // [1.] at 1, a bad escape at its backslash, an unterminated string at its opening quote, and a
  // text that ends too early at its length.
  const std::vector<Case> cases = {
      {"[1,]", {3, "expected a value, found ']'"}},
      {R"({"a":1,})", {7, "expected a key, found '}'"}},
      {R"({"a" 1})", {5, "expected ':', found '1'"}},
      {"[1 2]", {3, "expected ',' or ']', found '2'"}},
      {"1 2", {2, "expected the end of the document, found '2'"}},
      {"[", {1, "unexpected end of input"}},
      {"  ", {2, "unexpected end of input"}},
      {"-", {0, "invalid number"}},
      {"[1.]", {1, "invalid number"}},
      {"1e", {0, "invalid number"}},
      {"-01", {0, "invalid number"}},
      {"tru", {0, "invalid literal"}},
      {"truex", {0, "invalid literal"}},
      {"\"a\x1f\"", {2, "control character in a string must be escaped"}},
      {"\"\\x\"", {1, "invalid escape"}},
      {"\"\\udc00\"", {1, "lone surrogate in a \\u escape"}},
      {"\"\\ud800\\u0041\"", {1, "lone surrogate in a \\u escape"}},
      {"\"abc", {0, "unterminated string"}},
      {"\"\xE2\x82\"", {1, "invalid UTF-8"}},
      {"\xC3\xA9", {0, "expected a value, found byte 0xc3"}},
      {"[\xFF]", {1, "invalid UTF-8"}},
      {"[\x01]", {1, "expected a value, found byte 0x1"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CHECK(find_syntax_error(c.text) == describe(c.error));
  }
}

TEST_CASE("one value is skipped with the space after it; scalars are told apart") {
  const std::string text = R"([{"a":[1,2]} , "x"])";
  std::size_t offset = 1;
  CHECK(skip(text, offset) == "none");
  // The value runs from 1 to 11 and the space at 12 is skipped too, leaving the comma at 13.
  CHECK(offset == 13);
  offset = 14;
  CHECK(skip(text, offset) == "none");
  // Space before the value is skipped as well: from 14 past the string to the closing bracket at
  // 18.
  CHECK(offset == 18);
  offset = 1;
  const std::string broken = R"([{"a":[1,}])";
  // The error's offset counts from the start of the whole text, not of the value, and the caller's
  // offset stays at 1.
  CHECK(skip(broken, offset) == "9: expected a value, found '}'");
  CHECK(offset == 1);

  CHECK(orvel_io::valid_scalar("12"));
  CHECK(orvel_io::valid_scalar(R"("a\n")"));
  CHECK(orvel_io::valid_scalar("null"));
  CHECK_FALSE(orvel_io::valid_scalar("[1]"));
  // The whole text must be one scalar, so even a trailing space is refused.
  CHECK_FALSE(orvel_io::valid_scalar("1 "));
  CHECK_FALSE(orvel_io::valid_scalar(""));
  CHECK_FALSE(orvel_io::valid_scalar("01"));
}
