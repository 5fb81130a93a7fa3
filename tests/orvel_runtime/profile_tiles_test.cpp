// The profile steps of many tiles through one index of the schedule: the index's lists against
// hand-made expectations, every tile's steps against `profile_steps` on the whole schedule, the
// check of a program against its schedule, and the board-wide entry points.

#include "orvel_runtime/profile_tiles.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_sample/board.hpp"
#include "profile_fixtures.hpp"
#include "tests/support/printers.hpp"

namespace {

using namespace profile_fixtures;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::Schedule;
using orvel_runtime::ProfileGranularity;
using orvel_runtime::ScheduleTileIndex;
using Positions = std::vector<std::size_t>;

// The comparisons between index and schedule loop over this list, so a granularity that is not in
// it goes untested.
constexpr ProfileGranularity GRANULARITIES[] = {
    ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step};

const char* granularity_name(ProfileGranularity granularity) {
  return orvel_test::enum_name(granularity);
}

// std::span has no equality operator, so the positions are copied into a vector that can be
// compared and printed.
Positions positions(std::span<const std::size_t> found) { return {found.begin(), found.end()}; }

// The index hands out pointers to entries. Turning them into "name=value" strings makes the checks
// compare content instead of addresses, in the order given.
std::vector<std::string> names(std::span<const orvel_runtime::detail::MetadataEntry* const> found) {
  std::vector<std::string> result;
  for (const auto* entry : found) {
    result.push_back(entry->first + "=" + entry->second);
  }
  return result;
}

/// Tiles 0-2 of a 3-tile schedule, and tile 3 that only some transfers and commands name.
/// Phase 0 exchanges (tile 0 to itself, 0 to 1, 2 to 0, 1 to 3); phase 1 computes on tiles 1, 0,
/// 1 and 3 with a shared "layer"; phase 2 exchanges nothing; phase 3 computes on tile 2 alone;
/// phase 4 exchanges 2 to 1 and is followed by phase 5, an exchange, then phase 6, a compute
/// phase without commands, and phase 7, an exchange at the end.
Schedule edge_schedule() {
  // The tests below name transfers and commands by their position within a phase, so reordering
  // them here changes the expected lists. The closing 3 is the tile count, which leaves tile 3
  // outside although a transfer and a command use it.
  return schedule(
      {exchange_phase({{0, 0, {1}, 8, {}},
                       {0, 1, {2}, 16, {}},
                       {2, 0, {3}, 32, 0x50000},
                       {1, 3, {4}, 64, {}}}),
       compute_phase(5, {command(1, "first", 3, {{"layer", "2"}, {"label", "a"}, {"z", "1"}}),
                         command(0, "zero", 4, {{"layer", "2"}, {"label", "b"}, {"z", "2"}}),
                         command(1, "second", 5, {{"layer", "2"}, {"z", "1"}}),
                         command(3, "beyond", 6, {{"layer", "2"}, {"z", "1"}, {"kernel", "k"}})}),
       exchange_phase(),
       compute_phase(6, {command(2, "two", 7, {{"layer_index", "4"}, {"role", "r"}})}),
       exchange_phase({{2, 1, {8}, 128, {}}}), exchange_phase(), compute_phase(7, {}),
       exchange_phase({{1, 2, {9}, 4, {}}})},
      3);
}

/// The program lowering gives `tile` on `schedule`: every exchange phase as one step (two in
/// phase 4), every compute phase as the tile's calls or one idle step.
LoweredTileProgram lowered_program(const Schedule& schedule, std::uint16_t tile) {
  LoweredTileProgram program{tile, {}};
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    // A tile gets the exchange step whether or not a transfer of the phase involves it.
    if (std::holds_alternative<orvel_compiler::Phase::Exchange>(schedule.phases[p].value)) {
      program.steps.push_back(lowered_exchange(p, 0, {p % 2 == 0 ? 1U : orvel_exchange::sans(0)}));
      // A second step in the same phase lets the comparisons cover a phase that lowers to more
      // than one exchange step.
      if (p == 4) {
        program.steps.push_back(lowered_exchange(p, 1));
      }
      continue;
    }
    // Exchange phases have already been skipped by the continue; on one of those std::get would
    // throw.
    const auto& compute = std::get<orvel_compiler::Phase::Compute>(schedule.phases[p].value);
    bool called = false;
    for (const auto& command : compute.commands) {
      if (command.tile == tile) {
        orvel_compiler::LoweredComputeCommand lowered;
        // This is the position in the schedule, not the operation number: phase 1 of edge_schedule
        // belongs to operation 5. Mixing them up would look up the wrong phase.
        lowered.phase = p;
        lowered.op = compute.op;
        lowered.specialization = command.specialization;
        lowered.metadata = command.metadata;
        program.steps.push_back({orvel_compiler::LoweredTileStep::Compute{std::move(lowered)}});
        called = true;
      }
    }
    // Added once per phase and only when no command matched, so a tile never has both calls and an
    // idle step in one phase. A compute phase without commands, such as phase 6, ends up here for
    // every tile.
    if (!called) {
      program.steps.push_back(lowered_idle(compute.op.index, p));
    }
  }
  return program;
}

/// Every tile's steps through `index` equal those of the whole schedule, at every granularity.
void check_same_steps(const ScheduleTileIndex& index,
                      std::span<const LoweredTileProgram> programs) {
  // The overload that takes the whole schedule is the reference. Taking that schedule from the
  // index itself rules out comparing results of two different schedules.
  for (const auto granularity : GRANULARITIES) {
    CAPTURE(granularity_name(granularity));
    for (const auto& program : programs) {
      CAPTURE(program.tile);
      CHECK(orvel_runtime::profile_steps(index, program, granularity) ==
            orvel_runtime::profile_steps(index.schedule(), program, granularity));
    }
  }
}

// Leaves out the tile number, so that a result of the many-tile call can be compared with what
// profile_steps returns for one program.
orvel_runtime::ProfileSteps profile_of(const orvel_runtime::TileProfileSteps& tile) {
  return {tile.steps, tile.boundaries};
}

// Keeps order and repeats, both of which the checks on chosen tiles depend on.
std::vector<std::uint16_t> tiles_of(const std::vector<orvel_runtime::TileProfileSteps>& tiles) {
  std::vector<std::uint16_t> result;
  for (const auto& tile : tiles) {
    result.push_back(tile.tile);
  }
  return result;
}

}  // namespace

TEST_CASE(
    "the index lists each tile's transfers and commands by phase, and each phase's shared "
    "annotations") {
  const Schedule fixture = edge_schedule();
  const ScheduleTileIndex index(fixture);
  // Comparing addresses shows that the index refers to the caller's schedule and holds no copy, so
  // the schedule must outlive it. The extra parentheses hand the macro one bool instead of two
  // pointers to take apart.
  CHECK((&index.schedule() == &fixture));
  // A transfer from a tile to itself is listed once; tile 3 is beyond the tile count.
  CHECK(positions(index.transfers(0, 0)) == Positions{0, 1, 2});
  // Both ends count: tile 1 receives transfer 1, from tile 0, and sends transfer 3, to tile 3.
  CHECK(positions(index.transfers(1, 0)) == Positions{1, 3});
  CHECK(positions(index.transfers(2, 0)) == Positions{2});
  CHECK(positions(index.transfers(3, 0)) == Positions{3});
  // Positions start again at 0 in each phase.
  CHECK(positions(index.transfers(1, 4)) == Positions{0});
  CHECK(positions(index.transfers(2, 7)) == Positions{0});
  // From here on the lookups find nothing and must return an empty list, not fail: a tile without
  // transfers in the phase, a compute phase, tiles the schedule never names, and a phase past the
  // end.
  CHECK(positions(index.transfers(0, 4)).empty());
  CHECK(positions(index.transfers(0, 1)).empty());
  CHECK(positions(index.transfers(4, 0)).empty());
  CHECK(positions(index.transfers(65535, 0)).empty());
  CHECK(positions(index.transfers(0, 99)).empty());

  // The positions of one tile need not be adjacent, since command 1 belongs to tile 0. They stay
  // in schedule order.
  CHECK(positions(index.commands(1, 1)) == Positions{0, 2});
  CHECK(positions(index.commands(0, 1)) == Positions{1});
  CHECK(positions(index.commands(3, 1)) == Positions{3});
  CHECK(positions(index.commands(2, 1)).empty());
  CHECK(positions(index.commands(2, 3)) == Positions{0});
  // Asking for commands of an exchange phase is the mirror image of asking for transfers of a
  // compute phase, and is just as empty.
  CHECK(positions(index.commands(2, 0)).empty());
  CHECK(positions(index.commands(2, 6)).empty());
  CHECK(positions(index.commands(9, 3)).empty());

  // Phase 1: "layer" is shared, "z" differs, "label" never counts.
  CHECK(names(index.common_metadata(1)) == std::vector<std::string>{"layer=2"});
  // With a single command in the phase, its annotations are all shared, and they come in name
  // order.
  CHECK(names(index.common_metadata(3)) == std::vector<std::string>{"layer_index=4", "role=r"});
  CHECK(names(index.common_metadata(0)).empty());
  CHECK(names(index.common_metadata(6)).empty());
  CHECK(names(index.common_metadata(8)).empty());
  // The largest phase number wraps to 0 when one is added, so a bounds check written that way
  // would wrongly accept it.
  CHECK(names(index.common_metadata(static_cast<std::size_t>(-1))).empty());
}

TEST_CASE("threads asking one index for a phase's shared annotations at once all get one list") {
  const Schedule fixture = edge_schedule();
  for (int round = 0; round < 20; ++round) {
    // A fresh index each round gives the threads a first request to collide on. With one index for
    // all rounds, only the first round could catch a race in making the list.
    const ScheduleTileIndex index(fixture);
    constexpr std::size_t THREADS = 8;
    // Both vectors have their full size before a thread starts, and each thread writes only its
    // own element, so nothing is reallocated and no lock is needed.
    std::vector<const void*> seen(THREADS);
    std::vector<std::vector<std::string>> got(THREADS);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      // The loop variable is captured by value because it moves on while the thread runs. The rest
      // is captured by reference, which holds since the threads are joined before those objects go
      // away.
      threads.emplace_back([&, t] {
        const auto common = index.common_metadata(3);
        // The address of the data is recorded as well as the content: equal strings alone could
        // not tell one shared list from eight equal copies.
        seen[t] = common.data();
        got[t] = names(common);
      });
    }
    // Joining first makes the threads' writes visible here, so seen and got can be read without
    // further synchronisation.
    for (auto& thread : threads) {
      thread.join();
    }
    for (std::size_t t = 0; t < THREADS; ++t) {
      CAPTURE(t);
      CHECK(seen[t] == seen[0]);
      CHECK(got[t] == std::vector<std::string>{"layer_index=4", "role=r"});
    }
    // A later call must return the same list too, so spans handed out earlier are not left behind
    // by a rebuilt one.
    CHECK(index.common_metadata(3).data() == seen[0]);
  }
}

TEST_CASE("an empty schedule has an index with nothing in it") {
  const Schedule empty = schedule({}, 0);
  const ScheduleTileIndex index(empty);
  CHECK(positions(index.transfers(0, 0)).empty());
  CHECK(positions(index.commands(0, 0)).empty());
  CHECK(names(index.common_metadata(0)).empty());
  // Tile 0 is already beyond a tile count of 0, yet a program without steps gives an empty result
  // here. Refusing such tiles is the job of check_profile_program.
  CHECK(orvel_runtime::profile_steps(index, {0, {}}, ProfileGranularity::Step) ==
        orvel_runtime::ProfileSteps{});
}

TEST_CASE("through the index every tile gets the steps of the whole schedule") {
  SUBCASE("edge cases of one schedule, tiles beyond its tile count included") {
    const Schedule fixture = edge_schedule();
    const ScheduleTileIndex index(fixture);
    std::vector<LoweredTileProgram> programs;
    // Tile 3 is past the tile count but has a transfer and a command, while the schedule does not
    // mention tiles 4 and 5 at all. All three must still give the same steps either way.
    for (std::uint16_t tile = 0; tile <= 5; ++tile) {
      programs.push_back(lowered_program(fixture, tile));
    }
    check_same_steps(index, programs);
    // The fixture reaches what it is meant to: an exchange feeding a command of another tile, a
    // phase record of two commands, an idle record with a shared entry.
    const auto steps = orvel_runtime::profile_steps(index, programs[2], ProfileGranularity::Step);
    // Tile 2 has no command in phase 1, so the exchange before it is named after the phase's first
    // command, which runs on tile 1.
    CHECK(steps.steps[1].operation == "exchange for first (role)");
    CHECK(steps.steps[2].operation == "idle during first (role)");
    // "layer" is the one annotation that the four commands of phase 1 agree on, so it ends the
    // idle record.
    CHECK(steps.steps[2].metadata.back() == orvel_package::ProfileMetadata{"layer", "2"});
    const auto phases = orvel_runtime::profile_steps(index, programs[1], ProfileGranularity::Phase);
    // active_commands follows role, shape and worker_count, hence position 3. The two commands are
    // "first" and "second" on tile 1.
    CHECK(phases.steps[2].metadata[3] == orvel_package::ProfileMetadata{"active_commands", "2"});
  }
  SUBCASE("generated boards") {
    orvel_sample::BoardOptions wide;
    wide.tiles = 64;
    wide.phases = 40;
    wide.allocations_per_tile = 60;
    // check_same_steps still asks for all three granularities, whatever is set here.
    wide.granularity = ProfileGranularity::Graph;
    orvel_sample::BoardOptions small;
    small.tiles = 3;
    small.phases = 18;
    small.allocations_per_tile = 30;
    small.seed = 5;
    small.granularity = ProfileGranularity::Graph;
    for (const auto& options : {wide, small}) {
      CAPTURE(options.tiles);
      const auto board = orvel_sample::generate_board(options);
      // The board is dereferenced right after this, so the case has to stop here if generation
      // failed.
      REQUIRE(board.has_value());
      const ScheduleTileIndex index(board->graph.schedule);
      check_same_steps(index, board->programs);
    }
  }
}

TEST_CASE(
    "through the index a program that disagrees with its schedule is the same internal "
    "error") {
  const Schedule fixture = edge_schedule();
  const ScheduleTileIndex index(fixture);
  const std::string prefix = "internal error: entered unreachable code: ";
  struct Case {
    LoweredTileProgram program;
    ProfileGranularity granularity;
    std::string text;
  };
  // In order: an exchange and a compute step in one phase, a compute step in exchange phase 2, the
  // first phase number past the end, a bad step after a good one, and a compute step past the end
  // at phase granularity. The text must name the offending phase, not the first one.
  const Case cases[] = {
      {{0, {lowered_exchange(0, 0), lowered_compute(0)}},
       ProfileGranularity::Phase,
       prefix + "one phase lowered to mixed step kinds"},
      {{0, {lowered_compute(2)}}, ProfileGranularity::Phase, prefix + "expected a compute phase"},
      {{0, {lowered_idle(1, 8)}},
       ProfileGranularity::Step,
       prefix + "profile phase 8 is not a phase of the schedule"},
      {{0, {lowered_idle(1, 1), lowered_exchange(1000000, 0)}},
       ProfileGranularity::Step,
       prefix + "profile phase 1000000 is not a phase of the schedule"},
      {{0, {lowered_compute(9)}},
       ProfileGranularity::Phase,
       prefix + "profile phase 9 is not a phase of the schedule"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // The same program goes through both overloads, so the index may not change which problem is
    // found or how it is worded.
    check_internal_error([&] { orvel_runtime::profile_steps(fixture, c.program, c.granularity); },
                         c.text);
    check_internal_error([&] { orvel_runtime::profile_steps(index, c.program, c.granularity); },
                         c.text);
  }
}

TEST_CASE("a program is checked against its schedule before any work") {
  const Schedule fixture = edge_schedule();
  struct Case {
    LoweredTileProgram program;
    // Empty for a program that must be accepted.
    std::string error;
  };
  // Phases run from 0 to 7 and tiles from 0 to 2, so 7 and 2 pass while 8 and 3 fail. The tile is
  // checked before the steps, which is why tile 9 with a step in phase 99 reports the tile. A bad
  // tile is refused even without steps. Step numbers in the messages are positions within the
  // program, counted from 0.
  const Case cases[] = {
      {lowered_program(fixture, 2), ""},
      {{2, {}}, ""},
      // The last phase and the last tile.
      {{2, {lowered_exchange(7, 0)}}, ""},
      {{2, {lowered_exchange(8, 0)}},
       "lowered step 0 of tile 2 is in phase 8, beyond the schedule's phase count 8"},
      {{3, {}}, "tile 3 of the lowered program is beyond the schedule's tile count 3"},
      {{9, {lowered_exchange(99, 0)}},
       "tile 9 of the lowered program is beyond the schedule's tile count 3"},
      {{0, {lowered_exchange(0, 0), lowered_idle(5, 1), lowered_exchange(1000000, 0)}},
       "lowered step 2 of tile 0 is in phase 1000000, beyond the schedule's phase count 8"},
      {{1, {lowered_exchange(0, 0), lowered_exchange(1, 0)}},
       "lowered step 1 of tile 1 is an exchange step, but phase 1 of the schedule is a compute "
       "phase"},
      {{1, {lowered_compute(2)}},
       "lowered step 0 of tile 1 is a compute step, but phase 2 of the schedule is an exchange "
       "phase"},
      {{1, {lowered_compute(1), lowered_idle(6, 7)}},
       "lowered step 1 of tile 1 is an idle compute step, but phase 7 of the schedule is an "
       "exchange phase"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.error);
    const auto checked = orvel_runtime::check_profile_program(fixture, c.program);
    if (c.error.empty()) {
      CHECK(checked.has_value());
    } else {
      // The error may only be read from a failed result, so the case stops here if the program was
      // accepted.
      REQUIRE_FALSE(checked.has_value());
      CHECK(checked.error().message() == c.error);
    }
  }
  // A one-tile schedule refuses a program of tile 9.
  const Schedule one_tile = schedule({compute_phase(0, {})}, 1);
  const auto refused = orvel_runtime::check_profile_program(one_tile, {9, {lowered_idle(0, 0)}});
  REQUIRE_FALSE(refused.has_value());
  CHECK(refused.error().message() ==
        "tile 9 of the lowered program is beyond the schedule's tile count 1");
}

TEST_CASE("every tile's steps, or a chosen set of tiles, in one call") {
  const Schedule fixture = edge_schedule();
  std::vector<LoweredTileProgram> programs;
  // The programs are deliberately not in tile order, so results in program order can be told from
  // results sorted by tile.
  for (const std::uint16_t tile : std::vector<std::uint16_t>{2, 0, 1}) {
    programs.push_back(lowered_program(fixture, tile));
  }
  for (const auto granularity : GRANULARITIES) {
    CAPTURE(granularity_name(granularity));
    const auto all = orvel_runtime::profile_steps_of_tiles(fixture, programs, granularity);
    REQUIRE(all.has_value());
    CHECK(tiles_of(*all) == std::vector<std::uint16_t>{2, 0, 1});
    for (std::size_t i = 0; i < programs.size(); ++i) {
      CHECK(profile_of((*all)[i]) ==
            orvel_runtime::profile_steps(fixture, programs[i], granularity));
    }
    // Chosen tiles come in the order asked, a repeated one twice.
    const std::vector<std::uint16_t> chosen{1, 2, 1};
    const auto some = orvel_runtime::profile_steps_of_tiles(fixture, programs, granularity, chosen);
    REQUIRE(some.has_value());
    CHECK(tiles_of(*some) == chosen);
    // Tile 1 is the third program and tile 2 the first, so the results must be matched by tile
    // number and not by position in the request.
    CHECK(profile_of((*some)[0]) == profile_of((*all)[2]));
    CHECK(profile_of((*some)[1]) == profile_of((*all)[0]));
    CHECK(profile_of((*some)[2]) == profile_of((*some)[0]));
  }
  // A braced list can stand in for a vector, and {0} means the set holding tile 0: one result,
  // where leaving the argument out gives three.
  const auto braced =
      orvel_runtime::profile_steps_of_tiles(fixture, programs, ProfileGranularity::Phase, {0});
  REQUIRE(braced.has_value());
  CHECK(tiles_of(*braced) == std::vector<std::uint16_t>{0});
  // No programs and no chosen tiles is a success with an empty result, not an error.
  const auto none = orvel_runtime::profile_steps_of_tiles(fixture, {}, ProfileGranularity::Step);
  REQUIRE(none.has_value());
  CHECK(none->empty());

  // A tile's first program is the one taken.
  auto doubled = programs;
  // Adds a second program for tile 0, without steps, behind the real one.
  doubled.push_back({0, {}});
  const auto first =
      orvel_runtime::profile_steps_of_tiles(fixture, doubled, ProfileGranularity::Step, {0});
  REQUIRE(first.has_value());
  // programs[1] is tile 0, which has nine lowered steps: one for each of the eight phases and a
  // second one in phase 4. Taking the empty program instead would not give nine boundaries.
  CHECK(first->front().boundaries.size() == programs[1].steps.size());
}

TEST_CASE("bad programs and missing tiles fail before any work") {
  const Schedule fixture = edge_schedule();
  // One program that fits, one whose compute step lies in an exchange phase, and one for a tile
  // past the count. Each check below depends on which of them is looked at.
  std::vector<LoweredTileProgram> programs{
      lowered_program(fixture, 0), {1, {lowered_compute(2)}}, {9, {}}};
  // Without a chosen set all three programs are requested. Two of them are bad, and the error is
  // that of the earlier one, tile 1, not tile 9.
  const auto all =
      orvel_runtime::profile_steps_of_tiles(fixture, programs, ProfileGranularity::Graph);
  REQUIRE_FALSE(all.has_value());
  CHECK(all.error().message() ==
        "lowered step 0 of tile 1 is a compute step, but phase 2 of the schedule is an exchange "
        "phase");
  struct Case {
    std::vector<std::uint16_t> tiles;
    std::string error;
  };
  // Tile 9 has a program but is outside the schedule, while tile 2 is inside the schedule but has
  // no program, so the two errors differ. A valid tile 0 ahead of them does not lead to a partial
  // result.
  const Case cases[] = {
      {{0, 9}, "tile 9 of the lowered program is beyond the schedule's tile count 3"},
      {{0, 2}, "no program of tile 2 among the 3 programs"},
      {{10}, "no program of tile 10 among the 3 programs"},
      {{0, 65535}, "no program of tile 65535 among the 3 programs"},
  };
  for (const Case& c : cases) {
    const auto result =
        orvel_runtime::profile_steps_of_tiles(fixture, programs, ProfileGranularity::Step, c.tiles);
    REQUIRE_FALSE(result.has_value());
    CHECK(result.error().message() == c.error);
  }
  // The programs of tiles 1 and 9 are still bad, but only the chosen tile's program has to pass,
  // so this request succeeds.
  const auto good =
      orvel_runtime::profile_steps_of_tiles(fixture, programs, ProfileGranularity::Step, {0});
  CHECK(good.has_value());
}

TEST_CASE(
    "the annotations a phase's commands share, found in one walk of each, are those a "
    "look-up of each finds") {
  // Small names and values so that commands agree, disagree and miss entries in every way.
  std::uint64_t state = 7;
  // The starting state is fixed, so each run draws the same 400 trials and a failing trial number
  // can be reproduced. Unsigned arithmetic wraps by definition, and the shift discards the low
  // bits, which repeat soonest in this kind of generator. The result is below bound, which must
  // not be zero.
  const auto draw = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (int trial = 0; trial < 400; ++trial) {
    // Between one and six commands. There must be at least one, because front() is called below.
    std::vector<orvel_compiler::KernelCommand> commands(1 + draw(6));
    for (auto& command : commands) {
      const std::size_t entries = draw(6);
      for (std::size_t i = 0; i < entries; ++i) {
        const std::string name = draw(5) == 0 ? "label" : std::string(1, char('a' + draw(6)));
        // Assigning by name overwrites, so a name drawn twice leaves one entry and a command can
        // end up with fewer than the number drawn. Six letters and two values make both agreement
        // and conflict likely.
        command.metadata[name] = std::string(1, char('0' + draw(2)));
      }
    }
    std::vector<std::string> expected;
    // An annotation that all commands share must be in the first one, so its entries are the only
    // candidates, and they also set the expected order.
    for (const auto& [name, value] : commands.front().metadata) {
      bool shared = name != "label";
      for (const auto& other : commands) {
        const auto found = other.metadata.find(name);
        // The order of the tests matters: the value is read only after the name is known to have
        // been found.
        shared = shared && found != other.metadata.end() && found->second == value;
      }
      if (shared) {
        expected.push_back(name + "=" + value);
      }
    }
    CAPTURE(trial);
    // Called on the commands directly, without a schedule or an index, and checked against the
    // slower look-up above.
    CHECK(names(orvel_runtime::detail::common_metadata(commands)) == expected);
  }
}
