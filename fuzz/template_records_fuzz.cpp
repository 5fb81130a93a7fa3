// Record interning against a reference store that scans every column: random `values`, `words`,
// `shared` and `push_column` calls over affine families of columns, symbols and wide values. Each
// call must answer exactly as the reference does, every value handed out so far must still read
// back its column from the rows and shared words, and a call that fails (a store already holding
// 65536 columns or shared words) must leave the store as it was.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

/// The store's rules written as linear scans over every column and shared word.
class ReferenceRecords {
 public:
  explicit ReferenceRecords(std::size_t instances) : instances_(instances) {}

  std::optional<std::uint16_t> push(const Column& words, bool from_values) {
    if (column_count() >= LIMIT) {
      return std::nullopt;
    }
    columns_.push_back({words, from_values});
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
    for (std::size_t index = 0; index < columns_.size(); ++index) {
      if (columns_[index].interned && !columns_[index].from_values &&
          columns_[index].words == words) {
        return record(filler_ + index);
      }
    }
    const auto slot = push(words, false);
    if (!slot) {
      return std::nullopt;
    }
    columns_.back().interned = true;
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
    for (std::size_t index = 0; index < columns_.size(); ++index) {
      if (columns_[index].interned && columns_[index].from_values &&
          columns_[index].words == words) {
        return record(filler_ + index);
      }
    }
    // Only the earliest value column with the same steps between instances is a candidate.
    for (std::size_t index = 0; index < columns_.size(); ++index) {
      if (!columns_[index].from_values || !same_steps(columns_[index].words, values)) {
        continue;
      }
      const std::size_t slot = filler_ + index;
      const std::int64_t offset = std::int64_t{values.front()} - first_value(columns_[index].words);
      if (offset >= INT32_MIN && offset <= INT32_MAX) {
        const std::int64_t step = offset >= 0 ? 32767 : 32768;
        const std::int64_t magnitude = offset >= 0 ? offset : -offset;
        const auto instructions = static_cast<std::size_t>((magnitude + step - 1) / step);
        if (instructions < instances_) {
          return TemplateValue{TemplateValue::RecordOffset{static_cast<std::uint16_t>(slot),
                                                           static_cast<std::int32_t>(offset)}};
        }
      }
      break;
    }
    const auto slot = push(words, true);
    if (!slot) {
      return std::nullopt;
    }
    columns_.back().interned = true;
    return record(*slot);
  }

  /// Appends a word known to be new, without the scan (used to fill the store quickly).
  void append_shared(const Word& word) {
    shared_index_.emplace(key(word), static_cast<std::uint16_t>(shared_.size()));
    shared_.push_back(word);
  }

  std::size_t column_count() const { return filler_ + columns_.size(); }
  std::size_t shared_count() const { return shared_.size(); }
  Column column(std::size_t slot) const {
    return slot < filler_ ? Column(instances_, FILLER) : columns_[slot - filler_].words;
  }
  const Word& shared_word(std::size_t index) const { return shared_[index]; }

 private:
  struct Entry {
    Column words;
    /// Made by `values` (a candidate for offset reuse), as opposed to `words` or `push_column`.
    bool from_values = false;
    /// Findable by exact lookup (made by `values` or `words`, not by `push_column`). The two file
    /// their columns under differently built content hashes, so `values` finds only columns made
    /// by `values`, and `words` only those made by `words`.
    bool interned = false;
  };

  /// A text that identifies a word: its kind, then its value or name.
  static std::string key(const Word& word) {
    if (const auto* literal = std::get_if<Word::Value>(&word.value)) {
      return "V" + std::to_string(literal->value);
    }
    return "S" + std::get<Word::Symbol>(word.value).name;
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
  static bool same_steps(const Column& words, const std::vector<std::uint32_t>& values) {
    if (words.size() != values.size()) {
      return false;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::int64_t step =
          std::int64_t{std::get<Word::Value>(words[i].value).value} - first_value(words);
      if (step != std::int64_t{values[i]} - std::int64_t{values.front()}) {
        return false;
      }
    }
    return true;
  }
  static TemplateValue record(std::size_t slot) {
    return TemplateValue{TemplateValue::Record{static_cast<std::uint16_t>(slot)}};
  }

  std::size_t instances_;
  std::size_t filler_ = 0;
  std::vector<Entry> columns_;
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

/// A column from one of a few families: uniform, a base plus a small step pattern, or random.
std::vector<std::uint32_t> take_values(orvel_fuzz::FuzzInput& input, std::size_t instances) {
  std::vector<std::uint32_t> values(instances);
  const std::uint32_t base = take_base(input);
  const auto family = input.take_in_range<int>(0, 3);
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
        const auto expected = reference.push(column, false);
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
        const auto values = take_values(input, instances);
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
      const Column expected = reference.column(slot);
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
