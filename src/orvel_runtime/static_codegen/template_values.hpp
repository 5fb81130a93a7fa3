#pragma once

/// The small value types that template planning shares: record words, how a template reads a
/// per-instance quantity, patch entries, exchange-plan patches, and the pure functions that
/// compute a patch between two records, divide a record into patch groups and size their storage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "orvel_support/range.hpp"

namespace orvel_runtime::static_codegen {

/// One word of an instance record.
struct StaticTemplateRecordWord {
  /// A literal 32-bit word.
  struct Value {
    std::uint32_t value;
    bool operator==(const Value&) const = default;
  };
  /// A word that holds the address of the named symbol; whoever emits the record resolves it.
  struct Symbol {
    std::string name;
    bool operator==(const Symbol&) const = default;
  };

  std::variant<Value, Symbol> value;

  bool operator==(const StaticTemplateRecordWord&) const = default;
};

/// Hash consistent with equality, for hash maps keyed by record words.
std::uint64_t fx_hash(const StaticTemplateRecordWord& word);

/// Hash of a symbol name, for hash maps keyed by names.
std::uint64_t hash_symbol_name(std::string_view name);

/// How a template step obtains one quantity that may differ per instance.
struct TemplateValue {
  /// The same in every instance and below 0x100000: encoded as an immediate.
  struct Constant {
    std::uint32_t value;
    bool operator==(const Constant&) const = default;
  };
  /// The word at `slot` of the resident record.
  struct Record {
    std::uint16_t slot;
    bool operator==(const Record&) const = default;
  };
  /// The word at `slot` of the resident record plus `offset`, added with add-immediates.
  struct RecordOffset {
    std::uint16_t slot;
    std::int32_t offset;
    bool operator==(const RecordOffset&) const = default;
  };
  /// The same in every instance but too wide for an immediate: a shared word of the template.
  struct Shared {
    std::uint16_t index;
    bool operator==(const Shared&) const = default;
  };

  std::variant<Constant, Record, RecordOffset, Shared> value;

  bool operator==(const TemplateValue&) const = default;
};

/// The new content of one record slot in a patch.
struct StaticTemplatePatchValue {
  /// Add this signed amount to the slot's current `Value` word.
  struct Delta {
    std::int16_t delta;
    bool operator==(const Delta&) const = default;
  };
  /// Replace the slot's word.
  struct Word {
    StaticTemplateRecordWord word;
    bool operator==(const Word&) const = default;
  };

  std::variant<Delta, Word> value;

  bool operator==(const StaticTemplatePatchValue&) const = default;
};

/// One patch entry: the slot and its new content.
struct StaticTemplatePatchEntry {
  std::uint16_t slot = 0;
  StaticTemplatePatchValue value;

  bool operator==(const StaticTemplatePatchEntry&) const = default;
};

/// A patch: entries in strictly ascending slot order.
using StaticTemplatePatch = std::vector<StaticTemplatePatchEntry>;

/// A patch that an exchange plan needs at run time.
struct StaticPlanPatch {
  /// Byte address in tile memory of the exchange-plan word to patch.
  std::uint32_t word_address = 0;
  /// Index of that word within its exchange plan.
  std::uint16_t word_offset = 0;
  /// The instruction word the patch supplies.
  std::uint32_t instruction = 0;

  bool operator==(const StaticPlanPatch&) const = default;
};

/// The patch that turns `previous` into `next`, slot by slot up to the shorter length: a `Delta`
/// where both are values within a signed 16-bit step, a `Word` otherwise. Fails only when a
/// differing slot does not fit in 16 bits.
[[nodiscard]] Result<StaticTemplatePatch> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next);

/// The two halves of a patch part: the first half is half the length rounded up to whole
/// 32-slot segments, clipped to the part.
std::array<orvel_support::IndexRange, 2> halves(orvel_support::IndexRange range);

/// The four patch groups of a record of `record_words` slots whose first `split` slots form the
/// primary part: both halves of the primary part, then both halves of the secondary part.
std::array<orvel_support::IndexRange, 4> template_patch_ranges(std::size_t record_words,
                                                               std::size_t split);

/// The whole segments of `slots` (group-relative) from the one holding the first changed slot to
/// the one holding the last, clipped to the group; absent when the patch leaves the group alone.
std::optional<orvel_support::IndexRange> template_patch_group_span(
    orvel_support::IndexRange slots, std::span<const StaticTemplatePatchEntry> patch);

/// Number of 32-bit words that the encoded changes of one patch group occupy (0 when none).
std::size_t template_patch_storage_words_range(orvel_support::IndexRange slots,
                                               std::span<const StaticTemplatePatchEntry> patch);

/// Hash of a list of record words (its length, then each word's variant and payload).
std::uint64_t hash_record_words(std::span<const StaticTemplateRecordWord> words);

/// Hash of a list of plain values, each as a `Value` tag and the word, without the length.
std::uint64_t hash_value_words(std::span<const std::uint32_t> values);

/// Debug forms: Value(3), Symbol("name"), Constant(5), Record(1), RecordOffset { slot: 0,
/// offset: 1 }, Shared(0), Delta(-1), Word(Value(9)), (131, Delta(4)), StaticPlanPatch { ... }.
std::string debug_string(const StaticTemplateRecordWord& word);
std::string debug_string(const TemplateValue& value);
std::string debug_string(const StaticTemplatePatchValue& value);
std::string debug_string(const StaticTemplatePatchEntry& entry);
std::string debug_string(const StaticPlanPatch& patch);

std::ostream& operator<<(std::ostream& out, const StaticTemplateRecordWord& word);
std::ostream& operator<<(std::ostream& out, const TemplateValue& value);
std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchValue& value);
std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchEntry& entry);
std::ostream& operator<<(std::ostream& out, const StaticPlanPatch& patch);

}  // namespace orvel_runtime::static_codegen
