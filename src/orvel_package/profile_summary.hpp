#pragma once

/// The totals of a decoded profile that a reader looks at first: per operation, per tile and for
/// the whole run. The plain-text table (orvel_views/summary.hpp) and the JSON document of kind
/// "profile-summary" both show this record.
///
/// Example:
///   const auto summary = orvel_package::summarize_profile(report,
///   orvel_exchange::Topology::kx4()); std::cout << summary.elapsed_cycles << " cycles from first
///   to last reading\n";

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "orvel_exchange/topology.hpp"
#include "orvel_package/profile.hpp"

namespace orvel_package {

/// The samples of one (step kind, operation) pair.
struct OperationSummary {
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string operation;
  std::size_t count = 0;
  std::uint64_t total_cycles = 0;
  /// total_cycles / count, rounded half up.
  std::uint64_t mean_cycles = 0;
  std::uint64_t min_cycles = 0;
  std::uint64_t max_cycles = 0;

  bool operator==(const OperationSummary&) const = default;
};

/// The samples of one tile.
struct TileSummary {
  std::uint32_t physical_tile = 0;
  /// The logical tile the topology places there; none where it places none.
  std::optional<std::uint16_t> logical_tile;
  std::size_t samples = 0;
  std::uint64_t total_cycles = 0;

  bool operator==(const TileSummary&) const = default;
};

/// The summary of one report. A sample lasts (end - start) mod 2^32 cycles.
struct ProfileSummary {
  std::uint64_t clock_hz = 0;
  std::size_t tiles = 0;
  std::size_t samples = 0;
  /// Cycles of every sample, summed over the tiles.
  std::uint64_t total_cycles = 0;
  /// From the earliest first reading of any tile to the latest last reading of any tile, each
  /// tile's readings unwrapped on its own timeline (profile_counters.hpp); 0 without samples.
  std::uint64_t elapsed_cycles = 0;
  /// The median of the tiles' total cycles: the middle tile's, or for an even number of tiles
  /// the mean of the two middle ones, rounded half up; 0 without tiles.
  std::uint64_t median_tile_cycles = 0;
  /// By total cycles, largest first, then by kind and operation.
  std::vector<OperationSummary> operations;
  /// The ten tiles with the most cycles (fewer on a smaller report), most first; ties keep the
  /// report's order.
  std::vector<TileSummary> slowest_tiles;

  bool operator==(const ProfileSummary&) const = default;
};

/// How many tiles `ProfileSummary::slowest_tiles` lists at most.
inline constexpr std::size_t SLOWEST_TILES = 10;

std::ostream& operator<<(std::ostream& out, const OperationSummary& operation);
std::ostream& operator<<(std::ostream& out, const TileSummary& tile);
std::ostream& operator<<(std::ostream& out, const ProfileSummary& summary);

/// The summary of `report`, with logical tile numbers from `topology`.
ProfileSummary summarize_profile(const ProfileReport& report,
                                 const orvel_exchange::Topology& topology);

}  // namespace orvel_package
