/*
 * Builds the patch that turns one instance record into the next, works out how much storage its
 * encoding takes, and hashes and prints the value types involved. `template_record_patch` produces
 * entries in slot order, while `template_patch_ranges` cuts the record's slots into four groups.
 * For one group at a time, `template_patch_storage_words_range` counts the entries inside it and
 * asks `template_patch_group_span` which segments they touch. The functions keep no state, so
 * results depend on the arguments alone.
 */
#include "orvel_runtime/static_codegen/template_values.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "orvel_support/checked_cast.hpp"
#include "orvel_support/debug_text.hpp"
#include "orvel_support/fx_hash.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime::static_codegen {

namespace {

using orvel_support::IndexRange;
using orvel_support::str_cat;

/// Slots per patch segment: patch storage always covers whole segments of a group.
constexpr std::size_t SEGMENT_SLOTS = 32;

// Rounds up without forming `value + divisor - 1`, which could wrap near the maximum. The divisor
// must be nonzero. For 33 and 32 the result is 1 + 1 = 2.
constexpr std::size_t ceil_div(std::size_t value, std::size_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// An inverted range counts as empty; the plain unsigned subtraction would wrap to a huge length.
constexpr std::size_t length(IndexRange range) {
  return range.end > range.start ? range.end - range.start : 0;
}

/// Tags of the record-word variants inside hashes.
constexpr std::uint64_t VALUE_TAG = 0;
constexpr std::uint64_t SYMBOL_TAG = 1;

// The length goes in first, so the zero padding of the last chunk cannot make a name and the same
// name with trailing zero bytes feed equal input. A 12-byte name feeds 12, one full chunk, then
// one chunk with the remaining 4 bytes. Chunks are read in host byte order, so hashes are not
// portable between machines of different endianness.
void add_text(orvel_support::FxHasher& hasher, std::string_view text) {
  hasher.add(text.size());
  std::size_t offset = 0;
  for (; offset + sizeof(std::uint64_t) <= text.size(); offset += sizeof(std::uint64_t)) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, text.data() + offset, sizeof chunk);
    hasher.add(chunk);
  }
  if (offset < text.size()) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, text.data() + offset, text.size() - offset);
    hasher.add(chunk);
  }
}

void add_word(orvel_support::FxHasher& hasher, const StaticTemplateRecordWord& word) {
  if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word.value)) {
    hasher.add(VALUE_TAG);
    hasher.add(value->value);
    return;
  }
  hasher.add(SYMBOL_TAG);
  add_text(hasher, std::get<StaticTemplateRecordWord::Symbol>(word.value).name);
}

// The range is half-open, so an empty or inverted group holds no slot.
bool in_group(IndexRange slots, std::uint16_t slot) {
  return slots.start <= slot && slot < slots.end;
}

}  // namespace

std::uint64_t fx_hash(const StaticTemplateRecordWord& word) {
  orvel_support::FxHasher hasher;
  add_word(hasher, word);
  return hasher.finish();
}

// Feeds no variant tag, so the result is not interchangeable with `fx_hash` of a `Symbol` word of
// the same name.
std::uint64_t hash_symbol_name(std::string_view name) {
  orvel_support::FxHasher hasher;
  add_text(hasher, name);
  return hasher.finish();
}

Result<StaticTemplatePatch> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next) {
  StaticTemplatePatch patch;
  // Slots beyond the shorter record get no entry, so the patch does not show a difference in
  // length.
  const std::size_t count = std::min(previous.size(), next.size());
  for (std::size_t slot = 0; slot < count; ++slot) {
    const auto& old_word = previous[slot];
    const auto& new_word = next[slot];
    if (old_word == new_word) {
      continue;
    }
    // Equal slots have been skipped by now, so a record longer than 65536 words still succeeds if
    // its words from slot 65536 on are unchanged.
    const auto index = orvel_support::checked_cast<std::uint16_t>(slot);
    if (!index) {
      return fail(std::string(index.error()));
    }
    const auto* old_value = std::get_if<StaticTemplateRecordWord::Value>(&old_word.value);
    const auto* new_value = std::get_if<StaticTemplateRecordWord::Value>(&new_word.value);
    if (old_value != nullptr && new_value != nullptr) {
      // Subtracting in 64 bits keeps the true sign and size. Going from 5 to 3 gives -2, a
      // `Delta`; going from 0 to 0xFFFFFFFF gives 4294967295, which becomes a `Word` instead of
      // wrapping to -1.
      const std::int64_t difference =
          static_cast<std::int64_t>(new_value->value) - static_cast<std::int64_t>(old_value->value);
      if (std::in_range<std::int16_t>(difference)) {
        // Built in place: a default entry already holds a `Delta`.
        auto& entry = patch.emplace_back();
        entry.slot = *index;
        std::get<StaticTemplatePatchValue::Delta>(entry.value.value).delta =
            static_cast<std::int16_t>(difference);
        continue;
      }
    }
    // Reached when either side is a symbol, or when the difference lies outside -32768 to 32767.
    auto& entry = patch.emplace_back();
    entry.slot = *index;
    entry.value.value.emplace<StaticTemplatePatchValue::Word>(new_word);
  }
  return patch;
}

std::array<IndexRange, 2> halves(IndexRange range) {
  const std::size_t n = length(range);
  // For n = 100, 50 rounds up to 64 and the halves hold 64 and 36 slots. For n = 20, 10 rounds up
  // to 32, is clipped to 20, and the second half is empty. For n = 1, n / 2 is 0, so the first
  // half is the empty one.
  const std::size_t local_midpoint = ceil_div(n / 2, SEGMENT_SLOTS) * SEGMENT_SLOTS;
  const std::size_t midpoint = range.start + std::min(local_midpoint, n);
  return {IndexRange{range.start, midpoint}, IndexRange{midpoint, range.end}};
}

// With 100 words split at 40 the groups are [0, 32), [32, 40), [40, 72) and [72, 100). Neighbours
// share their borders, so no slot is lost or counted twice as long as `split` does not exceed
// `record_words`.
std::array<IndexRange, 4> template_patch_ranges(std::size_t record_words, std::size_t split) {
  const auto [primary_first, primary_second] = halves({0, split});
  const auto [secondary_first, secondary_second] = halves({split, record_words});
  return {primary_first, primary_second, secondary_first, secondary_second};
}

std::optional<IndexRange> template_patch_group_span(
    IndexRange slots, std::span<const StaticTemplatePatchEntry> patch) {
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (const auto& entry : patch) {
    if (!in_group(slots, entry.slot)) {
      continue;
    }
    // Segments are counted from the start of the group, which need not be a multiple of 32 within
    // the record.
    const std::size_t relative = entry.slot - slots.start;
    first = std::min(first.value_or(relative), relative);
    last = std::max(last, relative);
  }
  if (!first) {
    return std::nullopt;
  }
  // In group [40, 100), changes at slots 45 and 80 are relative 5 and 40. The start rounds down to
  // 0 and the end rounds up from 41 to 64, then is clipped to the group's length of 60.
  return IndexRange{*first / SEGMENT_SLOTS * SEGMENT_SLOTS,
                    std::min(ceil_div(last + 1, SEGMENT_SLOTS) * SEGMENT_SLOTS, length(slots))};
}

// For a 60-slot span with two deltas the sum is 2 + 1 + 1 + 1 + 0 = 5 words. If one of the two is
// a `Word` instead, it is 2 + 1 + 1 + 1 + 1 = 6, because a single delta still takes a whole word.
std::size_t template_patch_storage_words_range(IndexRange slots,
                                               std::span<const StaticTemplatePatchEntry> patch) {
  std::size_t narrow = 0;
  std::size_t wide = 0;
  for (const auto& entry : patch) {
    if (!in_group(slots, entry.slot)) {
      continue;
    }
    if (std::holds_alternative<StaticTemplatePatchValue::Delta>(entry.value.value)) {
      ++narrow;
    } else {
      ++wide;
    }
  }
  const auto span = template_patch_group_span(slots, patch);
  if (!span) {
    return 0;
  }
  // One bit per slot of the span, one fixed word, one bit per changed slot, two 16-bit deltas
  // per word, one word per replaced word.
  return ceil_div(length(*span), 32) + 1 + ceil_div(narrow + wide, 32) + ceil_div(narrow, 2) + wide;
}

std::uint64_t hash_record_words(std::span<const StaticTemplateRecordWord> words) {
  orvel_support::FxHasher hasher;
  hasher.add(words.size());
  for (const auto& word : words) {
    add_word(hasher, word);
  }
  return hasher.finish();
}

// Without the length, the same numbers feed different input here than in `hash_record_words`, so
// an index filled with one hash must not be searched with the other.
std::uint64_t hash_value_words(std::span<const std::uint32_t> values) {
  orvel_support::FxHasher hasher;
  for (const std::uint32_t value : values) {
    hasher.add(VALUE_TAG);
    hasher.add(value);
  }
  return hasher.finish();
}

std::string debug_string(const StaticTemplateRecordWord& word) {
  if (const auto* value = std::get_if<StaticTemplateRecordWord::Value>(&word.value)) {
    return str_cat("Value(", value->value, ")");
  }
  return str_cat("Symbol(",
                 orvel_support::quoted(std::get<StaticTemplateRecordWord::Symbol>(word.value).name),
                 ")");
}

std::string debug_string(const TemplateValue& value) {
  return std::visit(
      [](const auto& alternative) -> std::string {
        using Alternative = std::decay_t<decltype(alternative)>;
        // `decay_t` strips the const reference, without which none of these comparisons would
        // match. The final branch takes whatever alternative is left, which is `Shared`.
        if constexpr (std::is_same_v<Alternative, TemplateValue::Constant>) {
          return str_cat("Constant(", alternative.value, ")");
        } else if constexpr (std::is_same_v<Alternative, TemplateValue::Record>) {
          return str_cat("Record(", alternative.slot, ")");
        } else if constexpr (std::is_same_v<Alternative, TemplateValue::RecordOffset>) {
          return str_cat("RecordOffset { slot: ", alternative.slot,
                         ", offset: ", alternative.offset, " }");
        } else {
          return str_cat("Shared(", alternative.index, ")");
        }
      },
      value.value);
}

std::string debug_string(const StaticTemplatePatchValue& value) {
  if (const auto* delta = std::get_if<StaticTemplatePatchValue::Delta>(&value.value)) {
    return str_cat("Delta(", delta->delta, ")");
  }
  return str_cat("Word(", debug_string(std::get<StaticTemplatePatchValue::Word>(value.value).word),
                 ")");
}

std::string debug_string(const StaticTemplatePatchEntry& entry) {
  return str_cat("(", entry.slot, ", ", debug_string(entry.value), ")");
}

std::string debug_string(const StaticPlanPatch& patch) {
  return str_cat("StaticPlanPatch { word_address: ", patch.word_address,
                 ", word_offset: ", patch.word_offset, ", instruction: ", patch.instruction, " }");
}

std::ostream& operator<<(std::ostream& out, const StaticTemplateRecordWord& word) {
  return out << debug_string(word);
}
std::ostream& operator<<(std::ostream& out, const TemplateValue& value) {
  return out << debug_string(value);
}
std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchValue& value) {
  return out << debug_string(value);
}
std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchEntry& entry) {
  return out << debug_string(entry);
}
std::ostream& operator<<(std::ostream& out, const StaticPlanPatch& patch) {
  return out << debug_string(patch);
}

}  // namespace orvel_runtime::static_codegen
