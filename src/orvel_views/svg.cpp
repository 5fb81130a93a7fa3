/*
 * Builds SVG by appending to a string the caller owns, with nothing remembered between calls. The
 * caller therefore keeps the order: begin, then the elements, then end. Numbers go through one
 * formatter and text through XML escaping, except for the extra attributes of a text element.
 */
#include "orvel_views/svg.hpp"

#include <charconv>
#include <cmath>

#include "orvel_views/text.hpp"

namespace orvel_views::svg {

void append_number(std::string& out, double value) {
  // Infinity and NaN have no SVG number form, so they become 0.
  if (!std::isfinite(value)) {
    value = 0;
  }
  char buffer[48];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Two decimals are always printed, so stripping zeros stops at the point: 100.00 becomes "100."
  // and then "100".
  while (text.ends_with('0')) {
    text.remove_suffix(1);
  }
  if (text.ends_with('.')) {
    text.remove_suffix(1);
  }
  // A small negative such as -0.001 rounds to "-0.00" and is stripped to "-0".
  if (text == "-0") {
    text = "0";
  }
  out += text;
}

void attribute(std::string& out, std::string_view name, double value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_number(out, value);
  out += '"';
}

void attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_xml(out, value);
  out += '"';
}

void box(std::string& out, double x, double y, double width, double height) {
  attribute(out, "x", x);
  attribute(out, "y", y);
  attribute(out, "width", width);
  attribute(out, "height", height);
}

void begin(std::string& out, double width, double height) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
  attribute(out, "width", width);
  attribute(out, "height", height);
  out += " viewBox=\"0 0 ";
  append_number(out, width);
  out += ' ';
  append_number(out, height);
  out +=
      "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
      "fill=\"#ffffff\"/>\n";
}

void end(std::string& out) { out += "</svg>\n"; }

void text(std::string& out, double x, double y, std::string_view content, std::string_view extra) {
  out += "<text";
  attribute(out, "x", x);
  attribute(out, "y", y);
  // Not escaped, so it must already be well-formed attributes.
  if (!extra.empty()) {
    out += ' ';
    out += extra;
  }
  out += '>';
  append_xml(out, content);
  out += "</text>\n";
}

void title(std::string& out, std::string_view content) {
  out += "<title>";
  append_xml(out, content);
  out += "</title>";
}

}  // namespace orvel_views::svg
