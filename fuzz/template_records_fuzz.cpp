// Record interning against a reference store built on ordered maps: random `values`, `words`,
// `shared` and `push_column` calls over affine families of columns, symbols and wide values, and
// shifted copies of columns already held. One input byte may first fill the store with a
// generated bulk of up to 4032 value columns (distinct steps, a few step patterns at spread bases,
// or random values), so that the store's hash indexes grow many times and hold long chains. Each
// call must answer exactly as the reference does, every value handed out so far must still read
// back its column from the rows and shared words, and a call that fails (a store already holding
// 65536 columns or shared words) must leave the store as it was.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_runtime/static_codegen/template_records.hpp"

using orvel_runtime::static_codegen::StaticTemplateRecordWord;
using orvel_runtime::static_codegen::TemplateRecords;
using orvel_runtime::static_codegen::TemplateValue;
using Word = StaticTemplateRecordWord;
using Column = std::vector<Word>;

namespace {

constexpr std::size_t LIMIT = 65536;
constexpr char CONVERSION[] = "out of range integral type conversion attempted";

Word value_word(std::uint32_t value) { return Word{Word::Value{value}}; }

/// The word of the columns that fill a store up to its limit.
const Word FILLER = value_word(7);

/// The store's rules written over ordered maps: the first column of each content and the first
/// value column of each delta pattern.
class ReferenceRecords {
 public:
  explicit ReferenceRecords(std::size_t instances) : instances_(instances) {}

  std::optional<std::uint16_t> push(const Column& words) {
    if (column_count() >= LIMIT) {
      return std::nullopt;
    }
    columns_.push_back(words);
    return static_cast<std::uint16_t>(column_count() - 1);
  }

  /// Takes up the first `count` slots with columns that no lookup can find, without storing them.
  void fill(std::size_t count) { filler_ = count; }

  std::optional<TemplateValue> shared(const Word& word) {
    const auto found = shared_index_.find(key(word));
    if (found != shared_index_.end()) {
      return TemplateValue{TemplateValue::Shared{found->second}};
    }
    if (shared_.size() >= LIMIT) {
      return std::nullopt;
    }
    append_shared(word);
    return TemplateValue{TemplateValue::Shared{static_cast<std::uint16_t>(shared_.size() - 1)}};
  }

  std::optional<TemplateValue> words(const Column& words) {
    if (uniform(words)) {
      return shared(words.front());
    }
    // Columns made by `values` are filed under a differently built hash, so `words` never finds
    // them, and the other way round: the two keep contents apart.
    const std::string content = key(words);
    if (const auto found = word_contents_.find(content); found != word_contents_.end()) {
      return record(found->second);
    }
    const auto slot = push(words);
    if (!slot) {
      return std::nullopt;
    }
    word_contents_.emplace(content, *slot);
    return record(*slot);
  }

  std::optional<TemplateValue> values(const std::vector<std::uint32_t>& values) {
    Column words;
    for (const auto value : values) {
      words.push_back(value_word(value));
    }
    if (uniform(words)) {
      if (values.front() < 0x100000) {
        return TemplateValue{TemplateValue::Constant{values.front()}};
      }
      return shared(words.front());
    }
    if (const auto found = value_contents_.find(values); found != value_contents_.end()) {
      return record(found->second);
    }
    // Only the earliest value column with the same steps between instances is a candidate.
    std::vector<std::int64_t> steps;
    for (const auto value : values) {
      steps.push_back(std::int64_t{value} - std::int64_t{values.front()});
    }
    if (const auto found = patterns_.find(steps); found != patterns_.end()) {
      const std::int64_t offset = std::int64_t{values.front()} - first_value(column(found->second));
      if (offset >= INT32_MIN && offset <= INT32_MAX) {
        const std::int64_t step = offset >= 0 ? 32767 : 32768;
        const std::int64_t magnitude = offset >= 0 ? offset : -offset;
        const auto instructions = static_cast<std::size_t>((magnitude + step - 1) / step);
        if (instructions < instances_) {
          return TemplateValue{TemplateValue::RecordOffset{
              static_cast<std::uint16_t>(found->second), static_cast<std::int32_t>(offset)}};
        }
      }
    }
    const auto slot = push(words);
    if (!slot) {
      return std::nullopt;
    }
    value_contents_.emplace(values, *slot);
    patterns_.emplace(std::move(steps), *slot);
    return record(*slot);
  }

  /// Appends a word known to be new, without the lookup (used to fill the store quickly).
  void append_shared(const Word& word) {
    shared_index_.emplace(key(word), static_cast<std::uint16_t>(shared_.size()));
    shared_.push_back(word);
  }

  std::size_t column_count() const { return filler_ + columns_.size(); }
  std::size_t shared_count() const { return shared_.size(); }
  const Column& column(std::size_t slot) const {
    return slot < filler_ ? filler_column_ : columns_[slot - filler_];
  }
  const Word& shared_word(std::size_t index) const { return shared_[index]; }

 private:
  /// A text that identifies a word: its kind, then its value or its name with its length.
  static std::string key(const Word& word) {
    if (const auto* literal = std::get_if<Word::Value>(&word.value)) {
      return "V" + std::to_string(literal->value) + ";";
    }
    const auto& name = std::get<Word::Symbol>(word.value).name;
    return "S" + std::to_string(name.size()) + ":" + name;
  }
  static std::string key(std::span<const Word> words) {
    std::string text;
    for (const auto& word : words) {
      text += key(word);
    }
    return text;
  }

  static bool uniform(const Column& words) {
    for (const auto& word : words) {
      if (!(word == words.front())) {
        return false;
      }
    }
    return true;
  }
  static std::int64_t first_value(const Column& words) {
    return std::get<Word::Value>(words.front().value).value;
  }
  static TemplateValue record(std::size_t slot) {
    return TemplateValue{TemplateValue::Record{static_cast<std::uint16_t>(slot)}};
  }

  std::size_t instances_;
  std::size_t filler_ = 0;
  Column filler_column_ = Column(instances_, FILLER);
  std::vector<Column> columns_;
  /// The first column made by `words` with each content (by key), and by `values`.
  std::map<std::string, std::size_t> word_contents_;
  std::map<std::vector<std::uint32_t>, std::size_t> value_contents_;
  /// Delta pattern → first value column with it.
  std::map<std::vector<std::int64_t>, std::size_t> patterns_;
  std::vector<Word> shared_;
  std::map<std::string, std::uint16_t> shared_index_;
};

using Rows = std::vector<Column>;

/// The word that `value` gives in `instance`, read from the rows and shared words; absent when it
/// names a slot or index they do not have, or adds an offset to a symbol or past 32 bits.
std::optional<Word> read_back(const Rows& rows, const Column& shared, const TemplateValue& value,
                              std::size_t instance) {
  if (const auto* constant = std::get_if<TemplateValue::Constant>(&value.value)) {
    return value_word(constant->value);
  }
  if (const auto* index = std::get_if<TemplateValue::Shared>(&value.value)) {
    return index->index < shared.size() ? std::optional(shared[index->index]) : std::nullopt;
  }
  if (instance >= rows.size()) {
    return std::nullopt;
  }
  const auto& row = rows[instance];
  if (const auto* record = std::get_if<TemplateValue::Record>(&value.value)) {
    return record->slot < row.size() ? std::optional(row[record->slot]) : std::nullopt;
  }
  {
    const auto* shifted = &std::get<TemplateValue::RecordOffset>(value.value);
    if (shifted->slot >= row.size()) {
      return std::nullopt;
    }
    const auto* base = std::get_if<Word::Value>(&row[shifted->slot].value);
    if (base == nullptr) {
      return std::nullopt;
    }
    const std::int64_t sum = std::int64_t{base->value} + shifted->offset;
    if (sum < 0 || sum > INT64_C(0xFFFFFFFF)) {
      return std::nullopt;
    }
    return value_word(static_cast<std::uint32_t>(sum));
  }
}

void check_reads(const Rows& rows, const Column& shared, const TemplateValue& value,
                 const Column& column) {
  for (std::size_t instance = 0; instance < column.size(); ++instance) {
    const auto word = read_back(rows, shared, value, instance);
    ORVEL_FUZZ_CHECK(word.has_value() && *word == column[instance]);
  }
}

std::uint32_t take_base(orvel_fuzz::FuzzInput& input) {
  switch (input.take_in_range<int>(0, 5)) {
    case 0:
      return input.take<std::uint32_t>();
    case 1:
      return UINT32_MAX - input.take_in_range<std::uint32_t>(0, 64);
    case 2:
      return 0xFFFF0 + input.take_in_range<std::uint32_t>(0, 32);
    default:
      return input.take_in_range<std::uint32_t>(0, 6) * 0x8000;
  }
}

/// A column from one of a few families: uniform, a base plus a small step pattern, random, or a
/// value column the store already holds shifted by a small, a step-sized or a random amount.
std::vector<std::uint32_t> take_values(orvel_fuzz::FuzzInput& input, std::size_t instances,
                                       const ReferenceRecords& reference) {
  std::vector<std::uint32_t> values(instances);
  const std::uint32_t base = take_base(input);
  const auto family = input.take_in_range<int>(0, 4);
  if (family == 4 && reference.column_count() > 0) {
    const auto& column =
        reference.column(input.take_in_range<std::size_t>(0, reference.column_count() - 1));
    static constexpr std::uint32_t SHIFTS[] = {1, 0xFFFFFFFF, 0x7FFF, 0x8000, 0xFFFF8000, 0x20000};
    const std::uint32_t shift = input.take_bool() ? SHIFTS[input.take_in_range<std::size_t>(0, 5)]
                                                  : input.take<std::uint32_t>();
    for (std::size_t i = 0; i < instances; ++i) {
      const auto* word = std::get_if<Word::Value>(&column[i].value);
      values[i] = (word != nullptr ? word->value : 0) + shift;
    }
    return values;
  }
  const auto step = input.take_in_range<std::uint32_t>(0, 2) * 0x10;
  for (std::size_t i = 0; i < instances; ++i) {
    switch (family) {
      case 0:
        values[i] = base;
        break;
      case 1:
        values[i] = base + step * static_cast<std::uint32_t>(i);
        break;
      case 2:
        values[i] = base + input.take_in_range<std::uint32_t>(0, 2);
        break;
      default:
        values[i] = take_base(input);
    }
  }
  return values;
}

/// A small deterministic generator for the bulk columns.
struct BulkRandom {
  std::uint64_t state;
  std::uint32_t operator()() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 32);
  }
};

/// Interns a generated bulk of value columns into `store` and `reference`, checking every answer.
/// One byte decides its size: none when its top bit is clear (so that most inputs stay quick),
/// else 0 to 4032 columns, finely graded at the small end. Its family and seed come from the next
/// bytes. Distinct steps give one delta pattern per column, the way the columns of a long
/// template's addresses arrive; a few step patterns at spread bases give long chains, exact
/// repeats and offsets on both sides of the reuse cost; random values give distinct contents.
void intern_bulk(orvel_fuzz::FuzzInput& input, std::size_t instances, TemplateRecords& store,
                 ReferenceRecords& reference) {
  const auto size = input.take<std::uint8_t>();
  const std::size_t scale = size & 0x7FU;
  const std::size_t columns = (size & 0x80U) != 0 ? scale * scale / 4 : 0;
  if (columns == 0) {
    return;
  }
  const auto family = input.take_in_range<int>(0, 3);
  const auto patterns = input.take_in_range<std::uint32_t>(1, 64);
  BulkRandom random{input.take<std::uint32_t>()};
  std::vector<std::uint32_t> values(instances);
  for (std::size_t column = 0; column < columns; ++column) {
    const auto c = static_cast<std::uint32_t>(column);
    const int kind = family == 3 ? static_cast<int>(random() % 3) : family;
    const std::uint32_t pattern = random() % patterns;
    const std::uint32_t base = (random() % 8) * 0x8000 + random() % 4;
    for (std::size_t i = 0; i < instances; ++i) {
      const auto j = static_cast<std::uint32_t>(i);
      switch (kind) {
        case 0:
          values[i] = 1000 * c + j * (c + 1);
          break;
        case 1:
          values[i] = base + j * (pattern + 1) * 16;
          break;
        default:
          values[i] = random();
      }
    }
    const auto got = store.values(values);
    const auto want = reference.values(values);
    ORVEL_FUZZ_CHECK(got.has_value() && want.has_value() && *got == *want);
  }
}

Word take_word(orvel_fuzz::FuzzInput& input) {
  if (input.take_bool()) {
    static const char* const names[] = {"tarnwick_add_f16", "tarnwick_gemm_f16", ""};
    return Word{Word::Symbol{names[input.take_in_range<std::size_t>(0, 2)]}};
  }
  return value_word(input.take_in_range<std::uint32_t>(0, 3) * 0x7FFFF);
}

/// A store for two instances that holds 65536 columns and 65536 shared words, with its
/// reference. Every call on it either finds what it already holds or fails, so it never changes
/// and is built once per process (filling takes a while under the sanitizers).
struct FullStore {
  static constexpr std::size_t INSTANCES = 2;
  TemplateRecords store{INSTANCES};
  ReferenceRecords reference{INSTANCES};

  FullStore() {
    const Column filler(INSTANCES, FILLER);
    for (std::size_t slot = 0; slot < LIMIT; ++slot) {
      ORVEL_FUZZ_CHECK(store.push_column(filler).has_value());
    }
    reference.fill(LIMIT);
    for (std::uint32_t index = 0; index < LIMIT; ++index) {
      const auto word = value_word(0x40000000U + index);
      ORVEL_FUZZ_CHECK(store.shared(word).has_value());
      reference.append_shared(word);
    }
  }
};

FullStore& full_store() {
  static FullStore* const full = new FullStore;
  return *full;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  // One input in 256 runs against the full store, every other one against a fresh store.
  const bool full = input.take<std::uint8_t>() == 0xA5;
  const auto instances = full ? FullStore::INSTANCES : input.take_in_range<std::size_t>(1, 5);
  std::optional<TemplateRecords> fresh_store;
  std::optional<ReferenceRecords> fresh_reference;
  if (!full) {
    fresh_store.emplace(instances);
    fresh_reference.emplace(instances);
    intern_bulk(input, instances, *fresh_store, *fresh_reference);
  }
  TemplateRecords& store = full ? full_store().store : *fresh_store;
  ReferenceRecords& reference = full ? full_store().reference : *fresh_reference;

  std::vector<std::pair<TemplateValue, Column>> handed_out;
  const auto calls = input.take_in_range<std::size_t>(0, 24);
  for (std::size_t call = 0; call < calls; ++call) {
    const auto rows_before = store.record_words();
    const auto shared_before = store.shared().size();
    Column column;
    orvel_runtime::Result<TemplateValue> got = TemplateValue{};
    std::optional<TemplateValue> want;
    switch (input.take_in_range<int>(0, 7)) {
      case 0: {
        for (std::size_t i = 0; i < instances; ++i) {
          column.push_back(take_word(input));
        }
        const auto slot = store.push_column(column);
        const auto expected = reference.push(column);
        ORVEL_FUZZ_CHECK(slot.has_value() == expected.has_value());
        if (slot) {
          ORVEL_FUZZ_CHECK(*slot == *expected);
          got = TemplateValue{TemplateValue::Record{*slot}};
          want = got.value();
        } else {
          got = orvel_runtime::fail(slot.error().message());
        }
        break;
      }
      case 1: {
        column.push_back(take_word(input));
        got = store.shared(column.front());
        want = reference.shared(column.front());
        column.assign(instances, column.front());
        break;
      }
      case 2:
      case 3: {
        const bool uniform = input.take_bool();
        const auto first = take_word(input);
        for (std::size_t i = 0; i < instances; ++i) {
          column.push_back(uniform ? first : take_word(input));
        }
        got = store.words(column);
        want = reference.words(column);
        break;
      }
      default: {
        const auto values = take_values(input, instances, reference);
        for (const auto value : values) {
          column.push_back(value_word(value));
        }
        got = store.values(values);
        want = reference.values(values);
      }
    }

    ORVEL_FUZZ_CHECK(got.has_value() == want.has_value());
    if (!got) {
      ORVEL_FUZZ_CHECK(got.error().message() == CONVERSION);
      ORVEL_FUZZ_CHECK(store.record_words() == rows_before);
      ORVEL_FUZZ_CHECK(store.shared().size() == shared_before);
    } else {
      ORVEL_FUZZ_CHECK(*got == *want);
      handed_out.emplace_back(*got, std::move(column));
    }
    ORVEL_FUZZ_CHECK(store.record_words() == reference.column_count());
    ORVEL_FUZZ_CHECK(store.shared().size() == reference.shared_count());
  }

  // Everything handed out still reads back, and the rows and shared words match the reference.
  // The full store hands out no record slots (every new column fails), so its rows, which take a
  // while to build, are left out.
  const Rows rows = full ? Rows{} : store.rows();
  const Column& shared_words = store.shared();
  for (const auto& [value, column] : handed_out) {
    check_reads(rows, shared_words, value, column);
  }
  if (!full) {
    ORVEL_FUZZ_CHECK(rows.size() == instances);
    for (const auto& row : rows) {
      ORVEL_FUZZ_CHECK(row.size() == reference.column_count());
    }
    for (std::size_t slot = 0; slot < reference.column_count(); ++slot) {
      const Column& expected = reference.column(slot);
      for (std::size_t instance = 0; instance < instances; ++instance) {
        ORVEL_FUZZ_CHECK(rows[instance][slot] == expected[instance]);
      }
    }
  }
  const auto shared = reference.shared_count();
  for (std::size_t index = shared > 64 ? shared - 64 : 0; index < shared; ++index) {
    ORVEL_FUZZ_CHECK(store.shared()[index] == reference.shared_word(index));
  }
  return 0;
}
