#pragma once

/// The one JSON writer of the project: records, traces and tool output all go through it.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace orvel_io {

/// Streaming JSON writer: buffers output (64 KiB) and hands it to the stream in large writes;
/// commas between members and elements are placed for the caller. Compact output (no spaces).
/// The caller keeps the nesting balanced and writes a key before each value inside an object.
/// Stream failures are left in the stream's state for the caller to check after `flush`.
class JsonWriter {
 public:
  /// Size of the internal buffer; one write to the stream hands over at most this much.
  static constexpr std::size_t BUFFER_SIZE = std::size_t{64} * 1024;

  explicit JsonWriter(std::ostream& out);
  /// Flushes what is buffered.
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  /// A member name inside an object, before its value.
  void key(std::string_view name) {
    separate();
    quoted(name);
    put(':');
    need_comma_ = false;
  }

  /// A member name that needs no escaping (no quote, backslash, control or non-ASCII byte, as
  /// the model's field names), written as it is without looking at its bytes.
  void plain_key(std::string_view name) {
    separate();
    if (name.size() + 3 > BUFFER_SIZE) {
      quoted(name);
      put(':');
    } else {
      reserve(name.size() + 3);
      char* out = buffer_.get() + pos_;
      out[0] = '"';
      std::memcpy(out + 1, name.data(), name.size());
      out[name.size() + 1] = '"';
      out[name.size() + 2] = ':';
      pos_ += name.size() + 3;
    }
    need_comma_ = false;
  }

  /// A string value, escaped as RFC 8259 requires. `text` should be UTF-8; a byte that does not
  /// belong to a well-formed UTF-8 sequence is written as U+FFFD, so the output is always valid.
  void string(std::string_view text) {
    separate();
    quoted(text);
    need_comma_ = true;
  }

  /// An unsigned integer, exactly, in decimal.
  void uint(std::uint64_t value) { integer(value); }
  /// A signed integer, exactly, in decimal.
  void sint(std::int64_t value) { integer(value); }

  void boolean(bool value) {
    literal(value ? std::string_view("true") : std::string_view("false"));
  }

  /// The shortest decimal form that reads back to the same double. JSON has no form for NaN or
  /// the infinities: those are written as `null`.
  void number(double value);

  void null() { literal("null"); }

  /// Text that is already valid JSON for one value (a nested document, a cached fragment).
  void raw_value(std::string_view json);

  /// Hands everything buffered to the stream and flushes the stream.
  void flush();

  /// Bytes handed to the stream or buffered so far.
  std::uint64_t bytes_written() const { return flushed_ + pos_; }

 private:
  void open(char bracket) {
    separate();
    put(bracket);
    need_comma_ = false;
  }
  void close(char bracket) {
    put(bracket);
    need_comma_ = true;
  }
  void separate() {
    if (need_comma_) {
      put(',');
    }
  }
  void put(char c) {
    if (pos_ == BUFFER_SIZE) {
      drain();
    }
    buffer_[pos_++] = c;
  }
  /// Makes room for `bytes` (at most BUFFER_SIZE) contiguous bytes at the end of the buffer.
  void reserve(std::size_t bytes) {
    if (BUFFER_SIZE - pos_ < bytes) {
      drain();
    }
  }
  void append(std::string_view bytes);
  void literal(std::string_view text) {
    separate();
    append(text);
    need_comma_ = true;
  }
  template <typename Integer>
  void integer(Integer value) {
    separate();
    reserve(24);
    const auto result = std::to_chars(buffer_.get() + pos_, buffer_.get() + BUFFER_SIZE, value);
    pos_ = static_cast<std::size_t>(result.ptr - buffer_.get());
    need_comma_ = true;
  }
  void quoted(std::string_view text);
  /// Hands the buffer's content to the stream without flushing the stream.
  void drain();

  std::ostream& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::uint64_t flushed_ = 0;
  bool need_comma_ = false;
};

}  // namespace orvel_io
