#include "orvel_io/json.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "orvel_io/json_syntax.hpp"
#include "orvel_io/json_writer.hpp"
#include "orvel_io/write_value.hpp"
#include "orvel_package/text_pool.hpp"
#include "orvel_support/fx_hash.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_io {

namespace {

using orvel_support::str_cat;

/// `text` as a JSON string literal, for messages.
std::string json_quoted(std::string_view text) {
  std::ostringstream out;
  {
    JsonWriter writer(out);
    writer.string(text);
  }
  return out.str();
}

/// "A, B or C", each name quoted when `quote` is set.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names, bool quote) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) {
      out += i + 1 == N ? " or " : ", ";
    }
    out += quote ? json_quoted(names[i]) : std::string(names[i]);
  }
  return out;
}

/// A JSON pointer segment: '~' and '/' escaped as the pointer syntax wants, and control
/// characters as JSON escapes so that the message stays on one line.
void append_segment(std::string& out, std::string_view key) {
  out.push_back('/');
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      const std::string quoted = json_quoted(std::string_view(&c, 1));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.push_back(c);
    }
  }
}

/// Longest stretch of a value's text that a message quotes.
constexpr std::size_t QUOTED_TOKEN_BYTES = 40;

/// Zero bytes after every text the reader reads: they stop the scanning loops without bounds
/// checks (no scan goes on past a zero byte) and leave room for comparing a key with a name.
constexpr std::size_t PADDING = 64;

/// The names of the members of a document, in the order the writer writes them.
constexpr std::array<std::string_view, 3> DOCUMENT_MEMBERS = {"orvel", "version", "value"};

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

/// A pull reader over a padded text that follows the shape of the record it fills: it reads each
/// value as the record's field description says, so nesting is bounded by the model and every
/// byte is checked once. The first failure is kept with its reason; the JSON pointer of the
/// failing value is collected on the way out.
class Reader {
 public:
  /// `data` holds `size` bytes followed by `PADDING` zero bytes.
  Reader(const char* data, std::size_t size) : begin_(data), p_(data), end_(data + size) {}

  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // ---- Failures.

  /// A value that does not fit the record; the callers add the path on their way out.
  [[gnu::cold, gnu::noinline]] bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  /// Text that is not JSON, at `at`.
  [[gnu::cold, gnu::noinline]] bool syntax(const char* at, std::string reason) {
    syntax_ = true;
    offset_ = static_cast<std::size_t>(at - begin_);
    reason_ = std::move(reason);
    return false;
  }

  /// A syntax error at the current position: `expected` was wanted there.
  [[gnu::cold, gnu::noinline]] bool unexpected(std::string_view expected) {
    if (p_ >= end_) {
      return syntax(p_, "unexpected end of input");
    }
    return syntax(p_, str_cat("expected ", expected, ", found ",
                              byte_name(text(), static_cast<std::size_t>(p_ - begin_))));
  }

  /// Records why a text that is not UTF-8 throughout fails, at its first offending byte.
  [[gnu::cold, gnu::noinline]] bool invalid_utf8() {
    const auto error = find_syntax_error(text());
    return syntax(begin_ + (error ? error->offset : 0), error ? error->reason : "invalid UTF-8");
  }

  /// Reports that the value at the current position is not `expected`: a mismatch when it is
  /// valid JSON (quoting it when it is a scalar), a syntax error otherwise.
  [[gnu::cold, gnu::noinline]] bool mismatch(std::string_view expected) {
    skip_space();
    if (p_ >= end_) {
      return syntax(p_, "unexpected end of input");
    }
    std::string found;
    if (*p_ == '{') {
      found = "an object";
    } else if (*p_ == '[') {
      found = "an array";
    } else if (*p_ == '"' || *p_ == '-' || is_digit(*p_) || *p_ == 't' || *p_ == 'f' ||
               *p_ == 'n') {
      std::size_t offset = static_cast<std::size_t>(p_ - begin_);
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

  /// Adds the segment of the value that failed, on the way out.
  [[gnu::cold, gnu::noinline]] bool at_key(std::string_view name) {
    path_.push_back(Segment{std::string(name), 0, false});
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool at_index(std::size_t index) {
    path_.push_back(Segment{{}, index, true});
    return false;
  }

  /// The message of the recorded failure.
  std::string message() const {
    if (syntax_) {
      return str_cat("byte ", offset_, ": ", reason_);
    }
    std::string path;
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
  bool skip_value() {
    std::size_t offset = static_cast<std::size_t>(p_ - begin_);
    if (const auto error = skip_json_value(text(), offset)) {
      return syntax(begin_ + error->offset, error->reason);
    }
    p_ = begin_ + offset;
    return true;
  }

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
  bool read_key(Key& key) {
    return scan_key(key) && colon();
  }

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
  std::string unescaped(const Key& key) {
    std::string out;
    if (!key.escaped) {
      out.assign(key.raw, key.size);
      return out;
    }
    const char* saved = p_;
    p_ = key.raw - 1;
    (void)read_string(out);
    p_ = saved;
    return out;
  }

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

  /// A JSON integer into `out`, checked against the range of `T`.
  template <IntegerValue T>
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
      return long_integer(digits, q, negative, out);
    }
    return store_integer(magnitude, negative, q, out);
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

  /// One shared array per distinct exchange row.
  orvel_compiler::ExchangeRow intern_row(std::vector<std::uint32_t>&& words) {
    orvel_support::FxHasher hasher;
    hasher.add(words.size());
    for (const std::uint32_t word : words) {
      hasher.add(word);
    }
    auto& bucket = rows_[hasher.finish()];
    for (const auto& row : bucket) {
      if (*row == words) {
        return row;
      }
    }
    bucket.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
    return bucket.back();
  }

  /// A text value; equal long texts of a document share one block of the reader's pool.
  bool read_text(orvel_package::Text& out) {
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
      std::string text;
      (void)read_string(text);  // checked by the scan above
      out = texts_.intern(text);
      return true;
    }
    out = texts_.intern(std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1)));
    p_ = close + 1;
    return true;
  }

  /// The pool that holds the texts and metadata lists read.
  orvel_package::TextPool& texts() { return texts_; }

  /// Emptied room for the entries of one metadata list (lists do not nest).
  std::vector<orvel_package::ProfileMetadata>& metadata_entries() {
    metadata_entries_.clear();
    return metadata_entries_;
  }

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
  template <IntegerValue T>
  [[gnu::always_inline]] bool store_integer(std::uint64_t magnitude, bool negative, const char* q,
                                            T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      if ((negative && magnitude != 0) || magnitude > std::numeric_limits<T>::max()) {
        return integer_mismatch<T>();
      }
      out = static_cast<T>(magnitude);
    } else {
      constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (magnitude > MAX + (negative ? 1 : 0)) {
        return integer_mismatch<T>();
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
  template <IntegerValue T>
  [[gnu::cold, gnu::noinline]] bool long_integer(const char* digits, const char* end, bool negative,
                                                 T& out) {
    const auto count = static_cast<std::size_t>(end - digits);
    if (count != 20 || *digits == '0' || token_continues(*end)) {
      return integer_mismatch<T>();
    }
    std::uint64_t magnitude = 0;
    for (const char* q = digits; q != end; ++q) {
      if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(*q - '0'), &magnitude)) {
        return integer_mismatch<T>();
      }
    }
    return store_integer(magnitude, negative, end, out);
  }

  template <typename T>
  [[gnu::cold, gnu::noinline]] bool integer_mismatch() {
    return mismatch(str_cat("an integer from ", std::numeric_limits<T>::min(), " to ",
                            std::numeric_limits<T>::max()));
  }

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
    std::string unused;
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
        if (!unescape(q, open, out != nullptr ? *out : unused)) {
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

  /// Resolves the escape at `q` (a backslash) of the string opened at `open` into `out` and
  /// moves `q` past it.
  bool unescape(const char*& q, const char* open, std::string& out) {
    const Escape escape = decode_escape(text(), static_cast<std::size_t>(q - begin_));
    if (escape.size == 0) {
      return syntax(escape.error == "unterminated string" ? open : q, std::string(escape.error));
    }
    append_utf8(out, escape.code);
    q += escape.size;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool syntax_ = false;
  std::size_t offset_ = 0;
  std::string reason_;
  std::vector<Segment> path_;
  std::unordered_map<std::uint64_t, std::vector<orvel_compiler::ExchangeRow>> rows_;
  orvel_package::TextPool texts_;
  std::vector<orvel_package::ProfileMetadata> metadata_entries_;
};

template <typename T>
bool read_value(Reader& reader, T& out);

/// A value to read into. Tagged variants start as their first alternative, built outside their
/// enclosing record so that default member initializers of the alternatives are usable.
template <typename T>
T empty_value() {
  if constexpr (DescribedVariant<T>) {
    return T{VariantOf<T>(std::in_place_index<0>, std::variant_alternative_t<0, VariantOf<T>>{})};
  } else {
    return T{};
  }
}

/// The index of the name in `names` that `key` is, trying `next` first; `N` when none is.
template <std::size_t N>
std::size_t match_key(Reader& reader, const Key& key, const std::array<std::string_view, N>& names,
                      std::size_t next) {
  if (next < N && reader.key_is(key, names[next])) {
    return next;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (reader.key_is(key, names[i])) {
      return i;
    }
  }
  return N;
}

template <typename T, std::size_t... I>
bool read_field_at([[maybe_unused]] Reader& reader, [[maybe_unused]] std::size_t index,
                   [[maybe_unused]] T& record, std::index_sequence<I...> /*fields*/) {
  bool ok = true;
  (void)((index == I &&
          (ok = read_value(reader, record.*(std::get<I>(Fields<T>::list).member)), true)) ||
         ...);
  return ok;
}

template <typename T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(
    std::index_sequence<I...> /*fields*/) {
  return {std::get<I>(Fields<T>::list).name...};
}

/// Reads an object into a described record: every field exactly once, no other.
template <DescribedRecord T>
bool read_record(Reader& reader, T& record) {
  constexpr std::size_t N = FIELD_COUNT<T>;
  static_assert(N < 64, "a bit per field");
  static constexpr auto NAMES = field_names<T>(std::make_index_sequence<N>{});
  static_assert(names_fit(NAMES), "a packed name holds every field's name");
  static constexpr auto PACKED = pack_names(NAMES);
  std::uint64_t seen = 0;
  std::size_t next = 0;
  for (auto step = reader.first_member("an object"); step != Reader::Step::End;
       step = reader.next_member()) {
    if (step == Reader::Step::Failed) {
      return false;
    }
    std::size_t index = N;
    // Keys usually come in declaration order: try the next field's name first.
    if (next < N && reader.take_key(PACKED[next])) {
      if (!reader.colon()) {
        return false;
      }
      index = next;
    } else {
      Key key;
      if (!reader.read_key(key)) {
        return false;
      }
      index = match_key(reader, key, NAMES, next);
      if (index == N) {
        return reader.fail(str_cat("unknown field ", json_quoted(reader.unescaped(key))));
      }
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) {
      return reader.fail(str_cat("duplicate key ", json_quoted(NAMES[index])));
    }
    seen |= bit;
    next = index + 1;
    if (!read_field_at(reader, index, record, std::make_index_sequence<N>{})) {
      return reader.at_key(NAMES[index]);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0) {
      return reader.fail(str_cat("missing field ", json_quoted(NAMES[i])));
    }
  }
  return true;
}

template <DescribedVariant T, std::size_t... I>
bool read_alternative_at(Reader& reader, std::size_t index, T& out,
                         std::index_sequence<I...> /*alternatives*/) {
  bool ok = true;
  (void)((index == I &&
          (ok = read_record(reader, out.value.template emplace<I>(
                                        std::variant_alternative_t<I, VariantOf<T>>{})),
           true)) ||
         ...);
  return ok;
}

/// Reads a tagged variant: an object whose one key names the alternative.
template <DescribedVariant T>
bool read_variant(Reader& reader, T& out) {
  constexpr auto& NAMES = Alternatives<T>::names;
  constexpr std::size_t N = NAMES.size();
  static_assert(names_fit(NAMES), "a packed name holds every alternative's name");
  static constexpr auto PACKED = pack_names(NAMES);
  static const std::string EXPECTED = str_cat("an object with one key, ", one_of(NAMES, false));
  auto step = reader.first_member(EXPECTED);
  if (step == Reader::Step::Failed) {
    return false;
  }
  if (step == Reader::Step::End) {
    return reader.fail(
        str_cat("expected one of ", one_of(NAMES, false), ", found an empty object"));
  }
  std::size_t index = N;
  for (std::size_t i = 0; i < N && index == N; ++i) {
    if (reader.take_key(PACKED[i])) {
      index = i;
    }
  }
  if (index == N) {
    Key key;
    if (!reader.read_key(key)) {
      return false;
    }
    index = match_key(reader, key, NAMES, 0);
    if (index == N) {
      return reader.fail(str_cat("expected one of ", one_of(NAMES, false), ", found ",
                                 json_quoted(reader.unescaped(key))));
    }
  } else if (!reader.colon()) {
    return false;
  }
  if (!read_alternative_at(reader, index, out, std::make_index_sequence<N>{})) {
    return reader.at_key(NAMES[index]);
  }
  step = reader.next_member();
  if (step == Reader::Step::Member) {
    Key key;
    if (!reader.read_key(key)) {
      return false;
    }
    return reader.fail(
        str_cat("expected one key, found a second key ", json_quoted(reader.unescaped(key))));
  }
  return step == Reader::Step::End;
}

/// Reads an array of exactly `N` elements through `element(index)`.
template <std::size_t N, typename Element>
bool read_fixed_elements(Reader& reader, Element element) {
  std::size_t count = 0;
  const bool ok = reader.elements([&](std::size_t index) {
    ++count;
    if (index >= N) {
      return reader.skip_value();  // only counted
    }
    return element(index) || reader.at_index(index);
  });
  if (!ok) {
    return false;
  }
  if (count != N) {
    return reader.fail(str_cat("expected an array of ", N, " elements, found ", count));
  }
  return true;
}

template <typename T>
bool read_value(Reader& reader, T& out) {
  if constexpr (std::same_as<T, bool>) {
    return reader.read_bool(out);
  } else if constexpr (IntegerValue<T>) {
    return reader.read_integer(out);
  } else if constexpr (std::same_as<T, std::string>) {
    return reader.read_string(out);
  } else if constexpr (std::same_as<T, orvel_package::Text>) {
    return reader.read_text(out);
  } else if constexpr (std::same_as<T, orvel_package::ProfileMetadataList>) {
    auto& entries = reader.metadata_entries();
    if (!read_value(reader, entries)) {
      return false;
    }
    out = reader.texts().list(entries);
    return true;
  } else if constexpr (DescribedEnum<T>) {
    constexpr auto& NAMES = EnumNames<T>::names;
    if (reader.peek() != '"') {
      return reader.mismatch(str_cat("one of ", one_of(NAMES, true)));
    }
    std::string text;
    if (!reader.read_string(text)) {
      return false;
    }
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
      if (text == NAMES[i]) {
        out = static_cast<T>(i);
        return true;
      }
    }
    return reader.fail(
        str_cat("expected one of ", one_of(NAMES, true), ", found ", json_quoted(text)));
  } else if constexpr (TransparentRecord<T>) {
    return read_value(reader, out.*(Transparent<T>::member));
  } else if constexpr (DescribedVariant<T>) {
    return read_variant(reader, out);
  } else if constexpr (DescribedRecord<T>) {
    return read_record(reader, out);
  } else if constexpr (ListValue<T>) {
    return reader.elements([&](std::size_t index) {
      return read_value(reader, out.emplace_back(empty_value<typename T::value_type>())) ||
             reader.at_index(index);
    });
  } else if constexpr (FixedArrayValue<T>) {
    return read_fixed_elements<std::tuple_size_v<T>>(
        reader, [&](std::size_t index) { return read_value(reader, out[index]); });
  } else if constexpr (PairValue<T>) {
    return read_fixed_elements<2>(reader, [&](std::size_t index) {
      return index == 0 ? read_value(reader, out.first) : read_value(reader, out.second);
    });
  } else if constexpr (RowValue<T>) {
    std::vector<std::uint32_t> words;
    if (!read_value(reader, words)) {
      return false;
    }
    out = reader.intern_row(std::move(words));
    return true;
  } else if constexpr (OptionalValue<T>) {
    if (reader.take_null()) {
      out.reset();
      return true;
    }
    return read_value(reader, out.emplace(empty_value<typename T::value_type>()));
  } else if constexpr (TextMapValue<T>) {
    return reader.members("an object", [&](const Key& key) {
      std::string name = reader.unescaped(key);
      const std::size_t before = out.size();
      const auto entry = out.emplace_hint(out.end(), name, typename T::mapped_type{});
      if (out.size() == before) {
        return reader.fail(str_cat("duplicate key ", json_quoted(name)));
      }
      return read_value(reader, entry->second) || reader.at_key(name);
    });
  } else if constexpr (MapValue<T>) {
    static_assert(IntegerValue<typename T::key_type>, "text keys make an object");
    return reader.elements([&](std::size_t index) {
      std::pair<typename T::key_type, typename T::mapped_type> entry;
      if (!read_value(reader, entry)) {
        return reader.at_index(index);
      }
      const auto key = entry.first;
      const std::size_t before = out.size();
      out.emplace_hint(out.end(), std::move(entry));
      if (out.size() == before) {
        return reader.fail(str_cat("duplicate key ", key)) || reader.at_index(index);
      }
      return true;
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON form is described for this type");
  }
}

/// Reads the document of kind `T` that the reader holds into `out`.
template <DocumentKind T>
bool read_document(Reader& reader, T& out) {
  if (!valid_utf8(reader.text())) {
    return reader.invalid_utf8();
  }
  std::array<bool, 3> seen{};
  const bool ok = reader.members("an object", [&](const Key& key) {
    const std::size_t index = match_key(reader, key, DOCUMENT_MEMBERS, 0);
    if (index == DOCUMENT_MEMBERS.size()) {
      return reader.fail(str_cat("unknown field ", json_quoted(reader.unescaped(key))));
    }
    if (seen[index]) {
      return reader.fail(str_cat("duplicate key ", json_quoted(DOCUMENT_MEMBERS[index])));
    }
    seen[index] = true;
    if (index == 0) {
      std::string kind;
      if (reader.peek() != '"') {
        return reader.mismatch(json_quoted(kind_name<T>())) || reader.at_key(DOCUMENT_MEMBERS[0]);
      }
      if (!reader.read_string(kind)) {
        return reader.at_key(DOCUMENT_MEMBERS[0]);
      }
      return kind == kind_name<T>() ||
             reader.fail(str_cat("expected ", json_quoted(kind_name<T>()), ", found ",
                                 json_quoted(kind))) ||
             reader.at_key(DOCUMENT_MEMBERS[0]);
    }
    if (index == 1) {
      std::uint64_t version = 0;
      if (!reader.read_integer(version)) {
        return reader.at_key(DOCUMENT_MEMBERS[1]);
      }
      return version == FORMAT_VERSION ||
             reader.fail(str_cat("expected ", FORMAT_VERSION, ", found ", version)) ||
             reader.at_key(DOCUMENT_MEMBERS[1]);
    }
    return read_value(reader, out) || reader.at_key(DOCUMENT_MEMBERS[2]);
  });
  if (!ok) {
    return false;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) {
      return reader.fail(str_cat("missing field ", json_quoted(DOCUMENT_MEMBERS[i])));
    }
  }
  return reader.finish();
}

template <DocumentKind T>
Result<T> read_padded(const char* data, std::size_t size) {
  Reader reader(data, size);
  T value{};
  if (!read_document(reader, value)) {
    return orvel_runtime::fail(reader.message());
  }
  return value;
}

/// A buffer of `size` bytes followed by the zeroed padding the parser reads past the end.
struct PaddedBuffer {
  explicit PaddedBuffer(std::size_t size)
      : bytes(std::make_unique_for_overwrite<char[]>(size + PADDING)), size(size) {
    std::memset(bytes.get() + size, 0, PADDING);
  }
  /// A padded copy of `text`.
  explicit PaddedBuffer(std::string_view text) : PaddedBuffer(text.size()) {
    if (!text.empty()) {
      std::memcpy(bytes.get(), text.data(), text.size());
    }
  }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

std::string cannot_read(int error) {
  return str_cat("cannot read: ", std::generic_category().message(error));
}

/// The whole content of the file at `path` in a padded buffer, read in one pass.
Result<PaddedBuffer> read_file(const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
  };
  const std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return orvel_runtime::fail(cannot_read(errno));
  }
  // The size as the file reports it, then confirmed by reading: a file that is not a regular
  // file (or changes) is read to its end in growing steps.
  std::error_code size_error;
  const std::uintmax_t reported = std::filesystem::file_size(path, size_error);
  std::size_t expected = size_error || reported > std::numeric_limits<std::size_t>::max() / 2
                             ? std::size_t{64} * 1024
                             : static_cast<std::size_t>(reported);
  PaddedBuffer buffer(expected);
  std::size_t filled = 0;
  while (true) {
    const std::size_t got =
        std::fread(buffer.bytes.get() + filled, 1, buffer.size - filled, file.get());
    filled += got;
    if (std::ferror(file.get()) != 0) {
      return orvel_runtime::fail(cannot_read(errno != 0 ? errno : EIO));
    }
    if (filled < buffer.size) {
      break;  // end of file
    }
    // The buffer is full: check for more before growing it.
    const int next = std::fgetc(file.get());
    if (next == EOF) {
      if (std::ferror(file.get()) != 0) {
        return orvel_runtime::fail(cannot_read(errno != 0 ? errno : EIO));
      }
      break;
    }
    PaddedBuffer larger(buffer.size * 2 + 1);
    std::memcpy(larger.bytes.get(), buffer.bytes.get(), filled);
    larger.bytes[filled++] = static_cast<char>(next);
    buffer = std::move(larger);
  }
  buffer.size = filled;
  std::memset(buffer.bytes.get() + filled, 0, PADDING);
  return buffer;
}

}  // namespace

template <DocumentKind T>
void write_json(std::ostream& out, const T& value) {
  JsonWriter writer(out);
  writer.begin_object();
  writer.key(DOCUMENT_MEMBERS[0]);
  writer.string(kind_name<T>());
  writer.key(DOCUMENT_MEMBERS[1]);
  writer.uint(FORMAT_VERSION);
  writer.key(DOCUMENT_MEMBERS[2]);
  write_value(writer, value);
  writer.end_object();
}

template <DocumentKind T>
std::string to_json(const T& value) {
  std::ostringstream out;
  write_json(out, value);
  return std::move(out).str();
}

template <DocumentKind T>
Result<T> read_json(std::string_view text) {
  const PaddedBuffer buffer(text);
  return read_padded<T>(buffer.bytes.get(), buffer.size);
}

template <DocumentKind T>
Result<T> read_json_file(const std::filesystem::path& path) {
  auto buffer = read_file(path);
  if (!buffer) {
    return std::unexpected(std::move(buffer.error()));
  }
  return read_padded<T>(buffer->bytes.get(), buffer->size);
}

Result<std::string> read_json_kind(std::string_view text) {
  const PaddedBuffer buffer(text);
  Reader reader(buffer.bytes.get(), buffer.size);
  std::optional<std::string> kind;
  const auto read = [&] {
    if (!valid_utf8(reader.text())) {
      return reader.invalid_utf8();
    }
    // Stops at the kind: a member that fails on purpose once it is read.
    const bool ok = reader.members("an object", [&](const Key& key) {
      if (!reader.key_is(key, DOCUMENT_MEMBERS[0])) {
        return reader.skip_value();
      }
      std::string name;
      if (!reader.read_string(name)) {
        return reader.at_key(DOCUMENT_MEMBERS[0]);
      }
      kind = std::move(name);
      return false;
    });
    return ok && reader.fail(str_cat("missing field ", json_quoted(DOCUMENT_MEMBERS[0])));
  };
  (void)read();
  if (kind) {
    return std::move(*kind);
  }
  return orvel_runtime::fail(reader.message());
}

const std::vector<std::string_view>& kind_names() {
#define ORVEL_IO_KIND_NAME(Type, name) name,
  static const std::vector<std::string_view> names = {ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_KIND_NAME)};
#undef ORVEL_IO_KIND_NAME
  return names;
}

#define ORVEL_IO_INSTANTIATE(Type, name)                                 \
  template void write_json<Type>(std::ostream & out, const Type& value); \
  template std::string to_json<Type>(const Type& value);                 \
  template Result<Type> read_json<Type>(std::string_view text);          \
  template Result<Type> read_json_file<Type>(const std::filesystem::path& path);
ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_INSTANTIATE)
#undef ORVEL_IO_INSTANTIATE

}  // namespace orvel_io
