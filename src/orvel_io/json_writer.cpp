/*
 * Turns values into JSON text in a fixed buffer that is handed to the stream when it runs out of
 * room. Values pass through separate(), which writes a comma if one is due, and then set
 * need_comma_ for whatever follows. Strings are scanned against a per-byte table, so that runs
 * needing no change are copied in one piece.
 */
#include "orvel_io/json_writer.hpp"

#include <array>
#include <cmath>
#include <ostream>

#include "orvel_io/detail/json_syntax.hpp"

namespace orvel_io {

namespace {

/// Marks a byte that starts or continues a multi-byte UTF-8 sequence, which must be checked.
constexpr char UTF8 = 1;

/// For each byte: 0 when it stands for itself inside a JSON string, UTF8, or the letter after the
/// backslash of its escape ('u' for the six-byte form).
constexpr std::array<char, 256> ESCAPE = [] {
  std::array<char, 256> escapes{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    escapes[c] = 'u';
  }
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['\b'] = 'b';
  escapes['\f'] = 'f';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  for (std::size_t c = 0x80; c < 0x100; ++c) {
    escapes[c] = UTF8;
  }
  return escapes;
}();

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

JsonWriter::JsonWriter(std::ostream& out)
    : out_(out), buffer_(std::make_unique_for_overwrite<char[]>(BUFFER_SIZE)) {}

// The stream must outlive the writer, since this still writes to it.
JsonWriter::~JsonWriter() { flush(); }

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    literal("null");
    return;
  }
  separate();
  // The longest shortest form of a double takes 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and its error code needs no check.
  reserve(32);
  const auto result = std::to_chars(buffer_.get() + pos_, buffer_.get() + BUFFER_SIZE, value);
  pos_ = static_cast<std::size_t>(result.ptr - buffer_.get());
  need_comma_ = true;
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  append(json);
  need_comma_ = true;
}

void JsonWriter::flush() {
  drain();
  out_.flush();
}

void JsonWriter::drain() {
  if (pos_ != 0) {
    out_.write(buffer_.get(), static_cast<std::streamsize>(pos_));
    // The count moves from pos_ to flushed_, which leaves bytes_written() unchanged by a drain.
    flushed_ += pos_;
    pos_ = 0;
  }
}

void JsonWriter::append(std::string_view bytes) {
  if (bytes.size() <= BUFFER_SIZE - pos_) {
    std::memcpy(buffer_.get() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return;
  }
  // Earlier bytes must leave first to keep the output in order; a text of a full buffer or more
  // then goes straight to the stream.
  drain();
  if (bytes.size() >= BUFFER_SIZE) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    flushed_ += bytes.size();
    return;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  pos_ = bytes.size();
}

void JsonWriter::quoted(std::string_view text) {
  put('"');
  std::size_t done = 0;  // bytes of `text` already written
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char escape = ESCAPE[c];
    if (escape == 0) {
      ++i;
      continue;
    }
    if (escape == UTF8) {
      const std::size_t length = utf8_sequence_length(text.substr(i));
      // A well-formed sequence stays in the pending run and is copied with it later; length 0
      // marks a byte to replace.
      if (length != 0) {
        i += length;
        continue;
      }
    }
    append(text.substr(done, i - done));
    if (escape == UTF8) {
      append(REPLACEMENT_CHARACTER);
    } else {
      reserve(6);
      char* out = buffer_.get() + pos_;
      out[0] = '\\';
      out[1] = escape;
      if (escape == 'u') {
        constexpr std::string_view DIGITS = "0123456789abcdef";
        out[2] = '0';
        out[3] = '0';
        out[4] = DIGITS[c >> 4U];
        out[5] = DIGITS[c & 0xFU];
        pos_ += 6;
      } else {
        pos_ += 2;
      }
    }
    // Only one byte is passed over, even after a malformed sequence, so the byte after it is
    // examined afresh.
    ++i;
    done = i;
  }
  append(text.substr(done));
  put('"');
}

}  // namespace orvel_io
