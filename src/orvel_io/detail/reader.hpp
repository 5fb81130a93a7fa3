#pragma once

/// The pull reader: a tokenizer over a padded text that a binder drives value by value, in the
/// shape of the record it fills (read_value.hpp). It knows JSON, not records.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_io/detail/json_syntax.hpp"
#include "orvel_io/detail/padded_buffer.hpp"

namespace orvel_io::detail {

/// `text` as a JSON string literal, for messages.
std::string json_quoted(std::string_view text);

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A name with its closing quote, packed into little-endian words with a mask of the bytes that
/// count, so that a key is compared with it in a few word operations.
struct PackedName {
  static constexpr std::size_t WORDS = 4;
  std::array<std::uint64_t, WORDS> words{};
  std::array<std::uint64_t, WORDS> masks{};
  std::size_t size = 0;  ///< bytes of the name and its quote

  constexpr explicit PackedName(std::string_view name) : size(name.size() + 1) {
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte =
          static_cast<std::uint64_t>(static_cast<unsigned char>(i < name.size() ? name[i] : '"'));
      words[i / 8] |= byte << (8 * (i % 8));
      masks[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
    }
  }
};

/// Whether every name fits a packed name, and the text's padding covers the words that comparing
/// a key with it loads.
template <std::size_t N>
constexpr bool names_fit(const std::array<std::string_view, N>& names) {
  for (const std::string_view name : names) {
    if (name.size() >= PackedName::WORDS * 8 || name.size() + 8 >= PADDING) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
constexpr std::array<PackedName, N> pack_names(const std::array<std::string_view, N>& names) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PackedName, N>{PackedName(names[I])...};
  }
  (std::make_index_sequence<N>{});
}

/// An object key as it stands in the text, between its quotes.
struct Key {
  const char* raw = nullptr;
  std::size_t size = 0;
  /// The key holds escapes: compare its unescaped form.
  bool escaped = false;
};

/// A pull reader over a padded text: every byte is checked once, as the caller asks for each
/// value. The first failure is kept with its reason; the JSON pointer of the failing value is
/// collected on the way out (`at_key`, `at_index`).
class Reader {
 public:
  /// `data` holds `size` bytes followed by `PADDING` zero bytes.
  Reader(const char* data, std::size_t size) : begin_(data), p_(data), end_(data + size) {}

  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // ---- Failures: each returns false, so that a caller can `return reader.fail(…)`.

  /// A value that does not fit the record; the callers add the path on their way out.
  [[gnu::cold, gnu::noinline]] bool fail(std::string reason);

  /// Text that is not JSON, at `at`.
  [[gnu::cold, gnu::noinline]] bool syntax(const char* at, std::string reason);

  /// A syntax error at the current position: `expected` was wanted there.
  [[gnu::cold, gnu::noinline]] bool unexpected(std::string_view expected);

  /// Records why a text that is not UTF-8 throughout fails, at its first offending byte.
  [[gnu::cold, gnu::noinline]] bool invalid_utf8();

  /// Reports that the value at the current position is not `expected`: a mismatch when it is
  /// valid JSON (quoting it when it is a scalar), a syntax error otherwise.
  [[gnu::cold, gnu::noinline]] bool mismatch(std::string_view expected);

  /// Adds the segment of the value that failed, on the way out.
  [[gnu::cold, gnu::noinline]] bool at_key(std::string_view name);
  [[gnu::cold, gnu::noinline]] bool at_index(std::size_t index);

  /// The message of the recorded failure: "byte N: reason" for text that is not JSON,
  /// "/json/pointer: reason" otherwise.
  std::string message() const;

  // ---- Scanning.

  [[gnu::always_inline]] void skip_space() {
    while (json_space(*p_)) {
      ++p_;
    }
  }

  /// After skipping space: whether the next byte is `c`, consuming it when it is.
  [[gnu::always_inline]] bool take(char c) {
    skip_space();
    if (*p_ == c && p_ < end_) {
      ++p_;
      return true;
    }
    return false;
  }

  /// The next byte after space (zero at the end).
  char peek() {
    skip_space();
    return *p_;
  }

  /// Checks that nothing but space follows.
  bool finish() {
    skip_space();
    return p_ == end_ || unexpected("the end of the document");
  }

  /// Skips one value of any shape, checking its syntax.
  bool skip_value();

  /// Reads the members of an object: `member(key)` is called with the reader at each member's
  /// value and must consume it. `expected` names the object in a mismatch.
  template <typename Member>
  bool members(std::string_view expected, Member member) {
    for (Step step = first_member(expected); step != Step::End; step = next_member()) {
      if (step == Step::Failed) {
        return false;
      }
      Key key;
      if (!read_key(key) || !member(key)) {
        return false;
      }
    }
    return true;
  }

  /// Where an object's members stand: at a member's key, past the closing brace, or failed.
  enum class Step : std::uint8_t { Member, End, Failed };

  /// Opens an object; `expected` names it in a mismatch.
  [[gnu::always_inline]] Step first_member(std::string_view expected) {
    if (!take('{')) {
      (void)mismatch(expected);
      return Step::Failed;
    }
    return take('}') ? Step::End : Step::Member;
  }

  /// After a member's value: at the next member's key, or past the closing brace.
  [[gnu::always_inline]] Step next_member() {
    if (take(',')) {
      return Step::Member;
    }
    if (take('}')) {
      return Step::End;
    }
    (void)unexpected("',' or '}'");
    return Step::Failed;
  }

  /// At a member's key: consumes the key when it is `name`; the colon is left for `colon`.
  [[gnu::always_inline]] bool take_key(const PackedName& name) {
    skip_space();
    if (*p_ != '"') {
      return false;
    }
    const char* raw = p_ + 1;
    for (std::size_t i = 0; i * 8 < name.size; ++i) {
      std::uint64_t word = 0;
      std::memcpy(&word, raw + 8 * i, sizeof word);
      if (((word ^ name.words[i]) & name.masks[i]) != 0) {
        return false;
      }
    }
    p_ = raw + name.size;
    return true;
  }

  /// The colon after a key.
  [[gnu::always_inline]] bool colon() {
    if (!take(':')) {
      return unexpected("':'");
    }
    skip_space();
    return true;
  }

  /// At a member's key: reads the key and its colon.
  bool read_key(Key& key) { return scan_key(key) && colon(); }

  /// Reads the elements of an array: `element(index)` is called with the reader at each element.
  template <typename Element>
  bool elements(Element element) {
    if (!take('[')) {
      return mismatch("an array");
    }
    if (take(']')) {
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      skip_space();
      if (!element(index)) {
        return false;
      }
      if (take(',')) {
        continue;
      }
      if (take(']')) {
        return true;
      }
      return unexpected("',' or ']'");
    }
  }

  /// Whether `key` is `name`. A key with escapes is compared unescaped.
  bool key_is(const Key& key, std::string_view name) {
    if (!key.escaped) {
      return key.size == name.size() && std::equal(name.begin(), name.end(), key.raw);
    }
    return unescaped(key) == name;
  }

  /// The text of `key` with its escapes resolved (checked when the key was scanned).
  std::string unescaped(const Key& key);

  /// A string value into `out`.
  bool read_string(std::string& out) {
    skip_space();
    if (*p_ != '"') {
      return mismatch("a string");
    }
    out.clear();
    bool escaped = false;
    const char* close = scan_string(&out, escaped);
    if (close == nullptr) {
      return false;
    }
    p_ = close + 1;
    return true;
  }

  /// A string value, viewed in place when it holds no escape, else resolved into `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch) {
    skip_space();
    if (*p_ != '"') {
      return mismatch("a string");
    }
    bool escaped = false;
    const char* close = scan_string(nullptr, escaped);
    if (close == nullptr) {
      return false;
    }
    if (escaped) {
      scratch.clear();
      (void)scan_string(&scratch, escaped);  // checked by the scan above
      out = scratch;
    } else {
      out = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
    }
    p_ = close + 1;
    return true;
  }

  /// A JSON integer into `out`, checked against the range of `T`. A mismatch names `null` too
  /// when `OR_NULL` is set (the caller has taken a `null` already).
  template <std::integral T, bool OR_NULL = false>
  [[gnu::always_inline]] bool read_integer(T& out) {
    skip_space();
    const char* q = p_;
    const bool negative = *q == '-';
    q += negative ? 1 : 0;
    const char* digits = q;
    std::uint64_t magnitude = 0;
    while (is_digit(*q)) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*q - '0');  // wraps past 19 digits
      ++q;
    }
    const auto count = static_cast<std::size_t>(q - digits);
    // Not a plain integer, a leading zero, or more than 19 digits: the careful path decides.
    if (count == 0 || count > 19 || (*digits == '0' && count > 1) || token_continues(*q)) {
      return long_integer<T, OR_NULL>(digits, q, negative, out);
    }
    return store_integer<T, OR_NULL>(magnitude, negative, q, out);
  }

  /// `true` or `false` into `out`.
  bool read_bool(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return mismatch("true or false");
  }

  /// Consumes `null` when it stands here.
  bool take_null() { return literal("null"); }

 private:
  struct Segment {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };

  /// Bytes that stand for themselves inside a string: not '"', '\\', a control byte or zero.
  static constexpr std::array<bool, 256> PLAIN = [] {
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 0x100; ++c) {
      plain[c] = c != '"' && c != '\\';
    }
    return plain;
  }();

  /// Stores `magnitude` (negated when `negative`) into `out` when `T` holds it, and moves to `q`.
  template <std::integral T, bool OR_NULL>
  [[gnu::always_inline]] bool store_integer(std::uint64_t magnitude, bool negative, const char* q,
                                            T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      if ((negative && magnitude != 0) || magnitude > std::numeric_limits<T>::max()) {
        return integer_mismatch<T, OR_NULL>();
      }
      out = static_cast<T>(magnitude);
    } else {
      constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (magnitude > MAX + (negative ? 1 : 0)) {
        return integer_mismatch<T, OR_NULL>();
      }
      // -(MAX + 1) is formed without overflow as -(magnitude - 1) - 1.
      out = negative && magnitude != 0 ? static_cast<T>(-static_cast<T>(magnitude - 1) - 1)
                                       : static_cast<T>(magnitude);
    }
    p_ = q;
    return true;
  }

  /// The integers the quick path leaves: twenty digits (which may still fit 64 bits), and
  /// everything that is not an integer at all.
  template <std::integral T, bool OR_NULL>
  [[gnu::cold, gnu::noinline]] bool long_integer(const char* digits, const char* end, bool negative,
                                                 T& out) {
    const std::uint64_t magnitude = twenty_digits(digits, end);
    if (magnitude == 0) {
      return integer_mismatch<T, OR_NULL>();
    }
    return store_integer<T, OR_NULL>(magnitude, negative, end, out);
  }

  /// The value of the twenty digits in [digits, end) when they form a whole token that fits 64
  /// bits without a leading zero; 0 otherwise.
  static std::uint64_t twenty_digits(const char* digits, const char* end);

  template <std::integral T, bool OR_NULL>
  bool integer_mismatch() {
    return integer_mismatch(static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max()), OR_NULL);
  }
  /// "expected an integer from MIN to MAX", with " or null" when `or_null` is set.
  [[gnu::cold, gnu::noinline]] bool integer_mismatch(std::int64_t min, std::uint64_t max,
                                                     bool or_null);

  /// Consumes `word` when it stands here as a whole token.
  bool literal(std::string_view word) {
    skip_space();
    if (std::memcmp(p_, word.data(), word.size()) != 0 || token_continues(p_[word.size()]) ||
        static_cast<std::size_t>(end_ - p_) < word.size()) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  /// The key at the current position, which must be a string; leaves the position after it.
  bool scan_key(Key& key) {
    skip_space();
    if (*p_ != '"') {
      return unexpected("a key");
    }
    key.raw = p_ + 1;
    key.escaped = false;
    const char* close = scan_string(nullptr, key.escaped);
    if (close == nullptr) {
      return false;
    }
    key.size = static_cast<std::size_t>(close - key.raw);
    p_ = close + 1;
    return true;
  }

  /// Checks the string whose opening quote is at the current position, appending its text to
  /// `out` when there is one; returns its closing quote, or null after recording the syntax
  /// error. Sets `escaped` when the string holds an escape.
  const char* scan_string(std::string* out, bool& escaped) {
    const char* open = p_;
    const char* q = p_ + 1;
    while (true) {
      const char* run = q;
      while (PLAIN[static_cast<unsigned char>(*q)]) {
        ++q;
      }
      if (out != nullptr) {
        out->append(run, q);
      }
      if (*q == '"') {
        return q;
      }
      if (*q == '\\') {
        escaped = true;
        if (!unescape(q, open, out)) {
          return nullptr;
        }
        continue;
      }
      (void)syntax(q >= end_ ? open : q, q >= end_
                                             ? "unterminated string"
                                             : "control character in a string must be escaped");
      return nullptr;
    }
  }

  /// Resolves the escape at `q` (a backslash) of the string opened at `open`, appending it to
  /// `out` when there is one, and moves `q` past it.
  bool unescape(const char*& q, const char* open, std::string* out);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool syntax_ = false;
  std::size_t offset_ = 0;
  std::string reason_;
  std::vector<Segment> path_;
};

}  // namespace orvel_io::detail
