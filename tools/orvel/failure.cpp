#include "tools/orvel/failure.hpp"

#include <cstdint>

#include "orvel_support/str_cat.hpp"

namespace orvel_tool {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX_DIGITS[byte >> 4U];
  out += HEX_DIGITS[byte & 0xFU];
}

/// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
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
    const std::size_t length = sequence_length(message);
    if (length == 0) {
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

bool continues_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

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
  std::size_t tail = text.size() - MESSAGE_LIMIT / 4;
  while (tail < text.size() && continues_character(text[tail])) {
    ++tail;
  }
  return orvel_support::str_cat(std::string_view(text).substr(0, head), "[... ", tail - head,
                                " bytes left out ...]", std::string_view(text).substr(tail));
}

}  // namespace orvel_tool
