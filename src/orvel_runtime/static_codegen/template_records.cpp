/*
 * Collects the operands of a template's instances and answers each with a `TemplateValue` saying
 * where it is found. An operand equal in all instances becomes a constant or a shared word; one
 * that varies becomes a record column, reusing a stored column, or for plain numbers a column plus
 * a fixed offset, before a new one is added. Columns lie one after another in blocks of cells, and
 * `rows` turns them into one record per instance at the end. `column_count_` numbers the next
 * slot, so cells, count and hash indexes must advance together.
 */
#include "orvel_runtime/static_codegen/template_records.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "orvel_support/checked_cast.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::static_codegen {

namespace {

/// Values below this limit fit the immediate field of a template instruction.
constexpr std::uint32_t IMMEDIATE_LIMIT = 0x100000;

// Looks for the first pair of unequal neighbours. An empty span also counts as equal, so callers
// check the length before they take `front()`.
template <typename T>
bool all_equal(std::span<const T> items) {
  return std::adjacent_find(items.begin(), items.end(), std::not_equal_to<>{}) == items.end();
}

// Widened to 64 bits to keep the sign: 5 against 8 gives -3, where 32-bit subtraction would wrap
// to 4294967293.
std::int64_t delta(std::uint32_t value, std::uint32_t first) {
  return static_cast<std::int64_t>(value) - static_cast<std::int64_t>(first);
}

/// Hash of the delta pattern of `values` (each value minus the first). Deltas enter modulo 2^32,
/// two to a word: equal patterns hash equally, and candidates are confirmed exactly.
std::uint64_t hash_delta_pattern(std::span<const std::uint32_t> values) {
  // `values` must not be empty. For 10, 14, 18 the words added are the length 3, then the deltas 0
  // and 4 packed together, then 8 alone; 100, 104, 108 adds the same words.
  orvel_support::FxHasher hasher;
  hasher.add(values.size());
  const std::uint32_t first = values.front();
  std::size_t index = 0;
  for (; index + 1 < values.size(); index += 2) {
    hasher.add(static_cast<std::uint64_t>(values[index] - first) |
               static_cast<std::uint64_t>(values[index + 1] - first) << 32);
  }
  if (index < values.size()) {
    hasher.add(values[index] - first);
  }
  return hasher.finish();
}

Result<TemplateValue> record_value(const Result<std::uint16_t>& slot) {
  if (!slot) {
    return std::unexpected(slot.error());
  }
  return TemplateValue{TemplateValue::Record{*slot}};
}

}  // namespace

TemplateRecords::TemplateRecords(std::size_t instances) : instances_(instances) {}

std::vector<std::vector<StaticTemplateRecordWord>> TemplateRecords::rows() const {
  std::vector<std::vector<StaticTemplateRecordWord>> rows(instances_);
  for (std::size_t instance = 0; instance < instances_; ++instance) {
    auto& row = rows[instance];
    row.reserve(column_count_);
    for (std::size_t slot = 0; slot < column_count_; ++slot) {
      const Cell cell = column(slot)[instance];
      // Built in place: a default word already holds a `Value`.
      auto& word = row.emplace_back();
      // Symbol numbers start at 1, which leaves 0 to mark a plain value; number n names
      // `symbols_[n - 1]`.
      if (cell.symbol == 0) {
        std::get<StaticTemplateRecordWord::Value>(word.value).value = cell.value;
      } else {
        word.value.emplace<StaticTemplateRecordWord::Symbol>(symbols_[cell.symbol - 1]);
      }
    }
  }
  return rows;
}

// A count of zero fails even when there are no instances, so a column that passes has a first
// element.
Result<void> TemplateRecords::check_column_length(std::size_t count) const {
  if (count == 0 || count != instances_) {
    return fail(orvel_support::str_cat("template record column has ", count, " values for ",
                                       instances_, " instances"));
  }
  return {};
}

std::span<const TemplateRecords::Cell> TemplateRecords::column(std::size_t slot) const {
  // Cells are stored column by column. With 3 instances and 4 columns to a block, slot 5 would be
  // cells 3 to 5 of block 1.
  return std::span(blocks_[slot / BLOCK_COLUMNS])
      .subspan((slot % BLOCK_COLUMNS) * instances_, instances_);
}

std::vector<TemplateRecords::Cell>& TemplateRecords::open_block() {
  // A block is full once it holds `BLOCK_COLUMNS` whole columns. Callers append exactly
  // `instances_` cells each time, so no column straddles two blocks.
  if (blocks_.empty() || blocks_.back().size() >= BLOCK_COLUMNS * instances_) {
    blocks_.emplace_back().reserve(BLOCK_COLUMNS * instances_);
  }
  return blocks_.back();
}

bool TemplateRecords::same_words(std::size_t slot,
                                 std::span<const StaticTemplateRecordWord> words) const {
  const auto cells = column(slot);
  return std::equal(
      cells.begin(), cells.end(), words.begin(), words.end(),
      [&](Cell cell, const StaticTemplateRecordWord& word) {
        if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word.value)) {
          return cell.symbol == 0 && cell.value == value->value;
        }
        return cell.symbol != 0 && symbols_[cell.symbol - 1] ==
                                       std::get<StaticTemplateRecordWord::Symbol>(word.value).name;
      });
}

template <typename Matches>
std::uint32_t TemplateRecords::find_first(const SlotIndex& index, std::uint64_t hash,
                                          Matches matches) {
  // A shared hash only makes a slot a candidate; `matches` compares the real contents, so a
  // collision costs time but cannot return a wrong column.
  for (std::uint32_t slot = index.find(hash); slot != SlotIndex::END; slot = index.next(slot)) {
    if (matches(slot)) {
      return slot;
    }
  }
  return SlotIndex::END;
}

Result<std::uint16_t> TemplateRecords::next_slot() const {
  // Slots are 16-bit, so 65535 is the last one. Callers ask before they store cells, which keeps a
  // failure from leaving a partial column.
  const auto slot = orvel_support::checked_cast<std::uint16_t>(column_count_);
  if (!slot) {
    return fail(std::string(slot.error()));
  }
  return *slot;
}

Result<std::uint16_t> TemplateRecords::push_column(
    std::span<const StaticTemplateRecordWord> words) {
  if (auto length = check_column_length(words.size()); !length) {
    return std::unexpected(std::move(length.error()));
  }
  const auto slot = next_slot();
  if (!slot) {
    return slot;
  }
  // Symbol numbers are 32-bit; more distinct names than that cannot be stored.
  if (symbols_.size() + words.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string(orvel_support::INTEGER_CONVERSION_MESSAGE));
  }
  auto& cells = open_block();
  for (const auto& word : words) {
    if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word.value)) {
      cells.push_back({value->value, 0});
      continue;
    }
    const auto& name = std::get<StaticTemplateRecordWord::Symbol>(word.value).name;
    // Different names may share a hash, so each hash keeps a list of symbol numbers and the names
    // themselves are compared.
    auto& candidates = symbol_ids_[hash_symbol_name(name)];
    const auto known = std::ranges::find_if(
        candidates, [&](std::uint32_t id) { return symbols_[id - 1] == name; });
    if (known != candidates.end()) {
      cells.push_back({0, *known});
      continue;
    }
    symbols_.push_back(name);
    // The size is read after the push, giving the first name number 1.
    const auto id = static_cast<std::uint32_t>(symbols_.size());
    candidates.push_back(id);
    cells.push_back({0, id});
  }
  ++column_count_;
  return *slot;
}

Result<TemplateValue> TemplateRecords::shared(const StaticTemplateRecordWord& word) {
  if (const auto found = shared_values_.find(word); found != shared_values_.end()) {
    return TemplateValue{TemplateValue::Shared{found->second}};
  }
  const auto index = orvel_support::checked_cast<std::uint16_t>(shared_.size());
  if (!index) {
    return fail(std::string(index.error()));
  }
  shared_.push_back(word);
  shared_values_.emplace(word, *index);
  return TemplateValue{TemplateValue::Shared{*index}};
}

Result<TemplateValue> TemplateRecords::words(std::span<const StaticTemplateRecordWord> words) {
  if (auto length = check_column_length(words.size()); !length) {
    return std::unexpected(std::move(length.error()));
  }
  // Equal words go to the shared list whatever their size; only `values` makes constants.
  if (all_equal(words)) {
    return shared(words.front());
  }
  const std::uint64_t hash = hash_record_words(words);
  const std::uint32_t existing =
      find_first(columns_, hash, [&](std::uint32_t slot) { return same_words(slot, words); });
  if (existing != SlotIndex::END) {
    return TemplateValue{TemplateValue::Record{static_cast<std::uint16_t>(existing)}};
  }
  const auto slot = push_column(words);
  // Filed by exact contents only. The column may hold symbols, which have no numeric delta, so it
  // must not enter `affine_columns_`.
  if (slot) {
    columns_.file(hash, *slot);
  }
  return record_value(slot);
}

Result<TemplateValue> TemplateRecords::values(std::span<const std::uint32_t> values) {
  if (auto length = check_column_length(values.size()); !length) {
    return std::unexpected(std::move(length.error()));
  }
  const std::uint32_t first = values.front();
  if (all_equal(values)) {
    // 0xFFFFF is still a constant, while 0x100000 needs a shared word.
    if (first < IMMEDIATE_LIMIT) {
      return TemplateValue{TemplateValue::Constant{first}};
    }
    return shared(StaticTemplateRecordWord{StaticTemplateRecordWord::Value{first}});
  }

  const std::uint64_t exact_hash = hash_value_words(values);
  const std::uint32_t exact = find_first(columns_, exact_hash, [&](std::uint32_t slot) {
    const auto cells = column(slot);
    return std::equal(
        cells.begin(), cells.end(), values.begin(), values.end(),
        [](Cell cell, std::uint32_t value) { return cell.symbol == 0 && cell.value == value; });
  });
  if (exact != SlotIndex::END) {
    return TemplateValue{TemplateValue::Record{static_cast<std::uint16_t>(exact)}};
  }

  // Only the earliest column with the same delta pattern is a candidate; later columns with that
  // pattern are never tried, so the choice does not depend on how many exist.
  const std::uint64_t affine_hash = hash_delta_pattern(values);
  // Deltas are compared at full width because the hash wraps: 0, 0xFFFFFFFF and 1, 0 hash alike,
  // yet their deltas are 4294967295 and -1. Symbols need no test, since only columns of plain
  // values are filed in this index.
  const std::uint32_t affine = find_first(affine_columns_, affine_hash, [&](std::uint32_t slot) {
    const auto cells = column(slot);
    return std::equal(cells.begin(), cells.end(), values.begin(), values.end(),
                      [&](Cell cell, std::uint32_t value) {
                        return delta(cell.value, cells.front().value) == delta(value, first);
                      });
  });
  if (affine != SlotIndex::END) {
    // With 10, 14, 18 stored, 100, 104, 108 becomes that column plus 90. The offset must fit 32
    // signed bits and take fewer add steps than there are instances: with 2 instances, an offset
    // of 40000 needs 2 steps, so a new column is stored instead.
    const std::int64_t offset = delta(first, column(affine).front().value);
    if (std::in_range<std::int32_t>(offset) &&
        add_immediate_steps(static_cast<std::int32_t>(offset)) < instances_) {
      return TemplateValue{TemplateValue::RecordOffset{static_cast<std::uint16_t>(affine),
                                                       static_cast<std::int32_t>(offset)}};
    }
  }

  const auto slot = next_slot();
  if (slot) {
    auto& cells = open_block();
    for (const std::uint32_t value : values) {
      cells.push_back({value, 0});
    }
    ++column_count_;
    // Both indexes get the slot, so later calls can reuse the column as it is or as the base of an
    // offset.
    columns_.file(exact_hash, *slot);
    affine_columns_.file(affine_hash, *slot);
  }
  return record_value(slot);
}

// Counts the additions needed to reach `offset`, rounding up. One step covers up to 32767 or down
// to -32768, so 32768 takes two and -32768 takes one.
std::size_t TemplateRecords::add_immediate_steps(std::int32_t offset) {
  constexpr std::uint64_t POSITIVE_STEP = 32767;
  constexpr std::uint64_t NEGATIVE_STEP = 32768;
  if (offset >= 0) {
    const auto amount = static_cast<std::uint64_t>(offset);
    return static_cast<std::size_t>((amount + POSITIVE_STEP - 1) / POSITIVE_STEP);
  }
  // Widened before negation, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  const auto amount = static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset));
  return static_cast<std::size_t>((amount + NEGATIVE_STEP - 1) / NEGATIVE_STEP);
}

}  // namespace orvel_runtime::static_codegen
