#pragma once

/// A plain JSON syntax check that finds the first offending byte of a text and says what is wrong
/// there. The reader uses it to explain syntax errors; it is slow next to the reader and is run
/// only once something has failed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_io {

/// Where a text stops being JSON (RFC 8259, UTF-8 throughout, no lone surrogate escapes), and why.
struct SyntaxError {
  /// Byte offset of the offending byte; the text's length when the text ends too early.
  std::size_t offset = 0;
  std::string reason;

  bool operator==(const SyntaxError&) const = default;
};

/// The first syntax error of `text` taken as one JSON document, or none when it is valid. Nesting
/// depth is limited only by memory (no recursion).
std::optional<SyntaxError> find_syntax_error(std::string_view text);

/// Scans the one JSON value that starts at `offset` of `text` (after optional space) and moves
/// `offset` past it and the space after it; on a syntax error returns it and leaves `offset`.
std::optional<SyntaxError> skip_json_value(std::string_view text, std::size_t& offset);

/// Whether `c` is space between JSON tokens (space, tab, line feed, carriage return).
constexpr bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

/// Whether a number or literal would run on into `c` (a letter, digit, '.', '+' or '-'), which
/// makes it invalid: a token ends at space or structural punctuation.
constexpr bool token_continues(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

/// The byte at `offset` of `text` as "found …" texts name it: 'x' when it is printable ASCII,
/// "byte 0xHH" otherwise, "the end of the input" past the end.
std::string byte_name(std::string_view text, std::size_t offset);

/// Whether `text` is well-formed UTF-8 throughout (vectorised).
bool valid_utf8(std::string_view text);

/// `text` laid out for reading: one member per line, indented by two spaces per level, a space
/// after each colon, and arrays that hold no container on one line ("[1, 2, 3]"). Tokens are
/// kept as written. None when `text` is not valid JSON.
std::optional<std::string> indent_json(std::string_view text);

/// One escape of a JSON string, decoded.
struct Escape {
  /// The code point it stands for (a surrogate pair stands for one).
  std::uint32_t code = 0;
  /// Its length in bytes, backslash included; 0 when it is not valid.
  std::size_t size = 0;
  /// Why it is not valid: "unterminated string" when the text ends inside it, "invalid escape"
  /// or "lone surrogate in a \u escape"; empty when it is valid.
  std::string_view error;
};

/// The escape that starts at `offset` of `text` (at a backslash).
Escape decode_escape(std::string_view text, std::size_t offset);

/// Appends the UTF-8 encoding of code point `code` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, std::uint32_t code);

/// Whether `token` is exactly one JSON string, number or literal (true, false, null).
bool valid_scalar(std::string_view token);

/// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none (an
/// empty text, a stray continuation byte, an overlong form, a surrogate, or beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace orvel_io
