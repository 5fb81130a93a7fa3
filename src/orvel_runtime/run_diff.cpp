/*
 * Compares two runs and returns their differences as sorted rows. For memory profiles, tiles are
 * paired by logical number, their peaks recorded side by side, and their regions paired by tensor
 * or by name. For profile reports, cycles are summed per operation and the two sums are joined.
 * Both paths first require equal tile counts, then fill one RunDiff and sort its lists once they
 * are complete. The lookup maps hold pointers and string views into the arguments, while the
 * returned rows own their strings.
 */
#include "orvel_runtime/run_diff.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "orvel_runtime/memory_peak.hpp"
#include "orvel_support/str_cat.hpp"

namespace orvel_runtime {

namespace {

using orvel_package::ProfileReport;
using orvel_package::ProfileStepKind;
using orvel_package::memory_profile::MemoryProfile;
using orvel_package::memory_profile::MemoryRegion;
using orvel_package::memory_profile::TileMemory;
using orvel_support::str_cat;

// Subtracts the smaller from the larger because the operands are unsigned: 3 and 5 give 2, where a
// plain 3 - 5 would wrap to a huge value.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

/// Orders by the size of the change, largest first, then by `key`.
template <typename T, typename Key>
void sort_by_change(std::vector<T>& rows, std::uint64_t (*change)(const T&), Key key) {
  std::sort(rows.begin(), rows.end(), [&](const T& a, const T& b) {
    const std::uint64_t left = change(a);
    const std::uint64_t right = change(b);
    // Growth and shrinkage by the same amount rank alike, so the key decides between them and
    // keeps the order repeatable.
    if (left != right) {
      return left > right;
    }
    return key(a) < key(b);
  });
}

/// The tiles of `profile` by logical number.
std::map<std::uint16_t, const TileMemory*> by_logical(const MemoryProfile& profile) {
  std::map<std::uint16_t, const TileMemory*> tiles;
  for (const TileMemory& tile : profile.tiles) {
    // When a logical number repeats, emplace keeps the first tile, so the map can be smaller than
    // the tile list. The pointers refer into the profile, which must outlive the map.
    tiles.emplace(tile.logical_tile, &tile);
  }
  return tiles;
}

Result<void> same_board(std::size_t base_tiles, std::size_t new_tiles) {
  if (base_tiles != new_tiles) {
    return fail(str_cat("the boards differ in size: ", base_tiles, " tiles in the base run, ",
                        new_tiles, " in the new one"));
  }
  return {};
}

/// The regions of one tile that changed, appended to `changes`.
void diff_regions(std::uint16_t logical_tile, const TileMemory& base, const TileMemory& next,
                  RunDiff& diff) {
  std::vector<RegionChange>& changes = diff.regions;
  // A region of a tensor is matched by its tensor (its name can change with its address, where
  // it comes to overlap another binding); a region without one by its name.
  using Key = std::pair<std::optional<std::size_t>, std::string_view>;
  // A tensor's key leaves the name empty, so a renamed region still matches. The optional keeps
  // the two kinds apart: a key without a tensor never equals one with a tensor.
  const auto key_of = [](const MemoryRegion& region) {
    return region.tensor ? Key{region.tensor, {}} : Key{std::nullopt, region.name};
  };
  std::map<Key, std::vector<const MemoryRegion*>> base_regions;
  for (const MemoryRegion& region : base.regions) {
    base_regions[key_of(region)].push_back(&region);
  }
  std::map<Key, std::vector<const MemoryRegion*>> new_regions;
  for (const MemoryRegion& region : next.regions) {
    new_regions[key_of(region)].push_back(&region);
  }
  const auto add = [&](const MemoryRegion& region, std::uint32_t before, std::uint32_t after,
                       RegionChangeKind kind) {
    changes.push_back({logical_tile, region.tensor, region.name, kind, before, after});
  };
  // Within a tensor, the k-th by live range to the k-th: addresses are what may have changed.
  for (auto* groups : {&base_regions, &new_regions}) {
    for (auto& [key, regions] : *groups) {
      // The sort is stable, so regions that tie on live range and category keep their profile
      // order. Both runs need the same ordering, since pairing below is purely by position.
      std::stable_sort(regions.begin(), regions.end(), [](const auto* a, const auto* b) {
        return std::tie(a->live_from, a->live_until, a->category) <
               std::tie(b->live_from, b->live_until, b->category);
      });
    }
  }
  for (const auto& [key, regions] : base_regions) {
    const auto found = new_regions.find(key);
    // With 3 base regions and 2 new ones under a key, matched is 2: the first two are compared and
    // the third is reported as vanished. A key absent from the new run gives 0, so the loop below
    // takes the vanished branch before it could dereference `found`.
    const std::size_t matched =
        found == new_regions.end() ? 0 : std::min(regions.size(), found->second.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const std::uint32_t before = regions[i]->size;
      if (i >= matched) {
        add(*regions[i], before, 0, RegionChangeKind::Vanished);
        continue;
      }
      const std::uint32_t after = found->second[i]->size;
      if (after != before) {
        add(*found->second[i], before, after,
            after > before ? RegionChangeKind::Grew : RegionChangeKind::Shrank);
      } else if (found->second[i]->address != regions[i]->address) {
        // A move adds to the count but produces no row. A region that changed size as well is
        // reported by size alone and is not counted here.
        ++diff.moved_regions;
      }
    }
  }
  for (const auto& [key, regions] : new_regions) {
    const auto found = base_regions.find(key);
    // The base count is not clamped: with 3 base and 2 new regions the loop starts at 3 and adds
    // nothing. With 1 base and 3 new, positions 1 and 2 are reported as appeared.
    const std::size_t matched = found == base_regions.end() ? 0 : found->second.size();
    for (std::size_t i = matched; i < regions.size(); ++i) {
      add(*regions[i], 0, regions[i]->size, RegionChangeKind::Appeared);
    }
  }
}

/// Cycles per (kind, operation) of every sample of `report`.
std::map<std::pair<ProfileStepKind, std::string_view>, std::uint64_t> operation_cycles(
    const ProfileReport& report) {
  std::map<std::pair<ProfileStepKind, std::string_view>, std::uint64_t> cycles;
  for (const auto& tile : report.tiles) {
    for (const auto& sample : tile.samples) {
      // The u32 cast makes the subtraction modulo 2^32, so a counter that wraps inside a sample
      // still counts right: start 0xFFFFFFF0 and end 0x10 give 32 cycles. This holds for samples
      // shorter than 2^32 cycles.
      cycles[{sample.step.kind, sample.step.operation}] +=
          static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
    }
  }
  return cycles;
}

}  // namespace

const char* debug_string(RegionChangeKind kind) {
  switch (kind) {
    case RegionChangeKind::Grew:
      return "Grew";
    case RegionChangeKind::Shrank:
      return "Shrank";
    case RegionChangeKind::Appeared:
      return "Appeared";
    case RegionChangeKind::Vanished:
      return "Vanished";
  }
  // Reached only by a value outside the four enumerators; the switch has no default case.
  return "Grew";
}

Result<RunDiff> diff_memory_profiles(const MemoryProfile& base, const MemoryProfile& next) {
  if (auto same = same_board(base.tiles.size(), next.tiles.size()); !same) {
    return std::unexpected(std::move(same.error()));
  }
  const auto base_tiles = by_logical(base);
  const auto new_tiles = by_logical(next);
  RunDiff diff;
  diff.memory_size = base.memory_size;
  for (const auto& [logical, tile] : base_tiles) {
    const auto found = new_tiles.find(logical);
    if (found == new_tiles.end()) {
      return fail(str_cat("logical tile ", logical,
                          " is in the base run but not in the new one"));
    }
    const PeakUse before = peak_use(*tile);
    const PeakUse after = peak_use(*found->second);
    // A row is added even when the peak did not change, and it carries the new run's physical
    // tile.
    diff.tiles.push_back({logical, found->second->physical_tile, before.bytes, after.bytes,
                          before.phase, after.phase});
    diff_regions(logical, *tile, *found->second, diff);
  }
  // The loop above found each base tile in the new run, so equal map sizes already mean equal
  // sets. Sizes can differ despite equal tile counts when a logical number repeats: base tiles 1,
  // 1 against new tiles 1, 2 fail here on tile 2.
  if (base_tiles.size() != new_tiles.size()) {
    for (const auto& [logical, tile] : new_tiles) {
      if (!base_tiles.contains(logical)) {
        return fail(str_cat("logical tile ", logical,
                            " is in the new run but not in the base one"));
      }
    }
  }
  // Naming the row type explicitly lets the captureless lambda convert to the function pointer
  // parameter; deduction from the lambda would fail.
  sort_by_change<TilePeakChange>(
      diff.tiles, [](const TilePeakChange& t) { return distance(t.base_bytes, t.new_bytes); },
      [](const TilePeakChange& t) { return t.logical_tile; });
  sort_by_change<RegionChange>(
      diff.regions, [](const RegionChange& r) { return distance(r.base_size, r.new_size); },
      [](const RegionChange& r) { return std::tie(r.logical_tile, r.tensor, r.name); });
  return diff;
}

Result<RunDiff> diff_profile_reports(const ProfileReport& base, const ProfileReport& next) {
  if (auto same = same_board(base.tiles.size(), next.tiles.size()); !same) {
    return std::unexpected(std::move(same.error()));
  }
  RunDiff diff;
  const auto before = operation_cycles(base);
  const auto after = operation_cycles(next);
  // The first pass covers the base run's operations and the second adds those found in the new run
  // alone, so no pair is listed twice. Operations with unchanged cycles are kept and sort to the
  // end.
  for (const auto& [key, cycles] : before) {
    const auto found = after.find(key);
    diff.operations.push_back({key.first, std::string(key.second), cycles,
                               found == after.end() ? 0 : found->second});
  }
  for (const auto& [key, cycles] : after) {
    if (!before.contains(key)) {
      diff.operations.push_back({key.first, std::string(key.second), 0, cycles});
    }
  }
  sort_by_change<OperationChange>(
      diff.operations,
      [](const OperationChange& o) { return distance(o.base_cycles, o.new_cycles); },
      [](const OperationChange& o) { return std::tie(o.kind, o.operation); });
  diff.base_elapsed_cycles = elapsed_cycles(base);
  diff.new_elapsed_cycles = elapsed_cycles(next);
  return diff;
}

std::uint64_t elapsed_cycles(const ProfileReport& report) {
  // Each tile's timeline starts at its first reading, so that the tiles' first readings (which
  // the device starts together) compare as plain values.
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  // These starting values make the first tile with samples set both bounds. If no tile has
  // samples, last stays below first and the final check returns 0.
  std::uint64_t last = 0;
  for (const auto& tile : report.tiles) {
    if (tile.samples.empty()) {
      continue;
    }
    std::uint32_t previous = tile.samples.front().start_cycle;
    std::uint64_t time = previous;
    first = std::min(first, time);
    for (const auto& sample : tile.samples) {
      for (const std::uint32_t reading : {sample.start_cycle, sample.end_cycle}) {
        // Adding modulo 2^32 steps to a 64-bit time unwraps the counter: readings 0xFFFFFFF0 then
        // 0x10 advance the time by 32 to 0x100000010. The gap between samples counts too, so
        // readings must be in time order and less than 2^32 cycles apart. The first reading adds
        // 0.
        time += static_cast<std::uint32_t>(reading - previous);
        previous = reading;
      }
    }
    last = std::max(last, time);
  }
  return last >= first ? last - first : 0;
}

}  // namespace orvel_runtime
