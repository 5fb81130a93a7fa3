/*
 * Checks the store that turns one value per instance into a reference to a constant, a shared
 * word, a record column or a column plus an offset. Uniform input never needs a column; other
 * input is first matched exactly, then against an earlier column with the same steps between
 * instances, and only then stored as a new column. The references depend on what was interned
 * before, so the order of calls within each test matters. Failed calls must leave the store as it
 * was.
 */
#include "orvel_runtime/static_codegen/template_records.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "selfcheck/static_codegen_fixtures.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_runtime::static_codegen;
using namespace orvel_runtime::static_codegen::fixtures;
using Values = std::vector<std::uint32_t>;
using Words = std::vector<StaticTemplateRecordWord>;

TEST_CASE("uniform values are immediates below 0x100000 and shared words above") {
  TemplateRecords records(3);
  // 0xFFFFF is the largest value that stays an immediate; it leaves no trace in the shared list
  // checked below.
  CHECK(records.values(Values(3, 0xFFFFF)) == constant(0xFFFFF));
  CHECK(records.values(Values(3, 0x100000)) == shared_word(0));
  CHECK(records.values(Values(3, 0x100001)) == shared_word(1));
  // A repeated value finds its earlier shared word, so the list keeps two entries after three
  // shared lookups.
  CHECK(records.values(Values(3, 0x100000)) == shared_word(0));
  CHECK(records.shared() == Words{value(0x100000), value(0x100001)});
  // There is one row per instance, and all three stay empty because uniform values add no column.
  CHECK(records.rows() == std::vector<Words>(3));
}

TEST_CASE("symbol words are shared when uniform and columns otherwise") {
  TemplateRecords records(2);
  CHECK(records.words(Words{symbol("k"), symbol("k")}) == shared_word(0));
  CHECK(records.words(Words{symbol("a"), symbol("b")}) == record(0));
  CHECK(records.words(Words{symbol("a"), symbol("b")}) == record(0));
  // The order of the instances is part of a column's identity, so the swapped symbols need a
  // second column.
  CHECK(records.words(Words{symbol("b"), symbol("a")}) == record(1));
  // A uniform value word goes through the same shared list, once.
  CHECK(records.shared(value(7)) == shared_word(1));
  // Unlike values(), words() does not turn a small uniform value into an immediate: 7 comes back
  // as a shared word.
  CHECK(records.words(Words{value(7), value(7)}) == shared_word(1));
  // Columns made from words are never candidates for affine reuse.
  CHECK(records.words(Words{value(1), value(2)}) == record(2));
  // The steps match column 2 and the offset would be 1, yet a new column is made because column 2
  // came from words().
  CHECK(records.values(Values{2, 3}) == record(3));
  // Rows are stored per instance: row 0 holds the first element of each of the four columns.
  CHECK(records.rows() == std::vector<Words>{{symbol("a"), symbol("b"), value(1), value(2)},
                                             {symbol("b"), symbol("a"), value(2), value(3)}});
  CHECK(records.shared() == Words{symbol("k"), value(7)});
}

TEST_CASE("only the earliest column with a delta pattern is a reuse candidate") {
  TemplateRecords records(2);
  CHECK(records.values(Values{1, 2}) == record(0));
  // The step of +1 matches column 0, but the offset 0x20000 is 131072 and takes 5 add-immediates,
  // more than the 2 record words of a new column.
  CHECK(records.values(Values{0x20001, 0x20002}) == record(1));
  // An offset of 2 from column 1 would be cheap, but column 0 holds the pattern's candidate place
  // and is too far away, so this becomes a third column.
  CHECK(records.values(Values{0x20003, 0x20004}) == record(2));
  // Cheap enough against column 0: 1 add-immediate < 2 record words.
  CHECK(records.values(Values{5, 6}) == record_offset(0, 4));
  CHECK(records.values(Values{0, 1}) == record_offset(0, -1));
  // An exact match wins over the affine candidate.
  CHECK(records.values(Values{0x20003, 0x20004}) == record(2));
  // The two offset results and the exact match added nothing to the rows.
  CHECK(records.rows().front().size() == 3);
}

TEST_CASE("affine reuse finds the earliest column of a pattern in a store of 37 columns") {
  TemplateRecords records(2);
  for (std::uint32_t i = 0; i <= 36; ++i) {
    // Column i rises by i + 1 between its two instances, so no two columns share a pattern and
    // each call must add one.
    REQUIRE(records.values(Values{1000 * i, 1000 * i + i + 1}) ==
            record(static_cast<std::uint16_t>(i)));
  }
  // Column 15 is [15000, 15016]: the same steps, and one add-immediate is cheaper than a column.
  CHECK(records.values(Values{15001, 15017}) == record_offset(15, 1));
}

TEST_CASE("affine reuse finds the earliest column of every pattern in stores of thousands") {
  for (const std::size_t instances : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    CAPTURE(instances);
    // 2000 patterns, each interned twice: the second copy lies 0x40000 higher, too far for reuse,
    // so it becomes a column of its own that a later lookup must pass over.
    constexpr std::uint32_t PATTERNS = 2000;
    // 0x40000 is 262144 and takes 9 add-immediates, more than the 5 record words of the widest
    // store tried here.
    constexpr std::uint32_t FAR = 0x40000;
    TemplateRecords records(instances);
    const auto column = [&](std::uint32_t pattern, std::uint32_t shift) {
      Values values(instances);
      for (std::size_t i = 0; i < instances; ++i) {
        // Adjacent instances differ by pattern + 1, which is never 0, so no column is uniform and
        // no two patterns coincide. The shift moves all instances alike and leaves the pattern
        // unchanged.
        values[i] = 1000 * pattern + static_cast<std::uint32_t>(i) * (pattern + 1) + shift;
      }
      return values;
    };
    for (std::uint32_t pattern = 0; pattern < PATTERNS; ++pattern) {
      REQUIRE(records.values(column(pattern, 0)) == record(static_cast<std::uint16_t>(pattern)));
    }
    for (std::uint32_t pattern = 0; pattern < PATTERNS; ++pattern) {
      REQUIRE(records.values(column(pattern, FAR)) ==
              record(static_cast<std::uint16_t>(PATTERNS + pattern)));
    }
    for (std::uint32_t pattern = 0; pattern < PATTERNS; ++pattern) {
      CAPTURE(pattern);
      // One above the first copy is an offset of 1. Measured from the second copy it would be far
      // out of reach, so a lookup that kept the latest column would fail here.
      REQUIRE(records.values(column(pattern, 1)) ==
              record_offset(static_cast<std::uint16_t>(pattern), 1));
      // The second copy is not a reuse candidate but must still be found by exact match.
      REQUIRE(records.values(column(pattern, FAR)) ==
              record(static_cast<std::uint16_t>(PATTERNS + pattern)));
    }
    // The count stays 4000 for 2, 3 and 5 instances, so it is the length of one row, and the
    // lookup pass added no words.
    CHECK(records.record_words() == 2 * PATTERNS);
  }
}

TEST_CASE("affine reuse needs an offset inside i32 that is strictly cheaper than a column") {
  TemplateRecords wide(2);
  CHECK(wide.values(Values{0, 1}) == record(0));
  // The steps match column 0, but the offset 0xFFFFFFF0 is taken as a large positive number that
  // does not fit i32. Wrapped to -16 it would wrongly look like a cheap reuse.
  CHECK(wide.values(Values{0xFFFFFFF0, 0xFFFFFFF1}) == record(1));
  // Steps of -2 and of 0xFFFFFFFE agree only modulo 2^32: two patterns.
  CHECK(wide.values(Values{5, 3}) == record(2));
  CHECK(wide.values(Values{1, 0xFFFFFFFF}) == record(3));

  // Three instances: an offset costing 2 add-immediates is cheaper than 3 record words, 3 is not.
  TemplateRecords three(3);
  CHECK(three.values(Values{0, 10, 20}) == record(0));
  // 65534 is 2 times 32767, hence 2 add-immediates; one more needs a third, which only equals the
  // cost of 3 record words and so loses.
  CHECK(three.values(Values{65534, 65544, 65554}) == record_offset(0, 65534));
  CHECK(three.values(Values{65535, 65545, 65555}) == record(1));
  // The offset from column 0 is 2^31, one past the largest i32.
  CHECK(three.values(Values{0x80000000, 0x8000000A, 0x80000014}) == record(2));
}

TEST_CASE("add-immediate steps of an offset") {
  // One add-immediate covers -32768 to 32767, so positive offsets divide by 32767 and negative
  // ones by 32768, rounded up. 131072 is 4 times 32767 plus 4, hence 5 steps, and the lowest i32
  // is exactly 65536 times -32768.
  const std::array<std::pair<std::int32_t, std::size_t>, 10> cases{{{0, 0},
                                                                    {1, 1},
                                                                    {32767, 1},
                                                                    {32768, 2},
                                                                    {131072, 5},
                                                                    {-1, 1},
                                                                    {-32768, 1},
                                                                    {-32769, 2},
                                                                    {2147483647, 65539},
                                                                    {-2147483647 - 1, 65536}}};
  // The sign changes the divisor, which is why both ends of the range are listed.
  for (const auto& [offset, steps] : cases) {
    CAPTURE(offset);
    CHECK(TemplateRecords::add_immediate_steps(offset) == steps);
  }
}

// A list of one element is uniform by definition, so it becomes an immediate or a shared word and
// the single row stays empty.
TEST_CASE("a single instance never makes a record column") {
  TemplateRecords records(1);
  CHECK(records.values(Values{5}) == constant(5));
  CHECK(records.values(Values{0x352000}) == shared_word(0));
  CHECK(records.words(Words{symbol("tarnwick_add_f16")}) == shared_word(1));
  CHECK(records.rows() == std::vector<Words>{{}});
}

TEST_CASE("a column of the wrong length fails and changes nothing") {
  TemplateRecords records(3);
  REQUIRE(records.values(Values{1, 2, 3}) == record(0));
  // Copied by value, so that the comparison after the failed calls sees any word they might have
  // added.
  const auto rows = records.rows();
  CHECK(error_text(records.values(Values{1, 2})) ==
        "template record column has 2 values for 3 instances");
  CHECK(error_text(records.values(Values{})) ==
        "template record column has 0 values for 3 instances");
  CHECK(error_text(records.words(Words{value(1), value(2), value(3), value(4)})) ==
        "template record column has 4 values for 3 instances");
  CHECK(error_text(records.push_column(Words{value(1)})) ==
        "template record column has 1 values for 3 instances");
  CHECK(records.rows() == rows);
  CHECK(records.shared().empty());
  // The column stored before the failures is still found by exact match.
  CHECK(records.values(Values{1, 2, 3}) == record(0));

  // Here the lengths agree, 0 for 0, and the call still fails: a store without instances accepts
  // no column.
  TemplateRecords empty(0);
  CHECK(error_text(empty.values(Values{})) ==
        "template record column has 0 values for 0 instances");
}

TEST_CASE("the 65537th column or shared word fails and changes nothing") {
  TemplateRecords records(2);
  for (std::uint32_t column = 0; column < 65536; ++column) {
    // The step column + 1 differs for each column, which rules out reuse and fills the indices 0
    // to 65535 that a 16-bit slot can hold.
    REQUIRE(records.values(Values{0, column + 1}) == record(static_cast<std::uint16_t>(column)));
  }
  // A step of 70000 is new, so the call would need column index 65536.
  CHECK(error_text(records.values(Values{0, 70000})) ==
        "out of range integral type conversion attempted");
  CHECK(error_text(records.words(Words{symbol("a"), symbol("b")})) ==
        "out of range integral type conversion attempted");
  CHECK(error_text(records.push_column(Words{value(0), value(0)})) ==
        "out of range integral type conversion attempted");
  CHECK(records.rows()[0].size() == 65536);
  CHECK(records.rows()[1].size() == 65536);
  // Reuse still works: nothing was filed by the failed calls.
  CHECK(error_text(records.values(Values{0, 70000})) ==
        "out of range integral type conversion attempted");
  // Exact and affine lookups need no new index and go on working in a full store.
  CHECK(records.values(Values{0, 1}) == record(0));
  CHECK(records.values(Values{1, 2}) == record_offset(0, 1));

  // Shared words have an index space of their own, so this list fills up although the columns are
  // already full.
  for (std::uint32_t index = 0; index < 65536; ++index) {
    REQUIRE(records.shared(value(index)) == shared_word(static_cast<std::uint16_t>(index)));
  }
  // The value is uniform and above the immediate range, so it needs shared index 65536.
  CHECK(error_text(records.values(Values(2, 0x200000))) ==
        "out of range integral type conversion attempted");
  CHECK(records.shared().size() == 65536);
  CHECK(records.shared(value(65535)) == shared_word(65535));
}
