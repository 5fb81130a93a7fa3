#include "orvel_runtime/tile_intervals.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "tests/support/printers.hpp"

using orvel_runtime::TileIntervals;
using orvel_support::AddressRange;

namespace {

constexpr AddressRange WINDOW{0x88000, 0xE8000};

/// The clipped non-empty ranges of the entries live during [from, until), by a look at each.
std::vector<AddressRange> every_live(const std::vector<TileIntervals::Entry>& entries,
                                     std::size_t from, std::size_t until) {
  std::vector<AddressRange> out;
  for (const auto& entry : entries) {
    const AddressRange inside{std::max(entry.address, WINDOW.start),
                              std::min(entry.end, WINDOW.end)};
    if (from < entry.live_until && entry.live_from < until && inside.start < inside.end) {
      out.push_back(inside);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<AddressRange> collected(const TileIntervals& intervals, std::size_t from,
                                    std::size_t until) {
  std::vector<AddressRange> out;
  intervals.collect(from, until, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_CASE("tile intervals: a hand-made tile") {
  // Phase ranges [0, 5), [3, 9), [6, 8), an empty one at 4, one that never ends, one outside the
  // window and one half inside it.
  const std::vector<TileIntervals::Entry> entries{
      {0, 5, 0x88000, 0x88100}, {3, 9, 0x88100, 0x88140},        {6, 8, 0x88200, 0x88300},
      {4, 4, 0x89000, 0x89010}, {2, SIZE_MAX, 0xA0000, 0xA0020}, {0, 9, 0x60000, 0x61000},
      {0, 9, 0xE7F00, 0xE8100}};
  TileIntervals intervals(entries, WINDOW);
  CHECK(intervals.size() == 7);
  CHECK(collected(intervals, 0, 3) ==
        std::vector<AddressRange>{{0x88000, 0x88100}, {0xA0000, 0xA0020}, {0xE7F00, 0xE8000}});
  CHECK(collected(intervals, 8, 9) ==
        std::vector<AddressRange>{{0x88100, 0x88140}, {0xA0000, 0xA0020}, {0xE7F00, 0xE8000}});
  // An empty query range at 4 still meets the ranges that hold phase 4 strictly inside.
  CHECK(collected(intervals, 4, 4) ==
        std::vector<AddressRange>{
            {0x88000, 0x88100}, {0x88100, 0x88140}, {0xA0000, 0xA0020}, {0xE7F00, 0xE8000}});
  CHECK(collected(intervals, 9, 20) == std::vector<AddressRange>{{0xA0000, 0xA0020}});
  // Moving into the window, out of it and to an empty range.
  intervals.move(5, 0x90000, 0x90040);
  intervals.move(0, 0x70000, 0x70100);
  intervals.move(4, 0xA0000, 0xA0000);
  CHECK(collected(intervals, 0, 3) ==
        std::vector<AddressRange>{{0x90000, 0x90040}, {0xE7F00, 0xE8000}});
}

TEST_CASE("tile intervals: the index finds what a look at every entry finds, at every size") {
  std::mt19937_64 random(17);
  const auto below = [&random](std::uint64_t bound) { return random() % bound; };
  for (const std::size_t size : std::initializer_list<std::size_t>{
           0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 1023, 1024, 1025, 5000}) {
    CAPTURE(size);
    const std::size_t phases = 4 + size / 8;
    std::vector<TileIntervals::Entry> entries;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t from = below(phases);
      // Mostly short lives; some never end, some are empty or inverted.
      std::size_t until = from + 1 + below(6);
      switch (below(12)) {
        case 0:
          until = SIZE_MAX;
          break;
        case 1:
          until = from;
          break;
        case 2:
          until = from / 2;
          break;
        default:
          break;
      }
      const auto address = static_cast<std::uint32_t>(0x80000 + below(0x70000));
      const auto end = static_cast<std::uint32_t>(address + below(4) * 0x100);
      // Several entries share a phase start, so that ties of rank occur.
      entries.push_back(
          {below(3) == 0 && i > 0 ? entries[i - 1].live_from : from, until, address, end});
    }
    TileIntervals intervals(entries, WINDOW);
    REQUIRE(intervals.size() == size);
    for (std::size_t round = 0; round < 200; ++round) {
      if (size > 0 && round % 2 == 1) {
        const std::size_t position = below(size);
        const auto address = static_cast<std::uint32_t>(0x80000 + below(0x70000));
        entries[position].address = address;
        entries[position].end = static_cast<std::uint32_t>(address + below(3) * 0x80);
        intervals.move(position, entries[position].address, entries[position].end);
      }
      const std::size_t from = below(phases + 2);
      const std::size_t until = below(4) == 0 ? below(phases + 2) : from + below(8);
      CAPTURE(from);
      CAPTURE(until);
      REQUIRE(collected(intervals, from, until) == every_live(entries, from, until));
    }
  }
}
