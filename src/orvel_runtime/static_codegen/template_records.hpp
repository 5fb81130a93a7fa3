#pragma once

/// Interning of per-instance quantities while one template is planned: every quantity arrives as
/// one value per instance, and the store decides how the template reads it while spending as
/// little tile memory as it can.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "orvel_runtime/static_codegen/slot_index.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_support/braced_list.hpp"
#include "orvel_support/fx_hash.hpp"

namespace orvel_runtime::static_codegen {

/// The instance records and shared words of one template under construction. A quantity equal in
/// every instance costs no record word; a column seen before is reused; a column that is an
/// earlier one shifted by a constant reuses it with an add-immediate correction when that costs
/// fewer instructions than the new column would cost record words. A failed call changes nothing.
/// Lookups probe two hash indexes and compare only the columns filed under one hash.
class TemplateRecords {
 public:
  /// An empty store with `instances` empty rows; every later column takes one entry per instance.
  explicit TemplateRecords(std::size_t instances);

  /// One record per instance, in instance order; all rows have the same length.
  std::vector<std::vector<StaticTemplateRecordWord>> rows() const;

  /// The length of every row: the number of columns.
  std::size_t record_words() const { return column_count_; }

  /// The template's shared words, in order of first use.
  const std::vector<StaticTemplateRecordWord>& shared() const { return shared_; }

  /// Appends word i of `words` to row i; returns the new column's slot.
  [[nodiscard]] Result<std::uint16_t> push_column(std::span<const StaticTemplateRecordWord> words);
  /// `push_column` of a braced list of words.
  [[nodiscard]] Result<std::uint16_t> push_column(
      std::initializer_list<StaticTemplateRecordWord> words) {
    return push_column(orvel_support::as_span(words));
  }

  /// The `Shared` index of `word`, appending it to the shared words on first use.
  [[nodiscard]] Result<TemplateValue> shared(const StaticTemplateRecordWord& word);

  /// Interns record words that may include symbols: shared when uniform, else an exact column.
  [[nodiscard]] Result<TemplateValue> words(std::span<const StaticTemplateRecordWord> words);
  /// `words` of a braced list.
  [[nodiscard]] Result<TemplateValue> words(std::initializer_list<StaticTemplateRecordWord> words) {
    return this->words(orvel_support::as_span(words));
  }

  /// Interns plain values: an immediate or shared word when uniform, else an exact column, else
  /// the earliest column with the same delta pattern plus an offset when strictly cheaper, else a
  /// new column.
  [[nodiscard]] Result<TemplateValue> values(std::span<const std::uint32_t> values);
  /// `values` of a braced list, e.g. `values({0x100, 0x140, 0x180})`.
  [[nodiscard]] Result<TemplateValue> values(std::initializer_list<std::uint32_t> values) {
    return this->values(orvel_support::as_span(values));
  }

  /// Add-immediate instructions (each a signed 16-bit immediate) needed to add `offset`.
  static std::size_t add_immediate_steps(std::int32_t offset);

 private:
  /// One record word: a value, or (with `symbol` ≠ 0) the symbol `symbols_[symbol − 1]`.
  struct Cell {
    std::uint32_t value = 0;
    std::uint32_t symbol = 0;
  };
  static constexpr std::size_t BLOCK_COLUMNS = 256;

  [[nodiscard]] Result<void> check_column_length(std::size_t count) const;
  std::span<const Cell> column(std::size_t slot) const;
  /// The block that receives the next column's cells.
  std::vector<Cell>& open_block();
  bool same_words(std::size_t slot, std::span<const StaticTemplateRecordWord> words) const;
  /// The slot of the first column filed under `hash` in `index` that satisfies `matches`, or
  /// `SlotIndex::END`.
  template <typename Matches>
  static std::uint32_t find_first(const SlotIndex& index, std::uint64_t hash, Matches matches);
  /// The next slot, or the integer-conversion failure when 65536 columns exist.
  [[nodiscard]] Result<std::uint16_t> next_slot() const;

  std::size_t instances_ = 0;
  std::size_t column_count_ = 0;
  /// Column-major in blocks of `BLOCK_COLUMNS` columns, so that growing never moves cells: the
  /// word of instance i at slot s is cell (s mod B) × instances + i of block s / B.
  std::vector<std::vector<Cell>> blocks_;
  std::vector<std::string> symbols_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>, orvel_support::FxHash> symbol_ids_;
  /// Exact-match index, by content hash.
  SlotIndex columns_;
  /// Delta index of value columns, by delta-pattern hash.
  SlotIndex affine_columns_;
  std::vector<StaticTemplateRecordWord> shared_;
  std::unordered_map<StaticTemplateRecordWord, std::uint16_t, orvel_support::FxHash> shared_values_;
};

}  // namespace orvel_runtime::static_codegen
