#include "orvel_views/text.hpp"

#include <cmath>
#include <limits>

#include "orvel_support/str_cat.hpp"

namespace orvel_views {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

/// The code point at the start of `text` and its length in bytes; length 0 when the bytes there
/// are not a well-formed UTF-8 sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

Decoded decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0FU;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07U;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {};
  }
  if (text.size() < length) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
      return {};
    }
    code_point = (code_point << 6U) | (next & 0x3FU);
  }
  return {code_point, length};
}

bool xml_character(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

}  // namespace

std::string grouped(std::uint64_t value) {
  const std::string digits = orvel_support::str_cat(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out.push_back(',');
    }
    out.push_back(digits[i]);
  }
  return out;
}

std::string percent(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) {
    return "0.0%";
  }
  // Tenths of a percent, rounded half up: exactly while the products fit in 64 bits, which
  // covers every count of cycles or bytes a board produces; in long double beyond.
  std::uint64_t tenths = 0;
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint64_t>::max() / 4000;
  if (numerator <= LIMIT && denominator <= LIMIT) {
    tenths = (numerator * 2000 + denominator) / (2 * denominator);
  } else {
    const long double exact =
        static_cast<long double>(numerator) * 1000.0L / static_cast<long double>(denominator);
    tenths = static_cast<std::uint64_t>(std::floor(exact + 0.5L));
  }
  return orvel_support::str_cat(tenths / 10, ".", tenths % 10, "%");
}

void append_xml(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&apos;";
        ++i;
        continue;
      default:
        break;
    }
    const Decoded decoded = decode(text.substr(i));
    if (decoded.length == 0 || !xml_character(decoded.code_point)) {
      out += REPLACEMENT;
      i += decoded.length == 0 ? 1 : decoded.length;
      continue;
    }
    out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
}

std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded decoded = decode(text.substr(i));
    const bool control = decoded.code_point < 0x20 || decoded.code_point == 0x7F ||
                         (decoded.code_point >= 0x80 && decoded.code_point < 0xA0);
    if (decoded.length == 0 || control) {
      out += REPLACEMENT;
      i += decoded.length == 0 ? 1 : decoded.length;
      continue;
    }
    out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) {
    width += (static_cast<unsigned char>(c) & 0xC0U) != 0x80 ? 1 : 0;
  }
  return width;
}

}  // namespace orvel_views
