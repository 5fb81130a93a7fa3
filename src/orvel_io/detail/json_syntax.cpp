/*
 * Walks JSON text one byte at a time to find its first syntax error, and builds the other text
 * helpers on the same rules. The scanner keeps one position that each routine moves forward, and
 * any failure records an offset and a reason before false travels up to the caller. Containers are
 * tracked on an explicit stack in one loop, not by recursion. The layout routine validates its
 * text first, then cuts it into tokens and writes them out, relying on that validity throughout.
 * Escapes are decoded in one place, which the string scan also uses to learn how many bytes to
 * step over.
 */
#include "orvel_io/detail/json_syntax.hpp"

#include <simdjson.h>

#include <cstdint>
#include <vector>

#include "orvel_support/str_cat.hpp"

namespace orvel_io {

using orvel_support::str_cat;

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // Bounds for the second byte only. Some lead bytes narrow them; the third and fourth bytes need
  // only be continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 could only spell code points below 0x80, so they fall through to the final
  // branch along with stray continuation bytes and leads above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test must come first: it keeps this read of the second byte, and the loop's reads
  // below, inside the text.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) {
      return 0;
    }
  }
  return length;
}

std::string byte_name(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) {
    return "the end of the input";
  }
  const auto c = static_cast<unsigned char>(text[offset]);
  // 0x7F is a control character, so it is named in hexadecimal like the bytes below 0x20 and above
  // 0x7F.
  if (c >= 0x20 && c < 0x7F) {
    return str_cat('\'', static_cast<char>(c), '\'');
  }
  return str_cat("byte 0x", orvel_support::hex(c));
}

namespace {

/// Four hexadecimal digits at `offset` of `text`, or none.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t offset) {
  // Comparing the offset with the size first keeps the unsigned subtraction from wrapping round.
  if (offset > text.size() || text.size() - offset < 4) {
    return std::nullopt;
  }
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[offset + i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14 and then 14 * 16 +
    // 9 = 233.
    code = code * 16 + digit;
  }
  return code;
}

/// Scans one document. Each `scan_*` returns false after recording the error.
class Scanner {
 public:
  explicit Scanner(std::string_view text, std::size_t offset = 0) : text_(text), pos_(offset) {}

  /// Scans one value from the offset, leaving the position after it (and after any space).
  std::optional<SyntaxError> skip(std::size_t& offset) {
    if (!value()) {
      // Every path on which value() returns false has gone through fail(), so an error is present
      // here.
      return std::move(error_);
    }
    offset = pos_;
    return std::nullopt;
  }

  std::optional<SyntaxError> run() {
    if (!document()) {
      return std::move(error_);
    }
    return std::nullopt;
  }

  /// Scans exactly one scalar token spanning the whole text.
  bool scalar_only() {
    if (pos_ >= text_.size()) {
      return false;
    }
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      return false;
    }
    // Space is not skipped on this path, so both " 1" and "1 " are refused.
    return value_start() && pos_ == text_.size();
  }

 private:
  // Returns false so that a caller can record the error and give up in one return statement.
  bool fail(std::size_t offset, std::string reason) {
    error_ = SyntaxError{offset, std::move(reason)};
    return false;
  }
  bool fail_expected(std::string_view expected) {
    if (pos_ >= text_.size()) {
      return fail(pos_, "unexpected end of input");
    }
    // A malformed sequence is reported as such, ahead of the message about what was expected.
    // Well-formed text outside ASCII falls through and is named by its first byte.
    if (static_cast<unsigned char>(text_[pos_]) >= 0x80 &&
        utf8_sequence_length(text_.substr(pos_)) == 0) {
      return fail(pos_, "invalid UTF-8");
    }
    return fail(pos_, str_cat("expected ", expected, ", found ", byte_name(text_, pos_)));
  }

  void skip_space() {
    while (pos_ < text_.size() && json_space(text_[pos_])) {
      ++pos_;
    }
  }

  // False at the end of the text, so callers can test for a character without checking bounds
  // themselves.
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  /// A value that is not a container, or the opening bracket of one (which only `document`
  /// follows up).
  bool value_start() {
    if (pos_ >= text_.size()) {
      return fail_expected("a value");
    }
    switch (text_[pos_]) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        return fail_expected("a value");
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. The second
    // test refuses "nullx" but lets "null]" through.
    if (text_.substr(pos_, word.size()) != word || continues_token(pos_ + word.size())) {
      return fail(pos_, "invalid literal");
    }
    pos_ += word.size();
    return true;
  }

  /// Whether the byte at `at` would run on from a number or literal (a letter, digit, '.', '+'
  /// or '-'), which makes the token invalid.
  bool continues_token(std::size_t at) const {
    return at < text_.size() && token_continues(text_[at]);
  }

  // Consumes a run of digits and tells whether there was at least one. It records no error itself;
  // the caller does.
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
    }
    return pos_ != start;
  }

  bool number() {
    const std::size_t start = pos_;
    if (peek('-')) {
      ++pos_;
    }
    // A leading zero stands alone: in "012" the scan stops after the 0, and the check at the end
    // of this method then refuses the 1.
    if (peek('0')) {
      ++pos_;
    } else if (!digits()) {
      return fail(start, "invalid number");
    }
    if (peek('.')) {
      ++pos_;
      // A point needs a digit after it, so "1." fails here. The error offset is the start of the
      // number, not the place where it broke off.
      if (!digits()) {
        return fail(start, "invalid number");
      }
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) {
        ++pos_;
      }
      if (!digits()) {
        return fail(start, "invalid number");
      }
    }
    // A number runs into the next structural character or space, never into a letter or digit.
    if (continues_token(pos_)) {
      return fail(start, "invalid number");
    }
    return true;
  }

  bool string() {
    // Remembered so that an unterminated string is reported at its opening quote instead of at the
    // end of the text.
    const std::size_t open = pos_;
    ++pos_;
    while (true) {
      if (pos_ >= text_.size()) {
        return fail(open, "unterminated string");
      }
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail(pos_, "control character in a string must be escaped");
      }
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(text_.substr(pos_));
        if (length == 0) {
          return fail(pos_, "invalid UTF-8");
        }
        // Stepping over the whole sequence means the loop next looks at the start of a character,
        // not at a continuation byte.
        pos_ += length;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      const Escape escape = decode_escape(text_, pos_);
      if (escape.size == 0) {
        // The reason is compared by its text, so the wording here must stay the same as in
        // decode_escape. A backslash that is the last byte blames the opening quote; other bad
        // escapes blame the backslash.
        return fail(escape.error == "unterminated string" ? open : pos_, std::string(escape.error));
      }
      pos_ += escape.size;
    }
  }

  /// One whole value from the current position, containers included.
  bool value() {
    // One entry per open container: true for an object.
    std::vector<bool> open;
    skip_space();
    while (true) {
      // Here a value is expected.
      if (peek('{') || peek('[')) {
        const bool object = text_[pos_] == '{';
        ++pos_;
        skip_space();
        // An empty container is already a complete value: it never goes on the stack, and control
        // drops to the loop that follows a value.
        if (peek(object ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(object);
          if (object && !key()) {
            return false;
          }
          continue;
        }
      } else if (!value_start()) {
        return false;
      }
      // After a value: close containers, or find the next element.
      while (true) {
        skip_space();
        if (open.empty()) {
          return true;
        }
        const bool object = open.back();
        // A comma commits to another element, so "[1,]" fails at the bracket with "expected a
        // value", and an object must have a key next.
        if (peek(',')) {
          ++pos_;
          skip_space();
          if (object && !key()) {
            return false;
          }
          break;
        }
        // The container just closed is itself a value of the one around it, so the loop goes round
        // again: in "[[1]]" the first bracket leaves one entry open and the second leaves none,
        // which ends the scan.
        if (peek(object ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        return fail_expected(object ? "',' or '}'" : "',' or ']'");
      }
    }
  }

  bool document() {
    if (!value()) {
      return false;
    }
    // value() has already passed the trailing space, so anything left is surplus: "1 2" fails at
    // offset 2.
    if (pos_ != text_.size()) {
      return fail_expected("the end of the document");
    }
    return true;
  }

  /// A key and its colon, leaving the position at the value.
  bool key() {
    if (!peek('"')) {
      return fail_expected("a key");
    }
    // Only the syntax of the key is checked; a name repeated within one object is not noticed.
    if (!string()) {
      return false;
    }
    skip_space();
    if (!peek(':')) {
      return fail_expected("':'");
    }
    ++pos_;
    skip_space();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<SyntaxError> error_;
};

}  // namespace

std::optional<std::string> indent_json(std::string_view text) {
  // Everything below leans on this check: the ignored scan result, the search for a closing
  // bracket without a bounds test, and the reads of the innermost container's flag.
  if (find_syntax_error(text)) {
    return std::nullopt;
  }
  // The tokens, space dropped: punctuation is one byte, a string or scalar runs to its end.
  std::vector<std::string_view> tokens;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (json_space(c)) {
      ++pos;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
      tokens.push_back(text.substr(pos++, 1));
    } else {
      // Object keys take this path too, as a key scans like any other string and the scan stops
      // before its colon.
      std::size_t end = pos;
      (void)skip_json_value(text, end);  // valid, so this stops after the scalar and its space
      std::string_view token = text.substr(pos, end - pos);
      while (!token.empty() && json_space(token.back())) {
        token.remove_suffix(1);
      }
      tokens.push_back(token);
      pos = end;
    }
  }
  std::string out;
  std::vector<bool> flat;  // per open container: an array holding no container
  const auto new_line = [&] {
    out.push_back('\n');
    out.append(2 * flat.size(), ' ');
  };
  // For {"a":[1,2],"b":{}} the object breaks after its brace and after its comma, the array stays
  // on one line as [1, 2], and the empty object is written as {} at once.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const char c = token.front();
    if (c == '{' || c == '[') {
      out.push_back(c);
      const char close = c == '{' ? '}' : ']';
      if (i + 1 < tokens.size() && tokens[i + 1].front() == close) {
        out.push_back(close);
        ++i;
        continue;
      }
      bool holds_container = c == '{';
      // Stops at the first nested container or at this array's own closing bracket. Strings cannot
      // confuse it, since their tokens begin with a quote.
      for (std::size_t k = i + 1; !holds_container && tokens[k].front() != ']'; ++k) {
        holds_container = tokens[k].front() == '{' || tokens[k].front() == '[';
      }
      // Pushed before the line break, because new_line indents by the number of open containers.
      flat.push_back(!holds_container);
      if (holds_container) {
        new_line();
      }
    } else if (c == '}' || c == ']') {
      const bool was_flat = flat.back();
      // Popped before the line break, so the closing bracket lines up with the line that opened
      // the container.
      flat.pop_back();
      if (!was_flat) {
        new_line();
      }
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(',');
      if (flat.back()) {
        out.push_back(' ');
      } else {
        new_line();
      }
    } else if (c == ':') {
      out += ": ";
    } else {
      out.append(token);
    }
  }
  return out;
}

Escape decode_escape(std::string_view text, std::size_t offset) {
  if (offset + 1 >= text.size()) {
    return Escape{0, 0, "unterminated string"};
  }
  switch (text[offset + 1]) {
    case '"':
      return Escape{'"', 2, {}};
    case '\\':
      return Escape{'\\', 2, {}};
    case '/':
      return Escape{'/', 2, {}};
    case 'b':
      return Escape{'\b', 2, {}};
    case 'f':
      return Escape{'\f', 2, {}};
    case 'n':
      return Escape{'\n', 2, {}};
    case 'r':
      return Escape{'\r', 2, {}};
    case 't':
      return Escape{'\t', 2, {}};
    case 'u':
      break;
    default:
      return Escape{0, 0, "invalid escape"};
  }
  const auto code = hex4(text, offset + 2);
  if (!code) {
    return Escape{0, 0, "invalid escape"};
  }
  constexpr std::string_view LONE = "lone surrogate in a \\u escape";
  // A low surrogate in first place has no high one before it; pairs are consumed whole further
  // down.
  if (*code >= 0xDC00 && *code <= 0xDFFF) {
    return Escape{0, 0, LONE};
  }
  if (*code < 0xD800 || *code > 0xDBFF) {
    return Escape{*code, 6, {}};
  }
  // The four digits were just read, so offset + 6 is at most the text's size and substr cannot
  // throw.
  const auto low = text.substr(offset + 6, 2) == "\\u" ? hex4(text, offset + 8) : std::nullopt;
  if (!low || *low < 0xDC00 || *low > 0xDFFF) {
    return Escape{0, 0, LONE};
  }
  return Escape{0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00), 12, {}};
}

// Puts the high bits in the lead byte and six bits in each byte after it: 0xE9 becomes C3 A9, and
// 0x1F600 becomes F0 9F 98 80. Surrogates are not refused, so the caller must not pass them.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Gives no position; find_syntax_error reports where a malformed sequence stands.
bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

std::optional<SyntaxError> find_syntax_error(std::string_view text) { return Scanner(text).run(); }

std::optional<SyntaxError> skip_json_value(std::string_view text, std::size_t& offset) {
  // The scanner starts from a copy of the offset and writes the new one back only on success.
  return Scanner(text, offset).skip(offset);
}

bool valid_scalar(std::string_view token) { return Scanner(token).scalar_only(); }

}  // namespace orvel_io
