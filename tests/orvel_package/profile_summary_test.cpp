// The summary record of a profile report: totals, elapsed time across tiles that start apart and
// wrap, medians of odd and even tile counts, the slowest tiles and their logical numbers.

#include "orvel_package/profile_summary.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::CycleSample;
using orvel_package::OperationSummary;
using orvel_package::ProfileReport;
using orvel_package::ProfileStep;
using orvel_package::ProfileStepKind;
using orvel_package::ProfileSummary;
using orvel_package::TileSummary;

CycleSample sample(ProfileStepKind kind, std::string operation, std::uint32_t start,
                   std::uint32_t end) {
  return {ProfileStep{0, 0, 0, std::move(operation), kind, {}, {}}, start, end};
}

/// Tiles with one compute sample of each of `cycles`, on physical tiles 0, 1, 2, ...
ProfileReport tiles_of(const std::vector<std::uint32_t>& cycles) {
  ProfileReport report{1000, {}};
  for (std::uint32_t tile = 0; tile < cycles.size(); ++tile) {
    report.tiles.push_back({tile, {sample(ProfileStepKind::Compute, "c", 10, 10 + cycles[tile])}});
  }
  return report;
}

}  // namespace

TEST_CASE("the summary record of a report that wraps and whose tiles start apart") {
  // Physical tile 70 starts at 4294967000 and ends 1,000 + 704 cycles later at 704; physical
  // tile 3 starts first, at 4294966000, and ends at 5000 after a gap across the wrap. Tile 3's
  // timeline: 4294966000, +1,000, +1,296 (to 1000), +4,293,999,000 (to 4294000000), +100,
  // +972,196 (to 5000). Elapsed: from 4294966000 to 4294966000 + 4,295,973,592.
  ProfileReport report;
  report.clock_hz = 2'000'000'000;
  report.tiles.push_back(
      {70,
       {sample(ProfileStepKind::Synchronization, "sync", 4294967000U, 4294967200U),
        sample(ProfileStepKind::Exchange, "exchange", 4294967200U, 704U)}});
  report.tiles.push_back(
      {3,
       {sample(ProfileStepKind::Synchronization, "sync", 4294966000U, 4294967000U),
        sample(ProfileStepKind::Exchange, "exchange", 1000U, 4294000000U),
        sample(ProfileStepKind::Idle, "idle", 4294000100U, 5000U)}});
  report.tiles.push_back({5000, {}});
  const ProfileSummary summary =
      orvel_package::summarize_profile(report, orvel_exchange::Topology::kx4());
  const ProfileSummary expected{
      2'000'000'000,
      3,
      5,
      200 + 800 + 1000 + 4293999000ULL + 972196,
      1000 + 1296 + 4293999000ULL + 100 + 972196,
      // Totals 1,000, 4,294,972,196 and 0: the middle one.
      1000,
      {OperationSummary{ProfileStepKind::Exchange, "exchange", 2, 4293999800ULL, 2146999900ULL, 800,
                        4293999000ULL},
       OperationSummary{ProfileStepKind::Idle, "idle", 1, 972196, 972196, 972196, 972196},
       OperationSummary{ProfileStepKind::Synchronization, "sync", 2, 1200, 600, 200, 1000}},
      // Logical tile 91 lies on physical tile 3 and 95 on 70; no logical tile on 5000.
      {TileSummary{3, 91, 3, 4294972196ULL}, TileSummary{70, 95, 2, 1000},
       TileSummary{5000, std::nullopt, 0, 0}},
  };
  CHECK(summary == expected);
}

TEST_CASE("the median tile of odd and even tile counts") {
  struct Case {
    std::vector<std::uint32_t> cycles;
    std::uint64_t median;
  };
  const Case cases[] = {
      {{7}, 7},
      {{1, 2}, 2},  // 1.5 rounds half up
      {{4, 1}, 3},  // 2.5 rounds half up
      {{10, 20, 30, 40}, 25},
      {{40, 10, 30, 20, 50}, 30},
      {{0, 0, 0, 9}, 0},
      {{4294967295U, 4294967295U}, 4294967295U},
      {{4294967295U, 4294967294U, 0, 4294967295U}, 4294967295U},
  };
  for (const Case& c : cases) {
    CAPTURE(c.median);
    CHECK(orvel_package::summarize_profile(tiles_of(c.cycles), {}).median_tile_cycles == c.median);
  }
  CHECK(orvel_package::summarize_profile(ProfileReport{}, {}).median_tile_cycles == 0);
  CHECK(orvel_package::summarize_profile(ProfileReport{}, {}).elapsed_cycles == 0);
}

TEST_CASE("the slowest tiles are the ten with most cycles, ties in report order") {
  // Physical tiles 0..11 with 5, 9, 9, 1, ... : two ties at 9, kept in report order.
  const auto summary = orvel_package::summarize_profile(
      tiles_of({5, 9, 9, 1, 2, 3, 4, 6, 7, 8, 0, 10}), orvel_exchange::Topology{{4, 1, 2}});
  std::vector<std::uint32_t> order;
  for (const auto& tile : summary.slowest_tiles) {
    order.push_back(tile.physical_tile);
  }
  CHECK(order == std::vector<std::uint32_t>{11, 1, 2, 9, 8, 7, 0, 6, 5, 4});
  // On a topology of three tiles, logical 1 and 2 lie on physical 1 and 2, logical 0 on 4.
  CHECK(summary.slowest_tiles[1].logical_tile == 1);
  CHECK(summary.slowest_tiles[2].logical_tile == 2);
  CHECK(summary.slowest_tiles[0].logical_tile == std::nullopt);
  CHECK(summary.slowest_tiles[9].logical_tile == 0);
  CHECK(summary.slowest_tiles.size() == orvel_package::SLOWEST_TILES);
}
