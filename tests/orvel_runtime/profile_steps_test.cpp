/*
 * Checks the builders that turn a lowered command, or one phase of a schedule, into a ProfileStep:
 * a display name, a kind, indices and a list of name and value strings. A single-call record is
 * built from a LoweredComputeCommand alone, while the exchange, synchronisation, idle and phase
 * records look up their phase in a schedule put together by the fixtures. Metadata is compared as
 * an ordered list, so moving an entry breaks a test as surely as changing its text. The closing
 * cases pin the internal errors raised for a phase of the wrong kind or beyond the schedule.
 */
#include "orvel_runtime/profile_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_runtime/error.hpp"
#include "profile_fixtures.hpp"
#include "tests/support/printers.hpp"

namespace {

using namespace profile_fixtures;
using orvel_package::ProfileMetadata;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_runtime::profile_metadata;
using orvel_runtime::ProfileAddress;
using Entries = std::vector<ProfileMetadata>;

// Drops the values and keeps the names in list order, repeats included, for checks where only the
// presence and order of entries matter.
std::vector<std::string> names_of(const ProfileStep& step) {
  std::vector<std::string> names;
  for (const auto& entry : step.metadata) {
    names.push_back(entry.name);
  }
  return names;
}

}  // namespace

TEST_CASE("profile metadata keeps text as text and renders numbers, booleans and addresses") {
  const std::string owned = "owned";
  const std::string_view borrowed = "borrowed";
  // A literal converts to bool more readily than to a string class, so an overload set with a bool
  // version could turn "literal" into "true" unless character pointers are handled on their own.
  CHECK(profile_metadata("name", "literal") == ProfileMetadata{"name", "literal"});
  CHECK(profile_metadata(owned, owned) == ProfileMetadata{"owned", "owned"});
  CHECK(profile_metadata(borrowed, borrowed) == ProfileMetadata{"borrowed", "borrowed"});
  CHECK(profile_metadata("n", std::string("false")).value == "false");
  // An 8-bit integer is a character type to the standard streams, which would write the character
  // with code 6 instead of the digit.
  CHECK(profile_metadata("n", std::uint8_t{6}).value == "6");
  CHECK(profile_metadata("n", std::uint8_t{255}).value == "255");
  // The largest 32-bit and 64-bit values show that no signed type is used on the way, which would
  // turn the second one into -1.
  CHECK(profile_metadata("n", std::uint32_t{4294967295U}).value == "4294967295");
  CHECK(profile_metadata("n", std::uint64_t{18446744073709551615ULL}).value ==
        "18446744073709551615");
  CHECK(profile_metadata("n", std::size_t{0}).value == "0");
  CHECK(profile_metadata("n", true).value == "true");
  CHECK(profile_metadata("n", false).value == "false");
  // Addresses come out in lowercase hexadecimal with a 0x prefix and no padding, so zero is a
  // single digit.
  CHECK(profile_metadata("n", ProfileAddress{0x80000}).value == "0x80000");
  CHECK(profile_metadata("n", ProfileAddress{0}).value == "0x0");
  CHECK(profile_metadata("n", ProfileAddress{0xFFFFFFFF}).value == "0xffffffff");
}

TEST_CASE("lowered_step_phase reads the phase of every step kind") {
  // The helpers for exchange and compute steps take the phase first, but lowered_idle takes it
  // second, after the operation. The two arguments always differ here, so reading the wrong field
  // shows: 6 is expected for the idle step, not 2.
  CHECK(orvel_runtime::lowered_step_phase(lowered_exchange(4, 1)) == 4);
  CHECK(orvel_runtime::lowered_step_phase(lowered_compute(5)) == 5);
  CHECK(orvel_runtime::lowered_step_phase(lowered_idle(2, 6)) == 6);
}

TEST_CASE("a single-call record is named by its label, else its kernel and role") {
  struct Case {
    orvel_compiler::Metadata metadata;
    std::string role;
    std::string operation;
  };
  // Presence of the label decides, not its content: an empty label gives an empty operation and
  // does not fall back to kernel and role. Without a label, an empty role also leaves out the
  // parentheses.
  const std::vector<Case> cases{
      {{}, "", "gemm_f32_accumulate"},
      {{}, "inner-block-3", "gemm_f32_accumulate (inner-block-3)"},
      {{{"label", "named"}}, "inner-block-3", "named"},
      {{{"label", ""}}, "inner-block-3", ""},
      // Entries after the label in name order, and a label too long to sit in its handle.
      {{{"a", "1"}, {"label", "attention block 3 (query)"}, {"layer", "3"}, {"zone", "z"}},
       "inner-block-3",
       "attention block 3 (query)"},
  };
  for (const auto& c : cases) {
    orvel_compiler::LoweredComputeCommand command;
    command.specialization.operation = "gemm_f32_accumulate";
    command.specialization.role = c.role;
    command.metadata = c.metadata;
    const ProfileStep step = orvel_runtime::compute_profile_step(0, command);
    CHECK(step.operation == c.operation);
    // The label replaces only the display name; the kernel stays the specialization's operation.
    CHECK(step.kernel == "gemm_f32_accumulate");
    // The label stays among the metadata of a single call, in name order.
    const auto label =
        std::find_if(step.metadata.begin(), step.metadata.end(),
                     [](const orvel_package::ProfileMetadata& entry) { return entry.name == "label"; });
    // Compares presence in both directions, so an empty label must still be listed and a missing
    // one must not be made up.
    CHECK((label != step.metadata.end()) == c.metadata.contains("label"));
    // The guard keeps the end iterator from being dereferenced in the cases without a label. Where
    // there is one, its value is also the step's name, so c.operation serves for both checks.
    if (label != step.metadata.end()) {
      CHECK(label->value == c.operation);
    }
  }
}

TEST_CASE("a single-call record takes a name longer than any on the board whole") {
  // Names that outgrow the record's stack space part-way, and at once.
  for (const std::size_t size : {std::size_t{60}, std::size_t{150}}) {
    CAPTURE(size);
    orvel_compiler::LoweredComputeCommand command;
    command.specialization.operation = std::string(size, 'k');
    command.specialization.role = std::string(60, 'r');
    const ProfileStep step = orvel_runtime::compute_profile_step(0, command);
    // The full name is size + 63 characters long: two for " (", 60 for the role and one for ")".
    // That makes 123 and 213, and nothing may be cut off.
    CHECK(step.operation == std::string(size, 'k') + " (" + std::string(60, 'r') + ")");
    CHECK(step.kernel == std::string(size, 'k'));
  }
}

TEST_CASE("a single-call record pairs inputs with addresses up to the shorter list") {
  orvel_compiler::LoweredComputeCommand command;
  command.phase = 3;
  // Two tensors but one address: tensor 10 has no partner, so no input_1 entries appear at all,
  // not even one with a missing address.
  command.inputs = {{9}, {10}};
  command.input_addresses = {0x50000};
  command.arguments = {1, 4294967295U};
  const ProfileStep step = orvel_runtime::compute_profile_step(2, command);
  // Fields left at their defaults still produce entries, as empty strings or zeros. Six fixed
  // entries come first, then the input pairs, then the arguments.
  CHECK(step.metadata == Entries{{"role", ""},
                                 {"shape", ""},
                                 {"worker_count", "0"},
                                 {"alignment", "0"},
                                 {"output_tensor", "0"},
                                 {"output_address", "0x0"},
                                 {"input_0_tensor", "9"},
                                 {"input_0_address", "0x50000"},
                                 {"argument_0", "1"},
                                 {"argument_1", "4294967295"}});
  // With no label, kernel or role the name is empty, with no stray parentheses.
  CHECK(step.operation == "");

  // The opposite imbalance: one tensor and two addresses make one pair, and 0x54000 is left out.
  // Six fixed entries, two for the pair and two arguments give 10.
  command.inputs = {{9}};
  command.input_addresses = {0x50000, 0x54000};
  CHECK(names_of(orvel_runtime::compute_profile_step(2, command)).size() == 10);
}

TEST_CASE("profile indices beyond 32 bits keep their low 32 bits") {
  orvel_compiler::LoweredComputeCommand command;
  // Only the part below 2^32 survives, so 2^32 + 7 becomes 7 and 2^32 + 2 becomes 2. The shift
  // needs a size_t wider than 32 bits.
  command.phase = (std::size_t{1} << 32) + 7;
  const ProfileStep step = orvel_runtime::compute_profile_step((std::size_t{1} << 32) + 2, command);
  CHECK(step.local_index == 2);
  CHECK(step.phase == 7);
}

TEST_CASE("an exchange record lists the tile's sends and receives in schedule order") {
  // The fields in order are source tile, destination tile, tensor and byte count, as the expected
  // entries further down confirm.
  const orvel_compiler::Transfer to_two{0, 2, {5}, 100, {}};
  const orvel_compiler::Transfer from_three{3, 0, {6}, 4000000000U, {}};
  // A transfer from tile 0 to itself counts on both sides: 100 + 300,000,000 bytes sent and
  // 4,000,000,000 + 300,000,000 received.
  const orvel_compiler::Transfer to_self{0, 0, {7}, 300000000U, {}};
  // Touches tile 0 at neither end. It stands before to_self in the phase yet uses up no number, so
  // to_self is still send_1.
  const orvel_compiler::Transfer elsewhere{1, 2, {8}, 9, {}};
  // The command of tile 4 comes first on purpose: tile 0 must be described by its own command
  // "mine", not by the first one in the phase.
  const auto fixture = schedule(
      {exchange_phase({to_two, from_three, elsewhere, to_self}),
       compute_phase(1, {command(4, "first", 3, {{"layer", "2"}, {"label", "l"}}),
                         command(0, "mine", 3, {{"label", "x"}, {"layer", "3"}, {"zone", "z"}})})});

  const ProfileStep step = orvel_runtime::exchange_profile_step(fixture, 0, 4, 0, 2, true);
  // The first three numbers are the local index, the phase and the last number passed before the
  // activity flag. Annotations of the next command follow its kernel and role with a "next_"
  // prefix, except the label, which is left out and does not replace the kernel in the name
  // either.
  const ProfileStep expected{4,
                             0,
                             2,
                             "exchange for mine (role)",
                             ProfileStepKind::Exchange,
                             "",
                             {{"active", "true"},
                              {"send_count", "2"},
                              {"receive_count", "2"},
                              {"send_bytes", "300000100"},
                              // Summed in 64 bits: 4,300,000,000 does not fit in 32.
                              {"receive_bytes", "4300000000"},
                              {"send_0", "tensor=5,destination_tile=2,bytes=100"},
                              {"send_1", "tensor=7,destination_tile=0,bytes=300000000"},
                              {"receive_0", "tensor=6,source_tile=3,bytes=4000000000"},
                              {"receive_1", "tensor=7,source_tile=0,bytes=300000000"},
                              {"next_kernel", "mine"},
                              {"next_role", "role"},
                              {"next_layer", "3"},
                              {"next_zone", "z"}}};
  CHECK(step == expected);

  // A tile without a command there takes the phase's first command; no transfers, zero counts.
  const ProfileStep other = orvel_runtime::exchange_profile_step(fixture, 5, 0, 0, 0, false);
  CHECK(other.operation == "exchange for first (role)");
  CHECK(other.metadata == Entries{{"active", "false"},
                                  {"send_count", "0"},
                                  {"receive_count", "0"},
                                  {"send_bytes", "0"},
                                  {"receive_bytes", "0"},
                                  {"next_kernel", "first"},
                                  {"next_role", "role"},
                                  {"next_layer", "2"}});
}

TEST_CASE("an exchange without a following compute command is named by its phase") {
  // The fixture's commands carry the role "role", so it has to be cleared to reach the case with
  // empty parentheses.
  auto empty_role = command(0, "k");
  empty_role.specialization.role = "";
  const auto fixture =
      schedule({exchange_phase(), exchange_phase(), compute_phase(1, {}), exchange_phase(),
                compute_phase(2, {empty_role}), exchange_phase()});
  // Phase 1 precedes a compute phase without commands, phase 2 precedes another exchange and phase
  // 5 is the last. Phase 2 is itself a compute phase, and the exchange builder still returns the
  // usual entries for it instead of failing.
  for (const std::size_t phase : {1U, 2U, 5U}) {
    const ProfileStep step = orvel_runtime::exchange_profile_step(fixture, 0, 0, phase, 0, true);
    CHECK(step.operation == orvel_support::str_cat("exchange phase ", phase));
    // The activity and the four totals stay even with nothing to count; only the "next_" entries
    // go.
    CHECK(names_of(step) == std::vector<std::string>{"active", "send_count", "receive_count",
                                                     "send_bytes", "receive_bytes"});
  }
  // The parentheses stay for an empty role.
  CHECK(orvel_runtime::exchange_profile_step(fixture, 0, 0, 3, 0, true).operation ==
        "exchange for k ()");
}

TEST_CASE("a synchronisation record keeps only the activity and next-command entries") {
  // The phase has a transfer of 16 bytes out of tile 0, so the lack of count entries in the record
  // comes from its kind and not from an empty phase.
  const auto fixture = schedule(
      {exchange_phase({{0, 1, {5}, 16, {}}}),
       compute_phase(
           1, {command(0, "add", 3,
                       {{"label", "x"}, {"layer", "3"}, {"layering", "a"}, {"other", "o"}})})});
  const ProfileStep step = orvel_runtime::synchronization_profile_step(fixture, 0, 6, 0, 1, true);
  // "layering" is kept beside "layer", so the choice does not rest on the exact name, while
  // "other" is dropped.
  const ProfileStep expected{6,
                             0,
                             1,
                             "sync before exchange for add (role)",
                             ProfileStepKind::Synchronization,
                             "",
                             {{"active", "true"},
                              {"next_kernel", "add"},
                              {"next_role", "role"},
                              {"next_layer", "3"},
                              {"next_layering", "a"}}};
  CHECK(step == expected);

  // Annotations named "kernel" and "role" become "next_kernel" and "next_role" a second time,
  // and the synchronisation record keeps those too, where the exchange record has them.
  const auto named = schedule(
      {exchange_phase(), compute_phase(1, {command(0, "add", 3,
                                                   {{"kernel", "k"}, {"role", "r"}, {"z", "1"}})})});
  const ProfileStep sync = orvel_runtime::synchronization_profile_step(named, 0, 0, 0, 0, false);
  // Metadata is a list and not a map, so both "next_kernel" entries survive, the command's own
  // kernel before the annotation. "z" is dropped like "other" above.
  CHECK(sync.metadata == orvel_package::ProfileMetadataList{{"active", "false"},
                                                            {"next_kernel", "add"},
                                                            {"next_role", "role"},
                                                            {"next_kernel", "k"},
                                                            {"next_role", "r"}});
}

TEST_CASE("compaction drops per-transfer entries and keeps counts and next entries in order") {
  const auto fixture =
      schedule({exchange_phase({{0, 1, {5}, 16, {}}, {0, 2, {6}, 32, {}}, {3, 0, {7}, 8, {}}}),
                compute_phase(1, {command(0, "add", 3, {{"layer", "3"}})})});
  ProfileStep step = orvel_runtime::exchange_profile_step(fixture, 0, 1, 0, 0, true);
  // Compaction changes the step in place, so the name has to be copied beforehand to be compared
  // afterwards.
  const std::string operation = step.operation;
  orvel_runtime::compact_exchange_profile(step);
  CHECK(step.operation == operation);
  CHECK(step.kind == ProfileStepKind::Exchange);
  // send_0, send_1 and receive_0 are gone, but the totals still describe them: 16 + 32 = 48 bytes
  // sent and 8 received.
  CHECK(step.metadata == Entries{{"active", "true"},
                                 {"send_count", "2"},
                                 {"receive_count", "1"},
                                 {"send_bytes", "48"},
                                 {"receive_bytes", "8"},
                                 {"next_kernel", "add"},
                                 {"next_role", "role"},
                                 {"next_layer", "3"}});
}

TEST_CASE("an idle record lists the entries every command of the phase shares") {
  // "layer" and "z" agree in the three commands. "part" differs between the first two, and the
  // third has neither "part" nor "label", so an entry missing from one command is not shared.
  const auto fixture = schedule(
      {compute_phase(
           4, {command(1, "gelu", 3, {{"label", "a"}, {"layer", "3"}, {"part", "x"}, {"z", "1"}}),
               command(2, "other", 3, {{"label", "a"}, {"layer", "3"}, {"part", "y"}, {"z", "1"}}),
               command(3, "third", 3, {{"layer", "3"}, {"z", "1"}})}),
       exchange_phase(), compute_phase(5, {})});

  // The arguments are the local index, the operation and the phase. No tile is passed, so the
  // record is the same for whichever tile is idle.
  const ProfileStep idle = orvel_runtime::idle_compute_profile_step(fixture, 9, {4}, 0);
  // The kernel, role and shape come from the phase's first command even though the three kernels
  // differ; only the annotations have to agree.
  const ProfileStep expected{9,
                             0,
                             0,
                             "idle during gelu (role)",
                             ProfileStepKind::Idle,
                             "",
                             {{"active", "false"},
                              {"scheduled_kernel", "gelu"},
                              {"scheduled_role", "role"},
                              {"scheduled_shape", "64"},
                              {"layer", "3"},
                              {"z", "1"}}};
  CHECK(idle == expected);

  // Phase 1 is an exchange and phase 2 a compute phase without commands; both give the short
  // record. Its name uses the operation passed in, 12, and not the 5 that phase 2 was made with.
  for (const std::size_t phase : {1U, 2U}) {
    const ProfileStep empty = orvel_runtime::idle_compute_profile_step(fixture, 0, {12}, phase);
    CHECK(empty.operation == "idle compute op 12");
    CHECK(empty.metadata == Entries{{"active", "false"}});
    CHECK(empty.kind == ProfileStepKind::Idle);
    CHECK(empty.phase == phase);
  }
}

TEST_CASE("a phase record counts the tile's commands and falls back to the idle record") {
  // Tile 1 has the first and third commands, with one of tile 2 in between, so a count of 2 shows
  // that commands are picked by tile.
  const auto fixture =
      schedule({compute_phase(9, {command(1, "gelu", 3, {{"layer", "3"}}), command(2, "add"),
                                  command(1, "second", 3, {{"label", "later"}})}),
                exchange_phase()});

  const ProfileStep step = orvel_runtime::phase_compute_profile_step(fixture, 1, 4, 0);
  // Unlike a single-call record without a label, a phase record is named by the bare kernel; the
  // role appears only in the metadata.
  CHECK(step.operation == "gelu");
  CHECK(step.kernel == "gelu");
  // The entries describe the tile's first command. The second one raises active_commands to 2, and
  // its label shows up nowhere.
  CHECK(step.metadata == Entries{{"role", "role"},
                                 {"shape", "64"},
                                 {"worker_count", "6"},
                                 {"active_commands", "2"},
                                 {"layer", "3"}});

  // Tile 5 has no command in the phase. The caller passes no operation, so the 9 must come from
  // the phase itself.
  const ProfileStep idle = orvel_runtime::phase_compute_profile_step(fixture, 5, 4, 0);
  CHECK(idle == orvel_runtime::idle_compute_profile_step(fixture, 4, {9}, 0));

  // Phase 1 is an exchange, which the idle builder accepts but this one does not.
  check_internal_error([&] { orvel_runtime::phase_compute_profile_step(fixture, 1, 0, 1); },
                       "internal error: entered unreachable code: expected a compute phase");
}

TEST_CASE("builders reject a phase the schedule does not have") {
  const auto fixture = schedule({exchange_phase(), compute_phase(1, {command(0, "k")})});
  // Phase 2 is the first one past the end. The maximum matters for builders that look at the
  // following phase: adding one wraps it to 0, which a bounds check made after the addition would
  // let through.
  for (const std::size_t phase : {std::size_t{2}, std::numeric_limits<std::size_t>::max()}) {
    // The four builders must give the same text, with the rejected phase number in it.
    const std::string text =
        orvel_support::str_cat("internal error: entered unreachable code: profile phase ", phase,
                               " is not a phase of the schedule");
    check_internal_error(
        [&] { orvel_runtime::exchange_profile_step(fixture, 0, 0, phase, 0, true); }, text);
    check_internal_error(
        [&] { orvel_runtime::synchronization_profile_step(fixture, 0, 0, phase, 0, true); }, text);
    check_internal_error([&] { orvel_runtime::idle_compute_profile_step(fixture, 0, {1}, phase); },
                         text);
    check_internal_error([&] { orvel_runtime::phase_compute_profile_step(fixture, 0, 0, phase); },
                         text);
  }
}
