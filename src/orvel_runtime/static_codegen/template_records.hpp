#pragma once

/// Interning of per-instance quantities while one template is planned: every quantity arrives as
/// one value per instance, and the store decides how the template reads it while spending as
/// little tile memory as it can.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "orvel_runtime/static_codegen/template_values.hpp"
#include "orvel_support/fx_hash.hpp"

namespace orvel_runtime::static_codegen {

/// The instance records and shared words of one template under construction. A quantity equal in
/// every instance costs no record word; a column seen before is reused; a column that is an
/// earlier one shifted by a constant reuses it with an add-immediate correction when that costs
/// fewer instructions than the new column would cost record words. A failed call changes nothing.
class TemplateRecords {
 public:
  /// An empty store with `instances` empty rows; every later column takes one entry per instance.
  explicit TemplateRecords(std::size_t instances);

  /// One record per instance, in instance order; all rows have the same length.
  const std::vector<std::vector<StaticTemplateRecordWord>>& rows() const { return rows_; }

  /// The template's shared words, in order of first use.
  const std::vector<StaticTemplateRecordWord>& shared() const { return shared_; }

  /// Appends word i of `words` to row i; returns the new column's slot.
  Result<std::uint16_t> push_column(std::span<const StaticTemplateRecordWord> words);

  /// The `Shared` index of `word`, appending it to the shared words on first use.
  Result<TemplateValue> shared(const StaticTemplateRecordWord& word);

  /// Interns record words that may include symbols: shared when uniform, else an exact column.
  Result<TemplateValue> words(std::span<const StaticTemplateRecordWord> words);

  /// Interns plain values: an immediate or shared word when uniform, else an exact column, else
  /// the earliest column with the same delta pattern plus an offset when strictly cheaper, else a
  /// new column.
  Result<TemplateValue> values(std::span<const std::uint32_t> values);

  /// Add-immediate instructions (each a signed 16-bit immediate) needed to add `offset`.
  static std::size_t add_immediate_steps(std::int32_t offset);

 private:
  /// An interned column and its slot.
  struct ExactColumn {
    std::vector<StaticTemplateRecordWord> words;
    std::uint16_t slot = 0;
  };
  /// A column made from plain values: each value minus the first, its slot and its first value.
  struct AffineColumn {
    std::vector<std::int64_t> deltas;
    std::uint16_t slot = 0;
    std::uint32_t first = 0;
  };

  /// Fails unless a column of `count` entries has one entry per instance.
  Result<void> check_column_length(std::size_t count) const;

  std::vector<std::vector<StaticTemplateRecordWord>> rows_;
  /// Exact-match index, by content hash; entries of one hash keep insertion order.
  std::unordered_map<std::uint64_t, std::vector<ExactColumn>, orvel_support::FxHash> columns_;
  /// Delta index of value columns, by delta-pattern hash; entries keep insertion order.
  std::unordered_map<std::uint64_t, std::vector<AffineColumn>, orvel_support::FxHash>
      affine_columns_;
  std::vector<StaticTemplateRecordWord> shared_;
  std::unordered_map<StaticTemplateRecordWord, std::uint16_t, orvel_support::FxHash> shared_values_;
};

}  // namespace orvel_runtime::static_codegen
