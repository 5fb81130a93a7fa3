// The arithmetic of wrapping u32 counter readings, against a 64-bit counter that never wraps.

#include "orvel_package/profile_counters.hpp"

#include <cstdint>
#include <vector>

#include "tests/support/printers.hpp"

namespace {

using orvel_package::CounterTimeline;
using orvel_package::CycleSample;
using orvel_package::SampleTimes;
using orvel_package::TileProfile;

CycleSample sample(std::uint32_t start, std::uint32_t end) { return {{}, start, end}; }

}  // namespace

TEST_CASE("distances between readings are taken modulo 2^32") {
  struct Case {
    std::uint32_t earlier;
    std::uint32_t later;
    std::uint32_t distance;
  };
  const Case cases[] = {
      {0, 0, 0},           {5, 9, 4},
      {4294967295U, 0, 1}, {4294967000U, 704, 1000},
      {1, 0, 4294967295U}, {0, 4294967295U, 4294967295U},
  };
  for (const Case& c : cases) {
    CAPTURE(c.earlier);
    CAPTURE(c.later);
    CHECK(orvel_package::counter_distance(c.earlier, c.later) == c.distance);
    CHECK(orvel_package::sample_cycles(sample(c.earlier, c.later)) == c.distance);
  }
}

TEST_CASE("a timeline follows a tile's readings across any number of wraps") {
  // A 64-bit counter started at 4294967000 and advanced by known gaps; the readings are its low
  // 32 bits.
  const std::uint64_t gaps[] = {0, 200, 800, 4294967295U, 1, 4294000000U, 100, 972196, 0, 7};
  std::uint64_t counter = 4294967000U;
  std::vector<std::uint64_t> truth;
  std::vector<std::uint32_t> readings;
  for (const std::uint64_t gap : gaps) {
    counter += gap;
    truth.push_back(counter);
    readings.push_back(static_cast<std::uint32_t>(counter));
  }
  CounterTimeline timeline(readings.front());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    CAPTURE(i);
    CHECK(timeline.advance(readings[i]) == truth[i]);
  }
  // The timeline spans the gaps' sum, 8,589,940,599 cycles: twice round the counter and more.
  CHECK(truth.back() - truth.front() == 8'589'940'599ULL);

  // Samples of the same readings: each start, then its end.
  TileProfile tile{7, {}};
  for (std::size_t i = 0; i + 1 < readings.size(); i += 2) {
    tile.samples.push_back(sample(readings[i], readings[i + 1]));
  }
  CounterTimeline by_samples(tile);
  for (std::size_t i = 0; i < tile.samples.size(); ++i) {
    CHECK(by_samples.advance(tile.samples[i]) == SampleTimes{truth[2 * i], truth[2 * i + 1]});
  }
  CHECK(orvel_package::tile_extent(tile) == SampleTimes{truth.front(), truth.back()});
  CHECK(orvel_package::tile_extent(TileProfile{7, {}}) == std::nullopt);
  CHECK(orvel_package::tile_extent(TileProfile{7, {sample(9, 3)}}) ==
        SampleTimes{9, 9 + 4294967290ULL});
}
