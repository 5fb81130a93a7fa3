#pragma once

/// The profile steps of many tiles of one board at once. `profile_steps` on the whole schedule
/// scans every transfer and command of each phase to find one tile's own; a `ScheduleTileIndex`
/// lists them per tile once, so that profiling every tile of a board costs about as much as
/// reading the board.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "orvel_compiler/lowered_program.hpp"
#include "orvel_compiler/schedule.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"
#include "orvel_runtime/profile_sequence.hpp"
#include "orvel_runtime/profile_steps.hpp"
#include "orvel_support/braced_list.hpp"

namespace orvel_runtime {

/// What the profile steps of any tile read of one schedule, found in one pass over it: per tile,
/// the positions of the transfers it sends or receives and of its commands, by phase; per compute
/// phase, the annotations that all of its commands share. It refers to the schedule, which must
/// outlive it and stay unchanged. The shared annotations, which only idle records read, are
/// gathered for a phase when first asked for; any number of threads may use one index at once.
class ScheduleTileIndex {
 public:
  explicit ScheduleTileIndex(const orvel_compiler::Schedule& schedule);

  const orvel_compiler::Schedule& schedule() const { return *schedule_; }

  /// Positions, ascending, of the transfers of exchange phase `phase` that `tile` sends or
  /// receives; none for any other phase.
  std::span<const std::size_t> transfers(std::uint16_t tile, std::size_t phase) const;

  /// Positions, ascending, of the commands of compute phase `phase` on `tile`; none for any
  /// other phase.
  std::span<const std::size_t> commands(std::uint16_t tile, std::size_t phase) const;

  /// The entries of the first command's metadata, "label" aside, that every command of compute
  /// phase `phase` holds with the same value, in ascending name order; none for any other phase.
  std::span<const detail::MetadataEntry* const> common_metadata(std::size_t phase) const;

 private:
  /// Phase and position of every entry of every tile, tile by tile, each tile's in schedule
  /// order; tile t's are [offsets[t], offsets[t + 1]).
  struct PerTile {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> phases;
    std::vector<std::size_t> positions;

    std::span<const std::size_t> find(std::uint16_t tile, std::size_t phase) const;
  };

  using Common = std::vector<const detail::MetadataEntry*>;

  /// Each phase's shared entries once gathered, else null; the first thread to gather a phase's
  /// publishes its list, and another that gathered them meanwhile drops its own.
  struct CommonSlots {
    explicit CommonSlots(std::size_t phases);
    CommonSlots(const CommonSlots&) = delete;
    CommonSlots& operator=(const CommonSlots&) = delete;
    ~CommonSlots();

    std::size_t count;
    std::unique_ptr<std::atomic<const Common*>[]> slots;
  };

  const orvel_compiler::Schedule* schedule_;
  PerTile transfers_;
  PerTile commands_;
  std::unique_ptr<CommonSlots> common_;
};

/// `profile_steps(index.schedule(), program, granularity)`, found through the index: the same
/// steps and boundaries, and the same `InternalError` for a program that disagrees with the
/// schedule, at the cost of the program and the tile's own share of the schedule.
ProfileSteps profile_steps(const ScheduleTileIndex& index,
                           const orvel_compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity);

/// Succeeds when `program` agrees with `schedule`, so that `profile_steps` makes its steps at
/// every granularity without an internal error: its tile is a tile of the schedule, and every
/// lowered step lies in a phase of the schedule of its own kind (an exchange step in an exchange
/// phase, a call or idle step in a compute phase). Fails on the tile with "tile {} of the lowered
/// program is beyond the schedule's tile count {}", else on the first step that disagrees with
/// "lowered step {} of tile {} is in phase {}, beyond the schedule's phase count {}", "lowered
/// step {} of tile {} is an exchange step, but phase {} of the schedule is a compute phase" or
/// "lowered step {} of tile {} is a compute step (an idle compute step), but phase {} of the
/// schedule is an exchange phase".
[[nodiscard]] Result<void> check_profile_program(const orvel_compiler::Schedule& schedule,
                                                 const orvel_compiler::LoweredTileProgram& program);

/// The profile steps of one tile of a board.
struct TileProfileSteps {
  /// The logical tile.
  std::uint16_t tile = 0;
  std::vector<orvel_package::ProfileStep> steps;
  /// One per lowered step of the tile's program.
  std::vector<ProfileBoundary> boundaries;

  bool operator==(const TileProfileSteps&) const = default;
};

/// The profile steps of every program of `programs`, in their order, each equal to
/// `profile_steps(schedule, program, granularity)`, in one pass over the schedule. Every program
/// is checked with `check_profile_program` before any work; the first that fails gives the error.
///
/// Example:
/// @code
/// const auto tiles = orvel_runtime::profile_steps_of_tiles(schedule, programs,
///                                                          orvel_runtime::ProfileGranularity::Step);
/// if (!tiles) {
///   std::cerr << tiles.error() << '\n';  // "tile 9 of the lowered program is beyond ..."
/// }
/// @endcode
[[nodiscard]] Result<std::vector<TileProfileSteps>> profile_steps_of_tiles(
    const orvel_compiler::Schedule& schedule,
    std::span<const orvel_compiler::LoweredTileProgram> programs, ProfileGranularity granularity);

/// The profile steps of the programs of the logical tiles `tiles`, in that order (a tile listed
/// twice is profiled twice). A tile's program is the first of `programs` with its tile; a tile
/// without one fails with "no program of tile {} among the {} programs" before any work.
[[nodiscard]] Result<std::vector<TileProfileSteps>> profile_steps_of_tiles(
    const orvel_compiler::Schedule& schedule,
    std::span<const orvel_compiler::LoweredTileProgram> programs, ProfileGranularity granularity,
    std::span<const std::uint16_t> tiles);

/// As above, with the tiles as a braced list: `profile_steps_of_tiles(s, p, g, {0, 5})`.
[[nodiscard]] inline Result<std::vector<TileProfileSteps>> profile_steps_of_tiles(
    const orvel_compiler::Schedule& schedule,
    std::span<const orvel_compiler::LoweredTileProgram> programs, ProfileGranularity granularity,
    std::initializer_list<std::uint16_t> tiles) {
  return profile_steps_of_tiles(schedule, programs, granularity, orvel_support::as_span(tiles));
}

}  // namespace orvel_runtime
