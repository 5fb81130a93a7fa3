// Gap packing against a step-by-step replay of the largest-first, best-fit rule, plus the
// invariants a caller relies on whatever the rule: every object aligned, inside one original gap,
// of its own size, and no two overlapping. Gaps lie in a small window (at 0, just below 2^32 or
// anywhere) so that alignment and the top of the u32 range both come into play.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/placement_oracle.hpp"
#include "orvel_runtime/gap_packing.hpp"

using orvel_fuzz::AddressRange;
using orvel_fuzz::at;

namespace {

// This is the window size given to `take_anchor`, not a limit on the gaps. Eight gaps can reach 8
// * (0x400 + 0x1000) = 0xA000 past the anchor, so with the anchor at 0xFFFFBFFF the later ones are
// clamped by `at` and may shrink or become empty.
constexpr std::uint64_t SPAN = 0x4000;
constexpr std::array<std::string_view, 3> DESCRIPTIONS{"static data", "static executable",
                                                       "test executable"};

/// Disjoint gaps in a shuffled order, with now and then an empty or inverted one among them.
std::vector<AddressRange> take_gaps(orvel_fuzz::FuzzInput& input, std::uint64_t anchor) {
  std::vector<AddressRange> gaps;
  // Offset from the anchor of the end of the last proper gap. Each proper gap starts at or after
  // it, which keeps them disjoint, though two may touch.
  std::int64_t cursor = 0;
  const auto count = input.take_in_range<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    if (input.take_in_range<int>(0, 7) == 0) {
      // The end lies up to 0x40 below the start, or on it. The cursor stays put, so the next
      // proper gap may cover this one, which does no harm because it holds no bytes.
      const auto at_cursor = at(anchor, cursor + input.take_in_range<std::int64_t>(0, 0x20));
      gaps.push_back(
          AddressRange{at_cursor, at(at_cursor, -input.take_in_range<std::int64_t>(0, 0x40))});
      continue;
    }
    const std::int64_t start = cursor + input.take_in_range<std::int64_t>(0, 0x400);
    const std::int64_t end = start + input.take_in_range<std::int64_t>(1, 0x1000);
    gaps.push_back(AddressRange{at(anchor, start), at(anchor, end)});
    cursor = end;
  }
  // Order matters to the result: on equal leftovers best fit takes the earlier gap in the list.
  // With no gaps, the check for an empty list also keeps `size() - 1` from wrapping.
  const auto swaps = input.take_in_range<std::size_t>(0, gaps.size());
  for (std::size_t i = 0; i < swaps && !gaps.empty(); ++i) {
    std::swap(gaps[input.take_in_range<std::size_t>(0, gaps.size() - 1)],
              gaps[input.take_in_range<std::size_t>(0, gaps.size() - 1)]);
  }
  return gaps;
}

std::uint32_t take_length(orvel_fuzz::FuzzInput& input) {
  switch (input.take_in_range<int>(0, 15)) {
    case 0:
      return 0;
    // Lengths above 0x1000, the longest gap `take_gaps` makes, cannot be placed, which exercises
    // the failure message.
    case 1:
      return input.take_in_range<std::uint32_t>(0x800, 0x4000);
    default:
      return input.take_in_range<std::uint32_t>(1, 0x600);
  }
}

void fuzz_objects(orvel_fuzz::FuzzInput& input, std::uint16_t tile, std::string_view description,
                  const std::vector<AddressRange>& gaps) {
  // Object starts come from a few values, so that objects share starts now and then.
  std::vector<AddressRange> objects(input.take_in_range<std::size_t>(0, 10));
  for (AddressRange& object : objects) {
    object.start = input.take_in_range<std::uint32_t>(0, 15) * 0x100;
    // The `std::min` keeps an inverted object's end from wrapping below zero: start 0x100 less
    // 0x40 gives 0xC0, while start 0 gives end 0 and so an empty object.
    object.end =
        input.take_in_range<int>(0, 15) == 0
            ? object.start - std::min(object.start, input.take_in_range<std::uint32_t>(1, 0x40))
            : object.start + take_length(input);
  }
  const auto expected = orvel_fuzz::replay_object_packing(objects, gaps, tile, description);
  const auto& sizes = expected.sizes;

  const auto result = orvel_runtime::pack_objects_in_gaps(tile, objects, gaps, description);
  if (!expected.replay.error.empty()) {
    // The whole text is compared, including the free bytes and largest gap left at the moment the
    // failing object had its turn.
    ORVEL_FUZZ_CHECK(!result.has_value() && result.error().message() == expected.replay.error);
    return;
  }
  ORVEL_FUZZ_CHECK(result.has_value());
  ORVEL_FUZZ_CHECK(result->relocations == expected.relocations);
  ORVEL_FUZZ_CHECK(result->placed == expected.placed);

  // Invariants on what the library returned: objects with a start of their own are found by it.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    total += sizes[i];
    // The relocation map has one address per start, and the object placed last wins. For a shared
    // start the address may belong to another object of another size, so only unique starts are
    // checked here.
    const bool unique =
        std::count_if(objects.begin(), objects.end(), [&](const AddressRange& other) {
          return other.start == objects[i].start;
        }) == 1;
    if (!unique) {
      continue;
    }
    const std::uint32_t address = result->relocations.at(objects[i].start);
    ORVEL_FUZZ_CHECK(address % 8 == 0);
    // `gaps` still holds the original gaps because the replay shrinks its own copy. An empty
    // object must also lie within a gap, where the gap's end counts as inside.
    ORVEL_FUZZ_CHECK(orvel_fuzz::inside_one(address, sizes[i], gaps));
  }
  // The placed list is ascending, separated, and holds every object's bytes once: no overlap.
  std::uint64_t placed = 0;
  for (std::size_t r = 0; r < result->placed.size(); ++r) {
    // The strict comparison demands that touching ranges were joined: 8-byte objects at 0x100 and
    // 0x108 must appear as the one range 0x100 to 0x110.
    ORVEL_FUZZ_CHECK(r == 0 || result->placed[r - 1].end < result->placed[r].start);
    placed += result->placed[r].end - result->placed[r].start;
  }
  // Overlap would lose bytes in the joined list: two 0x10-byte objects sharing 8 bytes would cover
  // 0x18 instead of 0x20.
  ORVEL_FUZZ_CHECK(placed == total);
}

void fuzz_sized(orvel_fuzz::FuzzInput& input, std::uint16_t tile, std::string_view description,
                const std::vector<AddressRange>& gaps) {
  std::vector<std::uint32_t> sizes(input.take_in_range<std::size_t>(0, 10));
  for (std::uint32_t& size : sizes) {
    // An arbitrary 32-bit size, drawn now and then, can round up past the u32 range and reach the
    // overflow message.
    size = input.take_in_range<int>(0, 31) == 0 ? input.take<std::uint32_t>() : take_length(input);
  }
  const bool valid_alignment = input.take_in_range<int>(0, 15) != 0;
  const std::uint32_t alignment =
      valid_alignment ? orvel_fuzz::take_power_of_two(input, input.take_bool() ? 31 : 12)
                      : input.take_in_range<std::uint32_t>(0, 100);

  const auto result =
      orvel_runtime::pack_sized_objects_in_gaps(tile, sizes, gaps, alignment, description);
  // The alignment itself is tested, not `valid_alignment`, since a draw from 0 to 100 may still be
  // a power of two such as 64. Zero sizes are refused here, unlike in `fuzz_objects`. Returning
  // now also keeps `round_up` from dividing by a zero alignment.
  if (!orvel_fuzz::is_power_of_two(alignment) ||
      std::find(sizes.begin(), sizes.end(), 0U) != sizes.end()) {
    ORVEL_FUZZ_CHECK(!result.has_value() &&
                     result.error().message() ==
                         "invalid " + std::string(description) + " placement request");
    return;
  }
  // The order comes from the sizes before rounding. At alignment 8, sizes 5 and 8 both take 8
  // bytes, yet the 8 is placed first although it comes second in the input.
  std::vector<std::uint64_t> keys(sizes.begin(), sizes.end());
  std::vector<std::uint64_t> rounded;
  for (const std::uint32_t size : sizes) {
    rounded.push_back(orvel_fuzz::round_up(size, alignment));
  }
  const auto replay =
      orvel_fuzz::replay_best_fit(keys, rounded, gaps, alignment, tile, description);
  if (!replay.error.empty()) {
    ORVEL_FUZZ_CHECK(!result.has_value() && result.error().message() == replay.error);
    return;
  }
  ORVEL_FUZZ_CHECK(result.has_value() && *result == replay.ranges);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const AddressRange& range = (*result)[i];
    ORVEL_FUZZ_CHECK(range.start % alignment == 0);
    ORVEL_FUZZ_CHECK(range.end - range.start == rounded[i]);
    ORVEL_FUZZ_CHECK(orvel_fuzz::inside_one(range.start, rounded[i], gaps));
    for (std::size_t j = 0; j < i; ++j) {
      ORVEL_FUZZ_CHECK(
          !orvel_fuzz::meet(range.start, range.end, (*result)[j].start, (*result)[j].end));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel_fuzz::FuzzInput input(data, size);
  const bool sized = input.take_bool();
  const auto tile = input.take<std::uint16_t>();
  const auto description = input.pick(std::span<const std::string_view>(DESCRIPTIONS));
  {
    // The shared rounding: checked, and stopping at the largest multiple rather than wrapping.
    const auto value = input.take<std::uint32_t>();
    // For value 0xFFFFFFF9 and alignment 16 the wide result is 0x100000000, so the checked form
    // must give no value and `align_up` must stop at 0xFFFFFFF0.
    const auto alignment = orvel_fuzz::take_power_of_two(input, 31);
    const std::uint64_t rounded = orvel_fuzz::round_up(value, alignment);
    const auto checked = orvel_runtime::checked_align_up(value, alignment);
    ORVEL_FUZZ_CHECK(rounded <= orvel_fuzz::U32_TOP ? checked == rounded : !checked.has_value());
    ORVEL_FUZZ_CHECK(orvel_runtime::align_up(value, alignment) ==
                     (checked ? *checked : orvel_fuzz::round_down(orvel_fuzz::U32_TOP, alignment)));
    ORVEL_FUZZ_CHECK(orvel_runtime::align_down(value, alignment) ==
                     orvel_fuzz::round_down(value, alignment));
  }
  const std::uint64_t anchor = orvel_fuzz::take_anchor(input, SPAN);
  const auto gaps = take_gaps(input, anchor);
  if (sized) {
    fuzz_sized(input, tile, description, gaps);
  } else {
    fuzz_objects(input, tile, description, gaps);
  }
  return 0;
}
