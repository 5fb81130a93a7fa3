/*
 * Failure reporting and the rarely taken parsing paths behind the reader's inline scanners. Syntax
 * errors record a byte offset and mismatches record only a reason; both return false, so a caller
 * can pass the result straight up. While the failure travels outward, callers append path
 * segments, which `message` later joins into a pointer. The remaining functions skip whole values,
 * resolve escapes and settle integers of twenty digits, working on the same current position as
 * the scanners.
 */
#include "orvel_io/detail/reader.hpp"

#include <ranges>
#include <sstream>

#include "orvel_io/json_writer.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_io::detail {

namespace {

using orvel_support::str_cat;

/// Longest stretch of a value's text that a message quotes.
constexpr std::size_t QUOTED_TOKEN_BYTES = 40;

/// A JSON pointer segment: '~' and '/' escaped as the pointer syntax wants, and control
/// characters as JSON escapes so that the message stays on one line.
void append_segment(std::string& out, std::string_view key) {
  out.push_back('/');
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      // One pass over the key means the '~' written here is not escaped again: `a/b` becomes
      // `/a~1b`.
      out += "~1";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      const std::string quoted = json_quoted(std::string_view(&c, 1));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string json_quoted(std::string_view text) {
  std::ostringstream out;
  {
    JsonWriter writer(out);
    writer.string(text);
  }
  return out.str();
}

bool Reader::fail(std::string reason) {
  reason_ = std::move(reason);
  return false;
}

bool Reader::syntax(const char* at, std::string reason) {
  syntax_ = true;
  offset_ = static_cast<std::size_t>(at - begin_);
  reason_ = std::move(reason);
  return false;
}

bool Reader::unexpected(std::string_view expected) {
  // At the end there is no byte of the text left to name, so this case comes first.
  if (p_ >= end_) {
    return syntax(p_, "unexpected end of input");
  }
  return syntax(p_, str_cat("expected ", expected, ", found ",
                            byte_name(text(), static_cast<std::size_t>(p_ - begin_))));
}

bool Reader::invalid_utf8() {
  // Scans the text again from its start to find the offset; if that scan finds nothing, the
  // failure is placed at byte 0.
  const auto error = find_syntax_error(text());
  return syntax(begin_ + (error ? error->offset : 0), error ? error->reason : "invalid UTF-8");
}

bool Reader::mismatch(std::string_view expected) {
  skip_space();
  if (p_ >= end_) {
    return syntax(p_, "unexpected end of input");
  }
  std::string found;
  if (*p_ == '{') {
    found = "an object";
  } else if (*p_ == '[') {
    found = "an array";
  } else if (*p_ == '"' || *p_ == '-' || is_digit(*p_) || *p_ == 't' || *p_ == 'f' || *p_ == 'n') {
    std::size_t offset = static_cast<std::size_t>(p_ - begin_);
    // A scalar must be well formed before it is quoted as a mismatch; a broken one becomes a
    // syntax error instead.
    if (const auto error = skip_json_value(text(), offset)) {
      return syntax(begin_ + error->offset, error->reason);
    }
    std::string_view token(p_, static_cast<std::size_t>(begin_ + offset - p_));
    while (!token.empty() && json_space(token.back())) {
      token.remove_suffix(1);
    }
    if (token.size() <= QUOTED_TOKEN_BYTES) {
      found = std::string(token);
    } else {
      std::size_t cut = QUOTED_TOKEN_BYTES;
      // Backs up while the first byte left out is a UTF-8 continuation byte. If a two-byte
      // character fills bytes 39 and 40, the cut moves from 40 to 39 and the whole character is
      // dropped.
      while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0U) == 0x80U) {
        --cut;
      }
      found = str_cat(token.substr(0, cut), "...");
    }
  } else {
    return unexpected("a value");
  }
  return fail(str_cat("expected ", expected, ", found ", found));
}

bool Reader::at_key(std::string_view name) {
  path_.push_back(Segment{std::string(name), 0, false});
  return false;
}

bool Reader::at_index(std::size_t index) {
  path_.push_back(Segment{{}, index, true});
  return false;
}

std::string Reader::message() const {
  if (syntax_) {
    return str_cat("byte ", offset_, ": ", reason_);
  }
  std::string path;
  // Segments arrive innermost first: a failure at `/a/2` pushes 2, then `a`.
  for (const Segment& segment : std::ranges::reverse_view(path_)) {
    if (segment.is_index) {
      path += str_cat("/", segment.index);
    } else {
      append_segment(path, segment.key);
    }
  }
  if (path.empty()) {
    path = "/";
  }
  return str_cat(path, ": ", reason_);
}

bool Reader::skip_value() {
  std::size_t offset = static_cast<std::size_t>(p_ - begin_);
  if (const auto error = skip_json_value(text(), offset)) {
    return syntax(begin_ + error->offset, error->reason);
  }
  // The position moves only on success.
  p_ = begin_ + offset;
  return true;
}

std::string Reader::unescaped(const Key& key) {
  std::string out;
  if (!key.escaped) {
    out.assign(key.raw, key.size);
    return out;
  }
  const char* saved = p_;
  // `read_string` expects to stand on the opening quote, one byte before the raw key. The saved
  // position is put back afterwards, so the caller can go on to the member's value.
  p_ = key.raw - 1;
  (void)read_string(out);
  p_ = saved;
  return out;
}

std::uint64_t Reader::twenty_digits(const char* digits, const char* end) {
  const auto count = static_cast<std::size_t>(end - digits);
  // Zero can mean "no value" because twenty digits without a leading zero are never zero.
  if (count != 20 || *digits == '0' || token_continues(*end)) {
    return 0;
  }
  std::uint64_t magnitude = 0;
  for (const char* q = digits; q != end; ++q) {
    // 18446744073709551615 just fits; with a final 6 the addition overflows.
    if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(*q - '0'), &magnitude)) {
      return 0;
    }
  }
  return magnitude;
}

bool Reader::integer_mismatch(std::int64_t min, std::uint64_t max, bool or_null) {
  return mismatch(str_cat("an integer from ", min, " to ", max, or_null ? " or null" : ""));
}

bool Reader::unescape(const char*& q, const char* open, std::string* out) {
  const Escape escape = decode_escape(text(), static_cast<std::size_t>(q - begin_));
  if (escape.size == 0) {
    // An unterminated string is reported at its opening quote, other bad escapes at their
    // backslash.
    return syntax(escape.error == "unterminated string" ? open : q, std::string(escape.error));
  }
  // With no output the escape is only checked and stepped over, as when a key is scanned.
  if (out != nullptr) {
    append_utf8(*out, escape.code);
  }
  q += escape.size;
  return true;
}

}  // namespace orvel_io::detail
