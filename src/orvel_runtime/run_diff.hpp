#pragma once

/// Two runs compared: the peak of every tile, the regions that changed, and the cycles of every
/// operation. What a CI job gates a compiler change on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_package/memory_profile.hpp"
#include "orvel_package/profile.hpp"
#include "orvel_runtime/error.hpp"

namespace orvel_runtime {

/// The peak of one logical tile in both runs.
struct TilePeakChange {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::uint64_t base_bytes = 0;
  std::uint64_t new_bytes = 0;
  std::size_t base_phase = 0;
  std::size_t new_phase = 0;

  bool operator==(const TilePeakChange&) const = default;
};

/// How a region differs between the runs.
enum class RegionChangeKind : std::uint8_t { Grew = 0, Shrank = 1, Appeared = 2, Vanished = 3 };

/// "Grew", "Shrank", "Appeared" or "Vanished".
const char* debug_string(RegionChangeKind kind);

/// A region of one tile whose size differs between the runs. Regions are matched by tensor, or
/// by name for a region without a tensor: the k-th region of a tensor in one run (in the
/// order of live ranges) to its k-th in the other. The name is the new run's, or the base run's for a
/// region that vanished.
struct RegionChange {
  std::uint16_t logical_tile = 0;
  std::optional<std::size_t> tensor;
  std::string name;
  RegionChangeKind change = RegionChangeKind::Grew;
  /// 0 for a region that appeared.
  std::uint32_t base_size = 0;
  /// 0 for a region that vanished.
  std::uint32_t new_size = 0;

  bool operator==(const RegionChange&) const = default;
};

/// The cycles of one (step kind, operation) pair in both runs, summed over every sample of every
/// tile; 0 in a run without it.
struct OperationChange {
  orvel_package::ProfileStepKind kind = orvel_package::ProfileStepKind::Exchange;
  std::string operation;
  std::uint64_t base_cycles = 0;
  std::uint64_t new_cycles = 0;

  bool operator==(const OperationChange&) const = default;
};

/// Two runs compared. Each list is ordered by the size of its change, largest first (the
/// absolute difference), then by tile, tensor or name. Memory comparisons fill `tiles` and
/// `regions`; profile comparisons fill `operations` and the elapsed cycles.
struct RunDiff {
  /// Bytes of tile memory, of the base run.
  std::uint32_t memory_size = 0;
  std::vector<TilePeakChange> tiles;
  std::vector<RegionChange> regions;
  /// Regions matched in both runs with one size but at another address (a relocation moves
  /// regions without changing them).
  std::size_t moved_regions = 0;
  std::vector<OperationChange> operations;
  /// From the earliest first reading to the latest last reading of any tile.
  std::optional<std::uint64_t> base_elapsed_cycles;
  std::optional<std::uint64_t> new_elapsed_cycles;

  bool operator==(const RunDiff&) const = default;
};

/// Compares two memory profiles tile by tile, matched by logical number. Fails when the boards
/// differ in size, or a logical tile of one is not in the other.
///
/// Example: `auto diff = diff_memory_profiles(yesterday, today);`
[[nodiscard]] Result<RunDiff> diff_memory_profiles(
    const orvel_package::memory_profile::MemoryProfile& base,
    const orvel_package::memory_profile::MemoryProfile& next);

/// Compares two profile reports by operation and by elapsed time. Fails when the boards differ
/// in size.
[[nodiscard]] Result<RunDiff> diff_profile_reports(const orvel_package::ProfileReport& base,
                                                   const orvel_package::ProfileReport& next);

/// The cycles from the earliest first reading of any tile to the latest last reading of any
/// tile, each tile's u32 readings unwrapped in step order; 0 without samples.
std::uint64_t elapsed_cycles(const orvel_package::ProfileReport& report);

}  // namespace orvel_runtime
