#include "orvel_views/text.hpp"

#include <cmath>
#include <limits>

#include "orvel_io/detail/json_syntax.hpp"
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
  const std::size_t length = orvel_io::utf8_sequence_length(text);
  if (length == 0) {
    return {};
  }
  // The lead byte's payload bits, by sequence length; six from each continuation byte.
  constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = static_cast<unsigned char>(text[0]) & LEAD_BITS[length];
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6U) | (static_cast<unsigned char>(text[i]) & 0x3FU);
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
