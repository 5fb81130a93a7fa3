/*
 * Checks that profile steps share their long texts and metadata in memory, and that this sharing
 * never shows in the values or the JSON. The constants build one layout of two tiles whose steps
 * repeat the same operation and the same send entry. The tests read that layout, decode counters
 * through it into a report, and then destroy or replace the layout while the report is still in
 * use. Values are compared with separately built steps, sharing by comparing addresses and block
 * counts.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_io/json.hpp"
#include "orvel_runtime/profile_layout.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_package::ProfileMetadata;
using orvel_package::ProfileReport;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_runtime::ProfileLayout;
using Entries = std::vector<ProfileMetadata>;

// Three little-endian 32-bit counters: 11, 23 and 47. A tile with one step reads two of them from
// its file offset, the start and the end, so offset 0 gives 11 to 23 and offset 4 gives 23 to 47.
const std::vector<std::uint8_t> COUNTERS{11, 0, 0, 0, 23, 0, 0, 0, 47, 0, 0, 0};

/// The JSON of a step of the exchange for "gemm_f16 (inner-block)" with `metadata`.
std::string step_json(std::string_view metadata) {
  // The raw strings need the delimiter j because the operation ends in a parenthesis followed by a
  // quote, which would close a plain raw string.
  return std::string(R"j({"local_index":0,"phase":0,"epoch":0,"operation":"exchange for gemm_f16 )j"
                     R"j((inner-block)","kind":"Exchange","kernel":"","metadata":[)j") +
         std::string(metadata) + "]}";
}

const std::string SEND = R"j({"name":"send_0","value":"tensor=3,destination_tile=9,bytes=64"})j";
// Built from SEND, and itself used in LAYOUT_JSON. Globals of one source file are initialised in
// the order they are defined, so these definitions must stay in this order.
const std::string FIRST_STEP = step_json(R"j({"name":"active","value":"true"},)j" + SEND);
/// The second step's metadata value as `layer` (JSON) gives it.
std::string second_step(std::string_view layer) {
  // The caller passes the value with its JSON quotes and chooses its spelling: the input writes
  // the digit as an escape, the expected report writes it plainly.
  return step_json(SEND + R"j(,{"name":"quoted \"region\" name","value":)j" + std::string(layer) +
                   "}");
}

/// Two tiles whose steps repeat one long operation and one long metadata value; the second
/// value holds an escape.
const std::string LAYOUT_JSON =
    R"j({"orvel":"profile-layout","version":1,"value":{"output_offset":0,"tiles":[)j"
    R"j({"physical_tile":7,"file_offset":0,"steps":[)j" +
    FIRST_STEP + R"j(],"boundary_samples":true},{"physical_tile":8,"file_offset":4,"steps":[)j" +
    second_step(R"j("layer \u0033 of the encoder")j") + R"j(],"boundary_samples":true}]}})j";

// Each call makes its own metadata, so a comparison with the result tests the contents and cannot
// pass merely because both sides share a block.
ProfileStep exchange_step(Entries metadata) {
  return {0,
          0,
          0,
          "exchange for gemm_f16 (inner-block)",
          ProfileStepKind::Exchange,
          "",
          std::move(metadata)};
}

}  // namespace

TEST_CASE("a read layout holds each distinct long text once, escapes resolved") {
  const auto layout = orvel_io::read_json<ProfileLayout>(LAYOUT_JSON);
  REQUIRE(layout.has_value());
  REQUIRE(layout->tiles.size() == 2);
  const ProfileStep& first = layout->tiles[0].steps[0];
  const ProfileStep& second = layout->tiles[1].steps[0];
  CHECK(first ==
        exchange_step({{"active", "true"}, {"send_0", "tensor=3,destination_tile=9,bytes=64"}}));
  CHECK(second == exchange_step({{"send_0", "tensor=3,destination_tile=9,bytes=64"},
                                 {"quoted \"region\" name", "layer 3 of the encoder"}}));
  // Equal addresses prove that there is one stored text; comparing the strings would also accept
  // two copies. The send value is entry 1 in the first step and entry 0 in the second.
  CHECK(first.operation.data() == second.operation.data());
  CHECK(first.metadata[1].value.data() == second.metadata[0].value.data());
  const auto again = orvel_io::read_json<ProfileLayout>(orvel_io::to_json(*layout));
  REQUIRE(again.has_value());
  CHECK(*again == *layout);
}

TEST_CASE("a decoded report shares the steps of its layout and outlives it") {
  // Held in an optional so that the layout can be destroyed below while the report lives on.
  std::optional<ProfileLayout> layout(std::in_place);
  layout->tiles.push_back(
      {7,
       0,
       {exchange_step({{"active", "true"}, {"send_0", "tensor=3,destination_tile=9"}})},
       true});
  auto report = layout->decode(COUNTERS, 1500000000);
  REQUIRE(report.has_value());
  REQUIRE(report->tiles.size() == 1);
  REQUIRE(report->tiles[0].samples.size() == 1);
  const ProfileStep& decoded = report->tiles[0].samples[0].step;
  // This reference points into the layout and must not be used after the reset below.
  const ProfileStep& source = layout->tiles[0].steps[0];
  CHECK(decoded == source);
  CHECK(decoded.metadata.shares_block_with(source.metadata));
  CHECK(decoded.operation.data() == source.operation.data());
  CHECK(report->tiles[0].samples[0].start_cycle == 11);
  CHECK(report->tiles[0].samples[0].end_cycle == 23);

  layout.reset();
  CHECK(decoded == exchange_step({{"active", "true"}, {"send_0", "tensor=3,destination_tile=9"}}));
  // A count of 1 shows that the layout has let go of the block and that the report's step is its
  // sole holder.
  CHECK(decoded.metadata.shared_count() == 1);
}

TEST_CASE("a report decoded from a read layout writes the JSON of its values") {
  auto layout = orvel_io::read_json<ProfileLayout>(LAYOUT_JSON);
  REQUIRE(layout.has_value());
  const auto report = layout->decode(COUNTERS, 5);
  REQUIRE(report.has_value());
  // Emptying the layout before the report is written means that its texts have to be kept alive by
  // the report itself.
  layout = ProfileLayout{};
  const std::string expected =
      R"j({"orvel":"profile-report","version":1,"value":{"clock_hz":5,"tiles":[)j"
      R"j({"physical_tile":7,"samples":[{"step":)j" +
      FIRST_STEP +
      R"j(,"start_cycle":11,"end_cycle":23}]},{"physical_tile":8,"samples":[{"step":)j" +
      second_step(R"j("layer 3 of the encoder")j") + R"j(,"start_cycle":23,"end_cycle":47}]}]}})j";
  CHECK(orvel_io::to_json(*report) == expected);
  const auto again = orvel_io::read_json<ProfileReport>(expected);
  REQUIRE(again.has_value());
  CHECK(*again == *report);
}
