#include "orvel_runtime/static_codegen/template_records.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "orvel_support/checked_cast.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::static_codegen {

namespace {

/// Values below this limit fit the immediate field of a template instruction.
constexpr std::uint32_t IMMEDIATE_LIMIT = 0x100000;

template <typename T>
bool all_equal(std::span<const T> items) {
  return std::adjacent_find(items.begin(), items.end(), std::not_equal_to<>{}) == items.end();
}

std::int64_t delta(std::uint32_t value, std::uint32_t first) {
  return static_cast<std::int64_t>(value) - static_cast<std::int64_t>(first);
}

/// Hash of the delta pattern of `values` (each value minus the first), computed without
/// building the pattern.
std::uint64_t hash_delta_pattern(std::span<const std::uint32_t> values) {
  orvel_support::FxHasher hasher;
  hasher.add(values.size());
  for (const std::uint32_t value : values) {
    hasher.add(static_cast<std::uint64_t>(delta(value, values.front())));
  }
  return hasher.finish();
}

bool same_values(std::span<const StaticTemplateRecordWord> words,
                 std::span<const std::uint32_t> values) {
  return std::equal(words.begin(), words.end(), values.begin(), values.end(),
                    [](const StaticTemplateRecordWord& word, std::uint32_t value) {
                      const auto* literal =
                          std::get_if<StaticTemplateRecordWord::Value>(&word.value);
                      return literal != nullptr && literal->value == value;
                    });
}

bool same_pattern(std::span<const std::int64_t> deltas, std::span<const std::uint32_t> values) {
  return std::equal(deltas.begin(), deltas.end(), values.begin(), values.end(),
                    [&](std::int64_t pattern, std::uint32_t value) {
                      return pattern == delta(value, values.front());
                    });
}

template <typename Entry, typename Matches>
const Entry* find_first(
    const std::unordered_map<std::uint64_t, std::vector<Entry>, orvel_support::FxHash>& index,
    std::uint64_t hash, Matches matches) {
  const auto found = index.find(hash);
  if (found == index.end()) {
    return nullptr;
  }
  const auto entry = std::find_if(found->second.begin(), found->second.end(), matches);
  return entry == found->second.end() ? nullptr : &*entry;
}

}  // namespace

TemplateRecords::TemplateRecords(std::size_t instances) : rows_(instances) {}

Result<void> TemplateRecords::check_column_length(std::size_t count) const {
  if (count == 0 || count != rows_.size()) {
    return fail(orvel_support::str_cat("template record column has ", count, " values for ",
                                       rows_.size(), " instances"));
  }
  return {};
}

Result<std::uint16_t> TemplateRecords::push_column(
    std::span<const StaticTemplateRecordWord> words) {
  if (auto length = check_column_length(words.size()); !length) {
    return std::unexpected(std::move(length.error()));
  }
  const auto slot = orvel_support::checked_cast<std::uint16_t>(rows_.front().size());
  if (!slot) {
    return fail(std::string(slot.error()));
  }
  for (std::size_t instance = 0; instance < rows_.size(); ++instance) {
    rows_[instance].push_back(words[instance]);
  }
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
  if (all_equal(words)) {
    return shared(words.front());
  }
  const std::uint64_t hash = hash_record_words(words);
  const auto* existing = find_first(columns_, hash, [&](const ExactColumn& column) {
    return std::ranges::equal(column.words, words);
  });
  if (existing != nullptr) {
    return TemplateValue{TemplateValue::Record{existing->slot}};
  }
  const auto slot = push_column(words);
  if (!slot) {
    return std::unexpected(slot.error());
  }
  columns_[hash].push_back({{words.begin(), words.end()}, *slot});
  return TemplateValue{TemplateValue::Record{*slot}};
}

Result<TemplateValue> TemplateRecords::values(std::span<const std::uint32_t> values) {
  if (auto length = check_column_length(values.size()); !length) {
    return std::unexpected(std::move(length.error()));
  }
  const std::uint32_t first = values.front();
  if (all_equal(values)) {
    if (first < IMMEDIATE_LIMIT) {
      return TemplateValue{TemplateValue::Constant{first}};
    }
    return shared(StaticTemplateRecordWord{StaticTemplateRecordWord::Value{first}});
  }

  const std::uint64_t exact_hash = hash_value_words(values);
  const auto* exact = find_first(columns_, exact_hash, [&](const ExactColumn& column) {
    return same_values(column.words, values);
  });
  if (exact != nullptr) {
    return TemplateValue{TemplateValue::Record{exact->slot}};
  }

  // Only the earliest column with the same delta pattern is a candidate; later columns with that
  // pattern are never tried, so the choice does not depend on how many exist.
  const std::uint64_t affine_hash = hash_delta_pattern(values);
  const auto* affine = find_first(affine_columns_, affine_hash, [&](const AffineColumn& column) {
    return same_pattern(column.deltas, values);
  });
  if (affine != nullptr) {
    const std::int64_t offset = delta(first, affine->first);
    if (std::in_range<std::int32_t>(offset) &&
        add_immediate_steps(static_cast<std::int32_t>(offset)) < rows_.size()) {
      return TemplateValue{
          TemplateValue::RecordOffset{affine->slot, static_cast<std::int32_t>(offset)}};
    }
  }

  std::vector<StaticTemplateRecordWord> words;
  words.reserve(values.size());
  std::vector<std::int64_t> deltas;
  deltas.reserve(values.size());
  for (const std::uint32_t value : values) {
    // Built in place: a default word already holds a `Value`.
    std::get<StaticTemplateRecordWord::Value>(words.emplace_back().value).value = value;
    deltas.push_back(delta(value, first));
  }
  const auto slot = push_column(words);
  if (!slot) {
    return std::unexpected(slot.error());
  }
  columns_[exact_hash].push_back({std::move(words), *slot});
  affine_columns_[affine_hash].push_back({std::move(deltas), *slot, first});
  return TemplateValue{TemplateValue::Record{*slot}};
}

std::size_t TemplateRecords::add_immediate_steps(std::int32_t offset) {
  constexpr std::uint64_t POSITIVE_STEP = 32767;
  constexpr std::uint64_t NEGATIVE_STEP = 32768;
  if (offset >= 0) {
    const auto amount = static_cast<std::uint64_t>(offset);
    return static_cast<std::size_t>((amount + POSITIVE_STEP - 1) / POSITIVE_STEP);
  }
  const auto amount = static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset));
  return static_cast<std::size_t>((amount + NEGATIVE_STEP - 1) / NEGATIVE_STEP);
}

}  // namespace orvel_runtime::static_codegen
