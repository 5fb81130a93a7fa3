/*
 * Each test drives a JsonWriter through a fixed run of calls and compares the whole output with a
 * literal or a separately built string. Most go through written(), which owns both stream and
 * writer and hands back the finished text; string_value() narrows that to one string value. The
 * last test keeps its own writer so that it can read the byte count before and after an explicit
 * flush.
 */
#include "orvel_io/json_writer.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "tests/support/printers.hpp"

using orvel_io::JsonWriter;

namespace {

/// What `body` writes, once the writer has flushed.
std::string written(const std::function<void(JsonWriter&)>& body) {
  std::ostringstream out;
  {
    // The inner block ends the writer's life before the stream is read. Nothing here calls
    // flush(), so bytes still buffered reach the stream only through the destructor.
    JsonWriter writer(out);
    body(writer);
  }
  return out.str();
}

std::string string_value(std::string_view text) {
  return written([&](JsonWriter& w) { w.string(text); });
}

}  // namespace

TEST_CASE("the writer places commas and colons between members and elements") {
  CHECK(written([](JsonWriter& w) {
          w.begin_object();
          w.key("a");
          w.uint(1);
          w.key("b");
          // Closing a nested container must bring back the outer array's state: the empty object
          // already counts as an element, so a comma precedes the next one.
          w.begin_array();
          w.begin_object();
          w.end_object();
          w.begin_array();
          w.end_array();
          w.null();
          w.boolean(true);
          w.boolean(false);
          w.end_array();
          w.key("c");
          w.begin_object();
          w.key("d");
          w.string("e");
          w.end_object();
          // An empty key is still a member name and gets its comma, quotes and colon. The raw
          // value is copied as it stands, yet takes part in separator placement.
          w.key("");
          w.raw_value("[1,2]");
          w.end_object();
        }) == R"({"a":1,"b":[{},[],null,true,false],"c":{"d":"e"},"":[1,2]})");
  CHECK(written([](JsonWriter& w) {
          w.begin_array();
          w.end_array();
        }) == "[]");
}

TEST_CASE("integers of every width are written exactly") {
  CHECK(written([](JsonWriter& w) {
          w.begin_array();
          w.uint(0);
          w.uint(std::numeric_limits<std::uint64_t>::max());
          // The minimum has no positive counterpart in 64 bits, so negating it before printing
          // would overflow.
          w.sint(std::numeric_limits<std::int64_t>::min());
          w.sint(std::numeric_limits<std::int64_t>::max());
          w.sint(-1);
          w.end_array();
        }) == "[0,18446744073709551615,-9223372036854775808,9223372036854775807,-1]");
}

TEST_CASE("doubles take their shortest round-trip form; non-finite values become null") {
  CHECK(written([](JsonWriter& w) {
          w.begin_array();
          w.number(0.1);
          w.number(-2.5);
          w.number(1e300);
          w.number(5e-324);
          // A whole double loses its decimal point, so 3.0 comes out as 3 and looks like an
          // integer to a reader.
          w.number(3.0);
          w.number(std::numeric_limits<double>::quiet_NaN());
          w.number(-std::numeric_limits<double>::infinity());
          w.end_array();
        }) == "[0.1,-2.5,1e+300,5e-324,3,null,null]");
}

TEST_CASE("strings are escaped as JSON requires and nothing more") {
  CHECK(string_value("") == R"("")");
  CHECK(string_value("plain / text \x7f") == "\"plain / text \x7f\"");
  CHECK(string_value("q\"b\\") == R"("q\"b\\")");
  CHECK(string_value("\b\f\n\r\t") == R"("\b\f\n\r\t")");
  // The explicit length is needed because the text starts with NUL; without it the view would be
  // empty.
  CHECK(string_value(std::string_view("\0\x01\x1f", 3)) == R"("\u0000\u0001\u001f")");
  // Well-formed UTF-8 of every length passes through unchanged.
  CHECK(string_value("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF") ==
        "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"");
}

TEST_CASE("bytes outside well-formed UTF-8 are written as U+FFFD, one per byte") {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // The count of replacements follows the input bytes, not the broken sequences: ED A0 80 gives
  // three. An ASCII byte that cuts a sequence short must survive, as the x does after E2 82.
  const Case cases[] = {
      {"\x80", fffd},                                   // lone continuation byte
      {"\xC0\xAF", fffd + fffd},                        // overlong two-byte form
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"a\xC3", "a" + fffd},                            // truncated at the end
      {"\xE2\x82x", fffd + fffd + "x"},                 // truncated before an ASCII byte
      {"\xF5\x80", fffd + fffd},                        // lead byte that never starts a sequence
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    CHECK(string_value(c.input) == "\"" + c.expected + "\"");
  }
}

TEST_CASE("output larger than the buffer reaches the stream whole and counted") {
  const std::string long_text(JsonWriter::BUFFER_SIZE * 2 + 17, 'x');
  // Every third byte is a newline that grows to two bytes, so input of exactly one buffer's size
  // yields about a third more output.
  std::string escapes;
  for (std::size_t i = 0; i < JsonWriter::BUFFER_SIZE; ++i) {
    escapes.push_back(i % 3 == 0 ? '\n' : 'y');
  }
  std::ostringstream out;
  JsonWriter writer(out);
  writer.begin_array();
  // These numbers and their commas come to 108,890 bytes, written in many small pieces, whereas
  // the strings that follow are single large values.
  for (std::size_t i = 0; i < 20000; ++i) {
    writer.uint(i);
  }
  writer.string(long_text);
  writer.string(escapes);
  writer.end_array();
  // Taken before the flush, so the count must include bytes still waiting in the buffer; flushing
  // must not change it.
  const std::uint64_t counted = writer.bytes_written();
  writer.flush();
  const std::string text = out.str();
  CHECK(counted == text.size());
  CHECK(writer.bytes_written() == text.size());

  std::string expected = "[";
  for (std::size_t i = 0; i < 20000; ++i) {
    expected += std::to_string(i) + ",";
  }
  expected += "\"" + long_text + "\",\"";
  for (const char c : escapes) {
    expected += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  expected += "\"]";
  CHECK(text == expected);
}
