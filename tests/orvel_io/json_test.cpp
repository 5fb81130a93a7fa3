/*
 * Checks the JSON reader and writer against each other and against fixed texts. Generated records
 * of the listed document kinds go through the writer and the reader and must come back equal, with
 * the same bytes when written again. Tables of broken documents, made by small edits to a good
 * one, pin the exact error messages: a JSON pointer when a document does not fit its record, a
 * byte offset when the text is not JSON. The remaining cases cover sharing of equal rows, integer
 * limits, file access, escapes, layout and the examples in the format description. The kinds come
 * from one macro list, which each test expands with its own macro, so the order of that list
 * matters to the seed files and to the documentation check.
 */
#include "orvel_io/json.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel_io/detail/json_syntax.hpp"
#include "orvel_support/fx_hash.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/orvel_io/random_records.hpp"
#include "tests/support/printers.hpp"

using namespace orvel_compiler;
using orvel_io::read_json;
using orvel_io::to_json;

namespace {

/// When ORVEL_IO_SEED_DIR names a directory, each document the round trip writes is also saved
/// there as a seed of the io fuzz target: the kind's index as the first byte, then the text.
void save_seed(std::size_t kind_index, std::string_view name, std::size_t sample,
               const std::string& text) {
  // Seeds are optional, so an ordinary test run leaves no files behind.
  const char* directory = std::getenv("ORVEL_IO_SEED_DIR");
  if (directory == nullptr) {
    return;
  }
  // The sample number keeps the records of one kind in separate files. The directory is not
  // created here: if the stream cannot open, the writes below do nothing and the test goes on.
  const auto path =
      std::filesystem::path(directory) / (std::string(name) + "-" + std::to_string(sample));
  std::ofstream file(path, std::ios::binary);
  // The cast to one byte holds while there are at most 256 kinds. The index follows the order of
  // ORVEL_IO_DOCUMENT_KINDS, so reordering that list changes what the first byte of existing seeds
  // selects.
  file.put(static_cast<char>(kind_index));
  file << text;
}

// Draws 24 records of one kind from the generator and sends each through writer, syntax check,
// reader and writer again.
template <typename T>
void check_round_trips(std::size_t kind_index, orvel_io_test::RecordGenerator& generator) {
  for (std::size_t sample = 0; sample < 24; ++sample) {
    const T value = generator.make<T>();
    const std::string text = to_json(value);
    CAPTURE(text);
    // The standalone syntax check is tested here on good input; the table of texts that are not
    // JSON tests it on bad input.
    CHECK_FALSE(orvel_io::find_syntax_error(text).has_value());
    const auto read = read_json<T>(text);
    // A failed read ends the test case here, because the checks below dereference the result.
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    CHECK((*read == value));
    // Comparing text as well as values catches what the record's equality could overlook, such as
    // output whose order differs from one write to the next.
    CHECK(to_json(*read) == text);
    // Four samples of each kind go to the seed directory; the other twenty are just checked.
    if (sample < 4) {
      save_seed(kind_index, orvel_io::kind_name<T>(), sample, text);
    }
  }
}

}  // namespace

TEST_CASE("every kind of record reads back equal and writes back the same bytes") {
  // The seed is fixed so that a failure can be repeated. Doctest runs the test case again from the
  // top for each subcase, so every kind starts from a fresh generator and its records do not
  // depend on the kinds before it.
  orvel_io_test::RecordGenerator generator(20240611);
  std::size_t kind_index = 0;
// The increment stands outside the subcase, so it also runs for the kinds a given pass skips. In
// the pass that enters the third kind, two increments have already run and kind_index is 2, its
// place in the list.
#define ROUND_TRIP(Type, name)                                      \
  SUBCASE(name) { check_round_trips<Type>(kind_index, generator); } \
  ++kind_index;
  ORVEL_IO_DOCUMENT_KINDS(ROUND_TRIP)
#undef ROUND_TRIP
}

TEST_CASE("the random records reach every alternative of every tagged variant") {
  // There are no subcases here, so one generator serves all kinds and its tally of alternatives
  // builds up over the whole list.
  orvel_io_test::RecordGenerator generator(7);
#define MAKE(Type, name)          \
  for (int i = 0; i < 24; ++i) {  \
    (void)generator.make<Type>(); \
  }
  ORVEL_IO_DOCUMENT_KINDS(MAKE)
#undef MAKE
  // Phase, AllocationKind, LoweredTileStep, GemmDataType, StaticTemplateRecordWord,
  // TemplateValue, StaticTemplatePatchValue and StaticTemplateStep.
  CHECK(generator.alternatives().size() == 8);
  // Each entry pairs the number of alternatives a variant has with the collection of those made so
  // far. The loop sees just the variants that were met, which is why the count of eight is checked
  // first. A new variant type in the records needs that number and the list above it updated.
  for (const auto& [type, made] : generator.alternatives()) {
    CAPTURE(type);
    CHECK(made.second.size() == made.first);
  }
}

TEST_CASE("kind names are the documented ones, each once") {
  CHECK(orvel_io::kind_name<Schedule>() == "schedule");
  CHECK(orvel_io::kind_name<orvel_runtime::ExecutableGraph>() == "executable-graph");
  CHECK(orvel_io::kind_name<std::vector<orvel_runtime::ExecutableReservation>>() ==
        "executable-reservations");
  CHECK(orvel_io::kind_name<orvel_package::memory_profile::MemoryProfile>() == "memory-profile");
  const auto& names = orvel_io::kind_names();
  // A set drops duplicates, so a name used twice would make it smaller than the list.
  CHECK(std::set<std::string_view>(names.begin(), names.end()).size() == names.size());
  // Every documented kind is there; a new kind is added here and in docs/json-format.md.
  std::vector<std::string> documented = {
      "schedule", "lowered-tile-program", "lowered-tile-programs", "topology", "executable-graph",
      "executable-reservations", "relocation-records", "static-profile-regions", "profile-steps",
      "tile-profile-steps",
      "profile-layout", "profile-report", "profile-summary", "memory-profile",
      "static-template-regions", "static-template-plans", "exchange-compute-runs",
      "static-template-record-words", "template-values", "static-template-patch",
      "static-plan-patches", "packed-objects", "packed-executable-objects",
      "deferred-residual-add", "f143-block", "memory-arenas", "memory-constraint",
      "gemm-data-type", "run-diff"};
  std::vector<std::string> listed(names.begin(), names.end());
  // Both lists are sorted because their order is not under test here. Sorting keeps duplicates, so
  // the comparison still fails on a repeated name.
  std::sort(listed.begin(), listed.end());
  std::sort(documented.begin(), documented.end());
  CHECK(listed == documented);
}

namespace {

// Builds a schedule document around raw JSON pasted into two arrays: `allocation` goes into
// "allocations" and `rest` into "layouts". Neither is checked or escaped, which lets the callers
// insert broken text, and an empty argument gives an empty array.
std::string schedule_document(std::string_view allocation, std::string_view rest = "") {
  return orvel_support::str_cat(R"({"orvel":"schedule","version":1,"value":{"layouts":[)", rest,
                                R"(],"phases":[],"allocations":[)", allocation,
                                R"(],"tile_count":1,"peak_sram":[]}})");
}

// A valid allocation that the cases below edit by text search. Changing its spacing, member order
// or values breaks the fragments they look for; "kind" stands last so that one case can drop the
// final member together with its leading comma.
constexpr std::string_view ALLOCATION =
    R"({"tensor":0,"tile":0,"address":0,"size":16,"live_from":0,"live_until":1,"kind":{"Home":{}}})";

/// The allocation with `from` replaced by `to`.
std::string allocation_with(std::string_view from, std::string_view to) {
  std::string text(ALLOCATION);
  // The first match is the one replaced, so fragments carry the key name: a bare 0 would hit
  // "tensor", while `"tile":0` hits the intended member.
  const std::size_t at = text.find(from);
  // Without this check a mistyped fragment would leave npos as the position for the replacement.
  REQUIRE(at != std::string::npos);
  return text.replace(at, from.size(), to);
}

// The name is pasted between the quotes as it is, so that tests can place invalid bytes, control
// characters and unfinished escapes inside a string.
std::string regions_document(std::string_view name) {
  return orvel_support::str_cat(
      R"({"orvel":"static-profile-regions","version":1,"value":[{"name":")", name,
      R"(","phases":{"start":0,"end":1}}]})");
}

/// The message of a failed read of `text` as `T` ("read" when it reads).
template <typename T>
std::string error_of(std::string_view text) {
  // Success returns the word "read", so a document accepted by mistake shows up as a plain text
  // mismatch in the tables.
  const auto read = read_json<T>(text);
  return read ? std::string("read") : read.error().message();
}

}  // namespace

TEST_CASE("documents that do not fit the records are rejected with the JSON pointer and reason") {
  // The unedited document must read, or the cases below could fail for a reason other than their
  // own edit.
  REQUIRE(read_json<Schedule>(schedule_document(ALLOCATION)).has_value());
  // One hundred thousand opening brackets with no closing ones. The expected message names the
  // first bracket, so the reader has to stop at the wrong type there, before it descends into the
  // rest or reaches the end of the text.
  const std::string deep = R"({"orvel":"schedule","version":1,"value":)" + std::string(100000, '[');
  using Read = std::string (*)(std::string_view);
  // A plain function pointer to one instance of error_of lets a single table hold cases for
  // different record types.
  const Read schedule = &error_of<Schedule>;
  struct Case {
    std::string_view what;
    std::string text;
    std::string message;
    Read read;
  };
  // Limits in the messages follow the member's width: "tile" has 16 bits, so 65536 is the first
  // value refused. "/" stands for the document itself. An unknown field is reported when met,
  // ahead of missing ones: {"orvel":"schedule","extra":1} also lacks "version", yet the message
  // names "extra". In pointers, "/" inside a key becomes ~1 and "~" becomes ~0. An overlong array
  // reports its length, 3, and not the wrong type of its third element. Long values are cut after
  // 40 characters, counting the opening quote.
  const std::vector<Case> cases = {
      {"missing field", schedule_document(allocation_with(R"("size":16,)", "")),
       R"(/value/allocations/0: missing field "size")", schedule},
      {"missing last field", schedule_document(allocation_with(R"(,"kind":{"Home":{}})", "")),
       R"(/value/allocations/0: missing field "kind")", schedule},
      {"unknown field",
       schedule_document(allocation_with(R"("size":16,)", R"("size":16,"colour":1,)")),
       R"(/value/allocations/0: unknown field "colour")", schedule},
      {"duplicate key",
       schedule_document(allocation_with(R"("size":16,)", R"("size":16,"size":16,)")),
       R"(/value/allocations/0: duplicate key "size")", schedule},
      {"duplicate map key",
       R"({"orvel":"schedule","version":1,"value":{"layouts":[],"phases":[],"allocations":[],)"
       R"("tile_count":1,"peak_sram":[[3,1],[3,2]]}})",
       "/value/peak_sram/1: duplicate key 3", schedule},
      {"duplicate text-map key, one escaped",
       R"({"orvel":"lowered-tile-program","version":1,"value":{"tile":0,"steps":[{"Compute":)"
       R"({"command":{"op":0,"phase":0,"output":0,"inputs":[],"output_address":0,)"
       R"("input_addresses":[],"arguments":[],"specialization":{"operation":"","shape":[],)"
       R"("worker_count":0,"role":"","alignment":0},"metadata":{"a":"1","\u0061":"2"}}}}]}})",
       R"(/value/steps/0/Compute/command/metadata: duplicate key "a")",
       &error_of<LoweredTileProgram>},
      {"fraction", schedule_document(allocation_with(R"("size":16)", R"("size":1.5)")),
       "/value/allocations/0/size: expected an integer from 0 to 4294967295, found 1.5", schedule},
      {"exponent", schedule_document(allocation_with(R"("size":16)", R"("size":1e3)")),
       "/value/allocations/0/size: expected an integer from 0 to 4294967295, found 1e3", schedule},
      {"negative", schedule_document(allocation_with(R"("size":16)", R"("size":-1)")),
       "/value/allocations/0/size: expected an integer from 0 to 4294967295, found -1", schedule},
      {"text for a number", schedule_document(allocation_with(R"("size":16)", R"("size":"16")")),
       R"(/value/allocations/0/size: expected an integer from 0 to 4294967295, found "16")",
       schedule},
      {"null for a number", schedule_document(allocation_with(R"("size":16)", R"("size":null)")),
       "/value/allocations/0/size: expected an integer from 0 to 4294967295, found null", schedule},
      {"above 16 bits", schedule_document(allocation_with(R"("tile":0)", R"("tile":65536)")),
       "/value/allocations/0/tile: expected an integer from 0 to 65535, found 65536", schedule},
      {"above 64 bits",
       schedule_document(
           allocation_with(R"("live_from":0)", R"("live_from":18446744073709551616)")),
       "/value/allocations/0/live_from: expected an integer from 0 to 18446744073709551615, found "
       "18446744073709551616",
       schedule},
      {"above 64 bits where null means never ends",
       schedule_document(
           allocation_with(R"("live_until":1)", R"("live_until":18446744073709551616)")),
       "/value/allocations/0/live_until: expected an integer from 0 to 18446744073709551615 or "
       "null, found 18446744073709551616",
       schedule},
      {"a text where null means never ends",
       schedule_document(allocation_with(R"("live_until":1)", R"("live_until":"never")")),
       "/value/allocations/0/live_until: expected an integer from 0 to 18446744073709551615 or "
       "null, found \"never\"",
       schedule},
      {"null for a start, which always has a value",
       schedule_document(allocation_with(R"("live_from":0)", R"("live_from":null)")),
       "/value/allocations/0/live_from: expected an integer from 0 to 18446744073709551615, found "
       "null",
       schedule},
      {"below a signed width",
       R"({"orvel":"gemm-data-type","version":1,"value":{"F16F8Weights":{"scale":-129}}})",
       "/value/F16F8Weights/scale: expected an integer from -128 to 127, found -129",
       &error_of<GemmDataType>},
      {"variant without a key", schedule_document(allocation_with(R"({"Home":{}})", "{}")),
       "/value/allocations/0/kind: expected one of Home, HomeAlias or ExchangeStaging, found an "
       "empty object",
       schedule},
      {"variant with two keys",
       schedule_document(
           allocation_with(R"({"Home":{}})", R"({"Home":{},"ExchangeStaging":{"phase":0}})")),
       R"(/value/allocations/0/kind: expected one key, found a second key "ExchangeStaging")",
       schedule},
      {"unknown alternative",
       schedule_document(allocation_with(R"({"Home":{}})", R"({"Away":{}})")),
       R"(/value/allocations/0/kind: expected one of Home, HomeAlias or ExchangeStaging, )"
       R"(found "Away")",
       schedule},
      {"variant as text", schedule_document(allocation_with(R"({"Home":{}})", R"("Home")")),
       "/value/allocations/0/kind: expected an object with one key, Home, HomeAlias or "
       R"(ExchangeStaging, found "Home")",
       schedule},
      {"unknown enumeration name",
       schedule_document("", R"({"tensor":0,"tiles":[],"sharding":"Diagonal","alignment":4})"),
       R"(/value/layouts/0/sharding: expected one of "Replicated", "Rows", "Columns" or )"
       R"("Heads", found "Diagonal")",
       schedule},
      {"nesting deeper than the model",
       schedule_document("", R"({"tensor":0,"tiles":[[0]],"sharding":"Rows","alignment":4})"),
       "/value/layouts/0/tiles/0: expected an integer from 0 to 65535, found an array", schedule},
      {"nesting bomb", deep, "/value: expected an object, found an array", schedule},
      {"fixed-size array too short",
       R"({"orvel":"executable-reservations","version":1,"value":[[{"start":0,"end":0}]]})",
       "/value/0: expected an array of 2 elements, found 1",
       &error_of<std::vector<orvel_runtime::ExecutableReservation>>},
      {"fixed-size array too long",
       R"({"orvel":"executable-reservations","version":1,"value":[[{"start":0,"end":0},)"
       R"({"start":0,"end":0},[[]]]]})",
       "/value/0: expected an array of 2 elements, found 3",
       &error_of<std::vector<orvel_runtime::ExecutableReservation>>},
      {"wrong kind", R"({"orvel":"executable-graph","version":1,"value":{}})",
       R"(/orvel: expected "schedule", found "executable-graph")", schedule},
      {"kind not a text", R"({"orvel":7,"version":1,"value":{}})",
       R"(/orvel: expected "schedule", found 7)", schedule},
      {"unknown version", R"({"orvel":"schedule","version":2,"value":{}})",
       "/version: expected 1, found 2", schedule},
      {"missing document member",
       R"({"orvel":"schedule","value":{"layouts":[],"phases":[],"allocations":[],"tile_count":1,)"
       R"("peak_sram":[]}})",
       R"(/: missing field "version")", schedule},
      {"unknown document member", R"({"orvel":"schedule","extra":1})",
       R"(/: unknown field "extra")", schedule},
      {"not an object", "[]", "/: expected an object, found an array", schedule},
      {"pointer segments escaped",
       R"({"orvel":"lowered-tile-program","version":1,"value":{"tile":0,"steps":[{"Compute":)"
       R"({"command":{"op":0,"phase":0,"output":0,"inputs":[],"output_address":0,)"
       R"("input_addresses":[],"arguments":[],"specialization":{"operation":"","shape":[],)"
       R"("worker_count":0,"role":"","alignment":0},"metadata":{"a/b~c\n":5}}}}]}})",
       "/value/steps/0/Compute/command/metadata/a~1b~0c\\n: expected a string, found 5",
       &error_of<LoweredTileProgram>},
      {"long value quoted in part",
       schedule_document(allocation_with(
           R"("size":16)", R"("size":"0123456789012345678901234567890123456789xyz")")),
       R"(/value/allocations/0/size: expected an integer from 0 to 4294967295, found )"
       R"("012345678901234567890123456789012345678...)",
       schedule},
  };
  for (const Case& bad : cases) {
    CAPTURE(bad.what);
    CHECK(bad.read(bad.text) == bad.message);
  }
}

TEST_CASE("text that is not JSON is rejected with the byte offset and reason") {
  // Most cases cut, extend or edit this document; those about the inside of a string use
  // regions_document.
  const std::string valid = schedule_document(ALLOCATION);
  struct Case {
    std::string_view what;
    std::string text;
    /// The bytes that the offset points at ("" for the end of the text).
    std::string at;
    std::string reason;
  };
  const auto regions = &error_of<std::vector<orvel_runtime::StaticProfileRegion>>;
  const std::vector<Case> cases = {
      {"invalid UTF-8", regions_document("caf\xC3"), "\xC3\"", "invalid UTF-8"},
      {"overlong UTF-8", regions_document("\xC0\xAF"), "\xC0", "invalid UTF-8"},
      {"UTF-8 outside a text", valid + "\xFF", "\xFF", "invalid UTF-8"},
      {"truncated file", valid.substr(0, valid.find("\"tile_count\"")), "",
       "unexpected end of input"},
      {"truncated inside a text", valid.substr(0, valid.find("tile_count")), "\"",
       "unterminated string"},
      {"empty file", "", "", "unexpected end of input"},
      {"trailing content", valid + " x", "x", "expected the end of the document, found 'x'"},
      {"leading zero", schedule_document(allocation_with(R"("size":16)", R"("size":016)")), "016",
       "invalid number"},
      {"number running into a letter",
       schedule_document(allocation_with(R"("size":16)", R"("size":16k)")), "16k",
       "invalid number"},
      {"bad literal", schedule_document(allocation_with(R"("size":16)", R"("size":nul)")), "nul",
       "invalid literal"},
      {"missing colon", schedule_document(allocation_with(R"("size":16)", R"("size" 16)")), "16",
       "expected ':', found '1'"},
      {"missing comma", schedule_document(allocation_with(R"("size":16,)", R"("size":16 )")),
       "\"live_from", "expected ',' or '}', found '\"'"},
      {"key not a text", R"({orvel:1})", "orvel", "expected a key, found 'o'"},
      {"raw control character", regions_document("a\x01z"), "\x01",
       "control character in a string must be escaped"},
      {"unknown escape", regions_document(R"(a\qz)"), R"(\q)", "invalid escape"},
      {"short unicode escape", regions_document(R"(a\u12)"), R"(\u12)", "invalid escape"},
      {"lone surrogate", regions_document(R"(a\ud800z)"), R"(\ud800)",
       "lone surrogate in a \\u escape"},
      {"lone low surrogate", regions_document(R"(a\udc00z)"), R"(\udc00)",
       "lone surrogate in a \\u escape"},
      {"high surrogate without its low half", regions_document(R"(\ud800\udbff)"), R"(\ud800)",
       "lone surrogate in a \\u escape"},
      {"unterminated string", R"({"orvel":"schedule)", "\"schedule", "unterminated string"},
  };
  for (const Case& bad : cases) {
    CAPTURE(bad.what);
    // The last match is taken because the fragment may also occur earlier in good text. In the
    // document cut inside a string, the fragment is a single quote, and the last quote is the one
    // that opens the unfinished key.
    const std::size_t at = bad.at.empty() ? bad.text.size() : bad.text.rfind(bad.at);
    REQUIRE(at != std::string::npos);
    const std::string expected = orvel_support::str_cat("byte ", at, ": ", bad.reason);
    // The table has no reader column, so the kind name in the text picks the record type.
    // Everything else, the empty file included, is read as a schedule.
    const bool is_regions = bad.text.find("static-profile-regions") != std::string::npos;
    CHECK((is_regions ? regions(bad.text) : error_of<Schedule>(bad.text)) == expected);
    // The plain syntax check finds the same first error.
    const auto error = orvel_io::find_syntax_error(bad.text);
    REQUIRE(error.has_value());
    CHECK(orvel_support::str_cat("byte ", error->offset, ": ", error->reason) == expected);
  }
}

TEST_CASE("equal exchange rows share one array after reading") {
  // Each call allocates a new array, so the program below shares nothing and any sharing found
  // after reading is the reader's work.
  const auto row = [](std::vector<std::uint32_t> words) {
    return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
  };
  const auto exchange = [](std::size_t epoch, orvel_compiler::ExchangeRow shared) {
    return LoweredTileStep{LoweredTileStep::Exchange{0, epoch, std::move(shared)}};
  };
  // Steps 0 and 2 hold equal words, 3 and 4 are both empty, 5 has no row, and 6 has the length of
  // 0 but a different second word.
  const LoweredTileProgram program{
      7,
      {exchange(0, row({1, 2})), exchange(1, row({3})), exchange(2, row({1, 2})),
       exchange(3, row({})), exchange(4, row({})), exchange(5, nullptr), exchange(6, row({1, 3}))}};
  const auto read = read_json<LoweredTileProgram>(to_json(program));
  REQUIRE(read.has_value());
  // Step 5 goes in without a row and comes back with an empty one, so this also requires equality
  // to treat the two alike.
  CHECK((*read == program));
  // Returns the raw pointer, so that the checks below compare which array a step holds and not the
  // words in it.
  const auto row_of = [&](std::size_t step) {
    return std::get<LoweredTileStep::Exchange>(read->steps[step].value).row.get();
  };
  CHECK(row_of(0) == row_of(2));
  CHECK(row_of(0) != row_of(1));
  CHECK(row_of(0) != row_of(6));  // same length, other words
  CHECK(row_of(3) == row_of(4));
  // A missing row is written as an empty one and comes back as the shared empty array.
  CHECK(row_of(5) == row_of(3));
}

TEST_CASE("rows that hash alike but differ stay apart") {
  // The reader files rows under the hash of their length and words. Two rows of three words
  // with the same hash: a birthday search over the first two words for the same upper half of
  // the state before the third, whose lower half the third words then cancel.
  const auto state = [](std::uint32_t first, std::uint32_t second) {
    orvel_support::FxHasher hasher;
    hasher.add(3);
    hasher.add(first);
    hasher.add(second);
    return std::rotl(hasher.finish(), 5);
  };
  // Maps the upper 32 bits of a state to the number that produced it.
  std::unordered_map<std::uint32_t, std::uint32_t> by_upper_half;
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  // With evenly spread upper halves, a match among 2^32 values is expected after roughly 82,000
  // tries, so the limit leaves ample room and merely keeps the loop finite.
  for (std::uint32_t i = 1; left.empty() && i < 4'000'000; ++i) {
    // The second word is derived from the first by a multiplication that wraps modulo 2^32, so one
    // counter describes a candidate and the search is the same in each run.
    const std::uint64_t mine = state(i, i * 2654435761U);
    const auto [seen, inserted] =
        by_upper_half.try_emplace(static_cast<std::uint32_t>(mine >> 32), i);
    if (!inserted) {
      const std::uint32_t j = seen->second;
      left = {j, j * 2654435761U, 0};
      // With equal upper halves, the XOR of the two states has just its lower 32 bits set and fits
      // in one word. Mixing that word into the state of i gives the state of j, which is also what
      // the third word 0 leaves for `left`.
      right = {i, i * 2654435761U, static_cast<std::uint32_t>(state(j, j * 2654435761U) ^ mine)};
    }
  }
  REQUIRE_FALSE(left.empty());
  // Hashes a whole row, length first, as the reader does. It does not reuse `state`, so it checks
  // the search independently.
  const auto hash = [](const std::vector<std::uint32_t>& words) {
    orvel_support::FxHasher hasher;
    hasher.add(words.size());
    for (const std::uint32_t word : words) {
      hasher.add(word);
    }
    return hasher.finish();
  };
  // The search relies on how the hasher mixes its words. If that changes, this stops the test,
  // which would otherwise pass without any collision to deal with.
  REQUIRE(hash(left) == hash(right));
  REQUIRE(left != right);
  const auto step = [](std::size_t epoch, std::vector<std::uint32_t> row) {
    return LoweredTileStep{LoweredTileStep::Exchange{
        0, epoch, std::make_shared<const std::vector<std::uint32_t>>(std::move(row))}};
  };
  // `left` appears again after `right`, so the reader must tell the rows apart when it files the
  // second and still find the right one for the third.
  const LoweredTileProgram program{0, {step(0, left), step(1, right), step(2, left)}};
  const auto read = read_json<LoweredTileProgram>(to_json(program));
  REQUIRE(read.has_value());
  CHECK((*read == program));
}

TEST_CASE("integers are exact at the edges of their widths") {
  // The tensor is pasted as a raw token, so the same document can carry a number, null or a value
  // out of range.
  const auto region = [](std::string_view tensor) {
    return orvel_support::str_cat(
        R"({"orvel":"memory-profile","version":1,"value":{"memory_base":0,"memory_size":0,)"
        R"("tiles":[{"logical_tile":0,"physical_tile":0,"regions":[{"address":0,"size":0,)"
        R"("category":"","name":"","tensor":)",
        tensor, R"(,"live_from":0,"live_until":0}]}]}})");
  };
  using orvel_package::memory_profile::MemoryProfile;
  const auto tensor_of = [&](std::string_view text) {
    const auto read = read_json<MemoryProfile>(region(text));
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    return read->tiles[0].regions[0].tensor;
  };
  CHECK(tensor_of("18446744073709551615") == std::numeric_limits<std::size_t>::max());
  // This value exceeds 9223372036854775807, the largest signed 64-bit integer, so it fails if
  // parsing passes through a signed type.
  CHECK(tensor_of("10000000000000000000") == std::size_t{10000000000000000000ULL});
  CHECK(tensor_of("-0") == std::size_t{0});
  CHECK(tensor_of("null") == std::nullopt);
  CHECK(error_of<MemoryProfile>(region("18446744073709551616")) ==
        "/value/tiles/0/regions/0/tensor: expected an integer from 0 to 18446744073709551615, "
        "found 18446744073709551616");
  // It has 20 digits, like the largest accepted value, so counting digits cannot reject it. In
  // 64-bit arithmetic it would wrap to 7766279631452241919, and the value before it to 0, both of
  // which look valid.
  CHECK(error_of<MemoryProfile>(region("99999999999999999999")) ==
        "/value/tiles/0/regions/0/tensor: expected an integer from 0 to 18446744073709551615, "
        "found 99999999999999999999");

  using orvel_runtime::static_codegen::TemplateValue;
  const auto offsets = [](std::string_view offset) {
    return orvel_support::str_cat(
        R"({"orvel":"template-values","version":1,"value":[{"RecordOffset":{"slot":0,"offset":)",
        offset, "}}]}");
  };
  const auto offset_of = [&](std::string_view text) {
    const auto read = read_json<std::vector<TemplateValue>>(offsets(text));
    REQUIRE_MESSAGE(read.has_value(), read.error().message());
    return std::get<TemplateValue::RecordOffset>(read->at(0).value).offset;
  };
  // The magnitude 2147483648 does not fit a positive 32-bit integer, so reading the digits at that
  // width and negating afterwards would fail.
  CHECK(offset_of("-2147483648") == std::numeric_limits<std::int32_t>::min());
  CHECK(offset_of("2147483647") == std::numeric_limits<std::int32_t>::max());
  CHECK(error_of<std::vector<TemplateValue>>(offsets("-2147483649")) ==
        "/value/0/RecordOffset/offset: expected an integer from -2147483648 to 2147483647, found "
        "-2147483649");
}

TEST_CASE("space between tokens, escaped keys and any member order read the same") {
  // The transfer's numbers 1 to 5 all differ, so members assigned in the wrong order would break
  // the comparison.
  const Schedule schedule{
      {}, {Phase{Phase::Exchange{{Transfer{1, 2, TensorId{3}, 4, 5}}}}}, {}, 3, {{1, 2}}};
  const std::string spaced =
      " {\n \"version\" : 1 ,\t\"value\" : {\r\n \"tile_count\" : 3 , \"l\\u0061youts\" : [ ] ,"
      " \"phases\" : [ { \"Exchange\" : { \"transfers\" : [ { \"destination_tile\" : 2 ,"
      " \"source_tile\" : 1 , \"tensor\" : 3 , \"bytes\" : 4 , \"staging_address\" : 5 } ] } } ] ,"
      " \"allocations\" : [ ] , \"peak_sram\" : [ [ 1 , 2 ] ] } , \"orvel\" : \"schedule\" } \n";
  const auto read = read_json<Schedule>(spaced);
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  CHECK((*read == schedule));
}

TEST_CASE("files are read whole, and failures to read them say why") {
  const auto directory = std::filesystem::temp_directory_path() / "orvel-io-json-test";
  std::filesystem::create_directories(directory);
  const orvel_exchange::Topology topology = orvel_exchange::Topology::kx4();
  const auto path = directory / "topology.json";
  {
    // The inner scope closes the stream, which flushes the text to disk before the file is read
    // back.
    std::ofstream file(path, std::ios::binary);
    orvel_io::write_json(file, topology);
  }
  const auto read = orvel_io::read_json_file<orvel_exchange::Topology>(path);
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  CHECK((*read == topology));

  const auto missing = orvel_io::read_json_file<orvel_exchange::Topology>(directory / "none.json");
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error().message() == "cannot read: No such file or directory");
  // On Linux a directory can be opened for reading and the failure comes with the first read, so
  // errors after opening must be reported too.
  const auto folder = orvel_io::read_json_file<orvel_exchange::Topology>(directory);
  REQUIRE_FALSE(folder.has_value());
  CHECK(folder.error().message() == "cannot read: Is a directory");
  { std::ofstream empty(directory / "empty.json"); }
  CHECK(orvel_io::read_json_file<orvel_exchange::Topology>(directory / "empty.json")
            .error()
            .message() == "byte 0: unexpected end of input");
  // A file that reports no size (as those of /proc do) is read to its end all the same.
  CHECK(orvel_io::read_json_file<orvel_exchange::Topology>("/proc/self/status").error().message() ==
        "byte 0: expected a value, found 'N'");
  // A failed REQUIRE leaves the case before this line and the directory stays. The next run copes,
  // since create_directories accepts an existing one and the files are written afresh.
  std::filesystem::remove_all(directory);
}

TEST_CASE("the kind of a document is read without its value") {
  CHECK(orvel_io::read_json_kind(to_json(orvel_exchange::Topology{{1, 0}})).value() == "topology");
  // The value is passed over whatever it holds, and neither "version" nor a value that fits the
  // kind is needed.
  CHECK(orvel_io::read_json_kind(R"({"value":{"any":[1,{"x":null}]},"orvel":"profile-report"})")
            .value() == "profile-report");
  CHECK(orvel_io::read_json_kind(R"({"value":1})").error().message() ==
        R"(/: missing field "orvel")");
  CHECK(orvel_io::read_json_kind(R"({"orvel":1})").error().message() ==
        "/orvel: expected a string, found 1");
  // Skipping a value still checks its syntax: the closing brace after `[1,` is at byte 12, and the
  // error wins although "orvel" follows.
  CHECK(orvel_io::read_json_kind(R"({"value":[1,}, "orvel":"x"})").error().message() ==
        "byte 12: expected a value, found '}'");
}

TEST_CASE("escapes in texts are resolved to UTF-8") {
  const auto read = read_json<std::vector<orvel_runtime::StaticProfileRegion>>(
      R"({"orvel":"static-profile-regions","version":1,"value":[{"name":)"
      R"("\u0041\u00e9\u0800\uffff\ud83d\ude00\ud800\udc00\udbff\udfff\\\"\/\b\f\n\r\t\u0000",)"
      R"("phases":{"start":0,"end":1}}]})");
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  // The length is given because the text ends in a NUL byte, where a constructor without it would
  // stop. The characters take 1 + 2 + 3 + 3 + 4 + 4 + 4 bytes and the nine short escapes one each,
  // 30 in all.
  CHECK(read->at(0).name == std::string("A\xC3\xA9\xE0\xA0\x80\xEF\xBF\xBF\xF0\x9F\x98\x80"
                                        "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\\\"/\b\f\n\r\t\0",
                                        30));
}

TEST_CASE("texts that are not UTF-8 are written with U+FFFD, so the file stays readable") {
  const std::vector<orvel_runtime::StaticProfileRegion> regions = {{"bad \xFF byte", {0, 1}}};
  const auto read = read_json<std::vector<orvel_runtime::StaticProfileRegion>>(to_json(regions));
  REQUIRE(read.has_value());
  // The one bad byte returns as the three bytes of U+FFFD. Such a record therefore reads back, but
  // not equal to what was written.
  CHECK(read->at(0).name == "bad \xEF\xBF\xBD byte");
}

namespace {

/// Reads `text` as the kind it declares; returns the writer's text of the record, laid out as
/// the documentation lays it out, or the error.
std::string relaid(const std::string& text) {
  const auto kind = orvel_io::read_json_kind(text);
  if (!kind) {
    return kind.error().message();
  }
// Turns the kind known at run time into a type: the list expands to a chain of comparisons, and
// the matching one reads, writes and lays out the record as its own type. Errors are returned as
// text, so a broken example shows its reason in the failed comparison.
#define RELAY(Type, name)                                          \
  if (*kind == (name)) {                                           \
    const auto read = read_json<Type>(text);                       \
    if (!read) {                                                   \
      return read.error().message();                               \
    }                                                              \
    return orvel_io::indent_json(to_json(*read)).value_or("none"); \
  }
  ORVEL_IO_DOCUMENT_KINDS(RELAY)
#undef RELAY
  return "unknown kind " + *kind;
}

}  // namespace

TEST_CASE("the format description shows one writer-made document of every kind") {
  std::ifstream file(std::string(ORVEL_SOURCE_DIR) + "/docs/json-format.md");
  REQUIRE(file.good());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  constexpr std::string_view OPEN = "```json\n";
  std::vector<std::string> kinds;
  // Each search resumes from the start of the example just handled, since `at` has been moved past
  // its opening fence.
  for (std::size_t at = text.find(OPEN); at != std::string::npos; at = text.find(OPEN, at)) {
    at += OPEN.size();
    // The line break before the closing fence is left out of the example, because indent_json ends
    // its text without one.
    const std::size_t end = text.find("\n```", at);
    REQUIRE(end != std::string::npos);
    const std::string example = text.substr(at, end - at);
    CAPTURE(example);
    // The comparison is byte for byte, so the examples must match the writer in member order,
    // spacing and number format, not just in meaning.
    CHECK(relaid(example) == example);
    kinds.push_back(orvel_io::read_json_kind(example).value_or(""));
  }
  const auto& names = orvel_io::kind_names();
  // Order counts here: the examples must follow kind_names(), one for each kind. This also fails
  // when the loop finds no example at all.
  CHECK(kinds == std::vector<std::string>(names.begin(), names.end()));
}

TEST_CASE("the layout for reading indents members and keeps scalar arrays on one line") {
  // Array "c" is broken over lines because it holds an object, while empty objects and arrays stay
  // closed up. The comma inside "x, y" must not be taken for a separator.
  CHECK(orvel_io::indent_json(R"({"a":[1,2],"b":{},"c":[{"d":"x, y"}],"e":[]})") ==
        "{\n  \"a\": [1, 2],\n  \"b\": {},\n  \"c\": [\n    {\n      \"d\": \"x, y\"\n    }\n  ],\n"
        "  \"e\": []\n}");
  CHECK(orvel_io::indent_json(" 7 ") == "7");
  // Text that is not complete JSON gives no layout at all rather than a partial one.
  CHECK(orvel_io::indent_json("[1,") == std::nullopt);
}
