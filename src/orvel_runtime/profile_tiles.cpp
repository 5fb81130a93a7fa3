/*
 * Makes the profile records of tiles by looking up each tile's share of the schedule instead of
 * searching for it. A `ScheduleTileIndex` sorts transfer and command positions by tile and phase;
 * `IndexSource` turns those lookups into the facts the record builders take, and
 * `detail::sequence_profile` is run with it over a lowered program. The batch functions pick their
 * programs, check them all, then share one index and one arena among them, while `profile_steps`
 * takes a ready index and does no check. After construction the index changes only in its
 * per-phase slots of shared metadata, which are filled through atomics.
 */
#include "orvel_runtime/profile_tiles.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "orvel_runtime/detail/profile_sequencing.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

namespace {

using orvel_compiler::KernelCommand;
using orvel_compiler::LoweredTileProgram;
using orvel_compiler::LoweredTileStep;
using orvel_compiler::Phase;
using orvel_compiler::Schedule;
using orvel_package::ProfileStep;
using orvel_support::str_cat;

// Marks a tile without a program in `program_of`; no position in `programs` can reach this value.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

/// Counts of entries per tile, grown to take any tile the schedule names.
void count_entry(std::vector<std::size_t>& counts, std::uint16_t tile) {
  // A transfer or command may name a tile at or beyond `tile_count`, so the table grows before the
  // write. With 4 counters, tile 6 makes it 7 long, and tiles 4 and 5 count zero.
  if (tile >= counts.size()) {
    counts.resize(std::size_t{tile} + 1, 0);
  }
  ++counts[tile];
}

/// The step records of the builders, reading the tile's share of the schedule from the index;
/// their texts and lists go to `storage`.
struct IndexSource {
  // Held by reference: the index must outlive this source.
  const ScheduleTileIndex& index;
  detail::RecordStorage storage;

  const Schedule& schedule() const { return index.schedule(); }

  /// What an exchange in `phase` feeds on `tile`, as `exchange_profile_step` finds it.
  const KernelCommand* next_command(std::uint16_t tile, std::size_t phase) const {
    const auto& phases = schedule().phases;
    // Only the phase right after the exchange can be fed by it, so the last phase feeds nothing.
    if (phase + 1 >= phases.size()) {
      return nullptr;
    }
    const auto* compute = std::get_if<Phase::Compute>(&phases[phase + 1].value);
    if (compute == nullptr || compute->commands.empty()) {
      return nullptr;
    }
    const auto own = index.commands(tile, phase + 1);
    // Positions ascend, so own positions {3, 7} give command 3. A tile without a command there
    // still gets the phase's first command, which keeps its exchange record tied to the compute
    // phase that follows.
    return own.empty() ? &compute->commands.front() : &compute->commands[own.front()];
  }

  ProfileStep exchange(std::uint16_t tile, std::size_t local_index, std::size_t phase,
                       std::size_t epoch, bool active, detail::ExchangeForm form) const {
    // Done first because it throws for a phase the schedule lacks; the steps below then work on a
    // valid phase.
    const Phase& schedule_phase = detail::profile_phase(schedule(), phase);
    detail::ExchangeFacts facts;
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule_phase.value)) {
      facts.transfers = exchange->transfers;
    }
    // These positions index `facts.transfers`, so both must come from the same phase. For a
    // compute phase both are empty, as the index files transfers under exchange phases only.
    facts.own = index.transfers(tile, phase);
    facts.all_transfers = false;
    facts.next = next_command(tile, phase);
    return detail::exchange_record(storage, facts, tile, local_index, phase, epoch, active, form);
  }

  ProfileStep idle(std::size_t local_index, orvel_compiler::OpId op, std::size_t phase) const {
    const auto* compute =
        std::get_if<Phase::Compute>(&detail::profile_phase(schedule(), phase).value);
    // The empty case is caught together with the exchange phase because `front()` below needs at
    // least one command.
    if (compute == nullptr || compute->commands.empty()) {
      return detail::idle_record(storage, nullptr, {}, local_index, op, phase);
    }
    return detail::idle_record(storage, &compute->commands.front(), index.common_metadata(phase),
                               local_index, op, phase);
  }

  ProfileStep phase_compute(std::uint16_t tile, std::size_t local_index, std::size_t phase) const {
    const auto* compute =
        std::get_if<Phase::Compute>(&detail::profile_phase(schedule(), phase).value);
    if (compute == nullptr) {
      unreachable("expected a compute phase");
    }
    const auto own = index.commands(tile, phase);
    if (own.empty()) {
      return idle(local_index, compute->op, phase);
    }
    // With own positions {2, 5} the record is made from command 2 and told of 2 active commands.
    return detail::phase_compute_record(storage, compute->commands[own.front()], own.size(),
                                        local_index, phase);
  }

  ProfileStep compute(std::size_t local_index,
                      const orvel_compiler::LoweredComputeCommand& command) const {
    return detail::compute_record(storage, local_index, command);
  }

  /// Asks for what the records of `step` read of the schedule, in two hops: first the
  /// transfers and the command an exchange feeds (or, for a whole phase, the tile's first
  /// command there); `again`, what that command points to.
  void prefetch(std::uint16_t tile, const LoweredTileStep& step, bool whole_phase,
                bool again) const {
    const std::size_t phase = step.phase();
    // A prefetch is only a hint, so an unknown phase is passed over quietly here; the methods that
    // make the records are the ones that throw for it.
    if (phase >= schedule().phases.size()) {
      return;
    }
    const KernelCommand* command = nullptr;
    if (std::holds_alternative<LoweredTileStep::Exchange>(step.value)) {
      // The second hop skips the transfers, which the first already asked for, and only follows
      // the command.
      if (!again) {
        const auto* exchange = std::get_if<Phase::Exchange>(&schedule().phases[phase].value);
        const auto own = index.transfers(tile, phase);
        if (exchange != nullptr && !own.empty()) {
          __builtin_prefetch(&exchange->transfers[own.front()]);
          __builtin_prefetch(&exchange->transfers[own.back()]);
        }
      }
      command = next_command(tile, phase);
    } else if (whole_phase) {
      const auto* compute = std::get_if<Phase::Compute>(&schedule().phases[phase].value);
      const auto own = index.commands(tile, phase);
      if (compute != nullptr && !own.empty()) {
        command = &compute->commands[own.front()];
      }
    }
    if (command == nullptr) {
      return;
    }
    // Reading the command's members now would wait for the very memory being asked for. The first
    // hop therefore requests the command itself, and the second, once it has had time to arrive,
    // reads the pointers stored in it.
    if (!again) {
      detail::prefetch_lines(command);
      return;
    }
    __builtin_prefetch(command->specialization.operation.data());
    __builtin_prefetch(command->specialization.shape.data());
    // An empty container has no first entry to take the address of.
    if (!command->metadata.empty()) {
      __builtin_prefetch(&*command->metadata.begin());
    }
  }
};

/// Bytes of texts and lists that a tile's steps take per lowered step, about: the size of the
/// first chunk of its arena.
constexpr std::size_t ARENA_BYTES_PER_STEP = 768;

// The result completes "lowered step … is …" in `check_profile_program`; a step that is neither an
// exchange nor a compute step reads as idle.
const char* step_kind_text(const LoweredTileStep& step) {
  if (std::holds_alternative<LoweredTileStep::Exchange>(step.value)) {
    return "an exchange step";
  }
  return std::holds_alternative<LoweredTileStep::Compute>(step.value) ? "a compute step"
                                                                      : "an idle compute step";
}

}  // namespace

// Narrows to the tile's slice by `offsets`, then to the phase by binary search, which relies on
// the slice's phases ascending. `phases` and `positions` run in parallel, so the range found in
// one cuts the other. If a slice starts at 4 and holds phases 1, 1, 3, phase 1 gives positions[4]
// and positions[5].
std::span<const std::size_t> ScheduleTileIndex::PerTile::find(std::uint16_t tile,
                                                              std::size_t phase) const {
  // `offsets` has one more element than there are tiles: with 4 offsets the last tile is 2, and
  // tile 3 gets an empty result instead of a read past the end.
  if (std::size_t{tile} + 1 >= offsets.size()) {
    return {};
  }
  const auto first = phases.begin() + static_cast<std::ptrdiff_t>(offsets[tile]);
  const auto last = phases.begin() + static_cast<std::ptrdiff_t>(offsets[std::size_t{tile} + 1]);
  // For a phase the tile has no entry in, both ends coincide and the span is empty.
  const auto [low, high] = std::equal_range(first, last, phase);
  return std::span(positions).subspan(static_cast<std::size_t>(low - phases.begin()),
                                      static_cast<std::size_t>(high - low));
}

ScheduleTileIndex::ScheduleTileIndex(const Schedule& schedule) : schedule_(&schedule) {
  const auto& phases = schedule.phases;
  // Counts first, so that each tile's entries sit together in one array.
  std::vector<std::size_t> transfer_counts(schedule.tile_count, 0);
  std::vector<std::size_t> command_counts(schedule.tile_count, 0);
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      for (const auto& transfer : exchange->transfers) {
        count_entry(transfer_counts, transfer.source_tile);
        // A transfer from a tile to itself is one entry, not two. The filling pass below must make
        // the same test, or its writes would not match the room counted here.
        if (transfer.destination_tile != transfer.source_tile) {
          count_entry(transfer_counts, transfer.destination_tile);
        }
      }
    } else {
      for (const auto& command : std::get<Phase::Compute>(phase.value).commands) {
        count_entry(command_counts, command.tile);
      }
    }
  }
  const auto start = [](PerTile& lists, const std::vector<std::size_t>& counts) {
    // Running totals of the counts: {2, 0, 3} becomes {0, 2, 2, 5}, so tile 1 has an empty slice,
    // tile 2 owns entries 2 to 4, and both arrays get 5 entries.
    lists.offsets.assign(counts.size() + 1, 0);
    for (std::size_t tile = 0; tile < counts.size(); ++tile) {
      lists.offsets[tile + 1] = lists.offsets[tile] + counts[tile];
    }
    lists.phases.resize(lists.offsets.back());
    lists.positions.resize(lists.offsets.back());
  };
  start(transfers_, transfer_counts);
  start(commands_, command_counts);
  // Filled in schedule order, so that each tile's entries ascend by phase, then position.
  std::vector<std::size_t> transfer_next(transfers_.offsets.begin(), transfers_.offsets.end() - 1);
  // One write cursor per tile, starting at the tile's offset; the last offset is left out because
  // it is the end, not a tile's start.
  std::vector<std::size_t> command_next(commands_.offsets.begin(), commands_.offsets.end() - 1);
  const auto put = [](PerTile& lists, std::vector<std::size_t>& next, std::uint16_t tile,
                      std::size_t phase, std::size_t position) {
    // Takes the tile's next free entry and moves its cursor on. Since the counts came from the
    // same schedule, a cursor ends exactly where the next tile's slice starts.
    const std::size_t at = next[tile]++;
    lists.phases[at] = phase;
    lists.positions[at] = position;
  };
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phases[p].value)) {
      for (std::size_t i = 0; i < exchange->transfers.size(); ++i) {
        const auto& transfer = exchange->transfers[i];
        put(transfers_, transfer_next, transfer.source_tile, p, i);
        if (transfer.destination_tile != transfer.source_tile) {
          put(transfers_, transfer_next, transfer.destination_tile, p, i);
        }
      }
    } else {
      const auto& commands = std::get<Phase::Compute>(phases[p].value).commands;
      for (std::size_t i = 0; i < commands.size(); ++i) {
        put(commands_, command_next, commands[i].tile, p, i);
      }
    }
  }
  // Exchange phases get a slot too, which stays null, so that a phase number indexes the slots
  // directly.
  common_ = std::make_unique<CommonSlots>(phases.size());
}

ScheduleTileIndex::CommonSlots::CommonSlots(std::size_t phases)
    : count(phases), slots(std::make_unique<std::atomic<const Common*>[]>(phases)) {
  // Relaxed stores are enough, since no other thread can reach the slots before construction ends.
  for (std::size_t p = 0; p < count; ++p) {
    slots[p].store(nullptr, std::memory_order_relaxed);
  }
}

// Frees the published lists; deleting a null slot does nothing. Spans from `common_metadata` end
// here, so no thread may still be using the index.
ScheduleTileIndex::CommonSlots::~CommonSlots() {
  for (std::size_t p = 0; p < count; ++p) {
    delete slots[p].load(std::memory_order_acquire);
  }
}

std::span<const std::size_t> ScheduleTileIndex::transfers(std::uint16_t tile,
                                                          std::size_t phase) const {
  return transfers_.find(tile, phase);
}

std::span<const std::size_t> ScheduleTileIndex::commands(std::uint16_t tile,
                                                         std::size_t phase) const {
  return commands_.find(tile, phase);
}

std::span<const detail::MetadataEntry* const> ScheduleTileIndex::common_metadata(
    std::size_t phase) const {
  const auto& phases = schedule_->phases;
  if (phase >= phases.size()) {
    return {};
  }
  const auto* compute = std::get_if<Phase::Compute>(&phases[phase].value);
  if (compute == nullptr) {
    return {};
  }
  std::atomic<const Common*>& slot = common_->slots[phase];
  // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
  // sees the finished list. A phase whose commands share nothing still publishes an empty list and
  // is not gathered again.
  const Common* common = slot.load(std::memory_order_acquire);
  if (common == nullptr) {
    auto gathered = std::make_unique<const Common>(detail::common_metadata(compute->commands));
    // On success the slot takes ownership, hence `release()`. On failure the call loads the
    // winner's pointer into `common`, and `gathered` frees this thread's list. The strong form
    // matters: a spurious failure would leave `common` null for the dereference below.
    if (slot.compare_exchange_strong(common, gathered.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      common = gathered.release();
    }
  }
  return *common;
}

ProfileSteps profile_steps(const ScheduleTileIndex& index, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  // The empty braces give a storage without an arena, so at this granularity longer texts and
  // lists take heap blocks of their own.
  if (granularity == ProfileGranularity::Graph) {
    return detail::sequence_profile(IndexSource{index, {}}, program, granularity);
  }
  // One arena for the texts and lists of the tile's steps; it goes with the last of them.
  const std::size_t first_chunk =
      std::clamp(program.steps.size() * ARENA_BYTES_PER_STEP, orvel_package::TextArena::DEFAULT_FIRST_CHUNK,
                 std::size_t{1} << 20);
  // The estimate is held between the default chunk and 1 MiB: 1,365 steps ask for 1,048,320 bytes,
  // and from 1,366 steps on the cap applies.
  orvel_package::TextArena arena(first_chunk);
  return detail::sequence_profile(IndexSource{index, detail::RecordStorage(arena)}, program,
                                  granularity);
}

Result<void> check_profile_program(const Schedule& schedule, const LoweredTileProgram& program) {
  if (program.tile >= schedule.tile_count) {
    return fail(str_cat("tile ", program.tile, " of the lowered program is beyond the schedule's ",
                        "tile count ", schedule.tile_count));
  }
  const auto& phases = schedule.phases;
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    const LoweredTileStep& step = program.steps[i];
    const std::size_t phase = step.phase();
    // Must precede the kind test, which indexes `phases` with this value.
    if (phase >= phases.size()) {
      return fail(str_cat("lowered step ", i, " of tile ", program.tile, " is in phase ", phase,
                          ", beyond the schedule's phase count ", phases.size()));
    }
    const bool exchange_step = std::holds_alternative<LoweredTileStep::Exchange>(step.value);
    const bool exchange_phase = std::holds_alternative<Phase::Exchange>(phases[phase].value);
    // Compute and idle steps both count as non-exchange, so an idle step in an exchange phase
    // compares false with true and fails.
    if (exchange_step != exchange_phase) {
      return fail(str_cat("lowered step ", i, " of tile ", program.tile, " is ",
                          step_kind_text(step), ", but phase ", phase, " of the schedule is ",
                          exchange_phase ? "an exchange phase" : "a compute phase"));
    }
  }
  return {};
}

namespace {

Result<std::vector<TileProfileSteps>> profile_chosen(
    const Schedule& schedule, std::span<const LoweredTileProgram* const> chosen,
    ProfileGranularity granularity) {
  // All programs are checked before the index is built, so a bad last program costs no profiling
  // and no partial result is returned.
  for (const LoweredTileProgram* program : chosen) {
    if (auto checked = check_profile_program(schedule, *program); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  const ScheduleTileIndex index(schedule);
  std::vector<TileProfileSteps> tiles;
  tiles.reserve(chosen.size());
  // The tiles' texts and lists share one arena, which goes with the last of them.
  orvel_package::TextArena arena(orvel_package::TextArena::MAX_CHUNK);
  const IndexSource source{index, detail::RecordStorage(arena)};
  // Results follow the order of `chosen`; a program listed twice is sequenced twice.
  for (const LoweredTileProgram* program : chosen) {
    ProfileSteps profile = detail::sequence_profile(source, *program, granularity);
    tiles.push_back({program->tile, std::move(profile.steps), std::move(profile.boundaries)});
  }
  return tiles;
}

}  // namespace

Result<std::vector<TileProfileSteps>> profile_steps_of_tiles(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    ProfileGranularity granularity) {
  // Pointers into the caller's span avoid copying programs; they are used only during this call.
  std::vector<const LoweredTileProgram*> chosen;
  chosen.reserve(programs.size());
  for (const LoweredTileProgram& program : programs) {
    chosen.push_back(&program);
  }
  return profile_chosen(schedule, chosen, granularity);
}

Result<std::vector<TileProfileSteps>> profile_steps_of_tiles(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    ProfileGranularity granularity, std::span<const std::uint16_t> tiles) {
  // The first program of each tile.
  std::vector<std::size_t> program_of;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::size_t tile = programs[i].tile;
    if (tile >= program_of.size()) {
      // Tiles skipped by the growth are marked as having no program. Programs of tiles 5, 2, 5
      // give a table of 6 with entry 5 = 0, entry 2 = 1 and the rest `NONE`.
      program_of.resize(tile + 1, NONE);
    }
    if (program_of[tile] == NONE) {
      program_of[tile] = i;
    }
  }
  std::vector<const LoweredTileProgram*> chosen;
  chosen.reserve(tiles.size());
  for (const std::uint16_t tile : tiles) {
    // The size test comes first, since a tile above the highest one with a program lies outside
    // the table.
    if (tile >= program_of.size() || program_of[tile] == NONE) {
      return fail(
          str_cat("no program of tile ", tile, " among the ", programs.size(), " programs"));
    }
    chosen.push_back(&programs[program_of[tile]]);
  }
  // Only the chosen programs are checked against the schedule; one that disagrees but was not
  // asked for causes no error.
  return profile_chosen(schedule, chosen, granularity);
}

}  // namespace orvel_runtime
