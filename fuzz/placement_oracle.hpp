#pragma once

/// Reference computations shared by the placement fuzz targets: wide address arithmetic, the free
/// runs of a bounded range found by cutting at every reservation boundary, the best-fit packing
/// rule replayed step by step, and inputs shaped around a small address window.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "orvel_support/range.hpp"

/// Leaves the coverage instrumentation out of an oracle's brute-force loops: they would otherwise
/// dominate the run time and feed the fuzzer features of the oracle rather than of the library.
#define ORVEL_FUZZ_ORACLE __attribute__((no_sanitize("coverage")))

namespace orvel_fuzz {

using orvel_support::AddressRange;

inline constexpr std::uint64_t U32_TOP = 0xFFFFFFFFULL;

/// `value` rounded up to a multiple of `alignment` (a power of two), without wrapping.
inline std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

inline std::uint64_t round_down(std::uint64_t value, std::uint64_t alignment) {
  return value / alignment * alignment;
}

inline bool is_power_of_two(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

/// Whether [left_start, left_end) and [right_start, right_end) overlap as the library's
/// `ranges_overlap` defines it. Two ranges share a byte only when both are also non-empty.
inline bool meet(std::uint64_t left_start, std::uint64_t left_end, std::uint64_t right_start,
                 std::uint64_t right_end) {
  return left_start < right_end && right_start < left_end;
}

/// Whether a non-empty reservation of `reserved` holds a byte of [start, end).
inline bool meets_any(std::uint64_t start, std::uint64_t end,
                      std::span<const AddressRange> reserved) {
  return start < end &&
         std::any_of(reserved.begin(), reserved.end(), [&](const AddressRange& range) {
           return range.start < range.end && meet(start, end, range.start, range.end);
         });
}

/// The maximal runs of `bounds` that hold no byte of a non-empty reservation, ascending. The
/// bounds are cut at every reservation boundary inside them; each piece is then wholly free or
/// wholly reserved, and free neighbours join.
inline std::vector<AddressRange> free_runs(AddressRange bounds,
                                           std::span<const AddressRange> reserved) {
  std::vector<AddressRange> runs;
  if (bounds.start >= bounds.end) {
    return runs;
  }
  std::vector<std::uint32_t> cuts{bounds.start, bounds.end};
  for (const AddressRange& range : reserved) {
    if (range.start < range.end) {
      cuts.push_back(std::clamp(range.start, bounds.start, bounds.end));
      cuts.push_back(std::clamp(range.end, bounds.start, bounds.end));
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (meets_any(cuts[i], cuts[i + 1], reserved)) {
      continue;
    }
    if (!runs.empty() && runs.back().end == cuts[i]) {
      runs.back().end = cuts[i + 1];
    } else {
      runs.push_back(AddressRange{cuts[i], cuts[i + 1]});
    }
  }
  return runs;
}

/// Sum of the gap lengths and the longest, an inverted gap counting as empty.
struct Totals {
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
};

inline Totals totals_of(std::span<const AddressRange> gaps) {
  Totals totals;
  for (const AddressRange& gap : gaps) {
    const std::uint64_t length = gap.end > gap.start ? gap.end - gap.start : 0;
    totals.free_bytes += length;
    totals.largest = std::max(totals.largest, length);
  }
  return totals;
}

/// The packers' message when no gap holds an object.
inline std::string no_gap_message(std::uint64_t size, std::string_view description,
                                  std::uint16_t tile, std::span<const AddressRange> gaps) {
  const Totals totals = totals_of(gaps);
  return "no tile-memory gap can hold a " + std::to_string(size) + "-byte " +
         std::string(description) + " object on tile " + std::to_string(tile) + ": " +
         std::to_string(totals.free_bytes) + " free bytes, " + std::to_string(totals.largest) +
         "-byte largest gap";
}

/// The outcome of replaying largest-first, best-fit packing: the range of each object (in input
/// order), the order the objects were placed in, or the message of the first object without a gap.
struct Replay {
  std::vector<AddressRange> ranges;
  std::vector<std::size_t> order;
  std::string error;
};

/// Places objects of `sizes` (already rounded) at `alignment` in the order of decreasing
/// `order_keys` (equal keys in input order), each in the gap it leaves the smallest leftover in,
/// the earlier gap on a tie; the chosen gap then starts after the object. A size past 2^32 - 1
/// ends the packing with "{description} placement overflow" when its turn comes.
inline Replay replay_best_fit(std::span<const std::uint64_t> order_keys,
                              std::span<const std::uint64_t> sizes, std::vector<AddressRange> gaps,
                              std::uint64_t alignment, std::uint16_t tile,
                              std::string_view description) {
  Replay replay;
  replay.ranges.resize(sizes.size());
  replay.order.resize(sizes.size());
  std::iota(replay.order.begin(), replay.order.end(), std::size_t{0});
  std::stable_sort(
      replay.order.begin(), replay.order.end(),
      [&](std::size_t left, std::size_t right) { return order_keys[left] > order_keys[right]; });
  for (const std::size_t index : replay.order) {
    const std::uint64_t size = sizes[index];
    if (size > U32_TOP) {
      replay.error = std::string(description) + " placement overflow";
      return replay;
    }
    std::size_t chosen = gaps.size();
    std::uint64_t chosen_address = 0;
    std::uint64_t chosen_leftover = 0;
    for (std::size_t g = 0; g < gaps.size(); ++g) {
      const std::uint64_t address = round_up(gaps[g].start, alignment);
      if (address > U32_TOP || address + size > gaps[g].end) {
        continue;
      }
      const std::uint64_t leftover = gaps[g].end - (address + size);
      if (chosen == gaps.size() || leftover < chosen_leftover) {
        chosen = g;
        chosen_address = address;
        chosen_leftover = leftover;
      }
    }
    if (chosen == gaps.size()) {
      replay.error = no_gap_message(size, description, tile, gaps);
      return replay;
    }
    const auto start = static_cast<std::uint32_t>(chosen_address);
    const auto end = static_cast<std::uint32_t>(chosen_address + size);
    gaps[chosen].start = end;
    replay.ranges[index] = AddressRange{start, end};
  }
  return replay;
}

/// `ranges` sorted, with overlapping or touching neighbours joined.
inline std::vector<AddressRange> merged(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> out;
  for (const AddressRange& range : ranges) {
    if (!out.empty() && out.back().end >= range.start) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

/// What packing whole objects into gaps at 8-byte alignment must give: the size of each object
/// (its length, an inverted one counting as empty), the replay of best fit, and on success the
/// relocation map (each start to the address of the last object placed with it) and the placed
/// list made of the replay.
struct ObjectPacking {
  std::vector<std::uint64_t> sizes;
  Replay replay;
  std::map<std::uint32_t, std::uint32_t> relocations;
  std::vector<AddressRange> placed;
};

inline ObjectPacking replay_object_packing(std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps, std::uint16_t tile,
                                           std::string_view description) {
  ObjectPacking packing;
  for (const AddressRange& object : objects) {
    packing.sizes.push_back(object.end > object.start ? object.end - object.start : 0);
  }
  packing.replay =
      replay_best_fit(packing.sizes, packing.sizes, std::move(gaps), 8, tile, description);
  if (packing.replay.error.empty()) {
    for (const std::size_t index : packing.replay.order) {
      packing.relocations.insert_or_assign(objects[index].start,
                                           packing.replay.ranges[index].start);
    }
    packing.placed = merged(packing.replay.ranges);
  }
  return packing;
}

/// Whether [start, start + size) lies inside one of `gaps`.
inline bool inside_one(std::uint64_t start, std::uint64_t size,
                       std::span<const AddressRange> gaps) {
  return std::any_of(gaps.begin(), gaps.end(), [&](const AddressRange& gap) {
    return gap.start <= start && start + size <= gap.end;
  });
}

/// `anchor + offset` held inside the u32 range.
inline std::uint32_t at(std::uint64_t anchor, std::int64_t offset) {
  const std::int64_t value = static_cast<std::int64_t>(anchor) + offset;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(value, 0, static_cast<std::int64_t>(U32_TOP)));
}

/// The start of a `span`-byte window that brute-force oracles can walk byte by byte: at 0, just
/// below the top of the u32 range, or anywhere.
inline std::uint64_t take_anchor(FuzzInput& input, std::uint64_t span) {
  switch (input.take_in_range<int>(0, 3)) {
    case 0:
      return 0;
    case 1:
      return U32_TOP - span;
    default:
      return round_down(input.take_in_range<std::uint64_t>(0, U32_TOP - span), 16);
  }
}

/// A power of two up to 2^max_shift, small ones most often.
inline std::uint32_t take_power_of_two(FuzzInput& input, int max_shift) {
  const int shift =
      input.take_bool() ? input.take_in_range<int>(0, 5) : input.take_in_range<int>(0, max_shift);
  return std::uint32_t{1} << shift;
}

}  // namespace orvel_fuzz
