// Phase ranges that never end are written as null and read from null or from the largest u64;
// the files that the library writes survive a round trip through jq, which holds numbers as
// doubles.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_compiler/schedule.hpp"
#include "orvel_io/detail/fields.hpp"  // the records of every kind
#include "orvel_io/json.hpp"
#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/relocation.hpp"
#include "orvel_runtime/static_codegen/static_templates.hpp"
#include "orvel_sample/board.hpp"
#include "orvel_support/str_cat.hpp"
#include "tests/orvel_io/temporary_directory.hpp"
#include "tests/support/printers.hpp"

using orvel_compiler::LIVE_FOREVER;
using orvel_io::read_json;
using orvel_io::to_json;
using orvel_support::str_cat;

namespace {

using orvel_io_test::TemporaryDirectory;

// The expected texts spell this value as 18446744073709551615, which is 2^64 - 1, so they hold
// only where std::size_t has 64 bits.
constexpr std::size_t LARGEST = std::numeric_limits<std::size_t>::max();

/// The text of `value` in the writer's form, and a check that `text` (hand-written, and the same
/// document with every null end spelt as the largest u64) reads back to `value`.
template <typename T>
void check_form(const T& value, const std::string& text, const std::string& as_number) {
  CAPTURE(text);
  // Whole texts are compared, so field order and spacing must match the writer's output byte for
  // byte.
  CHECK(to_json(value) == text);
  const auto read = read_json<T>(text);
  // A failed REQUIRE ends the test case, so the dereference below is reached only with a value
  // present.
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  // The inner parentheses hand doctest a single bool, so it does not take the comparison apart to
  // print both records.
  CHECK((*read == value));
  const auto old_form = read_json<T>(as_number);
  REQUIRE_MESSAGE(old_form.has_value(), old_form.error().message());
  CHECK((*old_form == value));
  // The value read from the number form must come out with null again: the old spelling is
  // accepted but not carried forward.
  CHECK(to_json(*old_form) == text);
}

/// `text` with each "null" replaced by the largest u64.
std::string nulls_as_numbers(std::string text) {
  // The search resumes at the start of the replacement, not after it. That still ends, because the
  // digits put there cannot match "null" again.
  for (std::size_t at = text.find("null"); at != std::string::npos; at = text.find("null", at)) {
    text.replace(at, 4, "18446744073709551615");
  }
  return text;
}

}  // namespace

TEST_CASE("an allocation that lives to the end of the program is written with a null end") {
  using namespace orvel_compiler;
  // Only the end varies between the cases. The address 0x60000 is the 393216 in the text below, so
  // the two must be changed together.
  const auto allocation = [](std::size_t until) {
    return Allocation{TensorId{1}, 0, 0x60000, 16, 2, until, AllocationKind{}};
  };
  const auto text = [](std::string_view until) {
    return str_cat(
        R"({"orvel":"schedule","version":1,"value":{"layouts":[],"phases":[],"allocations":[)",
        R"({"tensor":1,"tile":0,"address":393216,"size":16,"live_from":2,"live_until":)", until,
        R"(,"kind":{"Home":{}}}],"tile_count":1,"peak_sram":[]}})");
  };
  const Schedule forever{{}, {}, {allocation(LIVE_FOREVER)}, 1, {}};
  check_form(forever, text("null"), text("18446744073709551615"));
  // One below the largest value ends, and stays a number.
  const Schedule ends{{}, {}, {allocation(LARGEST - 1)}, 1, {}};
  // No null stands in this text, so both spellings are the same document and the second read must
  // give the same number.
  check_form(ends, text("18446744073709551614"), text("18446744073709551614"));
}

TEST_CASE("memory regions, profile regions and template regions write never-ending ends as null") {
  using orvel_support::IndexRange;
  // The two nulls here mean different things: the first is an end that never comes, the second an
  // absent tensor. The sizes are the decimal forms of the constants below, 0x4C000 being 311296
  // and 0x9C000 being 638976.
  const std::string memory =
      R"({"orvel":"memory-profile","version":1,"value":{"memory_base":311296,)"
      R"("memory_size":638976,"tiles":[{"logical_tile":0,"physical_tile":3,"regions":[)"
      R"({"address":393216,"size":64,"category":"home","name":"weights","tensor":4,)"
      R"("live_from":0,"live_until":null},)"
      R"({"address":393280,"size":64,"category":"home","name":"act","tensor":null,)"
      R"("live_from":1,"live_until":2}]}]}})";
  orvel_package::memory_profile::MemoryProfile profile{
      0x4C000,
      0x9C000,
      {{0,
        3,
        {{0x60000, 64, "home", "weights", 4, 0, LIVE_FOREVER},
         {0x60040, 64, "home", "act", std::nullopt, 1, 2}}}}};
  // The optional tensor's null stays a null; only the end is spelt as a number in the old form.
  std::string memory_as_number = memory;
  // find returns the first null, the end of the "weights" region. The tensor's null comes later,
  // in the second region, and nulls_as_numbers would have replaced it too, turning an absent
  // tensor into a number.
  memory_as_number.replace(memory_as_number.find("null"), 4, "18446744073709551615");
  check_form(profile, memory, memory_as_number);

  const std::string regions = R"({"orvel":"static-profile-regions","version":1,"value":[)"
                              R"({"name":"encoder","phases":{"start":1,"end":null}},)"
                              R"({"name":"embedding","phases":{"start":0,"end":1}}]})";
  const std::vector<orvel_runtime::StaticProfileRegion> profile_regions = {
      {"encoder", IndexRange{1, LIVE_FOREVER}}, {"embedding", IndexRange{0, 1}}};
  // The only null in this text is a phase end, so replacing them all is correct here.
  check_form(profile_regions, regions, nulls_as_numbers(regions));

  const std::string templates =
      R"({"orvel":"static-template-regions","version":1,"value":[)"
      R"({"name":"layer","phase_instances":[{"start":0,"end":17},{"start":17,"end":null}]}]})";
  // The second instance starts at 17, where the first ends, and is the open one; the bounded range
  // beside it shows that its end stays a number.
  const std::vector<orvel_runtime::static_codegen::StaticTemplateRegion> template_regions = {
      {"layer", {IndexRange{0, 17}, IndexRange{17, LIVE_FOREVER}}}};
  check_form(template_regions, templates, nulls_as_numbers(templates));
}

TEST_CASE("null is read only where it means never ends") {
  // A successful read yields the text "read", so a document accepted by mistake fails the
  // comparison with a readable value.
  const auto error_of = [](std::string_view text) {
    const auto read = read_json<orvel_runtime::static_codegen::StaticTemplatePlans>(text);
    return read ? std::string("read") : read.error().message();
  };
  const auto plans = [](std::string_view steps) {
    return str_cat(R"({"orvel":"static-template-plans","version":1,"value":{"plans":[{"name":"p",)",
                   R"("instance_steps":[)", steps,
                   R"(],"record_addresses":[],"record_secondary_addresses":[],"record_split":0,)",
                   R"("records":[],"patch_addresses":[],"patches":[],"shared_address":0,)",
                   R"("shared":[],"steps":[]}],"cursor":0}})");
  };
  // Step ranges are not phase ranges: their largest end is a number, and null is refused.
  const auto read = read_json<orvel_runtime::static_codegen::StaticTemplatePlans>(
      plans(R"({"start":0,"end":18446744073709551615})"));
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  // at() throws on an empty list, so a plan or step that was dropped in reading fails the test
  // instead of reading out of bounds.
  CHECK(read->plans.at(0).instance_steps.at(0).end == LARGEST);
  // The same bits that a phase range writes as null must stay a number here: the spelling depends
  // on the field's meaning, not on its value.
  CHECK(to_json(*read) == plans(R"({"start":0,"end":18446744073709551615})"));
  // The path in the message leads to the faulty value through field names and zero-based list
  // positions, here the end of step 0 in plan 0.
  CHECK(error_of(plans(R"({"start":0,"end":null})")) ==
        "/value/plans/0/instance_steps/0/end: expected an integer from 0 to 18446744073709551615, "
        "found null");
  // A phase range's start always has a value.
  CHECK(read_json<std::vector<orvel_runtime::StaticProfileRegion>>(
            R"({"orvel":"static-profile-regions","version":1,"value":[)"
            R"({"name":"r","phases":{"start":null,"end":null}}]})")
            .error()
            .message() ==
        "/value/0/phases/start: expected an integer from 0 to 18446744073709551615, found null");
  // An end does accept null, so this message offers "or null" where the one for a start does not;
  // -1 is refused either way.
  CHECK(read_json<std::vector<orvel_runtime::static_codegen::StaticTemplateRegion>>(
            R"({"orvel":"static-template-regions","version":1,"value":[)"
            R"({"name":"r","phase_instances":[{"start":0,"end":1},{"start":1,"end":-1}]}]})")
            .error()
            .message() ==
        "/value/0/phase_instances/1/end: expected an integer from 0 to 18446744073709551615 or "
        "null, found -1");
}

namespace {

/// `value` written to a file, passed through `jq -c .`, and read back.
template <typename T>
orvel_io::Result<T> through_jq(const TemporaryDirectory& directory, const T& value) {
  // The kind names both files, so a later call for the same kind in the same directory overwrites
  // them.
  const std::string name(orvel_io::kind_name<T>());
  const auto written = directory.path() / (name + ".json");
  const auto passed = directory.path() / (name + ".jq.json");
  {
    // The inner scope closes the stream, which flushes it, before jq opens the file; without it jq
    // could see a shortened document.
    std::ofstream file(written, std::ios::binary);
    orvel_io::write_json(file, value);
    REQUIRE(file.good());
  }
  // The single quotes keep spaces in a path from splitting it into several arguments.
  const std::string command = str_cat("jq -c . '", written.string(), "' > '", passed.string(), "'");
  // A nonzero result means that the shell could not run jq or that jq refused the text; the
  // command is shown so that it can be repeated by hand.
  REQUIRE_MESSAGE(std::system(command.c_str()) == 0, command);
  return orvel_io::read_json_file<T>(passed);
}

template <typename T>
void check_through_jq(const TemporaryDirectory& directory, const T& value) {
  // The kind is captured because many types pass through this one template, and a failure must
  // tell which it was.
  CAPTURE(orvel_io::kind_name<T>());
  const auto read = through_jq(directory, value);
  REQUIRE_MESSAGE(read.has_value(), read.error().message());
  CHECK((*read == value));
}

}  // namespace

TEST_CASE("a sample board's documents survive a round trip through jq") {
  // Run first, so that a machine without jq fails with this advice and not with a puzzling error
  // from the first document.
  REQUIRE_MESSAGE(std::system("jq --version > /dev/null") == 0,
                  "jq is missing: scripts/install-deps installs it");
  orvel_sample::BoardOptions options;
  options.tiles = 6;
  options.allocations_per_tile = 40;
  options.phases = 20;
  const auto board = orvel_sample::generate_board(options);
  REQUIRE_MESSAGE(board.has_value(), board.error().message());
  // The sample holds allocations that never end, whose number jq would round to 2^64.
  std::size_t forever = 0;
  for (const auto& allocation : board->graph.schedule.allocations) {
    forever += allocation.live_until == LIVE_FOREVER ? 1 : 0;
  }
  // Guards the test itself: without a never-ending allocation in the sample, the round trip could
  // pass and prove nothing about the null form.
  CHECK(forever > 0);
  const auto report = board->layout.decode(board->host_result, board->clock_hz);
  REQUIRE_MESSAGE(report.has_value(), report.error().message());
  const auto memory = orvel_runtime::allocator_memory_profile(board->graph);
  REQUIRE_MESSAGE(memory.has_value(), memory.error().message());

  // The directory is removed by its destructor, which also runs when a failed REQUIRE leaves the
  // test by an exception.
  const TemporaryDirectory directory("orvel-io-jq");
  check_through_jq(directory, board->graph);
  // The schedule is also part of the graph above, but here it is written as a document of its own
  // kind.
  check_through_jq(directory, board->graph.schedule);
  check_through_jq(directory, board->programs);
  check_through_jq(directory, board->reservations);
  check_through_jq(directory, board->regions);
  check_through_jq(directory, board->layout);
  check_through_jq(directory, *report);
  check_through_jq(directory, *memory);
}

namespace {

/// Reads `example` as the kind it declares, passes it through jq and checks that it reads back
/// equal.
void check_example_through_jq(const TemporaryDirectory& directory, const std::string& example) {
  // The kind is known only at run time while read_json needs its type at compile time, so the kind
  // is read first and then matched against the list of types.
  const auto kind = orvel_io::read_json_kind(example);
  REQUIRE_MESSAGE(kind.has_value(), kind.error().message());
  // Stays false when no listed kind matches; without the check at the end such an example would
  // pass unread.
  bool known = false;
// Expands to one if block per document kind, with the type fixed in each block, so the right
// read_json and check_through_jq are instantiated for it.
#define ORVEL_IO_THROUGH_JQ(Type, name)                        \
  if (*kind == name) {                                         \
    known = true;                                              \
    const auto read = read_json<Type>(example);                \
    REQUIRE_MESSAGE(read.has_value(), read.error().message()); \
    check_through_jq(directory, *read);                        \
  }
  ORVEL_IO_DOCUMENT_KINDS(ORVEL_IO_THROUGH_JQ)
#undef ORVEL_IO_THROUGH_JQ
  CHECK_MESSAGE(known, *kind);
}

}  // namespace

TEST_CASE("every example of the format description survives a round trip through jq") {
  REQUIRE_MESSAGE(std::system("jq --version > /dev/null") == 0,
                  "jq is missing: scripts/install-deps installs it");
  std::ifstream file(std::string(ORVEL_SOURCE_DIR) + "/docs/json-format.md");
  REQUIRE(file.good());
  // The parentheses around the first iterator keep this from being parsed as the declaration of a
  // function named text.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  constexpr std::string_view OPEN = "```json\n";
  const TemporaryDirectory directory("orvel-io-jq");
  std::size_t examples = 0;
  // After a pass, at stands at the start of the example just read, so the next search finds the
  // following opening fence.
  for (std::size_t at = text.find(OPEN); at != std::string::npos; at = text.find(OPEN, at)) {
    at += OPEN.size();
    // The search includes the newline before the closing fence, so that newline is left out of the
    // example. A fence that is never closed fails the test.
    const std::size_t end = text.find("\n```", at);
    REQUIRE(end != std::string::npos);
    check_example_through_jq(directory, text.substr(at, end - at));
    ++examples;
  }
  // The count must equal the number of kinds, so a new kind needs an example in the description
  // before this test passes.
  CHECK(examples == orvel_io::kind_names().size());
}
