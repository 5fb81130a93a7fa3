#pragma once

/// Debug forms of texts: double-quoted with escapes, as debug output shows them.

#include <string>
#include <string_view>

#include "orvel_support/str_cat.hpp"

namespace orvel_support {

/// `text` in double quotes, with quotes, backslashes and control characters escaped.
inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += str_cat("\\u{", hex(static_cast<unsigned char>(c)), "}");
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvel_support
