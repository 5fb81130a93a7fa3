#pragma once

/// Writing SVG text: the pieces the pictures are made of. Internal to the views.

#include <string>
#include <string_view>

namespace orvel_views::svg {

/// Appends `value` in fixed notation with at most two decimals and no trailing zeros.
void append_number(std::string& out, double value);

/// Appends ` name="value"` with `value` a number.
void attribute(std::string& out, std::string_view name, double value);

/// Appends ` name="value"` with `value` escaped text.
void attribute(std::string& out, std::string_view name, std::string_view value);

/// Appends the position and size attributes of a rectangle: x, y, width and height.
void box(std::string& out, double x, double y, double width, double height);

/// Starts a picture of `width` × `height` pixels on a white background, in a sans-serif font.
void begin(std::string& out, double width, double height);

/// Ends the picture.
void end(std::string& out);

/// A line of text at (`x`, `y`); `extra` holds further attributes, written as they are.
void text(std::string& out, double x, double y, std::string_view content,
          std::string_view extra = {});

/// The tooltip of the element being written.
void title(std::string& out, std::string_view content);

}  // namespace orvel_views::svg
