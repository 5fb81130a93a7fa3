// The reader and the writer at the edges where one step further breaks: the writer's buffer
// boundary, the limits of UTF-8 and of surrogate escapes, the widths of signed fields, repeated
// document members, a text that ends inside an escape, and faults inside pairs and fixed-size
// arrays.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_compiler/gemm.hpp"
#include "orvel_compiler/memory.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_io/detail/json_syntax.hpp"
#include "orvel_io/json.hpp"
#include "orvel_io/json_writer.hpp"
#include "orvel_package/memory_profile.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/siglip/residual_fusion.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/support/printers.hpp"

using orvel_io::JsonWriter;
using orvel_io::read_json;
using orvel_io::to_json;
using orvel_support::str_cat;

namespace {

/// A stream buffer that keeps what it is given and the size of each write.
class RecordingBuffer : public std::streambuf {
 public:
  // Holds the whole output in order, whichever of the two functions below received it.
  std::string text;
  std::vector<std::size_t> writes;

 protected:
  // Bulk writes arrive here, one entry in `writes` for each, so a test can bound the size of a
  // single write as well as compare the text.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    text.append(data, static_cast<std::size_t>(size));
    writes.push_back(static_cast<std::size_t>(size));
    return size;
  }
  // No put area is ever set, so a character put singly comes here instead of into a buffer, and
  // counts as a write of one byte. An end-of-file argument stores nothing.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text.push_back(traits_type::to_char_type(c));
      writes.push_back(1);
    }
    // Returning anything but end-of-file reports success, even when `c` is end-of-file itself;
    // otherwise the stream would set its error state.
    return traits_type::not_eof(c);
  }
};

using Regions = std::vector<orvel_runtime::StaticProfileRegion>;

/// A static-profile-regions document whose one region is named by the JSON text `name`.
std::string regions_named(std::string_view name) {
  // `name` is spliced in raw, quotes included, so that a test can plant malformed JSON. The text
  // has no spaces and keeps the writer's member order, because it is also compared with the output
  // of to_json.
  return str_cat(R"({"orvel":"static-profile-regions","version":1,"value":[{"name":)", name,
                 R"(,"phases":{"start":0,"end":1}}]})");
}

/// The message of a failed read of `text` as `T` ("read" when it reads).
template <typename T>
std::string error_of(std::string_view text) {
  // A successful read gives "read", so one string comparison covers both outcomes and a document
  // that wrongly reads fails with a clear difference.
  const auto read = read_json<T>(text);
  return read ? std::string("read") : read.error().message();
}

/// The name that `name` (JSON text) reads as, or the error.
std::string name_read(std::string_view name) {
  // The "error: " prefix keeps a failed read from passing for a name. The document has exactly one
  // region, hence at(0).
  const auto read = read_json<Regions>(regions_named(name));
  return read ? read->at(0).name : "error: " + read.error().message();
}

/// "byte N: reason", with N the offset of the last `at` in `text`.
std::string syntax_error_at(std::string_view text, std::string_view at, std::string_view reason) {
  // The last match is taken because the planted fault stands near the end of the document, after
  // fixed text that might contain the same bytes.
  const std::size_t offset = text.rfind(at);
  // A needle that is missing stops the test here; otherwise the largest size_t would end up in the
  // expected message as an offset.
  REQUIRE(offset != std::string_view::npos);
  return str_cat("byte ", offset, ": ", reason);
}

}  // namespace

// The writer's output is collected through RecordingBuffer, and each escape is tried at eight
// positions around the end of the buffer, so that both a split and an exact fit occur.
TEST_CASE("an escape that starts in the last bytes of the writer's buffer is written whole") {
  constexpr std::size_t BUFFER = JsonWriter::BUFFER_SIZE;
  struct Case {
    std::string_view what;
    std::string_view input;     ///< the byte to escape
    std::string_view expected;  ///< its written form
  };
  // The inputs cover the three ways a byte grows when written: to six bytes, to two, and to the
  // three bytes of U+FFFD for a byte that is not UTF-8.
  const Case cases[] = {
      {"six-byte escape", "\x01", "\\u0001"},
      {"six-byte escape of the largest control byte", "\x1f", "\\u001f"},
      {"two-byte escape", "\n", "\\n"},
      {"replacement of a stray byte", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The escape starts `left` bytes before the end of the buffer: 0 is the first byte of the
    // next buffer, 1 to 6 are inside the last six bytes.
    for (std::size_t left = 0; left <= 7; ++left) {
      CAPTURE(c.what);
      CAPTURE(left);
      // "[" and the opening quote come first.
      const std::string filler(BUFFER - left - 2, 'a');
      // The filler is BUFFER - left - 2 bytes long, so with the bracket and the quote BUFFER -
      // left bytes precede the escape. With `left` at 3, a six-byte escape has room for three
      // bytes and three are over. The final "z" shows that plain text goes on at the right place
      // afterwards.
      const std::string input = filler + std::string(c.input) + "z";
      RecordingBuffer buffer;
      std::ostream out(&buffer);
      {
        // The writer lives only in this block. Nothing flushes it explicitly, so the text is
        // compared only after its end.
        JsonWriter writer(out);
        writer.begin_array();
        writer.string(input);
        writer.end_array();
      }
      CHECK(buffer.text == "[\"" + filler + std::string(c.expected) + "z\"]");
      for (const std::size_t size : buffer.writes) {
        // The text alone would not show a write larger than the buffer; the recorded sizes do.
        CHECK(size <= BUFFER);
      }
    }
  }
}

// Every sequence goes through the two UTF-8 helpers, the reader, the syntax check and the writer,
// which must all draw the line between valid and invalid at the same place.
TEST_CASE("UTF-8 at the edges of its forms: overlong, largest, and the first two-byte code") {
  struct Case {
    std::string_view what;
    std::string_view bytes;
    bool valid;
  };
  // An overlong form spends more bytes than its code point needs. C1 BF carries the bits 1 and 3F,
  // which make 0x7F, a code that fits in one byte, so it is refused. F4 90 80 80 is well shaped
  // but makes 0x110000, past the last code point.
  const Case cases[] = {
      {"U+007F, the last one-byte form", "\x7F", true},
      {"U+0080, the first two-byte form", "\xC2\x80", true},
      {"overlong two-byte form of U+007F", "\xC1\xBF", false},
      {"U+07FF, the last two-byte form", "\xDF\xBF", true},
      {"overlong three-byte form of U+07FF", "\xE0\x9F\xBF", false},
      {"U+0800, the first three-byte form", "\xE0\xA0\x80", true},
      {"overlong four-byte form of U+FFFF", "\xF0\x8F\xBF\xBF", false},
      {"overlong four-byte form of U+0000", "\xF0\x80\x80\x80", false},
      {"U+10000, the first four-byte form", "\xF0\x90\x80\x80", true},
      {"U+10FFFF, the largest code point", "\xF4\x8F\xBF\xBF", true},
      {"U+110000, one past it", "\xF4\x90\x80\x80", false},
  };
  const std::string fffd = "\xEF\xBF\xBD";
  for (const Case& c : cases) {
    CAPTURE(c.what);
    CHECK(orvel_io::valid_utf8(c.bytes) == c.valid);
    // A length of 0 stands for a malformed sequence. Each case holds a single sequence, so a valid
    // one must span all its bytes.
    CHECK(orvel_io::utf8_sequence_length(c.bytes) == (c.valid ? c.bytes.size() : 0));
    // The leading "x" separates the sequence from the opening quote, so an error that pointed at
    // the start of the string would not match.
    const std::string text = regions_named(str_cat("\"x", c.bytes, "\""));
    const std::string name = str_cat("x", c.bytes);
    if (c.valid) {
      CHECK(name_read(str_cat("\"", name, "\"")) == name);
      CHECK_FALSE(orvel_io::find_syntax_error(text).has_value());
    } else {
      // The offset is that of the sequence's first byte, even where a later byte makes it wrong,
      // as the 9F in E0 9F BF does.
      const std::string expected = syntax_error_at(text, c.bytes, "invalid UTF-8");
      CHECK(error_of<Regions>(text) == expected);
      const auto syntax = orvel_io::find_syntax_error(text);
      REQUIRE(syntax.has_value());
      CHECK(str_cat("byte ", syntax->offset, ": ", syntax->reason) == expected);
    }
    // The writer keeps a well-formed sequence and replaces each byte of one that is not.
    std::string written_name;
    // Replacement goes byte by byte, not once per sequence: C1 BF becomes two U+FFFD, six bytes in
    // all, and F4 90 80 80 becomes four.
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      written_name += c.valid ? std::string(1, c.bytes[i]) : fffd;
    }
    // The phases 0 and 1 are those that regions_named writes, so the two documents can differ only
    // in the name.
    const Regions regions = {{name, {0, 1}}};
    CHECK(to_json(regions) == regions_named(str_cat("\"x", written_name, "\"")));
  }
}

TEST_CASE("\\u escapes at the edges of the encodings and of the surrogate ranges") {
  struct Case {
    std::string_view escape;
    std::string_view bytes;  ///< what it reads as; empty when it is refused
  };
  const Case cases[] = {
      {R"(\u007f)", "\x7F"},
      {R"(\u0080)", "\xC2\x80"},
      {R"(\u07ff)", "\xDF\xBF"},
      {R"(\u0800)", "\xE0\xA0\x80"},
      {R"(\ud7ff)", "\xED\x9F\xBF"},
      {R"(\ue000)", "\xEE\x80\x80"},
      {R"(\ud800\udc00)", "\xF0\x90\x80\x80"},
      {R"(\ud800\udfff)", "\xF0\x90\x8F\xBF"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud800\ue000)", ""},  // the code after the low surrogates
      {R"(\ud800\udbff)", ""},  // the code before them
      {R"(\udfff)", ""},
      {R"(\ud800)", ""},
      {R"(\u00Af)", "\xC2\xAF"},  // both cases of the hexadecimal letters
      {R"(\uFFFF)", "\xEF\xBF\xBF"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.escape);
    // The letters on both sides show that the escape consumes its own characters and no more.
    const std::string json = str_cat("\"a", c.escape, "z\"");
    if (!c.bytes.empty()) {
      CHECK(name_read(json) == str_cat("a", c.bytes, "z"));
    } else {
      const std::string text = regions_named(json);
      const std::string expected =
          syntax_error_at(text, c.escape.substr(0, 6), "lone surrogate in a \\u escape");
      CHECK(error_of<Regions>(text) == expected);
      const auto syntax = orvel_io::find_syntax_error(text);
      REQUIRE(syntax.has_value());
      CHECK(str_cat("byte ", syntax->offset, ": ", syntax->reason) == expected);
    }
  }
}

TEST_CASE("a \\u escape takes exactly the sixteen hexadecimal digits") {
  // The bytes on either side of each range of digits: '/' and ':' around the decimal digits,
  // '@' and 'G' around the upper-case letters, '`' and 'g' around the lower-case ones.
  for (const std::string_view digit : {"/", ":", "@", "G", "`", "g"}) {
    CAPTURE(digit);
    // Only the fourth digit is wrong, so a reader that checked fewer than four would let it
    // through.
    const std::string text = regions_named(str_cat("\"a\\u004", digit, "z\""));
    // The offset is that of the backslash, not of the bad digit five characters later.
    CHECK(error_of<Regions>(text) == syntax_error_at(text, "\\u004", "invalid escape"));
  }
  // These are the first and last digit of each accepted range, written as the codes of the very
  // characters they stand for: 0x30 is "0" and 0x66 is "f".
  CHECK(name_read(R"("\u0030\u0039\u0041\u0046\u0061\u0066")") == "09AFaf");
  // Upper and lower case may mix within one escape: U+09AF takes the three bytes E0 A6 AF.
  CHECK(name_read(R"("\u09aF")") == "\xE0\xA6\xAF");
}

// The closing quote must not be looked for past the end of the text, and the error names where the
// string opens, not where the text stops.
TEST_CASE("a text that ends in a lone backslash is an unterminated string") {
  struct Case {
    std::string_view what;
    std::string text;
    std::size_t offset;  ///< of the opening quote of the string that does not end
  };
  // The prefix stops just before the name, so its size is the offset of the quote that opens the
  // unfinished string.
  const std::string regions = R"({"orvel":"static-profile-regions","version":1,"value":[{"name":)";
  const Case cases[] = {
      {"inside a value", regions + R"("abc\)", regions.size()},
      {"a value that is only the backslash", regions + R"("\)", regions.size()},
      {"an escaped quote, then the end", regions + R"("abc\")", regions.size()},
      {"inside a key", R"({"orv\)", 1},
      {"after a complete escape", regions + R"("a\n\)", regions.size()},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const std::string expected = str_cat("byte ", c.offset, ": unterminated string");
    CHECK(error_of<Regions>(c.text) == expected);
    // The kind stands before the fault, and is read without it; a fault before it is reported.
    const auto kind = orvel_io::read_json_kind(c.text);
    CHECK((kind ? *kind : kind.error().message()) ==
          (c.offset == 1 ? expected : std::string("static-profile-regions")));
    // The syntax check, which knows no document type, must report the same place and reason as the
    // typed read.
    const auto syntax = orvel_io::find_syntax_error(c.text);
    REQUIRE(syntax.has_value());
    CHECK(str_cat("byte ", syntax->offset, ": ", syntax->reason) == expected);
  }
}

// Three widths are tried, 8, 16 and 32 bits. The accepted ends show that the range is not cut
// short, the refused neighbours that nothing wraps.
TEST_CASE("signed fields take their whole width and refuse one past either end") {
  using orvel_compiler::GemmDataType;
  using orvel_runtime::static_codegen::StaticTemplatePatch;
  using orvel_runtime::static_codegen::StaticTemplatePatchValue;
  using orvel_runtime::static_codegen::TemplateValue;
  const auto scale = [](std::string_view value) {
    return str_cat(R"({"orvel":"gemm-data-type","version":1,"value":{"F16F8Weights":{"scale":)",
                   value, "}}}");
  };
  const auto scale_of = [&](std::string_view value) {
    const auto read = read_json<GemmDataType>(scale(value));
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    // The cast to int makes the 8-bit scale compare and print as a number, not as a character.
    return static_cast<int>(std::get<GemmDataType::F16F8Weights>(read->value).scale);
  };
  CHECK(scale_of("127") == 127);
  CHECK(scale_of("-128") == -128);
  // Cut to eight bits, 128 would turn into -128, a valid scale, so the range has to be checked
  // before the value is narrowed.
  CHECK(error_of<GemmDataType>(scale("128")) ==
        "/value/F16F8Weights/scale: expected an integer from -128 to 127, found 128");
  CHECK(error_of<GemmDataType>(scale("-129")) ==
        "/value/F16F8Weights/scale: expected an integer from -128 to 127, found -129");

  const auto delta = [](std::string_view value) {
    return str_cat(R"({"orvel":"static-template-patch","version":1,"value":[{"slot":0,)",
                   R"("value":{"Delta":{"delta":)", value, "}}}]}");
  };
  const auto delta_of = [&](std::string_view value) {
    const auto read = read_json<StaticTemplatePatch>(delta(value));
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    return std::get<StaticTemplatePatchValue::Delta>(read->at(0).value.value).delta;
  };
  CHECK(delta_of("32767") == 32767);
  CHECK(delta_of("-32768") == -32768);
  // The path runs through the list index, the slot's value and the name of the alternative, down
  // to the field that holds the number.
  CHECK(error_of<StaticTemplatePatch>(delta("32768")) ==
        "/value/0/value/Delta/delta: expected an integer from -32768 to 32767, found 32768");
  CHECK(error_of<StaticTemplatePatch>(delta("-32769")) ==
        "/value/0/value/Delta/delta: expected an integer from -32768 to 32767, found -32769");

  const auto offset = [](std::string_view value) {
    return str_cat(
        R"({"orvel":"template-values","version":1,"value":[{"RecordOffset":{"slot":0,"offset":)",
        value, "}}]}");
  };
  // 2147483648 is 2^31, one more than a signed 32-bit field holds.
  CHECK(error_of<std::vector<TemplateValue>>(offset("2147483648")) ==
        "/value/0/RecordOffset/offset: expected an integer from -2147483648 to 2147483647, found "
        "2147483648");
  // A negative zero is valid JSON and is accepted as an integer.
  CHECK(error_of<std::vector<TemplateValue>>(offset("-0")) == "read");
  // A magnitude that only a 64-bit field holds, and one past the largest 64-bit magnitude.
  CHECK(error_of<std::vector<TemplateValue>>(offset("9223372036854775808")) ==
        "/value/0/RecordOffset/offset: expected an integer from -2147483648 to 2147483647, found "
        "9223372036854775808");
  // The magnitude here is 2^64, which would wrap to 0 in 64 bits and pass as a valid offset. The
  // message quotes the digits as written, so it does not depend on the number fitting anywhere.
  CHECK(error_of<std::vector<TemplateValue>>(offset("-18446744073709551616")) ==
        "/value/0/RecordOffset/offset: expected an integer from -2147483648 to 2147483647, found "
        "-18446744073709551616");
}

TEST_CASE("a number with a leading zero is not JSON, however many digits it has") {
  const auto region = [](std::string_view tensor) {
    return str_cat(
        R"({"orvel":"memory-profile","version":1,"value":{"memory_base":0,"memory_size":0,)"
        R"("tiles":[{"logical_tile":0,"physical_tile":0,"regions":[{"address":0,"size":0,)"
        R"("category":"","name":"","tensor":)",
        tensor, R"(,"live_from":0,"live_until":0}]}]}})");
  };
  using orvel_package::memory_profile::MemoryProfile;
  // Nineteen digits take the quick path, twenty the careful one, twenty-one neither.
  for (const std::string_view number :
       {"01", "0123456789012345678", "01234567890123456789", "012345678901234567890"}) {
    CAPTURE(number);
    const std::string text = region(number);
    // The offset is that of the leading zero, the first character of the number, whatever its
    // length.
    CHECK(error_of<MemoryProfile>(text) == syntax_error_at(text, number, "invalid number"));
  }
  // A zero alone remains a number. This also shows that the rest of the document reads, so the
  // refusals above come from the number.
  CHECK(error_of<MemoryProfile>(region("0")) == "read");
}

TEST_CASE("a value quoted in a message is cut after 40 bytes, between characters") {
  // A string stands where `limit` needs an integer, which makes the reader quote the offending
  // value in its message.
  const auto size = [](std::string_view value) {
    return str_cat(R"({"orvel":"memory-arenas","version":1,"value":[{"base":0,"limit":)", value,
                   R"(,"placement":"Low"}]})");
  };
  using Arenas = std::vector<orvel_compiler::MemoryArena>;
  const std::string prefix = "/value/0/limit: expected an integer from 0 to 4294967295, found ";
  const std::string forty = "\"" + std::string(38, 'x') + "\"";  // 40 bytes with its quotes
  // Exactly 40 bytes are quoted whole, without an ellipsis.
  CHECK(error_of<Arenas>(size(forty)) == prefix + forty);
  const std::string forty_one = "\"" + std::string(39, 'x') + "\"";
  // At 41 bytes the closing quote is the one that goes, and "..." marks the cut.
  CHECK(error_of<Arenas>(size(forty_one)) == prefix + forty_one.substr(0, 40) + "...");
  // A two-byte character across the cut is left out whole.
  const std::string across = "\"" + std::string(38, 'x') + "\xC3\xA9\"";
  // The quote and 38 letters make 39 bytes, so the two-byte character takes the 40th and 41st.
  // Cutting after 40 would leave its first byte alone, which is not valid UTF-8, so the quote
  // stops at 39.
  CHECK(error_of<Arenas>(size(across)) == prefix + across.substr(0, 39) + "...");
}

TEST_CASE("a document member given twice is refused, however its key is spelt") {
  constexpr std::string_view VALUE =
      R"({"layouts":[],"phases":[],"allocations":[],"tile_count":1,"peak_sram":[]})";
  const std::string valid = str_cat(R"({"orvel":"schedule","version":1,"value":)", VALUE, "}");
  // The document without a repeat must read, or the refusals below could have some other cause.
  REQUIRE(error_of<orvel_compiler::Schedule>(valid) == "read");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {str_cat(R"({"orvel":"schedule","orvel":"schedule","version":1,"value":)", VALUE, "}"),
       R"(/: duplicate key "orvel")"},
      {str_cat(R"({"orvel":"schedule","version":1,"value":)", VALUE, R"(,"\u006frvel":"x"})"),
       R"(/: duplicate key "orvel")"},
      {str_cat(R"({"orvel":"schedule","version":1,"version":1,"value":)", VALUE, "}"),
       R"(/: duplicate key "version")"},
      {str_cat(R"({"orvel":"schedule","version":1,"value":)", VALUE, R"(,"value":)", VALUE, "}"),
       R"(/: duplicate key "value")"},
      {str_cat(R"({"value":)", VALUE, R"(,"orvel":"schedule","version":1,"value":1})"),
       R"(/: duplicate key "value")"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CHECK(error_of<orvel_compiler::Schedule>(c.text) == c.message);
  }
  // The one version there is, and the numbers on either side of it.
  CHECK(error_of<orvel_compiler::Schedule>(str_cat(R"({"orvel":"schedule","version":0,"value":)",
                                                   VALUE, "}")) == "/version: expected 1, found 0");
  CHECK(error_of<orvel_compiler::Schedule>(str_cat(R"({"orvel":"schedule","version":2,"value":)",
                                                   VALUE, "}")) == "/version: expected 1, found 2");
}

TEST_CASE("a fault inside an element of a pair or a fixed-size array names the element") {
  // A map is written as a list of two-element arrays, key first. In the path /value/peak_sram/1/0,
  // the 1 is the second entry and the 0 its key.
  const auto peak = [](std::string_view pairs) {
    return str_cat(R"({"orvel":"schedule","version":1,"value":{"layouts":[],"phases":[],)",
                   R"("allocations":[],"tile_count":1,"peak_sram":[)", pairs, "]}}");
  };
  using Reservations = std::vector<orvel_runtime::ExecutableReservation>;
  // Each reservation is an array of two address ranges, so a path gives the reservation first,
  // then the range, then the field.
  const auto reservations = [](std::string_view pairs) {
    return str_cat(R"({"orvel":"executable-reservations","version":1,"value":[)", pairs, "]}");
  };
  const auto sources = [](std::string_view pairs) {
    return str_cat(R"({"orvel":"deferred-residual-add","version":1,"value":{"sources":[)", pairs,
                   "]}}");
  };
  using Read = std::string (*)(std::string_view);
  // Pointers to three instantiations of error_of share one type, which lets a single table hold
  // cases for three kinds of document.
  const Read schedule = &error_of<orvel_compiler::Schedule>;
  const Read reserved = &error_of<Reservations>;
  const Read residual = &error_of<orvel_runtime::siglip::DeferredResidualAdd>;
  struct Case {
    std::string_view what;
    std::string text;
    std::string message;
    Read read;
  };
  // The faults sit behind valid elements where possible, so that a path with a fixed or lagging
  // index would not match.
  const Case cases[] = {
      {"map entry, its key", peak("[0,1],[65536,1]"),
       "/value/peak_sram/1/0: expected an integer from 0 to 65535, found 65536", schedule},
      {"map entry, its value", peak("[0,1],[1,-1]"),
       "/value/peak_sram/1/1: expected an integer from 0 to 4294967295, found -1", schedule},
      {"map entry not an array", peak("[0,1],{}"),
       "/value/peak_sram/1: expected an array, found an object", schedule},
      {"map entry too short", peak("[0]"),
       "/value/peak_sram/0: expected an array of 2 elements, "
       "found 1",
       schedule},
      {"pair, its second element", sources("[1,2],[3,\"4\"]"),
       R"(/value/sources/1/1: expected an integer from 0 to 18446744073709551615, found "4")",
       residual},
      {"pair, its first element", sources("[null,2]"),
       "/value/sources/0/0: expected an integer from 0 to 18446744073709551615, found null",
       residual},
      {"fixed-size array, a field of its second element",
       reservations(R"([{"start":0,"end":0},{"start":0,"end":-1}])"),
       "/value/0/1/end: expected an integer from 0 to 4294967295, found -1", reserved},
      {"fixed-size array, a missing field of its first element",
       reservations(
           R"([{"start":0,"end":0},{"start":0,"end":0}],[{"start":0},{"start":0,"end":0}])"),
       R"(/value/1/0: missing field "end")", reserved},
      {"fixed-size array, an element of the wrong shape",
       reservations(R"([{"start":0,"end":0},[0,0]])"),
       "/value/0/1: expected an object, found an array", reserved},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    CHECK(c.read(c.text) == c.message);
  }
  // An element past the fixed size is only counted, but its syntax is still checked.
  const std::string extra = reservations(R"([{"start":0,"end":0},{"start":0,"end":0},[1,]])");
  // The third element, [1,], lies beyond the two that a reservation holds, and has a comma with no
  // value after it.
  const auto syntax = orvel_io::find_syntax_error(extra);
  REQUIRE(syntax.has_value());
  // The fault is placed on the bracket after the comma, where a value was due.
  CHECK(syntax->offset == extra.find(",]") + 1);
  // The typed read must give the syntax error, not a complaint about three elements where two are
  // expected.
  CHECK(error_of<Reservations>(extra) == str_cat("byte ", syntax->offset, ": ", syntax->reason));
}
