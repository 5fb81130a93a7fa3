/*
 * Turns an error message into text that can be shown on one terminal line. Control characters and
 * bytes that are not valid UTF-8 become visible escapes, and other characters pass unchanged.
 * Escaping comes before shortening, so the limit applies to the longer, escaped text. An overlong
 * message keeps its start and its end, with the number of bytes left out between them.
 */
#include "tools/orvel/failure.hpp"

#include <cstdint>

#include "orvel_io/detail/json_syntax.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_tool {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX_DIGITS[byte >> 4U];
  out += HEX_DIGITS[byte & 0xFU];
}

std::string escaped(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  while (!message.empty()) {
    const auto byte = static_cast<unsigned char>(message[0]);
    if (byte < 0x80) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        append_byte_escape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      message.remove_prefix(1);
      continue;
    }
    const std::size_t length = orvel_io::utf8_sequence_length(message);
    if (length == 0) {
      // Only one byte is consumed, so a valid character right after a broken one is still
      // recognised.
      append_byte_escape(out, byte);
      message.remove_prefix(1);
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(message[1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, which terminals obey too.
      const auto second = static_cast<unsigned char>(message[1]);
      out += "\\u00";
      out += HEX_DIGITS[second >> 4U];
      out += HEX_DIGITS[second & 0xFU];
      message.remove_prefix(2);
    } else {
      out.append(message.substr(0, length));
      message.remove_prefix(length);
    }
  }
  return out;
}

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

}  // namespace

std::string printable_message(std::string_view message) {
  std::string text = escaped(message);
  if (text.size() <= MESSAGE_LIMIT) {
    return text;
  }
  // Three quarters of the room for the start, where the message says what went wrong.
  std::size_t head = MESSAGE_LIMIT * 3 / 4;
  while (head > 0 && continues_character(text[head])) {
    --head;
  }
  // The cuts move apart, the head backwards and the tail forwards, so neither splits a character
  // and the result does not grow.
  std::size_t tail = text.size() - MESSAGE_LIMIT / 4;
  while (tail < text.size() && continues_character(text[tail])) {
    ++tail;
  }
  return orvel_support::str_cat(std::string_view(text).substr(0, head), "[... ", tail - head,
                                " bytes left out ...]", std::string_view(text).substr(tail));
}

}  // namespace orvel_tool
