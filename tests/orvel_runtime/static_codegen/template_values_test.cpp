/*
 * Checks the pure functions behind template patches: how two records are compared slot by slot,
 * how slot ranges are divided, and how many words a patch takes for one group of slots. Slots are
 * grouped in segments of 32, and that size runs through the halves, the spans and the storage
 * counts. The last tests cover the hashes and the printed forms that failure output relies on.
 */
#include "orvel_runtime/static_codegen/template_values.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using orvel_support::IndexRange;
using Words = std::vector<StaticTemplateRecordWord>;

TEST_CASE("record patches use deltas within a signed 16-bit step and words otherwise") {
  const Words low{value(3), value(0x54000)};
  const Words high{value(4), value(0x5C000)};
  // Slot 1 grows by 0x8000, or 32768, which is too much for a delta. The way back is -32768 and
  // fits, so a patch and its reverse can have different forms.
  CHECK(template_record_patch(low, high) ==
        StaticTemplatePatch{delta(0, 1), replace(1, value(0x5C000))});
  CHECK(template_record_patch(high, low) == StaticTemplatePatch{delta(0, -1), delta(1, -32768)});

  // +32768 is one past the delta range, -32768 its lowest value.
  CHECK(template_record_patch(Words{value(0)}, Words{value(32768)}) ==
        StaticTemplatePatch{replace(0, value(32768))});
  CHECK(template_record_patch(Words{value(0)}, Words{value(32767)}) ==
        StaticTemplatePatch{delta(0, 32767)});
  CHECK(template_record_patch(Words{value(32768)}, Words{value(0)}) ==
        StaticTemplatePatch{delta(0, -32768)});
  CHECK(template_record_patch(Words{value(32769)}, Words{value(0)}) ==
        StaticTemplatePatch{replace(0, value(0))});
  // Modulo 2^32 this step would be -1, but the difference is not wrapped, so the whole word is
  // replaced.
  CHECK(template_record_patch(Words{value(0)}, Words{value(0xFFFFFFFF)}) ==
        StaticTemplatePatch{replace(0, value(0xFFFFFFFF))});
}

TEST_CASE("symbols always change by whole words, and equal records need no patch") {
  const Words previous{symbol("a"), symbol("a"), value(1), symbol("b")};
  const Words next{symbol("b"), symbol("a"), symbol("c"), value(2)};
  // Slot 1 holds the same symbol on both sides and gets no entry. A slot that changes between
  // value and symbol has no numeric difference, so slots 2 and 3 are replaced.
  CHECK(template_record_patch(previous, next) == StaticTemplatePatch{replace(0, symbol("b")),
                                                                     replace(2, symbol("c")),
                                                                     replace(3, value(2))});
  // Equal records give a successful result holding an empty patch, not a missing one.
  CHECK(template_record_patch(next, next)->empty());
  // Only the common length is compared.
  CHECK(template_record_patch(Words{value(1), value(2)}, Words{value(1)})->empty());
}

TEST_CASE("a differing slot above 65535 fails the integer conversion") {
  // 65537 words make slot 65536 exist, one past what a 16-bit slot number can hold.
  Words previous(65537, value(0));
  Words next = previous;
  next[65535] = value(1);
  // Slot 65536 is equal on both sides here. Slot numbers are converted only for slots that differ,
  // so the long record alone is no error.
  const auto fits = template_record_patch(previous, next);
  REQUIRE(fits.has_value());
  CHECK(*fits == StaticTemplatePatch{delta(65535, 1)});
  next[65536] = value(1);
  CHECK(error_text(template_record_patch(previous, next)) ==
        "out of range integral type conversion attempted");
}

TEST_CASE("halves split after whole segments") {
  struct Case {
    IndexRange range;
    IndexRange first;
    IndexRange second;
  };
  // Each split lies at half the length, rounded down, then raised to a multiple of 32 and clipped
  // to the range. Length 66 gives 33 and so 64; length 65 gives 32; length 2 gives 1, raised to 32
  // and clipped to 2; length 1 gives 0, which leaves the first half empty.
  const std::array cases{
      Case{{10, 11}, {10, 10}, {10, 11}}, Case{{0, 64}, {0, 32}, {32, 64}},
      Case{{0, 66}, {0, 64}, {64, 66}},   Case{{0, 2}, {0, 2}, {2, 2}},
      Case{{0, 32}, {0, 32}, {32, 32}},   Case{{0, 65}, {0, 32}, {32, 65}},
      Case{{5, 5}, {5, 5}, {5, 5}},       Case{{100, 228}, {100, 164}, {164, 228}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.range);
    // The split is relative to the start of the range: 100 .. 228 has length 128 and splits at 100
    // + 64.
    CHECK(halves(c.range) == std::array{c.first, c.second});
  }
}

TEST_CASE("patch ranges are the halves of the primary and the secondary part") {
  using Ranges = std::array<IndexRange, 4>;
  // The primary part is 0 .. 3 and the secondary 3 .. 6. Each is shorter than a segment, so its
  // first half takes all of it and its second half is empty.
  CHECK(template_patch_ranges(6, 3) == Ranges{IndexRange{0, 3}, {3, 3}, {3, 6}, {6, 6}});
  CHECK(template_patch_ranges(0, 0) == Ranges{});
  // Each part has 100 slots; half is 50, raised to 64, so the parts split at 64 and at 100 + 64.
  CHECK(template_patch_ranges(200, 100) ==
        Ranges{IndexRange{0, 64}, {64, 100}, {100, 164}, {164, 200}});
  CHECK(template_patch_ranges(1, 1) == Ranges{IndexRange{0, 0}, {0, 1}, {1, 1}, {1, 1}});
}

TEST_CASE("patch group spans cover whole changed segments clipped to the group") {
  // Spans are counted from the start of the group, not from slot 0 of the record.
  const IndexRange group{64, 256};
  // A group that nothing touches has no span and takes no storage.
  const StaticTemplatePatch outside{delta(0, 1), delta(63, 1), delta(256, 1)};
  CHECK(template_patch_group_span(group, outside) == std::nullopt);
  CHECK(template_patch_storage_words_range(group, outside) == 0);
  CHECK(template_patch_storage_words_range({0, 0}, StaticTemplatePatch{}) == 0);

  // First and last slot of the group; the span reaches from segment 0 to the last segment.
  const StaticTemplatePatch edges{delta(64, 1), replace(255, value(7))};
  CHECK(template_patch_group_span(group, edges) == IndexRange{0, 192});
  // A span of 192 slots needs 6 mask words; then come 1 fixed word, 1 kind word, 1 word for the
  // single delta and 1 for the replacement.
  CHECK(template_patch_storage_words_range(group, edges) == 6 + 1 + 1 + 1 + 1);

  // The last slot of a group whose length is not a multiple of 32 clips the span.
  const IndexRange ragged{3, 40};
  const StaticTemplatePatch last{delta(39, 2)};
  // Slot 39 is 36 within the group and falls in the segment 32 .. 64, which is cut at the group's
  // length of 37.
  CHECK(template_patch_group_span(ragged, last) == IndexRange{32, 37});
  // The clipped segment of 5 slots still costs a full mask word.
  CHECK(template_patch_storage_words_range(ragged, last) == 1 + 1 + 1 + 1);

  // Segment boundaries: slot 31 and slot 32 of the group fall in different segments.
  CHECK(template_patch_group_span({0, 100}, StaticTemplatePatch{delta(31, 1)}) ==
        IndexRange{0, 32});
  CHECK(template_patch_group_span({0, 100}, StaticTemplatePatch{delta(32, 1)}) ==
        IndexRange{32, 64});
  CHECK(template_patch_group_span({0, 100}, StaticTemplatePatch{delta(31, 1), delta(32, 1)}) ==
        IndexRange{0, 64});
}

TEST_CASE("patch storage counts mask, fixed, kind, packed delta and replacement words") {
  StaticTemplatePatch patch;
  // 33 deltas reach one slot into the second segment and, at two deltas per word, leave the last
  // word half used. With the replacement there are 34 changes, two more than one kind word covers.
  for (std::uint16_t slot = 0; slot < 33; ++slot) {
    patch.push_back(delta(slot, 1));
  }
  patch.push_back(replace(40, symbol("k")));
  // Span 0..64: 2 mask words; 1 fixed; 34 changes: 2 kind words; 33 deltas: 17; 1 word.
  CHECK(template_patch_storage_words_range({0, 100}, patch) == 2 + 1 + 2 + 17 + 1);
}

TEST_CASE("hashes agree for equal lists and tell the two kinds of lists apart") {
  const Words words{value(1), symbol("tarnwick_add_f16"), symbol("a_symbol_longer_than_8")};
  // The copy must hash the same, so the hash may depend only on the contents of the list.
  CHECK(hash_record_words(words) == hash_record_words(Words(words)));
  CHECK(hash_record_words(words) != hash_record_words(Words{value(1), symbol("tarnwick_add_f17")}));
  // Both lists carry the number 1, one as a value and one as a symbol's only byte, so the kind of
  // the word has to enter the hash.
  CHECK(hash_record_words(Words{value(1)}) != hash_record_words(Words{symbol("\x01")}));
  const std::vector<std::uint32_t> values{1, 2, 3};
  CHECK(hash_value_words(values) == hash_value_words(std::vector<std::uint32_t>{1, 2, 3}));
  // The same numbers in another order must hash differently.
  CHECK(hash_value_words(values) != hash_value_words(std::vector<std::uint32_t>{1, 3, 2}));
  CHECK(fx_hash(value(5)) == fx_hash(value(5)));
}

TEST_CASE("debug forms of template values") {
  CHECK(debug_string(value(3)) == "Value(3)");
  CHECK(debug_string(symbol("k")) == "Symbol(\"k\")");
  CHECK(debug_string(constant(5)) == "Constant(5)");
  CHECK(debug_string(record(1)) == "Record(1)");
  // An offset prints with its sign, and a symbol above prints in quotes, so that it cannot be
  // mistaken for a value.
  CHECK(debug_string(record_offset(0, -1)) == "RecordOffset { slot: 0, offset: -1 }");
  CHECK(debug_string(shared_word(2)) == "Shared(2)");
  CHECK(debug_string(delta(131, 4)) == "(131, Delta(4))");
  CHECK(debug_string(replace(134, value(9))) == "(134, Word(Value(9)))");
}
