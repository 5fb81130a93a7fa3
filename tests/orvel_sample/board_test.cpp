// Generated boards: every part agrees with the others, for whole boards and for the edges of the
// options.

#include "orvel_sample/board.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "orvel_runtime/memory_profile.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "tests/support/printers.hpp"

namespace {

using orvel_compiler::AllocationKind;
using orvel_runtime::ProfileGranularity;
using orvel_sample::BoardOptions;

// One row of the consistency test: `name` is captured so that a failed check says which board it
// came from, and `options` goes to the generator unchanged.
struct Case {
  const char* name;
  BoardOptions options;
  /// Compare every tile's steps with `profile_steps` on the whole schedule (quadratic in tiles).
  bool compare_steps;
};

// Builds the table by starting from default options and overriding what a case needs. The whole
// board keeps the defaults (1472 tiles of 700 allocations), which is why it leaves out the
// quadratic step comparison.
std::vector<Case> cases() {
  BoardOptions whole;
  BoardOptions phase_pairs;
  phase_pairs.tiles = 64;
  phase_pairs.granularity = ProfileGranularity::Phase;
  phase_pairs.boundary_samples = false;
  phase_pairs.seed = 7;
  // Copied after `phase_pairs` is filled in, so this case also has 64 tiles and seed 7. A later
  // change to those settings changes both cases.
  BoardOptions step = phase_pairs;
  step.granularity = ProfileGranularity::Step;
  step.boundary_samples = true;
  step.phases = 40;
  BoardOptions graph;
  graph.tiles = 5;
  graph.granularity = ProfileGranularity::Graph;
  BoardOptions single;
  single.tiles = 1;
  single.phases = 1;
  single.allocations_per_tile = 3;
  // Asks three tiles for 5000 allocations each within four phases, so the exact count per tile
  // must hold even when space runs out.
  BoardOptions crowded;
  crowded.tiles = 3;
  crowded.phases = 4;
  crowded.allocations_per_tile = 5000;
  // Without allocations, the consistency test expects no input homes and skips the lower bound on
  // relocated allocations.
  BoardOptions none;
  none.tiles = 2;
  none.phases = 7;
  none.allocations_per_tile = 0;
  return {{"whole board", whole, false},         {"phase granularity, pairs", phase_pairs, true},
          {"step granularity", step, true},      {"graph granularity", graph, true},
          {"one tile, one phase", single, true}, {"more allocations than room", crowded, true},
          {"no allocations", none, true}};
}

// Counts the allocations whose kind holds the variant alternative at `index`. Callers pass 0 for
// homes, 1 for aliases and 2 for staging, so reordering the alternatives would change what they
// count without a compile error.
std::size_t count_kind(const std::vector<orvel_compiler::Allocation>& allocations,
                       std::size_t index) {
  return static_cast<std::size_t>(std::count_if(
      allocations.begin(), allocations.end(),
      [&](const auto& allocation) { return allocation.kind.value.index() == index; }));
}

}  // namespace

TEST_CASE("a generated board is consistent in every part") {
  for (const Case& c : cases()) {
    CAPTURE(c.name);
    const auto& options = c.options;
    const auto board = orvel_sample::generate_board(options);
    REQUIRE(board.has_value());
    const auto& schedule = board->graph.schedule;
    const auto topology = orvel_exchange::Topology::kx4();

    CHECK(schedule.tile_count == options.tiles);
    CHECK(schedule.phases.size() == options.phases);
    CHECK(schedule.validate_allocations().has_value());
    CHECK(board->clock_hz == options.clock_hz);
    // Counting per tile catches a surplus on one tile that makes up for a shortage on another,
    // which the total alone would miss.
    std::vector<std::size_t> per_tile(options.tiles, 0);
    for (const auto& allocation : schedule.allocations) {
      ++per_tile[allocation.tile];
    }
    CHECK(std::all_of(per_tile.begin(), per_tile.end(),
                      [&](std::size_t n) { return n == options.allocations_per_tile; }));

    // Programs follow the schedule phase by phase.
    REQUIRE(board->programs.size() == options.tiles);
    for (std::uint16_t tile = 0; tile < options.tiles; ++tile) {
      const auto& program = board->programs[tile];
      CHECK(program.tile == tile);
      // Steps may share a phase or skip one but may not go back: phases 0, 1, 1, 3 pass, while 2
      // followed by 1 fails. Starting at 0 lets the first step begin at any phase.
      std::size_t last = 0;
      for (const auto& step : program.steps) {
        CHECK(step.phase() >= last);
        CHECK(step.phase() < options.phases);
        last = step.phase();
      }
    }

    // Regions cover every phase in order.
    REQUIRE(!board->regions.empty());
    // Phase ranges are half-open. With both outer ends fixed here and neighbours joined in the
    // loop below, no gap or overlap is left: for 7 phases, [0, 3) and [3, 7) pass, but [0, 3) and
    // [4, 7) do not. A single region is covered by these two checks alone.
    CHECK(board->regions.front().phases.start == 0);
    CHECK(board->regions.back().phases.end == options.phases);
    for (std::size_t i = 1; i < board->regions.size(); ++i) {
      CHECK(board->regions[i].phases.start == board->regions[i - 1].phases.end);
    }

    // The layout holds every tile's profile steps, labelled, and decodes the host result.
    const auto& layout = board->layout;
    REQUIRE(layout.tiles.size() == options.tiles);
    for (std::uint16_t tile = 0; tile < options.tiles; ++tile) {
      const auto& tile_layout = layout.tiles[tile];
      CHECK(tile_layout.physical_tile == topology.logical_to_physical[tile]);
      CHECK(tile_layout.boundary_samples == options.boundary_samples);
      if (c.compare_steps) {
        // The expected steps are derived afresh from the schedule and the tile's program, not read
        // from the layout.
        auto expected =
            orvel_runtime::profile_steps(schedule, board->programs[tile], options.granularity);
        // Labels the expected steps in place. This has to come before the comparison, because the
        // steps in the layout already carry their region labels.
        REQUIRE(orvel_runtime::annotate_semantic_regions(expected.steps, board->regions));
        CHECK(tile_layout.steps == expected.steps);
      }
    }
    const auto report = layout.decode(board->host_result, board->clock_hz);
    REQUIRE(report.has_value());
    for (std::uint16_t tile = 0; tile < options.tiles; ++tile) {
      const auto& samples = report->tiles[tile].samples;
      CHECK(samples.size() == layout.tiles[tile].steps.size());
      // Readings advance by far less than half the counter's range: monotonic modulo 2^32.
      for (std::size_t k = 0; k < samples.size(); ++k) {
        // The cast reduces the difference modulo 2^32, so a wrap between two readings does no
        // harm: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 cycles. A reading that went back by 32
        // would give 4,294,967,264 and fail the bound of 16,777,216.
        CHECK(static_cast<std::uint32_t>(samples[k].end_cycle - samples[k].start_cycle) < 1U << 24);
        // The gap since the previous sample obeys the same bound, which also rules out overlapping
        // samples. The first sample has no predecessor to compare with.
        if (k > 0) {
          CHECK(static_cast<std::uint32_t>(samples[k].start_cycle - samples[k - 1].end_cycle) <
                1U << 24);
        }
      }
    }
    // Ties the closed count of samples, tested on its own at the end, to a layout that was really
    // generated. Tile 0 stands for the others here.
    if (options.granularity == ProfileGranularity::Phase) {
      CHECK(layout.tiles[0].steps.size() == orvel_sample::phase_profile_samples(options.phases));
    }

    // The memory profile names every allocation; relocation succeeds and edits only addresses.
    const auto profile = orvel_runtime::allocator_memory_profile(board->graph);
    REQUIRE(profile.has_value());
    // The input ids are bound to a home of their own on every tile (views of it may share
    // its name).
    std::size_t inputs = 0;
    for (const auto& tile : profile->tiles) {
      for (const auto& region : tile.regions) {
        inputs += region.name == "input_ids" && region.category == "home" ? 1U : 0U;
      }
    }
    // Compares the total over the board: 3 for the crowded board, 1 for the single tile, 0 without
    // allocations. A tile needs at least two allocations before it is expected to have this home.
    CHECK(inputs == (options.allocations_per_tile >= 2 ? options.tiles : 0U));
    REQUIRE(board->reservations.size() == options.tiles);
    // Relocation edits the graph it is given, so it works on a copy and the generated board stays
    // as it was.
    auto relocated = board->graph;
    const auto moved = orvel_runtime::relocate_transient_allocations_for_executables(
        relocated, topology, board->reservations);
    REQUIRE(moved.has_value());
    if (options.allocations_per_tile > 0) {
      // A bound on the total, on average one move per tile. The whole-board test below checks that
      // the moves reach each tile.
      CHECK(*moved >= options.tiles);
    }
  }
}

TEST_CASE("a whole board mixes every kind of allocation, moves some, and wraps some counters") {
  const auto board = orvel_sample::generate_board({});
  REQUIRE(board.has_value());
  const auto& schedule = board->graph.schedule;
  CHECK(schedule.allocations.size() == 1472 * 700);
  const std::size_t homes = count_kind(schedule.allocations, 0);
  const std::size_t aliases = count_kind(schedule.allocations, 1);
  const std::size_t staging = count_kind(schedule.allocations, 2);
  // The bounds are loose shares, not exact counts. Of 1,030,400 allocations, more than 515,200
  // must be homes and more than 103,040 aliases, with more than 22,080 staging allocations, or 15
  // per tile on average.
  CHECK(homes > schedule.allocations.size() / 2);
  CHECK(aliases > schedule.allocations.size() / 10);
  CHECK(staging > 1472 * 15);

  // Every phase kind, kernel names in the steps, transfers in the exchanges.
  std::set<std::string> kernels;
  std::size_t transfers = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = std::get_if<orvel_compiler::Phase::Compute>(&phase.value)) {
      for (const auto& command : compute->commands) {
        kernels.insert(command.specialization.operation);
        CHECK(command.metadata.contains("label"));
      }
    } else {
      // Any phase that is not a compute phase is taken to be an exchange; `std::get` throws if a
      // third kind is ever added.
      transfers += std::get<orvel_compiler::Phase::Exchange>(phase.value).transfers.size();
    }
  }
  CHECK(std::vector<std::string>(kernels.begin(), kernels.end()) ==
        std::vector<std::string>{"add_f16", "embedding_lookup_f16", "gelu_c16_to_a8",
                                 "gemm_f16_accumulate", "layernorm_f16", "softmax_f16"});
  CHECK(transfers > 1472 * 20);
  CHECK(!board->graph.host_weights.empty());
  CHECK(!board->graph.initial_buffers.empty());

  // About half of the tiles' counters pass 2^32 during the run.
  const auto report = board->layout.decode(board->host_result, board->clock_hz);
  REQUIRE(report.has_value());
  std::size_t wrapped = 0;
  for (const auto& tile : report->tiles) {
    // A last reading below the first means that the counter wrapped, for example from 0xF0000000
    // to 0x10000000. This works as long as a run is shorter than a full turn of the counter, and
    // it needs at least one sample per tile.
    wrapped += tile.samples.back().end_cycle < tile.samples.front().start_cycle ? 1U : 0U;
  }
  // Between a quarter and three quarters of the tiles, that is 369 to 1103 of 1472, leaves room
  // for the spread of generated starting values.
  CHECK(wrapped > 1472 / 4);
  CHECK(wrapped < 1472 * 3 / 4);

  // Relocation moves transient allocations of every tile, and its aliases, buffers and slices.
  auto relocated = board->graph;
  const auto moved = orvel_runtime::relocate_transient_allocations_for_executables(
      relocated, orvel_exchange::Topology::kx4(), board->reservations);
  REQUIRE(moved.has_value());
  std::set<std::uint16_t> tiles_moved;
  std::size_t aliases_moved = 0;
  // Pairs old and new allocations by index, which relies on relocation keeping their order and
  // number.
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    if (schedule.allocations[i].address != relocated.schedule.allocations[i].address) {
      tiles_moved.insert(schedule.allocations[i].tile);
      aliases_moved += schedule.allocations[i].kind.value.index() == 1 ? 1U : 0U;
    }
  }
  // Collecting tile numbers in a set proves that each tile had a move, which a count of moved
  // allocations could not.
  CHECK(tiles_moved.size() == 1472);
  CHECK(aliases_moved > 0);
  CHECK(relocated.initial_buffers != board->graph.initial_buffers);
  CHECK(relocated.host_inputs != board->graph.host_inputs);
}

TEST_CASE("a board is a function of its options") {
  BoardOptions options;
  options.tiles = 12;
  options.phases = 30;
  options.allocations_per_tile = 150;
  const auto first = orvel_sample::generate_board(options);
  const auto again = orvel_sample::generate_board(options);
  REQUIRE(first.has_value());
  // The inner parentheses reduce the comparison to a single bool, so the test framework has no
  // operands to print.
  CHECK((*first == *again));  // a whole board prints too large to read
  // Nothing but the seed differs from the first two boards, so any difference comes from it. Both
  // the allocations and the host result must depend on it.
  options.seed = 2;
  const auto other = orvel_sample::generate_board(options);
  REQUIRE(other.has_value());
  CHECK(other->graph.schedule.allocations != first->graph.schedule.allocations);
  CHECK(other->host_result != first->host_result);
}

// Each row puts one option just outside its range and leaves the rest at their defaults, so the
// error can only concern that option. The whole message is compared, including the limits and the
// rejected value.
TEST_CASE("options out of range are named in the error") {
  struct Bad {
    BoardOptions options;
    const char* message;
  };
  BoardOptions no_tiles;
  no_tiles.tiles = 0;
  BoardOptions too_many_tiles;
  too_many_tiles.tiles = 1473;
  BoardOptions no_phases;
  no_phases.phases = 0;
  BoardOptions too_many_phases;
  too_many_phases.phases = 100'001;
  BoardOptions too_many_allocations;
  too_many_allocations.allocations_per_tile = 100'001;
  BoardOptions no_clock;
  no_clock.clock_hz = 0;
  const Bad bad[] = {
      {no_tiles, "sample board tiles must be from 1 to 1472, got 0"},
      {too_many_tiles, "sample board tiles must be from 1 to 1472, got 1473"},
      {no_phases, "sample board phases must be from 1 to 100000, got 0"},
      {too_many_phases, "sample board phases must be from 1 to 100000, got 100001"},
      {too_many_allocations,
       "sample board allocations per tile must be at most 100000, got 100001"},
      {no_clock, "sample board clock must be at least 1 Hz, got 0"},
  };
  for (const Bad& b : bad) {
    const auto board = orvel_sample::generate_board(b.options);
    REQUIRE_FALSE(board.has_value());
    CHECK(board.error().message() == b.message);
  }
}

// The counterpart of the rejected options: the same limits, one step further in. The maxima are
// tried on separate boards, since 1472 tiles of 100,000 allocations would make 147,200,000 of
// them.
TEST_CASE("options at their limits are accepted") {
  struct Limit {
    const char* name;
    BoardOptions options;
  };
  BoardOptions most_tiles;
  most_tiles.tiles = 1472;
  most_tiles.phases = 1;
  most_tiles.allocations_per_tile = 0;
  BoardOptions most_phases;
  most_phases.tiles = 1;
  most_phases.phases = 100'000;
  most_phases.allocations_per_tile = 0;
  most_phases.granularity = ProfileGranularity::Phase;
  BoardOptions most_allocations;
  most_allocations.tiles = 2;
  most_allocations.phases = 3;
  most_allocations.allocations_per_tile = 100'000;
  most_allocations.granularity = ProfileGranularity::Graph;
  BoardOptions least;
  least.tiles = 1;
  least.phases = 1;
  least.allocations_per_tile = 0;
  least.clock_hz = 1;
  for (const Limit& limit :
       {Limit{"1472 tiles", most_tiles}, Limit{"100000 phases", most_phases},
        Limit{"100000 allocations", most_allocations}, Limit{"one tile, one phase, 1 Hz", least}}) {
    CAPTURE(limit.name);
    const auto& options = limit.options;
    const auto board = orvel_sample::generate_board(options);
    REQUIRE(board.has_value());
    const auto& schedule = board->graph.schedule;
    CHECK(schedule.tile_count == options.tiles);
    CHECK(schedule.phases.size() == options.phases);
    // Widening the tile count first makes the product a `std::size_t`; the largest here is 2 x
    // 100,000 = 200,000, beyond 16 bits.
    CHECK(schedule.allocations.size() == std::size_t{options.tiles} * options.allocations_per_tile);
    CHECK(schedule.validate_allocations().has_value());
    CHECK(board->programs.size() == options.tiles);
    CHECK(board->layout.tiles.size() == options.tiles);
    CHECK(board->clock_hz == options.clock_hz);
    CHECK(board->layout.decode(board->host_result, board->clock_hz).has_value());
  }
}

TEST_CASE("phase granularity gives every tile the same number of samples") {
  // An embedding alone; then an exchange and its operation; a layer of ten operations, seven of
  // them after an exchange, one of those of two epochs.
  CHECK(orvel_sample::phase_profile_samples(1) == 1);
  CHECK(orvel_sample::phase_profile_samples(2) == 3);
  CHECK(orvel_sample::phase_profile_samples(3) == 4);
  // The 18 phases are the embedding, ten operations and seven exchanges. The 11 compute phases
  // give one sample each; the exchanges have 6 + 2 = 8 epochs with two samples each, so the total
  // is 11 + 16 = 27.
  CHECK(orvel_sample::phase_profile_samples(18) == 11 + 2 * 8);
}
