/*
 * Folds a profile report into one summary: a single pass over the samples collects sums, and later
 * steps rank them and take the median. Each sample's cycles go both to its step kind and operation
 * and to its tile, while each tile's unwrapped extent widens the first and last readings of the
 * run. The order of the later steps matters: the median is taken from a copy of the tile totals,
 * and tiles are sorted, cut and only then looked up in the topology.
 */
#include "orvel_package/profile_summary.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "orvel_package/profile_counters.hpp"

namespace orvel_package {

namespace {

// Holds a view of the operation's characters, not a copy, so a key is good only while the report
// stays unchanged.
struct OperationKey {
  ProfileStepKind kind;
  std::string_view operation;
  bool operator==(const OperationKey&) const = default;
};

struct OperationKeyHash {
  std::size_t operator()(const OperationKey& key) const {
    return std::hash<std::string_view>{}(key.operation) * 31 + static_cast<std::size_t>(key.kind);
  }
};

struct Totals {
  std::size_t count = 0;
  std::uint64_t total = 0;
  // The largest value, so that the first sample replaces it.
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max = 0;
};

}  // namespace

ProfileSummary summarize_profile(const ProfileReport& report,
                                 const orvel_exchange::Topology& topology) {
  ProfileSummary summary;
  summary.clock_hz = report.clock_hz;
  summary.tiles = report.tiles.size();
  std::unordered_map<OperationKey, Totals, OperationKeyHash> operations;
  std::vector<TileSummary> tiles;
  tiles.reserve(report.tiles.size());
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  for (const auto& tile : report.tiles) {
    TileSummary tile_summary{tile.physical_tile, std::nullopt, tile.samples.size(), 0};
    for (const auto& sample : tile.samples) {
      // Widened to 64 bits so that the sums below do not wrap at 2^32. A sample from 4294967290 to
      // 10 gives 16 cycles.
      const std::uint64_t cycles = sample_cycles(sample);
      Totals& totals = operations[OperationKey{sample.step.kind, sample.step.operation}];
      ++totals.count;
      totals.total += cycles;
      totals.min = std::min(totals.min, cycles);
      totals.max = std::max(totals.max, cycles);
      tile_summary.total_cycles += cycles;
    }
    if (const auto extent = tile_extent(tile)) {
      // The first tile with samples seeds the minimum. Extents of 100 to 500 and 90 to 450 give
      // first 90 and last 500, so 410 cycles elapsed.
      first = std::min(first.value_or(extent->start), extent->start);
      last = std::max(last, extent->end);
    }
    summary.samples += tile.samples.size();
    summary.total_cycles += tile_summary.total_cycles;
    tiles.push_back(tile_summary);
  }
  summary.elapsed_cycles = first ? last - *first : 0;

  summary.operations.reserve(operations.size());
  for (const auto& [key, totals] : operations) {
    // The count is at least 1, because an entry is made only when a sample is added to it. Adding
    // half the count rounds the mean: 7 cycles over 2 samples give (7 + 1) / 2 = 4.
    summary.operations.push_back({key.kind, std::string(key.operation), totals.count, totals.total,
                                  (totals.total + totals.count / 2) / totals.count, totals.min,
                                  totals.max});
  }
  // The map yields entries in no fixed order. No two rows share both kind and operation, so these
  // comparisons settle every position and the output is repeatable.
  std::sort(summary.operations.begin(), summary.operations.end(),
            [](const OperationSummary& a, const OperationSummary& b) {
              if (a.total_cycles != b.total_cycles) {
                return a.total_cycles > b.total_cycles;
              }
              if (a.kind != b.kind) {
                return a.kind < b.kind;
              }
              return a.operation < b.operation;
            });

  if (!tiles.empty()) {
    // A separate copy, because nth_element reorders its input and tiles must keep the report's
    // order for ties in the stable sort below.
    std::vector<std::uint64_t> totals;
    totals.reserve(tiles.size());
    for (const TileSummary& tile : tiles) {
      totals.push_back(tile.total_cycles);
    }
    const std::size_t middle = totals.size() / 2;
    std::nth_element(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(middle),
                     totals.end());
    const std::uint64_t upper = totals[middle];
    if (totals.size() % 2 == 1) {
      summary.median_tile_cycles = upper;
    } else {
      // Nothing before middle exceeds upper now, so the largest value there is the lower middle
      // one. Totals 10, 40, 21, 30 give upper 30 and lower 21, hence 21 + 4 + 1 = 26.
      const std::uint64_t lower =
          *std::max_element(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(middle));
      // Half the sum without forming it, which may not fit.
      summary.median_tile_cycles = lower + (upper - lower) / 2 + (upper - lower) % 2;
    }
  }

  std::stable_sort(tiles.begin(), tiles.end(), [](const TileSummary& a, const TileSummary& b) {
    return a.total_cycles > b.total_cycles;
  });
  tiles.resize(std::min(tiles.size(), SLOWEST_TILES));
  const auto& placed = topology.logical_to_physical;
  // Runs after the cut, so at most SLOWEST_TILES linear searches are made. The position found is
  // the logical number; a tile that is not found, or lies past position 65535, keeps none.
  for (TileSummary& tile : tiles) {
    const auto found = std::find(placed.begin(), placed.end(), tile.physical_tile);
    const auto index = static_cast<std::size_t>(found - placed.begin());
    if (found != placed.end() && index <= std::numeric_limits<std::uint16_t>::max()) {
      tile.logical_tile = static_cast<std::uint16_t>(index);
    }
  }
  summary.slowest_tiles = std::move(tiles);
  return summary;
}

std::ostream& operator<<(std::ostream& out, const OperationSummary& operation) {
  return out << "OperationSummary { kind: " << operation.kind << ", operation: \""
             << operation.operation << "\", count: " << operation.count
             << ", total_cycles: " << operation.total_cycles
             << ", mean_cycles: " << operation.mean_cycles
             << ", min_cycles: " << operation.min_cycles << ", max_cycles: " << operation.max_cycles
             << " }";
}

std::ostream& operator<<(std::ostream& out, const TileSummary& tile) {
  out << "TileSummary { physical_tile: " << tile.physical_tile << ", logical_tile: ";
  if (tile.logical_tile) {
    out << *tile.logical_tile;
  } else {
    out << "none";
  }
  return out << ", samples: " << tile.samples << ", total_cycles: " << tile.total_cycles << " }";
}

std::ostream& operator<<(std::ostream& out, const ProfileSummary& summary) {
  out << "ProfileSummary { clock_hz: " << summary.clock_hz << ", tiles: " << summary.tiles
      << ", samples: " << summary.samples << ", total_cycles: " << summary.total_cycles
      << ", elapsed_cycles: " << summary.elapsed_cycles
      << ", median_tile_cycles: " << summary.median_tile_cycles << ", operations: [";
  for (std::size_t i = 0; i < summary.operations.size(); ++i) {
    out << (i == 0 ? "" : ", ") << summary.operations[i];
  }
  out << "], slowest_tiles: [";
  for (std::size_t i = 0; i < summary.slowest_tiles.size(); ++i) {
    out << (i == 0 ? "" : ", ") << summary.slowest_tiles[i];
  }
  return out << "] }";
}

}  // namespace orvel_package
